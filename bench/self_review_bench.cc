// The self-review of a node's own chain from a checkpoint of 0, with the draws warm: every
// block read from the store, its payload hashed and its author looked up in the signers drawn
// for its height. The chain registers eight full servers at height 1; every later block is an
// empty active block by one of the signers drawn for it, so that the whole chain is clean.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench_chain.h"
#include "bench_service.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "service/round/alarms.h"
#include "service/service.h"
#include "service/sync/self_review.h"

namespace {

// The chain on to `tip`; an error text when a block was refused or a draw failed.
std::string Grow(service::Service& s, uint32_t tip) {
  auto first = blockchain::benchchain::EmptyBlockOn(*s.Latest());
  first->Payload = benchservice::RowsPayload(first->Head().Height - 1, 8);
  // Committed by the genesis node, the only organizer of the first label.
  first->Payload->CommitterID = blockchain::Genesis_NodeID();
  first->Payload->Hash = *blockchain::PayloadHash(*first->Payload);
  if (!blockchain::Append_Block(*s.chain, first)) return "block 1 was refused";
  while (s.tipH() < tip) {
    auto b = blockchain::benchchain::EmptyBlockOn(*s.Latest());
    const uint32_t h = b->Head().Height;
    brova::Result<blockchain::DIDList> drawn = blockchain::ChooseNewNode(
        *s.chain, blockchain::signerDrawAt(h), blockchain::ROUsage::kWorkerQueue);
    if (!drawn || drawn->empty()) return "no signers drawn for H_" + std::to_string(h);
    b->Header->NodeID = (*drawn)[h % drawn->size()];
    b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
    if (!blockchain::Append_Block(*s.chain, b)) return "block " + std::to_string(h) + " was refused";
  }
  return "";
}

void BM_SelfReview(benchmark::State& state) {
  const auto tip = static_cast<uint32_t>(state.range(0));
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  if (const std::string err = Grow(*s, tip); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  service::Alarms alarms;
  service::ChainSelfRevHooks hooks(*s, alarms);
  // Once untimed: the draws the chain's growth dropped from the cache are made again.
  {
    service::SelfReview warm(*s, hooks);
    warm.selfReviewRun(tip);
    if (warm.state().Checkpoint != tip || warm.state().UglyH != 0) {
      state.SkipWithError("the chain is not reviewed clean to its tip");
      return;
    }
  }
  for (auto _ : state) {
    // A fresh state: checkpoint 0, so the whole chain is judged.
    service::SelfReview rev(*s, hooks);
    rev.selfReviewRun(tip);
    benchmark::DoNotOptimize(rev.state().Checkpoint);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * tip);
}
BENCHMARK(BM_SelfReview)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
