// The chain stores on a real LMDB file in a temporary home: appending and reading blocks of
// 100 rows in a store of 10,000 blocks, and reading population counts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/count_store.h"
#include "blockchain/test_chain.h"
#include "kv/kv.h"

namespace blockchain {
namespace {

constexpr uint32_t kStoreBlocks = 10'000;
constexpr int kRows = 100;

std::string DIDOf(uint64_t n) {
  // Sixteen hex digits and the closing NUL. With the 240 letters each DID is 256 characters long,
  // and 255 ends in 00000000000000ff.
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(n));
  return std::string(240, 'b') + tail;
}

// A block of 100 registration rows, as a busy height carries.
Bytes BlockBytes(uint32_t h) {
  Block b;
  b.Header->Type = 1;
  b.Header->Height = h;
  b.Header->Timestamp = 1'700'000'000'000'000'000 + int64_t{h};
  b.Header->NodeID = DIDOf(h % 50);
  b.Signature = Bytes(64, 0x11);
  b.Payload = std::make_shared<Payload>();
  b.Payload->Height = h - 1;
  for (int i = 0; i < kRows; ++i) {
    Node n;
    // Gives each row of each block its own number: row 3 of block 7 is 703, and block 8 starts at
    // 800. No DID is registered twice across the store.
    n.ID = DIDOf(uint64_t{h} * kRows + static_cast<uint64_t>(i));
    // Rows 0, 4, 8 and so on are full servers, 25 of the 100, and only these carry an address.
    n.IsFull = i % 4 == 0;
    n.Address = n.IsFull ? "127.0.0." + std::to_string(i) + ":17939" : "";
    n.Connectors.emplace();
    n.RegHeight = h;
    n.Signature = Bytes(64, 0x22);
    b.Payload->Nodes.push_back(std::move(n));
    b.Payload->Attrs.push_back(Attr::REGISTRATION);
  }
  return BlockToBytes(&b);
}

// One home for the whole run, holding a 10,000-block store; removed at exit.
class BenchHome {
 public:
  BenchHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vimo-store-bench-XXXXXX").string();
    // mkdtemp writes the final name into the buffer it is given, so the template must be a
    // writable string. The environment variable is then set before the fill below calls blockDB.
    path_ = mkdtemp(tmpl.data());
    setenv("ZORVANE_HOME", path_.c_str(), 1);
    // Filled in large transactions: the set-up is not what is measured.
    for (uint32_t from = 0; from < kStoreBlocks; from += 500) {
      // One transaction per 500 blocks makes 20 in all. An error from any step leaves the lambda
      // at once and is printed below.
      brova::Error err = blockDB().Update([&](kv::Tx& tx) -> brova::Error {
        auto blocks = tx.CreateBucketIfNotExists("blocks");
        if (!blocks) return blocks.error();
        for (uint32_t h = from; h < from + 500 && h < kStoreBlocks; ++h) {
          const Bytes bytes = BlockBytes(h);
          // The height in big-endian order, so 258 becomes 0, 0, 1, 2. LMDB compares keys byte by
          // byte by default, and this layout makes that order the order of heights.
          const std::array<uint8_t, 4> key{static_cast<uint8_t>(h >> 24),
                                           static_cast<uint8_t>(h >> 16),
                                           static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
          if (brova::Error e = blocks->Put(key, bytes)) return e;
          // The index entry is written in the same transaction as its block, so the two are
          // committed together.
          if (brova::Error e = blockIndex(tx, h, bytes, IndexOp::kAdd)) return e;
        }
        return {};
      });
      if (err) std::fprintf(stderr, "store set-up: %s\n", err.Message().c_str());
    }
    // Stores 101 counts, from 0 at height 0 to 300 at height 1,000,700, each 10,007 heights apart.
    for (uint32_t i = 0; i <= 100; ++i) {
      countPut(kCountIPs, i * 10007, [i] { return std::pair<uint64_t, brova::Error>{i * 3, {}}; });
    }
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  chaintest::TestChain bc;

 private:
  std::string path_;
};

BenchHome& Home() {
  // Built at the first call and shared by the three benchmarks, so the fill is paid for once; its
  // destructor removes the folder at exit.
  static BenchHome home;
  return home;
}

void BM_BlockPut(benchmark::State& state) {
  BenchHome& home = Home();
  // Starts at 1,010,000, far above the filled heights 0 to 9,999, so the puts do not touch the
  // blocks that the read benchmark draws from.
  uint32_t h = kStoreBlocks + 1'000'000;
  int64_t bytes = 0;
  for (auto _ : state) {
    // Building 100 rows is kept out of the timing, which covers the put alone.
    state.PauseTiming();
    const Bytes b = BlockBytes(h);
    state.ResumeTiming();
    if (brova::Error err = blockPut(home.bc, h, b)) state.SkipWithError(err.Message().c_str());
    bytes += static_cast<int64_t>(b.size());
    ++h;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BlockPut)->Unit(benchmark::kMicrosecond);

void BM_BlockGet(benchmark::State& state) {
  BenchHome& home = Home();
  // A fixed seed gives the same sequence of heights in every run.
  std::mt19937 rng(1);
  for (auto _ : state) {
    auto b = blockGet(home.bc, static_cast<uint32_t>(rng() % kStoreBlocks));
    // Two cases fail here: the read returned an error, or it succeeded and found no block.
    if (!b || !b->has_value()) state.SkipWithError("block missing");
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_BlockGet)->Unit(benchmark::kMicrosecond);

void BM_CountAt(benchmark::State& state) {
  // Called only for its set-up, since countAt takes no chain.
  Home();
  std::mt19937 rng(2);
  for (auto _ : state) {
    // Most heights drawn lie between two stored counts, as 15,000 does between 10,007 and 20,014,
    // and some lie above the last one.
    auto c = countAt(kCountIPs, static_cast<uint32_t>(rng() % 1'010'000));
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CountAt)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace blockchain
