// Op "centres of this node": the cache over a full server's real LMDB registry of 10,000
// rows, one in ten listing the node: a call after 10 changed rows (each read again), with the
// first build (the walk of the whole registry) as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "bench_service.h"
#include "blockchain/home_test_util.h"
#include "service/peers/columns.h"
#include "service/peers/my_centers.h"

namespace {

constexpr int kRows = 10000;

void BM_CentersOfMe(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  const std::string me = blockchain::hometest::DidOf('e', 2);
  std::vector<blockchain::Node> rows;
  std::vector<std::string> ids;
  for (int i = 0; i < kRows; ++i) {
    ids.push_back(blockchain::hometest::DidOf('g', static_cast<unsigned>(i)));
    rows.push_back(benchrows::FullRow(ids.back(), "127.0.0.1:28633",
                                      {(i % 10 == 0 ? me : ids.back()) + "|1"}));
  }
  if (!benchrows::Append(*s, std::move(rows))) {
    state.SkipWithError("the chain refused the rows");
    return;
  }
  const service::CentreReads reads{
      .chain = *s->chain,
      .me = me,
      .tip = s->GetLatestBlockHeight(),
      .dbless = false,
      .limit = [s](uint32_t h) { return service::fullColumnLimit(*s, h); }};
  service::MyCenters centres;
  const auto t0 = std::chrono::steady_clock::now();
  const size_t first = centres.centersOf(reads).size();
  const auto built = std::chrono::steady_clock::now() - t0;
  if (first != static_cast<size_t>(kRows / 10)) {
    state.SkipWithError("not every centre was found");
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    for (int k = 0; k < 10; ++k) centres.noteRowChanged(ids[(next++ * 7) % ids.size()]);
    service::DIDs got = centres.centersOf(reads);
    if (got.size() != first) {
      state.SkipWithError("a changed row moved the centres");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.counters["first_build_ms"] =
      std::chrono::duration<double, std::milli>(built).count();
}
BENCHMARK(BM_CentersOfMe)->Name("BM_CentersOfMe/10000rows")->Unit(benchmark::kMicrosecond);

}  // namespace
