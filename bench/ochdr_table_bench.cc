// A client's header table at its usual size: one header recorded into a connector's table of
// 1,440 rows (one paycheck gap), the window moving by one height, so that every header costs
// the read, the rewrite and the rename of that table and of the index. The paycheck gap
// comes from a stand-in connector that answers at once: the files' cost alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_service.h"
#include "blockchain/handle/named_call.h"
#include "brova/base/atomic_file.h"
#include "service/base/helpers.h"
#include "service/colq/ochdr_tables.h"
#include "service/core/remote_queries.h"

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

void BM_NoteOCHdrTable(benchmark::State& state) {
  const uint32_t rows = kRows;
  benchservice::BenchService bench([](service::Service::Options& o) {
    o.full = false;
    o.remote = std::make_shared<QuickConnector>();
  });
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  service::OchdrTables tables(*s, service::nodeDataDir());
  const std::string oc = std::string(255, 'c') + "1";
  std::vector<service::ochdrRow> seed;
  for (uint32_t h = 1; h <= rows; ++h) seed.push_back(service::fromBlockHeader(Header(h)));
  if (service::writeOchdrRows(tables.ochdrFilePath(oc), seed)) {
    state.SkipWithError("the table could not be written");
    return;
  }
  uint32_t h = rows;
  for (auto _ : state) {
    ++h;
    tables.noteOCHdrTable(oc, Header(h), h);
  }
  if (service::readOchdrRows(tables.ochdrFilePath(oc)).size() != rows + 1) {
    state.SkipWithError("the table lost its window");
  }
}
BENCHMARK(BM_NoteOCHdrTable)
    ->Name("BM_NoteOCHdrTable/1440rows")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
