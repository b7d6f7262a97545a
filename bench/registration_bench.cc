// Staging and the own-row cache: 300 staged rows (registrations and updates of full servers,
// each host distinct) through staging and the copy the organizer packing takes; and a cached
// own row read as every clock block and maintenance pass reads it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_service.h"
#include "brova/base/format.h"
#include "service/rows/node_signed.h"
#include "service/peers/row_cache.h"
#include "service/service.h"
#include "service/rows/staged_rows.h"
#include "utils/bls.h"

namespace {

void BM_StagePending(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  std::vector<blockchain::Node> rows;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const utils::BlsSign k(utils::NewBlsKeyPair());
    blockchain::Node n;
    n.ID = k.DID();
    n.IsFull = true;
    n.Address = brova::Sprintf("127.1.%d.%d:17939", 1 + i / 200, 1 + i % 200);
    n.Connectors = std::vector<std::string>{rows.empty() ? k.DID() : rows.back().ID};
    n.Hash = service::hashData(n);
    n.Signature = *k.Sign(brova::ByteView(n.Hash.data(), n.Hash.size()));
    rows.push_back(std::move(n));
  }
  for (auto _ : state) {
    {
      std::lock_guard lock(s.pendingPK.mu);
      s.pendingPK.rows.clear();
      s.pendingPK.attrs.clear();
      s.pendingPK.pos.clear();
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i % 2) {
        service::stageNodeAt(s, rows[i], {});
      } else {
        service::stageRegistrationRowAt(s, rows[i], {});
      }
    }
    benchmark::DoNotOptimize(service::pendingPKCopy(s));
  }
}
BENCHMARK(BM_StagePending)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_OwnRowCached(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  benchmark::DoNotOptimize(service::ownRow(s));
  for (auto _ : state) benchmark::DoNotOptimize(service::ownRow(s));
}
BENCHMARK(BM_OwnRowCached)->Unit(benchmark::kNanosecond);

}  // namespace
