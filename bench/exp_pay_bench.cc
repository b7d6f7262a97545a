// The test payments' name snapshot of a new height: the 126 test names looked up over a
// chain holding 1,000 registered names.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_service.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/name_index.h"
#include "brova/base/format.h"
#include "service/payload/exp_pay.h"
#include "service/service.h"
#include "bench_chain.h"

namespace {

// The block on the tip registering the DIDs and carrying the name registrations.
bool Append(service::Service& s, const std::vector<std::string>& dids,
            std::vector<blockchain::TX> names) {
  // Built on the tip of the moment, so a second call stacks its block on the first one's.
  const auto b = blockchain::benchchain::EmptyBlockOn(*s.Latest());
  const uint32_t h = b->Head().Height;
  for (const std::string& did : dids) {
    blockchain::Node n;
    n.ID = did;
    // Both heights are that of the block which carries the row.
    n.RegHeight = n.AddrHeight = h;
    n.Connectors.emplace();
    n.Signature = brova::Bytes(64, 0x22);
    b->Payload->Nodes.push_back(std::move(n));
    b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  b->Payload->Names = std::move(names);
  return blockchain::Append_Block(*s.chain, b);
}

void BM_ExpNamesAt(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  // 100 owners, each with the grant's ten names: the test names and 874 others.
  std::vector<std::string> owners;
  // Eight hex digits and 248 letters make the 256 characters of a DID; owner 10 starts with
  // "b000000a".
  for (int i = 0; i < 100; ++i) owners.push_back(brova::Sprintf("%08x", 0xb0000000u + i) + std::string(248, 'e'));
  std::sort(owners.begin(), owners.end());
  std::vector<blockchain::TX> names;
  for (int i = 0; i < 1000; ++i) {
    blockchain::TX tx;
    // Ten names in a row go to each owner: names 0 to 9 to the first, 990 to 999 to the last.
    tx.From = owners[i / 10];
    // The indexes below kExpNames take the test names. The rest are called after their index, up
    // to "name999", and only make the registry larger.
    tx.Name = i < static_cast<int>(service::kExpNames) ? service::expNameOf(i)
                                                       : brova::Sprintf("name%d", i);
    tx.Balance = blockchain::kNameFee;
    names.push_back(std::move(tx));
  }
  // Two blocks, in this order: the owners have to be registered before names are sent from their
  // DIDs. The second append is not tried when the first is refused.
  if (!Append(s, owners, {}) || !Append(s, {}, std::move(names))) {
    state.SkipWithError("the chain's blocks were refused");
    return;
  }
  // An accepted block is not taken as proof that its names were registered, so one of them is
  // looked up before the timing starts.
  if (!blockchain::NameOf(*s.chain, "z")) {
    state.SkipWithError("the names did not register");
    return;
  }
  service::ExpPay pay(s, std::make_unique<service::ExpRng>());
  uint32_t h = 0;
  // The height rises with each pass, so every snapshot is taken for a new height. The chain itself
  // stays as it is, and the lookups are the same each time.
  for (auto _ : state) pay.expNamesAt(++h);
  // Read after the loop, from the last snapshot, so the report shows how many names it held.
  state.counters["names"] = static_cast<double>(pay.names().owner->size());
}
BENCHMARK(BM_ExpNamesAt)->Name("BM_ExpNamesAt/126names")->Unit(benchmark::kMillisecond);

}  // namespace
