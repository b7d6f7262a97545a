// The column query on a full server's real LMDB chain: one "block" query and its answer on a
// session kept open over loopback, and the server's side of a 1,000-height "stamps" query.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_service.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "service/base/timing.h"
#include "service/colq/colq_client.h"
#include "service/colq/colq_server.h"
#include "service/net/session.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;

// The highest height stored. The queries below stay within it: the block query asks for height
// 500, the stamps query for heights 1 to 1000.
constexpr uint32_t kStore = 1000;

// A chain of kStore passive blocks; false (the benchmark skipped) when the store refused one.
bool Seed(benchmark::State& state, service::Service& s) {
  // Heights are counted from 1 whatever the tip is, so this expects a chain that holds only its
  // genesis block. Each block names the hash of the one before and is stamped one height spacing
  // later.
  BlockPtr prev = s.Latest();
  for (uint32_t h = 1; h <= kStore; ++h) {
    auto b = std::make_shared<Block>();
    *b->Header = blockchain::PassiveHeader(
        h,
        blockchain::TsAddMs(prev->Head().Timestamp,
                            service::timing::Ms(service::timing::kHeightSpacing)),
        blockchain::BlockHash(*prev), blockchain::Genesis_NodeID());
    // blockPut returns an error, so a true value here means that the block was refused.
    if (blockchain::blockPut(*s.chain, h, blockchain::BlockToBytes(b.get()))) {
      state.SkipWithError("the store refused a block");
      return false;
    }
    prev = b;
  }
  // The blocks above went straight into the store under their heights. The tip moves once, at the
  // end, so this call does not move it when a block is refused halfway.
  blockchain::UpdateLatest(*s.chain, prev);
  return true;
}

void BM_ColqRoundTrip(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr || !Seed(state, *s)) return;
  // Shared because the signing callback captures it: the key lives as long as a copy of that
  // callback does.
  auto key = std::make_shared<const utils::BlsSign>(utils::NewBlsKeyPair());
  const service::net::SessionKeys keys{
      [key](brova::ByteView m) { return key->Sign(m); },
      [](std::string_view did, brova::ByteView m, brova::ByteView sig) {
        // Hands the error itself back, without a negation: here an empty result means that the
        // signature fits.
        return utils::VerifyStrofPublic(did, m, sig);
      }};
  // Dialled once before the loop, so the time per pass holds the query and its answer but not the
  // setting up of the session.
  auto sess = service::net::Dial(key->DID(), s->tcp.addresses().at(0), std::chrono::seconds(5),
                                 s->NodeID(), keys);
  if (!sess) {
    state.SkipWithError(sess.error().Message().c_str());
    return;
  }
  service::colqMsg req;
  req.type = "colq";
  req.op = "block";
  req.height = kStore / 2;
  for (auto _ : state) {
    service::ColqOutcome out = service::colqOn(**sess, req);
    // An answer can arrive without a block in it, so both are checked before the pass counts as
    // good.
    if (!out.ans || !out.ans->block) {
      state.SkipWithError(out.err.c_str());
      break;
    }
    benchmark::DoNotOptimize(out.ans->block);
  }
  (*sess)->Close();
}
BENCHMARK(BM_ColqRoundTrip)->Name("BM_ColqRoundTrip/block")->UseRealTime();

void BM_ServeColqStamps(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr || !Seed(state, *s)) return;
  service::colqMsg req;
  req.type = "colq";
  req.op = "stamps";
  // Heights 1 to N. With the argument 1000 this reaches exactly the top of the seeded chain; a
  // larger argument would ask for heights that were never stored.
  for (uint32_t i = 0; i < static_cast<uint32_t>(state.range(0)); ++i) req.hs.push_back(i + 1);
  for (auto _ : state) {
    // Called directly on the service, with no session in between, so network time is not in the
    // result.
    service::colqMsg resp = service::answerColq(*s, req);
    if (resp.ans.empty()) {
      state.SkipWithError(resp.err.c_str());
      break;
    }
    benchmark::DoNotOptimize(resp.ans);
  }
}
BENCHMARK(BM_ServeColqStamps)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
