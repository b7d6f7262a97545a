// The node registry over real LMDB files: as-of reads in a registry of 100,000 rows, the
// rebuild of the IP and name indexes from those rows, and ShortestUnique over 100,000 DIDs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/test_chain.h"

namespace blockchain {
namespace {

constexpr size_t kRegistryRows = 100'000;
// Every tenth DID moved once, at a height past all registrations.
constexpr uint32_t kMoveHeight = 200'000;

std::string RandomDID(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string did(256, '0');
  for (char& c : did) c = kHex[rng() % 16];
  return did;
}

Node RowOf(const std::string& did, uint32_t reg) {
  Node row;
  row.ID = did;
  row.RegHeight = reg;
  row.IsFull = reg % 4 == 0;
  row.Address = row.IsFull ? "10." + std::to_string(reg >> 16 & 255) + "." +
                                 std::to_string(reg >> 8 & 255) + "." + std::to_string(reg & 255) + ":17939"
                           : "";
  row.AddrHeight = reg;
  row.Connectors.emplace();
  row.Signature = Bytes(64, 0x22);
  return row;
}

// One home for the whole run, in memory when the machine has /dev/shm, holding a registry of
// 100,000 rows; removed at exit. Other benchmarks move ZORVANE_HOME, so each benchmark here
// points it back first.
class RegistryHome {
 public:
  RegistryHome() {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "vimo-registry-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    Enter();
    std::mt19937_64 rng(42);
    dids_.reserve(kRegistryRows);
    for (size_t i = 0; i < kRegistryRows; ++i) {
      dids_.push_back(RandomDID(rng));
      const uint32_t reg = static_cast<uint32_t>(i + 1);
      if (pkInsert(bc, RowOf(dids_.back(), reg))) std::abort();
      if (i % 10 == 0) {
        if (pkUpdate(bc, RowOf(dids_.back(), reg + 1), kMoveHeight)) std::abort();
        if (pkNames(bc, dids_.back(), "n" + std::to_string(i), reg, true)) std::abort();
      }
    }
  }
  ~RegistryHome() {
    closeLeaves();
    ixCloseAll();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  void Enter() const { ::setenv("ZORVANE_HOME", path_.c_str(), 1); }
  const std::vector<std::string>& dids() const { return dids_; }
  BlockChain& chain() { return bc; }

 private:
  chaintest::TestChain bc;
  std::string path_;
  std::vector<std::string> dids_;
};

RegistryHome& Home() {
  static RegistryHome home;
  home.Enter();
  return home;
}

// A row as of a random height, of a random DID.
void BM_PkAsOf(benchmark::State& state) {
  RegistryHome& home = Home();
  BlockChain& bc = home.chain();
  std::mt19937_64 rng(7);
  size_t found = 0;
  for (auto _ : state) {
    const std::string& did = home.dids()[rng() % home.dids().size()];
    const uint32_t h = static_cast<uint32_t>(rng() % (kMoveHeight + 1000));
    auto row = PKAsOf(bc, did, h);
    if (!row) state.SkipWithError(row.error().Message().c_str());
    found += *row != nullptr;
    benchmark::DoNotOptimize(row);
  }
  state.counters["found"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
  state.counters["open_leaves"] = static_cast<double>(openLeafCount());
}
BENCHMARK(BM_PkAsOf);

// Both indexes rebuilt from every row, as at the first use in a new process.
void BM_IndexRebuild(benchmark::State& state) {
  Home();
  for (auto _ : state) {
    ixCloseAll();
    benchmark::DoNotOptimize(ipDB());
    benchmark::DoNotOptimize(nameDB());
  }
  if (static_cast<size_t>(state.range(0)) != kRegistryRows) state.SkipWithError("the registry holds 100,000 rows");
}
BENCHMARK(BM_IndexRebuild)->Arg(100'000)->Unit(benchmark::kMillisecond);

// ShortestUnique of known DIDs in an index of 100,000 DIDs.
void BM_ShortestUnique(benchmark::State& state) {
  static const std::vector<std::string> dids = [] {
    std::mt19937_64 rng(9);
    std::vector<std::string> out;
    out.reserve(kRegistryRows);
    for (size_t i = 0; i < kRegistryRows; ++i) out.push_back(RandomDID(rng));
    return out;
  }();
  AddressDB index;
  for (const std::string& did : dids) index.Insert(did);
  std::mt19937_64 rng(11);
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.ShortestUnique(dids[rng() % dids.size()]));
  }
}
BENCHMARK(BM_ShortestUnique)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace blockchain
