// The wallet listing and the transfer queue's sending pass on a full server over real chain
// stores. BM_ListPay/1000: 1,000 ledger lines of a member (100 blocks of 10 payments), their
// other parties' short forms and stamps filled from the stored blocks, the view encoded;
// should stay under 50 ms. BM_SendTransferPass: a pass whose head, prepared 20 heights back,
// is found in the tip's block; should stay under 5 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "bench_chain.h"
#include "bench_service.h"
#include "blockchain/chain/chain_append.h"
#include "service/payload/transfer_queue.h"

namespace {

using blockchain::benchchain::BenchDID;
using blockchain::benchchain::EmptyBlockOn;

blockchain::Node Registered(const std::string& did, uint32_t h) {
  blockchain::Node row;
  row.ID = did;
  row.RegHeight = h;
  row.AddrHeight = h;
  row.Connectors = std::vector<std::string>{};
  row.Signature = brova::Bytes(64, 0x22);
  return row;
}

// Registers the node and a payee at 1.
bool RegisterBoth(service::Service& s, const std::string& payee) {
  auto b = EmptyBlockOn(*s.Latest());
  for (const std::string& did : {s.NodeID(), payee}) {
    b->Payload->Nodes.push_back(Registered(did, 1));
    b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  return blockchain::Append_Block(*s.chain, b);
}

blockchain::TX Payment(const std::string& from, const std::string& to, uint64_t amount) {
  blockchain::TX tx;
  tx.From = from;
  tx.To = to;
  tx.Balance = amount;
  tx.Signature = brova::Bytes(64, 0x44);
  return tx;
}

void BM_ListPay(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  const std::string payee = BenchDID(1);
  const auto lines = static_cast<uint64_t>(state.range(0));
  if (!RegisterBoth(*s, payee)) {
    state.SkipWithError("registration refused");
    return;
  }
  for (uint64_t done = 0; done < lines;) {
    auto b = EmptyBlockOn(*s->Latest());
    for (int i = 0; i < 10 && done < lines; ++i) {
      b->Payload->TXs.push_back(Payment(s->NodeID(), payee, ++done));
    }
    if (!blockchain::Append_Block(*s->chain, b)) {
      state.SkipWithError("payments refused");
      return;
    }
  }
  api::PayRequest req{.Target = "", .N = static_cast<int32_t>(lines)};
  for (auto _ : state) {
    auto r = s->evidence->ListPay(&req);
    if (!r || (*r)->View.size() < lines * 20) {
      state.SkipWithError("no full view");
      break;
    }
    benchmark::DoNotOptimize((*r)->View.data());
  }
}
BENCHMARK(BM_ListPay)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_SendTransferPass(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  const std::string payee = BenchDID(1);
  if (!RegisterBoth(*s, payee)) {
    state.SkipWithError("registration refused");
    return;
  }
  const blockchain::BlockPtr prepared = s->Latest();
  // Nineteen empty blocks, then the payment.
  for (int i = 0; i < 20; ++i) {
    auto b = EmptyBlockOn(*s->Latest());
    if (i == 19) b->Payload->TXs.push_back(Payment(s->NodeID(), payee, 1));
    if (!blockchain::Append_Block(*s->chain, b)) {
      state.SkipWithError("blocks refused");
      return;
    }
  }
  const blockchain::BlockPtr tip = s->Latest();
  service::TransferQueue::Deps d = service::transferDeps(*s);
  d.check = [](const blockchain::TX&, uint32_t) { return brova::Error(); };
  d.send = [](const blockchain::TX&) {};
  service::TransferQueue q(std::move(d));
  for (auto _ : state) {
    state.PauseTiming();
    const int32_t id = q.queueTX(Payment("", payee, 1), 1000).id;
    q.sendTransfer(prepared);
    state.ResumeTiming();
    q.sendTransfer(tip);
    state.PauseTiming();
    if (q.takeState(id).text.rfind("on chain by H_", 0) != 0) {
      state.SkipWithError("the head was not found landed");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SendTransferPass)->Unit(benchmark::kMicrosecond);

}  // namespace
