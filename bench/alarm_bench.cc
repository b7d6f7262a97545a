// Building one alarm: the own row read, the clock-block header, its hash and the node's
// signature over it.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_service.h"
#include "blockchain/model/genesis.h"
#include "service/round/alarms.h"

namespace {

void BM_BuildAlarm(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  const blockchain::BlockPtr tip = s->Latest();
  const blockchain::BlockPtr better = service::floorBlockOn(*tip, blockchain::Genesis_NodeID());
  blockchain::BlockPtr ugly = service::floorBlockOn(*tip, s->NodeID());
  for (auto _ : state) benchmark::DoNotOptimize(service::buildAlarm(*s, better, *ugly));
}
BENCHMARK(BM_BuildAlarm)->Unit(benchmark::kMillisecond);

}  // namespace
