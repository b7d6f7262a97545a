// Shared by the benchmarks on real chain stores: a temporary home (in memory under /dev/shm
// when it exists, else the system's temporary folder; VIMO_BENCH_DIR picks another place) and
// blocks of registry rows on top of a tip.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/store/draw_cache.h"
#include "blockchain/store/registries.h"

namespace blockchain::benchchain {

inline std::string BenchDID(uint64_t n) {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(n));
  return std::string(240, 'e') + tail;
}

// The genesis key's block on `prev` with an empty payload, stamped a millisecond a height
// apart; the caller fills the payload.
inline std::shared_ptr<Block> EmptyBlockOn(const Block& prev) {
  auto b = std::make_shared<Block>();
  const uint32_t h = prev.Head().Height + 1;
  b->Header->Type = 1;
  b->Header->Height = h;
  b->Header->Timestamp = 1'800'000'000'000'000'000 + int64_t{h} * 1000;
  b->Header->PrevHash = BlockHash(prev);
  b->Header->NodeID = Genesis_NodeID();
  b->Signature = Bytes(64, 0x11);
  b->Payload = std::make_shared<Payload>();
  b->Payload->Height = h - 1;
  return b;
}

inline Node BenchRow(uint64_t n, uint32_t h) {
  Node row;
  row.ID = BenchDID(n);
  row.IsFull = n % 3 == 0;
  if (row.IsFull) row.Address = "127.0." + std::to_string(n % 200) + "." + std::to_string(h % 250) + ":17939";
  row.Connectors = std::vector<std::string>{BenchDID((n + 1) % 64) + "|" + std::to_string(h)};
  row.RegHeight = h;
  row.AddrHeight = h;
  row.Signature = Bytes(64, 0x22);
  return row;
}

// A block on `prev` with `registrations` new DIDs (numbered from `first_new`) and updates of
// existing DIDs (numbered below `known`) up to `rows` rows.
inline BlockPtr BenchBlock(const Block& prev, int rows, int registrations, uint64_t first_new,
                    uint64_t known) {
  auto b = std::make_shared<Block>();
  const uint32_t h = prev.Head().Height + 1;
  b->Header->Type = 1;
  b->Header->Height = h;
  b->Header->Timestamp = 1'800'000'000'000'000'000 + int64_t{h};
  b->Header->PrevHash = BlockHash(prev);
  b->Header->NodeID = Genesis_NodeID();
  b->Signature = Bytes(64, 0x11);
  b->Payload = std::make_shared<Payload>();
  b->Payload->Height = h - 1;
  for (int i = 0; i < rows; ++i) {
    const bool fresh = i < registrations;
    const uint64_t n = fresh ? first_new + static_cast<uint64_t>(i)
                             : (uint64_t{h} * 7919 + static_cast<uint64_t>(i)) % known;
    b->Payload->Nodes.push_back(BenchRow(n, h));
    b->Payload->Attrs.push_back(fresh ? Attr::REGISTRATION : Attr::UPDATE);
  }
  return b;
}

// A temporary home, removed when the benchmark that made it ends.
class BenchHome {
 public:
  BenchHome() {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    if (const char* dir = std::getenv("VIMO_BENCH_DIR"); dir != nullptr && *dir != '\0') base = dir;
    std::string pattern = (base / "vimo-handle-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    Enter();
  }
  ~BenchHome() {
    Forget();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  void Enter() const { ::setenv("ZORVANE_HOME", path_.c_str(), 1); }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // What a new process would not hold: open leaves, indexes, the address index, and the draws
  // of an earlier chain, which would answer for this one.
  static void Forget() {
    closeLeaves();
    ixCloseAll();
    addressDB().Clear();
    drawCache().Forget();
  }

 private:
  std::string path_;
};

}  // namespace blockchain::benchchain
