// The chain rules over a registry of 100,000 full nodes in real leaves: a worker-queue draw
// (walked, and answered from the draw cache) and the shift of the worker queue per block.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "blockchain/test_chain.h"

namespace blockchain {
namespace {

constexpr unsigned kRegistryRows = 100'000;
// Draw heights lie far above every registration, so every row can be drawn.
constexpr uint32_t kFirstHeight = 200'000;
// The block store's top, above every height drawn at.
constexpr uint32_t kTopHeight = 4'000'000'000;

std::string DIDOf(uint64_t n) {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(n));
  return std::string(240, 'd') + tail;
}

// One home for the whole run; removed at exit.
// Other benchmarks move ZORVANE_HOME, so each benchmark here enters it first.
class RulesHome {
 public:
  RulesHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vimo-rules-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    Enter();
    Seed();
    // The block store's top, so that draws are cached as on a node at that height.
    Block top;
    top.Header->Height = kTopHeight;
    if (blockPut(bc, top.Header->Height, BlockToBytes(&top))) std::abort();
  }
  ~RulesHome() {
    closeLeaves();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  void Enter() const { ::setenv("ZORVANE_HOME", path_.c_str(), 1); }

  // A height no run has drawn at yet, so that repeated runs measure fresh walks.
  uint32_t FreshHeights(uint32_t n) { return next_.fetch_add(n); }

  chaintest::TestChain bc;

 private:
  // The registration keys the draws read ("tag" and "full"), written leaf by leaf in one
  // transaction each: the set-up is not what is measured.
  static void Seed() {
    std::map<LeafIndex, std::vector<std::string>> by_leaf;
    for (unsigned i = 0; i < kRegistryRows; ++i) {
      std::string did = DIDOf(i);
      by_leaf[pkIndex(did)].push_back(std::move(did));
    }
    uint32_t reg = 0;
    for (const auto& [leaf, dids] : by_leaf) {
      auto db = openLeaf(leaf, true, 0);
      if (!db || *db == nullptr) std::abort();
      brova::Error err = (*db)->Update([&](kv::Tx& tx) -> brova::Error {
        auto tag = tx.CreateBucketIfNotExists(leafb::kTag);
        if (!tag) return tag.error();
        auto full = tx.CreateBucketIfNotExists(leafb::kFull);
        if (!full) return full.error();
        for (const std::string& did : dids) {
          const std::string key = TagKey(reg++ % 100'000, did);
          if (brova::Error e = tag->Put(key, "")) return e;
          if (brova::Error e = full->Put(key, "")) return e;
        }
        return {};
      });
      if (err) {
        std::fprintf(stderr, "rules bench set-up: %s\n", err.Message().c_str());
        std::abort();
      }
    }
  }

  std::string path_;
  std::atomic<uint32_t> next_{kFirstHeight};
};

RulesHome& Home() {
  static RulesHome home;
  home.Enter();
  return home;
}

// state.range(0): 0 walks the leaves for every draw (the cache is emptied first), 1 answers
// from the cache.
void BM_DrawAt(benchmark::State& state) {
  RulesHome& home = Home();
  const bool cached = state.range(0) == 1;
  uint32_t h = home.FreshHeights(20'000);
  if (cached && !chooseNewNodeLocal(home.bc, h, ROUsage::kWorkerQueue)) {
    state.SkipWithError("draw failed");
  }
  for (auto _ : state) {
    if (!cached) {
      state.PauseTiming();
      drawCache().Forget();
      ++h;
      state.ResumeTiming();
    }
    auto row = chooseNewNodeLocal(home.bc, h, ROUsage::kWorkerQueue);
    if (!row || row->size() != 23) state.SkipWithError("draw failed");
    benchmark::DoNotOptimize(row);
  }
  state.SetLabel(cached ? "cached" : "cold");
}
BENCHMARK(BM_DrawAt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One confirmed block: the queue shifts, drawing its new row (the retired row's draw comes
// from the cache, as it does on a running node).
void BM_WorkerQueueAdvance(benchmark::State& state) {
  RulesHome& home = Home();
  BlockChain& bc = home.bc;
  uint32_t h = home.FreshHeights(20'000);
  auto tip = std::make_shared<Block>();
  tip->Header->Height = h;
  UpdateLatest(bc, tip);
  if (WQ_Invariant(bc)) state.SkipWithError("rebuild failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto next = std::make_shared<Block>();
    next->Header->Height = ++h;
    next->Header->NodeID = DIDOf(h);
    UpdateLatest(bc, next);
    state.ResumeTiming();
    if (ChangeEpoch(bc, next)) state.SkipWithError("shift failed");
  }
}
BENCHMARK(BM_WorkerQueueAdvance)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace blockchain
