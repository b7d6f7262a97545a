// Block sync on a full server's real LMDB chain: the inventory a server builds for a locator
// 10,000 blocks below its tip in a 25,000-block store, and synced empty blocks taken through
// the gate (fork choice, the worker queue, the synced-block check and the append) as one sync
// run applies them: appended in groups, each group synced once. Beside them, 64 signed active
// blocks (each with one signed row) through the gate one by one, and as one group whose
// signatures are checked together first (the "pairings" counter: per run of 64); and the same
// with four transfers by its author in each block, none of them proven before.
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/draw_cache.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "service/base/timing.h"
#include "service/service.h"
#include "service/sync/sync_gate.h"
#include "service/rows/node_signed.h"
#include "service/sync/sync_server.h"
#include "utils/bls.h"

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

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// The first of the keys the row holds.
const utils::BlsSign* In(const std::vector<utils::BlsSign>& keys, const std::vector<std::string>& row) {
  for (const utils::BlsSign& k : keys) {
    if (std::find(row.begin(), row.end(), k.DID()) != row.end()) return &k;
  }
  return nullptr;
}

// n active blocks on `prev`, each by one of the keys the queue's first row holds at its
// height, registering a fresh client's signed row that one of the committer row committed,
// and carrying `txs` transfers its author signed. Empty when no key is drawn at some height.
std::vector<BlockPtr> SignedRun(blockchain::BlockChain& bc, BlockPtr prev,
                                const std::vector<utils::BlsSign>& keys, size_t n, size_t txs) {
  std::vector<BlockPtr> run;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t label = prev->Head().Height;
    const brova::Result<blockchain::WQAtOut> queue = blockchain::WQAt(bc, label);
    const brova::Result<blockchain::DIDList> committers = blockchain::OrganizerRow(bc, label);
    const utils::BlsSign* author = queue && !queue->Rows.empty() ? In(keys, queue->Rows[0]) : nullptr;
    const utils::BlsSign* committer = committers ? In(keys, *committers) : nullptr;
    if (author == nullptr || committer == nullptr) return {};
    const utils::BlsSign joiner(utils::NewBlsKeyPair());
    auto p = std::make_shared<blockchain::Payload>();
    p->Height = label;
    blockchain::Node row;
    row.ID = joiner.DID();
    row.Hash = service::hashData(row);
    row.Signature = *joiner.Sign(View(row.Hash));
    p->Nodes.push_back(std::move(row));
    p->Attrs.push_back(blockchain::Attr::REGISTRATION);
    for (size_t t = 0; t < txs; ++t) {
      blockchain::TX tx;
      tx.From = author->DID();
      tx.To = committer->DID();
      tx.Balance = 1 + i * txs + t;
      tx.Signature = *author->Sign(View(blockchain::BlockHash(tx)));
      p->TXs.push_back(std::move(tx));
    }
    // One requester's transfers stand in the order of their hashes.
    std::sort(p->TXs.begin(), p->TXs.end(), [](const blockchain::TX& a, const blockchain::TX& b) {
      return blockchain::BlockHash(a) < blockchain::BlockHash(b);
    });
    p->CommitterID = committer->DID();
    p->CommitterSig = *committer->Sign(View(*blockchain::OrgDigest(p.get())));
    p->Hash = *blockchain::PayloadHash(*p);
    auto b = std::make_shared<Block>();
    b->Payload = p;
    const int64_t stamp = blockchain::TsAddMs(prev->Head().Timestamp,
                                              service::timing::Ms(service::timing::kHeightSpacing));
    *b->Header = *blockchain::ActiveHeader(label + 1, *p, author->DID(), stamp,
                                           blockchain::BlockHash(*prev));
    b->Signature = *author->Sign(View(blockchain::BlockHash(*b->Header)));
    run.push_back(b);
    prev = b;
  }
  return run;
}

// Arg 0: each block checked alone as it comes; arg 1: the run as one group.
void SyncVerifyGroup(benchmark::State& state, size_t txs) {
  constexpr size_t kRun = blockchain::kGroupBlocks;
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  // The authors are full servers from height 0, where the draws of the first heights look;
  // enough of them that some stand in every row.
  std::vector<utils::BlsSign> keys;
  for (int i = 0; i < 64; ++i) {
    keys.emplace_back(utils::NewBlsKeyPair());
    blockchain::Node own;
    own.ID = keys.back().DID();
    own.IsFull = true;
    own.Connectors.emplace();
    if (blockchain::pkInsert(*s->chain, own)) {
      state.SkipWithError("no author row");
      return;
    }
  }
  blockchain::drawCache().Forget();
  if (blockchain::WQRebuilt(*s->chain)) {
    state.SkipWithError("no worker queue");
    return;
  }
  const BlockPtr base = s->Latest();
  const std::vector<BlockPtr> run = SignedRun(*s->chain, base, keys, kRun, txs);
  if (run.size() != kRun) {
    state.SkipWithError("no key drawn at some height");
    return;
  }
  const bool grouped = state.range(0) == 1;
  uint64_t pairings = 0;
  for (auto _ : state) {
    const uint64_t before = utils::PairingsDone();
    if (grouped) {
      const service::GroupOutcome g = service::applySyncedGroup(*s, run, "bench");
      if (g.err) {
        state.SkipWithError(g.err.Message().c_str());
        return;
      }
    } else {
      for (const BlockPtr& b : run) {
        if (brova::Error err = service::applySyncedBlock(*s, b, "bench")) {
          state.SkipWithError(err.Message().c_str());
          return;
        }
      }
    }
    blockchain::CloseGroup(*s->chain);
    pairings += utils::PairingsDone() - before;
    state.PauseTiming();
    s->provenTXSigs.Clear();
    if (!blockchain::RollbackTo(*s->chain, base->Head().Height) ||
        blockchain::WQRebuilt(*s->chain)) {
      state.SkipWithError("no rollback");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["pairings"] =
      benchmark::Counter(static_cast<double>(pairings), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRun));
}
void BM_SyncVerifyGroup(benchmark::State& state) { SyncVerifyGroup(state, 0); }
void BM_SyncVerifyGroupTX(benchmark::State& state) { SyncVerifyGroup(state, 4); }
BENCHMARK(BM_SyncVerifyGroup)
    ->Name("BM_SyncVerifyGroup/64")
    ->ArgName("grouped")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SyncVerifyGroupTX)
    ->Name("BM_SyncVerifyGroupTX/64x4")
    ->ArgName("grouped")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
