// The connector's side of op "call": the input rules of an 8 MiB PackCore input (decoded and
// counted, nothing packed), and the scan for a DID's centres over 10,000 registered rows on
// a full server's real LMDB registry.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_rows.h"
#include "bench_service.h"
#include "blockchain/home_test_util.h"
#include "brova/base/json.h"
#include "service/colq/call_server.h"
#include "service/colq/call_whitelist.h"

namespace {

void BM_CallInputOK(benchmark::State& state) {
  // Rows of a few hundred bytes each, up to just under 8 MiB.
  blockchain::Node row = benchrows::FullRow(std::string(256, 'a'), "127.0.0.1:28633");
  const std::string one = brova::json::Encode(row);
  std::string in = R"({"target":5,"h":6,"rows":[)";
  size_t rows = 0;
  while (in.size() + one.size() + 8 < service::kCallMaxPayloadIn && rows < 16000) {
    in += (rows++ ? "," : "") + one;
  }
  in += "]}";
  for (auto _ : state) {
    if (!service::callInputOK("PackCore", in)) {
      state.SkipWithError("the input was refused");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CallInputOK)->Name("BM_CallInputOK/PackCore8MiB")->Unit(benchmark::kMillisecond);

constexpr int kScanRows = 10000;

void BM_CentersOfScan(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  const std::string me = blockchain::hometest::DidOf('e', 1);
  std::vector<blockchain::Node> rows;
  for (int i = 0; i < kScanRows; ++i) {
    const std::string id = blockchain::hometest::DidOf('f', static_cast<unsigned>(i));
    // One row in ten names `me` in its column.
    rows.push_back(benchrows::FullRow(id, "127.0.0.1:28633",
                                      {(i % 10 == 0 ? me : id) + "|1"}));
  }
  if (!benchrows::Append(*s, std::move(rows))) {
    state.SkipWithError("the chain refused the rows");
    return;
  }
  const uint32_t tip = s->GetLatestBlockHeight();
  for (auto _ : state) {
    std::vector<std::string> centres = service::centersOfScan(me, tip);
    if (centres.size() != static_cast<size_t>(kScanRows / 10)) {
      state.SkipWithError("not every centre was found");
      break;
    }
    benchmark::DoNotOptimize(centres);
  }
}
BENCHMARK(BM_CentersOfScan)->Name("BM_CentersOfScan/10000rows")->Unit(benchmark::kMillisecond);

}  // namespace
