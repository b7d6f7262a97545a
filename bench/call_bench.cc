// Op "call": one GetPKById asked of five connectors on loopback sessions and taken when
// three agree at the asker's tip; at the connector's side the input rules of an 8 MiB
// PackCore input (decoded and counted, nothing packed), and the scan for a DID's centres
// over 10,000 registered rows on a full server's real LMDB registry.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.h"
#include "bench_service.h"
#include "blockchain/home_test_util.h"
#include "brova/base/json.h"
#include "service/colq/call_server.h"
#include "service/colq/call_whitelist.h"
#include "service/colq/colq_layer.h"
#include "service/colq/remote_calls.h"
#include "service/net/session.h"
#include "service/peers/sessions.h"
#include "testing/child_process.h"

namespace {

using namespace std::chrono_literals;

// The row every connector's chain registers in its first block, and the asker's too.
const std::string& CallRowID() {
  static const std::string id = blockchain::hometest::DidOf('c', 1);
  return id;
}

bool AppendCallRow(service::Service& s) {
  return benchrows::Append(s, {benchrows::FullRow(CallRowID(), "127.0.0.1:28633")});
}

// A connector: a full server on a loopback port of its own whose chain holds the first block;
// prints "OC <DID> <address>", then runs quietly until its standard input ends.
VIMO_CHILD(bench_call_oc) {
  benchservice::BenchService bench;
  service::Service* s = bench.get();
  if (s == nullptr) {
    std::fprintf(stderr, "%s\n", bench.error().c_str());
    return 2;
  }
  if (!AppendCallRow(*s)) return 3;
  const std::vector<std::string> addrs = s->tcp.addresses();
  if (addrs.empty()) return 4;
  std::printf("OC %s %s\n", s->NodeID().c_str(), addrs.front().c_str());
  std::fflush(stdout);
  // Nobody reads the pipe from here on.
  if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}

// The five connectors, started once for the whole run and ended with it: the node service
// keeps its stores per process, so the connectors' chains and the asker's cannot share one.
class CallOCs {
 public:
  CallOCs() {
    testutil::ChildOptions options;
    options.input = true;
    for (size_t i = 0; i < service::kCallAsked; ++i) {
      procs_.push_back(std::make_unique<testutil::ChildProcess>(
          "bench_call_oc", std::vector<std::string>{}, options));
      if (!procs_.back()->ReadUntil("OC ", 60s)) {
        error_ = "a connector did not start: " + procs_.back()->Output();
        return;
      }
      std::istringstream line(procs_.back()->ReadLine(5s).value_or(""));
      std::string id, addr;
      line >> id >> addr;
      ids_.push_back(id);
      addrs_.push_back(addr);
    }
  }
  ~CallOCs() {
    // Each ends on the end of its input and removes its home; a kill after 5 s.
    for (auto& p : procs_) p->CloseInput();
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (auto& p : procs_) {
      while (!p->Poll() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  CallOCs(const CallOCs&) = delete;
  CallOCs& operator=(const CallOCs&) = delete;

  const std::string& error() const { return error_; }
  const std::vector<std::string>& ids() const { return ids_; }
  const std::vector<std::string>& addrs() const { return addrs_; }

 private:
  std::vector<std::unique_ptr<testutil::ChildProcess>> procs_;
  std::vector<std::string> ids_, addrs_;
  std::string error_;
};

// The asker is a full server at the connectors' tip holding a column session to each, kept
// as its column-query client keeps them: the exact rule asks them as it asks a client's.
void BM_CallExact(benchmark::State& state) {
  static CallOCs ocs;
  if (!ocs.error().empty()) {
    state.SkipWithError(ocs.error().c_str());
    return;
  }
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  if (!AppendCallRow(*s)) {
    state.SkipWithError("the chain refused the row");
    return;
  }
  for (size_t i = 0; i < ocs.ids().size(); ++i) {
    auto sess = service::net::Dial(s->NodeID(), ocs.addrs()[i], 5s, ocs.ids()[i],
                                   service::sessionKeys(*s));
    if (!sess) {
      state.SkipWithError(("dial: " + sess.error().Message()).c_str());
      return;
    }
    {
      std::lock_guard lock(s->colSessMu);
      s->colSess[ocs.ids()[i]] = *sess;
    }
    std::shared_ptr<service::KeptSess> kept = service::keptOC(*s, ocs.ids()[i]);
    std::lock_guard lock(kept->mu);
    kept->sess = *sess;
  }
  service::RemoteCalls calls(*s);
  const std::string in = brova::json::Encode(CallRowID());
  for (auto _ : state) {
    brova::Result<std::string> out = calls.callExact("GetPKById", in);
    if (!out) {
      state.SkipWithError(("not agreed: " + out.error().Message()).c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CallExact)->Name("BM_CallExact/5oc")->Unit(benchmark::kMillisecond);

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
