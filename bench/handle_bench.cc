// The chain handle on real stores in temporary homes (in memory under /dev/shm when it
// exists, else the system's temporary folder; VIMO_BENCH_DIR picks another place): appending
// a block of 100 rows with its state applied, beside the bare store work of the same block; the
// start-up replay of 10,000 small blocks; and a client's row read through the named-call
// dispatcher by 8 callers while blocks append.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/chain/named_call_dispatch.h"
#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/leaf_tasks.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "blockchain/test_chain.h"
#include "bench_chain.h"
#include "brova/base/json.h"
#include "kv/kv.h"

namespace blockchain {
namespace {

using benchchain::BenchBlock;
using benchchain::BenchDID;
using benchchain::BenchHome;

// A loaded chain with `known` registered DIDs, ten per block.
bool Seed(BlockChain& bc, uint64_t known) {
  if (!LoadBlock(bc)) return false;
  for (uint64_t n = 0; n < known; n += 10) {
    if (!Append_Block(bc, BenchBlock(*GetLatest(bc), 10, 10, n, 1))) return false;
  }
  return true;
}

// The DIDs on the chain the append benchmark and its floor write to: one size for both, or
// their ratio says nothing.
constexpr uint64_t kAppendKnown = 2000;

void BM_AppendBlock(benchmark::State& state) {
  BenchHome home;
  chaintest::TestChain bc;
  if (!home.ok() || !Seed(bc, kAppendKnown)) {
    state.SkipWithError("no chain to append to");
    return;
  }
  uint64_t next_new = kAppendKnown;
  for (auto _ : state) {
    state.PauseTiming();
    BlockPtr b = BenchBlock(*GetLatest(bc), 100, 10, next_new, kAppendKnown);
    next_new += 10;
    state.ResumeTiming();
    if (!Append_Block(bc, b)) {
      state.SkipWithError("append refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_AppendBlock)->Name("BM_AppendBlock/100rows")->Unit(benchmark::kMillisecond);

// The store's own part of BM_AppendBlock/100rows, for the append's overhead as a ratio in one
// run: the same chain, the same block's rows in the same leaves (the new DIDs' leaves created
// as the append creates them), one write transaction per leaf with the same keys and values,
// and the block's bytes. The values are coded before the clock runs; no row is read, checked
// or coded while it runs, and no index, wallet or name is touched.
void BM_LeafCommitFloor(benchmark::State& state) {
  BenchHome home;
  chaintest::TestChain bc;
  if (!home.ok() || !Seed(bc, kAppendKnown)) {
    state.SkipWithError("no chain to write to");
    return;
  }
  struct Put {
    std::string_view bucket;
    std::string key, value;
  };
  struct Leaf {
    LeafIndex at;
    bool create = false;
    uint32_t tag = 0;
    std::vector<Put> puts;
  };
  uint64_t next_new = kAppendKnown;
  BlockPtr prev = GetLatest(bc);
  for (auto _ : state) {
    state.PauseTiming();
    BlockPtr b = BenchBlock(*prev, 100, 10, next_new, kAppendKnown);
    next_new += 10;
    prev = b;
    const uint32_t h = b->Head().Height;
    const Bytes bytes = BlockToBytes(b.get());
    std::map<LeafIndex, Leaf> by_leaf;
    for (size_t i = 0; i < b->Payload->Nodes.size(); ++i) {
      Node row = b->Payload->Nodes[i];
      row.ID = RegistryDID(row.ID);
      Leaf& leaf = by_leaf[pkIndex(row.ID)];
      leaf.at = pkIndex(row.ID);
      if (b->Payload->Attrs[i] == Attr::REGISTRATION) {
        row.RegHeight = h;
        leaf.create = true;
        leaf.tag = h;
        leaf.puts.push_back(Put{leafb::kTag, TagKey(h, row.ID), ""});
        if (row.IsFull) leaf.puts.push_back(Put{leafb::kFull, TagKey(h, row.ID), ""});
      } else {
        brova::Result<RegHeight> reg = pkRegHeightLocal(row.ID);
        row.RegHeight = reg && reg->found ? reg->reg : 0;
      }
      row.Names.clear();
      leaf.puts.push_back(Put{leafb::kRowV, VersionKey(row.ID, h), BE32(row.RegHeight) + brova::json::Encode(row)});
    }
    std::vector<const Leaf*> leaves;
    for (const auto& [at, leaf] : by_leaf) leaves.push_back(&leaf);
    std::atomic<bool> failed{false};
    state.ResumeTiming();
    if (blockPut(bc, h, bytes)) failed = true;
    leafTasks().ForEach(leaves.size(), [&](size_t k) {
      const Leaf& leaf = *leaves[k];
      brova::Result<std::shared_ptr<kv::DB>> db = openLeaf(leaf.at, leaf.create, leaf.tag);
      if (!db || *db == nullptr) {
        failed = true;
        return;
      }
      brova::Error err = (*db)->Update([&](kv::Tx& tx) -> brova::Error {
        for (const Put& put : leaf.puts) {
          std::optional<kv::Bucket> bucket = tx.Bucket(put.bucket);
          if (!bucket) return brova::Error::New("no bucket");
          if (brova::Error e = bucket->Put(put.key, put.value)) return e;
        }
        return {};
      });
      if (err) failed = true;
    });
    if (failed) {
      state.SkipWithError("the store refused a write");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_LeafCommitFloor)->Name("BM_LeafCommitFloor/100rows")->Unit(benchmark::kMillisecond);

void BM_LoadReplay(benchmark::State& state) {
  BenchHome home;
  const uint32_t blocks = static_cast<uint32_t>(state.range(0));
  constexpr uint64_t kKnown = 100;
  {
    chaintest::TestChain bc;
    if (!home.ok() || !Seed(bc, kKnown)) {
      state.SkipWithError("no chain to replay");
      return;
    }
    while (GetLatest(bc)->Head().Height < blocks) {
      if (!Append_Block(bc, BenchBlock(*GetLatest(bc), 1, 0, 0, kKnown))) {
        state.SkipWithError("append refused");
        return;
      }
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    BenchHome::Forget();
    auto bc = std::make_unique<chaintest::TestChain>();
    state.ResumeTiming();
    auto tip = LoadBlock(*bc);
    if (!tip || (*tip)->Head().Height != blocks) {
      state.SkipWithError("the replay did not reach the tip");
      break;
    }
  }
}
BENCHMARK(BM_LoadReplay)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Shared by the callers of one run: the chain, and the task that appends blocks meanwhile.
struct CallBench {
  BenchHome home;
  chaintest::TestChain bc;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> appended{0};
  std::thread appender;
  std::vector<std::string> inputs;
};
std::mutex call_bench_mu;
std::unique_ptr<CallBench> call_bench;  // guarded by call_bench_mu; set by thread 0

void BM_NamedCallGetPKById(benchmark::State& state) {
  constexpr uint64_t kKnown = 1000;
  if (state.thread_index() == 0) {
    std::lock_guard lock(call_bench_mu);
    call_bench = std::make_unique<CallBench>();
    CallBench& cb = *call_bench;
    if (!cb.home.ok() || !Seed(cb.bc, kKnown)) {
      state.SkipWithError("no chain to read");
    } else {
      for (uint64_t n = 0; n < kKnown; ++n) cb.inputs.push_back(brova::json::Encode(BenchDID(n)));
      cb.appender = std::thread([&cb] {
        uint64_t next_new = kKnown;
        while (!cb.stop.load()) {
          Append_Block(cb.bc, BenchBlock(*GetLatest(cb.bc), 20, 2, next_new, kKnown));
          next_new += 2;
          cb.appended.fetch_add(1);
        }
      });
    }
  }
  CallBench* cb = nullptr;
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    // Read after the loop's start, which thread 0 reaches only once it has set up.
    if (cb == nullptr) {
      std::lock_guard lock(call_bench_mu);
      cb = call_bench.get();
    }
    if (cb == nullptr || cb->inputs.empty()) {
      state.SkipWithError("no chain to read");
      break;
    }
    brova::Result<std::string> row = Call(cb->bc, "GetPKById", cb->inputs[i++ % cb->inputs.size()]);
    if (!row) {
      state.SkipWithError("the call failed");
      break;
    }
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::lock_guard lock(call_bench_mu);
    if (call_bench != nullptr) {
      call_bench->stop.store(true);
      if (call_bench->appender.joinable()) call_bench->appender.join();
      state.counters["blocks_appended"] = static_cast<double>(call_bench->appended.load());
      call_bench.reset();
    }
  }
}
BENCHMARK(BM_NamedCallGetPKById)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace blockchain
