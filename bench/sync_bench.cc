// Block sync on a full server's real LMDB chain: the inventory a server builds for a locator
// 10,000 blocks below its tip in a 25,000-block store, and synced empty blocks taken through
// the gate (fork choice, the worker queue, the synced-block check and the append) as one sync
// run applies them: appended in groups, each group synced once.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_service.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "service/base/timing.h"
#include "service/service.h"
#include "service/sync/sync_gate.h"
#include "service/sync/sync_server.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;

// The passive block a lone server's chain carries on `prev`.
BlockPtr PassiveOn(const Block& prev) {
  auto b = std::make_shared<Block>();
  const int64_t stamp = blockchain::TsAddMs(prev.Head().Timestamp,
                                            service::timing::Ms(service::timing::kHeightSpacing));
  *b->Header = blockchain::PassiveHeader(prev.Head().Height + 1, stamp, blockchain::BlockHash(prev),
                                         blockchain::Genesis_NodeID());
  return b;
}

void BM_BuildInventory(benchmark::State& state) {
  constexpr uint32_t kStore = 25000;
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  BlockPtr prev = s->Latest();
  for (uint32_t h = 1; h <= kStore; ++h) {
    BlockPtr b = PassiveOn(*prev);
    if (blockchain::blockPut(*s->chain, h, blockchain::BlockToBytes(b.get()))) {
      state.SkipWithError("the store refused a block");
      return;
    }
    prev = b;
  }
  blockchain::UpdateLatest(*s->chain, prev);
  const auto want = static_cast<uint32_t>(state.range(0));
  const BlockPtr from = blockchain::readHeightLocal(*s->chain, kStore - want);
  const blockchain::BlockLocator locator = {std::make_shared<blockchain::HashLocator>(
      blockchain::HashLocator{from->Head().Height, blockchain::BlockHash(*from)})};
  for (auto _ : state) {
    brova::Result<std::vector<service::invItem>> inv =
        service::buildInventory(*s, locator, blockchain::HashLocator{});
    if (!inv || inv->size() != want) {
      state.SkipWithError("not the inventory asked for");
      break;
    }
    benchmark::DoNotOptimize(inv->back().hash);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * want);
}
BENCHMARK(BM_BuildInventory)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SyncApply(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  const auto n = static_cast<size_t>(state.range(0));
  const BlockPtr base = s->Latest();
  std::vector<BlockPtr> blocks;
  for (BlockPtr prev = base; blocks.size() < n; prev = blocks.back()) blocks.push_back(PassiveOn(*prev));
  for (auto _ : state) {
    for (const BlockPtr& b : blocks) {
      if (brova::Error err = service::applySyncedBlock(*s, b, "bench")) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    // A sync run ends by making its group of appends durable.
    blockchain::CloseGroup(*s->chain);
    state.PauseTiming();
    if (!blockchain::RollbackTo(*s->chain, base->Head().Height)) {
      state.SkipWithError("no rollback");
      return;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SyncApply)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
