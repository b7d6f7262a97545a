// The chain handle on real stores in temporary homes (in memory under /dev/shm when it
// exists, else the system's temporary folder; VIMO_BENCH_DIR picks another place): appending
// a block of 100 rows with its state applied, the start-up replay of 10,000 small blocks, and
// a client's row read through the named-call dispatcher by 8 callers while blocks append.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/chain/named_call_dispatch.h"
#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/store/tip.h"
#include "blockchain/test_chain.h"
#include "bench_chain.h"
#include "brova/base/json.h"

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

void BM_AppendBlock(benchmark::State& state) {
  BenchHome home;
  chaintest::TestChain bc;
  constexpr uint64_t kKnown = 2000;
  if (!home.ok() || !Seed(bc, kKnown)) {
    state.SkipWithError("no chain to append to");
    return;
  }
  uint64_t next_new = kKnown;
  for (auto _ : state) {
    state.PauseTiming();
    BlockPtr b = BenchBlock(*GetLatest(bc), 100, 10, next_new, kKnown);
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
