// The store layer's cost per operation on a real LMDB file: a committed write of one
// block-sized record, and a point read in its own read transaction.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "kv/kv.h"

namespace {

namespace fs = std::filesystem;

std::array<uint8_t, 4> Height(uint32_t h) {
  return {uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
}

// A store in a fresh folder, removed afterwards.
class BenchStore {
 public:
  BenchStore() {
    std::string tmpl = (fs::temp_directory_path() / "vimo-kvbench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto db = kv::Open(dir_ + "/bench.db");
    if (db) db_ = *db;
  }
  ~BenchStore() {
    if (db_) (void)db_->Close();  // teardown
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  kv::DB* db() { return db_.get(); }

 private:
  std::string dir_;
  std::shared_ptr<kv::DB> db_;
};

// Each iteration commits state.range(0) puts of 512-byte values in one Update.
void BM_KvPut(benchmark::State& state) {
  BenchStore store;
  if (!store.db()) {
    state.SkipWithError("cannot open the store");
    return;
  }
  const std::string value(512, 'v');
  const int per_tx = static_cast<int>(state.range(0));
  uint32_t next = 0;
  for (auto _ : state) {
    brova::Error err = store.db()->Update([&](kv::Tx& tx) -> brova::Error {
      auto b = tx.CreateBucketIfNotExists("blocks");
      if (!b) return b.error();
      for (int i = 0; i < per_tx; ++i) {
        if (brova::Error e = b->Put(Height(next + i), value)) return e;
      }
      return {};
    });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    next += per_tx;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * per_tx);
}
BENCHMARK(BM_KvPut)->Arg(1)->Arg(100);

// Each iteration is one View with one Get among 10000 keys.
void BM_KvGet(benchmark::State& state) {
  BenchStore store;
  if (!store.db()) {
    state.SkipWithError("cannot open the store");
    return;
  }
  constexpr uint32_t kKeys = 10000;
  const std::string value(512, 'v');
  brova::Error err = store.db()->Update([&](kv::Tx& tx) -> brova::Error {
    auto b = tx.CreateBucket("blocks");
    if (!b) return b.error();
    for (uint32_t i = 0; i < kKeys; ++i) {
      if (brova::Error e = b->Put(Height(i), value)) return e;
    }
    return {};
  });
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  uint32_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    if (brova::Error e = store.db()->View([&](kv::Tx& tx) -> brova::Error {
          if (auto b = tx.Bucket("blocks")) {
            if (auto v = b->Get(Height(i))) bytes += v->size();
          }
          return {};
        })) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    i = (i * 7919 + 1) % kKeys;
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_KvGet);

}  // namespace
