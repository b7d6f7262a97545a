// The kept store of popped records: a 100-block rollback kept chunk by chunk with every
// journal line flushed (the time the chain's write lock is held; on disk, not in memory),
// the write-back of ten chunks of 300 records through the judgement and the ledger's replay
// filter on a service's chain (payload after payload, each accepted, until all are through),
// and the bound on 65,537 placements.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_chain.h"
#include "bench_service.h"
#include "blockchain/chain/chain_append.h"
#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "service/payload/kept_replay.h"
#include "service/payload/kept_store.h"
#include "service/sync/node_fork_judgement.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::TX;
using blockchain::benchchain::BenchDID;

// A popped block at h: 10 rows, 30 transfers.
BlockPtr PoppedBlock(uint32_t h) {
  auto b = std::make_shared<Block>();
  b->Header->Type = 1;
  b->Header->Height = h;
  b->Header->Timestamp = int64_t{h} * 1000;
  b->Payload = std::make_shared<blockchain::Payload>();
  for (int i = 0; i < 10; ++i) {
    b->Payload->Nodes.push_back(blockchain::benchchain::BenchRow(uint64_t{h} * 100 + i, h));
    b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  for (int i = 0; i < 30; ++i) {
    TX tx;
    tx.From = BenchDID(i % 4);
    tx.To = BenchDID(1 + i % 3);
    tx.Balance = uint64_t{h} * 100 + i;
    tx.Signature = brova::Bytes(64, 0x33);
    b->Payload->TXs.push_back(tx);
  }
  return b;
}

void BM_NotePopped(benchmark::State& state) {
  // On the disk: a journal line flushed to memory says nothing about the lock held.
  std::string pattern = (std::filesystem::temp_directory_path() / "vimo-kept-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  ::setenv("ZORVANE_HOME", pattern.c_str(), 1);
  std::vector<BlockPtr> blocks;
  for (uint32_t h = 200; h > 100; --h) blocks.push_back(PoppedBlock(h));
  brova::TestClock clock;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(service::KeptStore::keptJournalPath());
    auto store = std::make_unique<service::KeptStore>(clock);
    store->keptLoad();
    state.ResumeTiming();
    for (const BlockPtr& b : blocks) store->notePopped(b);
  }
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
}
BENCHMARK(BM_NotePopped)->Name("BM_NotePopped/100blocks")->Unit(benchmark::kMillisecond);

// One packing with ten chunks waiting, or (`all`) payload after payload, each accepted, until
// all ten are through.
void ReplayChunks(benchmark::State& state, bool all) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  auto fork = std::dynamic_pointer_cast<service::NodeForkJudgement>(s->fork);
  if (!fork) {
    state.SkipWithError("not the node's fork judgement");
    return;
  }
  // Four funded payers.
  BlockPtr reg = blockchain::benchchain::EmptyBlockOn(*s->Latest());
  for (uint64_t n = 0; n < 4; ++n) {
    blockchain::Node row = blockchain::benchchain::BenchRow(n, 1);
    reg->Payload->Nodes.push_back(row);
    reg->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  if (!blockchain::Append_Block(*s->chain, reg)) {
    state.SkipWithError("the payers' block was not appended");
    return;
  }
  service::KeptStore& kept = fork->kept();
  std::vector<BlockPtr> chunks;
  for (uint32_t c = 0; c < 10; ++c) {
    auto b = std::make_shared<Block>();
    b->Header->Type = 1;
    b->Header->Height = 50 + c;
    b->Payload = std::make_shared<blockchain::Payload>();
    for (int i = 0; i < 300; ++i) {
      TX tx;
      tx.From = BenchDID(i % 4);
      tx.To = BenchDID((i + 1) % 4);
      tx.Balance = 1 + c * 1000 + static_cast<uint64_t>(i);
      b->Payload->TXs.push_back(tx);
    }
    chunks.push_back(b);
  }
  size_t written = 0;
  size_t payloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto lock = kept.lock();
      for (const auto& c : kept.keptSortedLocked()) kept.keptDropLocked(c->key());
      kept.idsLockedMut().clear();
    }
    for (const BlockPtr& b : chunks) kept.notePopped(b);
    state.ResumeTiming();
    // The byte bound lets a payload take two of these chunks.
    written = 0;
    payloads = 0;
    for (;;) {
      std::optional<blockchain::Payload> p = s->fork->replayChunkPayload(s->Latest());
      if (!p) break;
      written += p->TXs.size();
      ++payloads;
      if (!all) break;
      auto accepted = std::make_shared<Block>();
      accepted->Header->Type = 1;
      accepted->Header->Height = 100 + static_cast<uint32_t>(payloads);
      accepted->Payload = std::make_shared<blockchain::Payload>(std::move(*p));
      s->fork->noteAccepted(accepted);
    }
  }
  if (all && written != 3000) state.SkipWithError("not every record was written back");
  if (written == 0) state.SkipWithError("nothing written back");
  state.counters["txs"] = static_cast<double>(written);
  state.counters["payloads"] = static_cast<double>(payloads);
}
void BM_ReplayChunkPayload(benchmark::State& state) { ReplayChunks(state, false); }
BENCHMARK(BM_ReplayChunkPayload)->Name("BM_ReplayChunkPayload/10chunks")->Unit(benchmark::kMillisecond);
void BM_ReplayChunkPayloadAll(benchmark::State& state) { ReplayChunks(state, true); }
BENCHMARK(BM_ReplayChunkPayloadAll)
    ->Name("BM_ReplayChunkPayload/10chunksAllWritten")
    ->Unit(benchmark::kMillisecond);

void BM_KeptPruneIds(benchmark::State& state) {
  blockchain::benchchain::BenchHome home;
  brova::TestClock clock;
  service::KeptStore store(clock);
  std::vector<std::pair<std::string, uint32_t>> ids;
  for (uint32_t i = 0; i <= service::kKeptMaxIds; ++i) {
    ids.emplace_back(brova::Sprintf("%d:%d:%s", 1000 + i % 500, i, std::string(64, 'a')), 1000 + i % 500);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto lock = store.lock();
    store.idsLockedMut().clear();
    for (const auto& [k, h] : ids) store.idsLockedMut().emplace(k, h);
    state.ResumeTiming();
    store.keptPruneIdsLocked();
  }
}
BENCHMARK(BM_KeptPruneIds)->Name("BM_KeptPruneIds/65537")->Unit(benchmark::kMillisecond);

}  // namespace
