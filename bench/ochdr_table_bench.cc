// A client's header table at its usual size: one header recorded into a connector's table of
// 1,440 rows (one paycheck gap), the window moving by one height, so that every header costs
// the read, the rewrite and the rename of that table and of the index. The paycheck gap
// comes from a stand-in connector that answers at once: the files' cost alone. The client
// runs in a child process of the benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_service.h"
#include "blockchain/handle/named_call.h"
#include "brova/base/atomic_file.h"
#include "service/base/helpers.h"
#include "service/colq/ochdr_tables.h"
#include "service/core/remote_queries.h"
#include "testing/child_process.h"

namespace {

// A client's connector that knows no DIDs (a paycheck gap of 1,440) and no own row.
class QuickConnector : public service::NoRemoteQueries {
 public:
  brova::Result<std::string> callRemote(std::string_view fn, std::string_view in) override {
    if (fn == "nAt") return std::string("0");
    return service::NoRemoteQueries::callRemote(fn, in);
  }
};

blockchain::BlockHeader Header(uint32_t h) {
  blockchain::BlockHeader b;
  b.Height = h;
  b.Type = 1;
  b.Timestamp = int64_t{1'700'000'000'000'000'000} + h;
  b.NodeID = std::string(256, 'a');
  b.CommitterID = std::string(256, 'b');
  for (size_t i = 0; i < 32; ++i) {
    b.PrevHash[i] = static_cast<uint8_t>(h * 7 + i);
    b.PKRoot[i] = static_cast<uint8_t>(h + i);
    b.FoundersRoot[i] = static_cast<uint8_t>(i);
    b.TXRoot[i] = static_cast<uint8_t>(h ^ i);
    b.NameRoot[i] = static_cast<uint8_t>(h * 3 + i);
  }
  return b;
}

constexpr uint32_t kRows = 1440;

constexpr int kRecords = 20;

// A client keeps no chain database for the rest of its process, which the benchmarks after
// this one could not run in: the client records in a child process and prints the time of
// each header recorded, in nanoseconds, one a line, then "done" or "error <why>".
VIMO_CHILD(bench_ochdr_client) {
  benchservice::BenchService bench([](service::Service::Options& o) {
    o.full = false;
    o.remote = std::make_shared<QuickConnector>();
  });
  service::Service* s = bench.get();
  if (s == nullptr) {
    std::cout << "error " << bench.error() << std::endl;
    return 1;
  }
  service::OchdrTables tables(*s, service::nodeDataDir());
  const std::string oc = std::string(255, 'c') + "1";
  std::vector<service::ochdrRow> seed;
  for (uint32_t h = 1; h <= kRows; ++h) seed.push_back(service::fromBlockHeader(Header(h)));
  if (service::writeOchdrRows(tables.ochdrFilePath(oc), seed)) {
    std::cout << "error the table could not be written" << std::endl;
    return 1;
  }
  uint32_t h = kRows;
  for (int i = 0; i < kRecords; ++i) {
    ++h;
    const auto t0 = std::chrono::steady_clock::now();
    tables.noteOCHdrTable(oc, Header(h), h);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - t0);
    std::cout << ns.count() << std::endl;
  }
  if (service::readOchdrRows(tables.ochdrFilePath(oc)).size() != kRows + 1) {
    std::cout << "error the table lost its window" << std::endl;
    return 1;
  }
  std::cout << "done" << std::endl;
  return 0;
}

void BM_NoteOCHdrTable(benchmark::State& state) {
  testutil::ChildProcess child("bench_ochdr_client");
  std::vector<double> seconds;
  for (;;) {
    const std::optional<std::string> line = child.ReadLine(std::chrono::seconds(120));
    if (!line) {
      state.SkipWithError(("the client ended early: " + child.Output()).c_str());
      return;
    }
    if (*line == "done") break;
    if (line->starts_with("error ")) {
      state.SkipWithError(line->c_str());
      return;
    }
    seconds.push_back(std::stod(*line) / 1e9);
  }
  child.Wait();
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(seconds[i++ % seconds.size()]);
}
BENCHMARK(BM_NoteOCHdrTable)
    ->Name("BM_NoteOCHdrTable/1440rows")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRecords)
    ->UseManualTime();

}  // namespace
