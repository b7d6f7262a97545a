#include <cstdint>

#include <benchmark/benchmark.h>

#include "brova/log/log.h"

namespace {

// A debug line above the console's level: must cost no lock and no formatting.
void BM_LogInvisible(benchmark::State& state) {
  brova::log::SetDebugVisible(1);
  int64_t round = 0;
  for (auto _ : state) {
    brova::log::Lvl5("invisible round", round);
    benchmark::DoNotOptimize(++round);
  }
}
BENCHMARK(BM_LogInvisible);

}  // namespace
