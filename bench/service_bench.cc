// The node service's hot paths: the network clock's now, read by every stamp from many tasks,
// and the local state database's reads and durable writes on a real file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "brova/base/clock.h"
#include "brova/base/fields.h"
#include "service/base/local_db.h"
#include "service/base/net_clock.h"

namespace {

namespace fs = std::filesystem;

// One network clock with an estimate, shared by the benchmark's threads.
service::NetClock& SharedNetClock() {
  static service::NetClock clock(brova::SystemClock(),
                                 {[] { return std::string("self"); },
                                  [](const std::string&) { return true; },
                                  {}});
  static const bool primed = [] {
    clock.noteGlobalTimestamp("a", 1, brova::SystemClock().UnixNano(), 0);
    clock.rollGlobalTimestamp();
    clock.noteRoundMB({});
    return true;
  }();
  (void)primed;
  return clock;
}

void BM_NetNow(benchmark::State& state) {
  service::NetClock& net = SharedNetClock();
  for (auto _ : state) benchmark::DoNotOptimize(net.netNow());
}
BENCHMARK(BM_NetNow)->Threads(8)->UseRealTime();

struct Wallet {
  int64_t Bal = 0;
  uint64_t Paid = 0;
  uint32_t H = 0;
  BROVA_RECORD(Wallet, "bench.Wallet",
               BROVA_FIELD(Bal, "bal"),
               BROVA_FIELD(Paid, "paid"),
               BROVA_FIELD(H, "h"));
};

// A local database in a fresh folder, removed afterwards.
class BenchLocal {
 public:
  BenchLocal() {
    std::string tmpl = (fs::temp_directory_path() / "vimo-ldbench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    db_ = std::make_unique<service::LocalDB>(dir_ + "/local.db");
  }
  ~BenchLocal() {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  service::LocalDB& db() { return *db_; }

 private:
  std::string dir_;
  std::unique_ptr<service::LocalDB> db_;
};

void BM_LdGet(benchmark::State& state) {
  BenchLocal local;
  for (int i = 0; i < 100; ++i) {
    local.db().ldPut("ownwallet", "node-" + std::to_string(i), Wallet{i, 2, 3});
  }
  Wallet w;
  for (auto _ : state) {
    if (!local.db().ldGet("ownwallet", "node-42", w)) {
      state.SkipWithError("not found");
      return;
    }
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_LdGet);

// Each put is one committed, durable write transaction.
void BM_LdPut(benchmark::State& state) {
  BenchLocal local;
  int64_t i = 0;
  for (auto _ : state) {
    if (!local.db().ldPut("ownlast", "cmd-" + std::to_string(i % 1000), i)) {
      state.SkipWithError("not stored");
      return;
    }
    ++i;
  }
}
BENCHMARK(BM_LdPut)->UseRealTime();

}  // namespace
