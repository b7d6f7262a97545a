/*
 * Keeps counts by height in two buckets of one store file and answers for heights without a sample
 * from lower ones. countDB opens the file on first use and seeds height 0, which gives later
 * lookups a floor to fall back to. countPut takes and stores a missing sample while countAt only
 * reads, and both try the exact key through countGet first. Big-endian keys make cursor order the
 * order of heights, which the search in countAt and the deletion in countCut depend on.
 */
#include "blockchain/store/count_store.h"

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/model/genesis.h"
#include "blockchain/store/registries.h"
#include "brova/log/log.h"
#include "common/no_destructor.h"
#include "utils/data_paths.h"

namespace blockchain {

namespace {

// 258 becomes 00 00 01 02. With the low byte first, 256 would sort before 1 and cursor walks would
// no longer follow the heights.
std::array<uint8_t, 4> BE32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::array<uint8_t, 8> BE64(uint64_t v) {
  std::array<uint8_t, 8> out;
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

// Reads 8 bytes without checking the size, so callers must check it first.
uint64_t ReadBE64(kv::ByteView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}


brova::Error Seed(kv::Tx& tx, std::string_view bucket, uint64_t count) {
  brova::Result<kv::Bucket> b = tx.CreateBucketIfNotExists(bucket);
  if (!b) return b.error();
  return b->Put(BE32(0), BE64(count));
}

}  // namespace

// Every row adds its ID, but only full rows add a host: two full rows on one host plus a third row
// that is not full, with three different IDs, give ips 1 and dids 3. Without a genesis payload
// both counts stay 0.
GenesisCounts genesisCounts() {
  GenesisCounts out;
  std::shared_ptr<Block> g = GetGenesisBlock();
  if (g == nullptr || g->Payload == nullptr) return out;
  std::set<std::string> ips, dids;
  for (const Node& row : g->Payload->Nodes) {
    dids.insert(row.ID);
    if (!row.IsFull) continue;
    std::string ip = ipOf(row.Address);
    if (!ip.empty()) ips.insert(std::move(ip));
  }
  out.ips = ips.size();
  out.dids = dids.size();
  return out;
}

kv::DB& countDB() {
  // An open store is found by its path alone; only a first open looks at the folder.
  const std::string path = utils::GetFilePath("count", "countdb");
  OpenStores& dbs = countDBs();
  // The lock is held through opening and seeding, so two tasks cannot open the same path at once,
  // and a store enters the table only after its seeds are written.
  std::lock_guard lock(dbs.mu);
  if (auto it = dbs.open.find(path); it != dbs.open.end()) return *it->second;
  if (utils::GetRealPath("count", "countdb").empty()) {
    brova::log::Fatalf("countdb: the folder %s cannot be created", utils::GetAbsPath("count"));
  }

  brova::Result<std::shared_ptr<kv::DB>> db =
      kv::Open(path, kv::Options{.mode = 0600, .timeout = std::chrono::seconds(5)});
  if (!db) brova::log::Fatalf("opening %s: %v", path, db.error());
  const GenesisCounts g = genesisCounts();
  brova::Error err = (*db)->Update([&](kv::Tx& tx) -> brova::Error {
    if (brova::Error e = Seed(tx, kCountIPs, g.ips)) return e;
    return Seed(tx, kCountDIDs, g.dids);
  });
  if (err) brova::log::Fatalf("seeding %s: %v", path, err);
  // The reference is taken before the pointer moves into the table; the move leaves the store
  // itself in place.
  kv::DB& out = **db;
  dbs.open.emplace(path, std::move(*db));
  return out;
}

std::optional<uint64_t> countGet(std::string_view bucket, uint32_t height) {
  std::optional<uint64_t> out;
  brova::Error err = countDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> b = tx.Bucket(bucket);
    if (!b) return {};
    std::optional<kv::ByteView> v = b->Get(BE32(height));
    if (v && v->size() == 8) out = ReadBE64(*v);
    return {};
  });
  if (err) brova::log::Lvlf5("_POP_ %s H_%d not read: %v", bucket, height, err);
  return out;
}

uint64_t countPut(std::string_view bucket, uint32_t height, const Counter& counter) {
  // An existing sample wins and the counter is not run. The counter runs outside any transaction
  // here, and its count is returned even if storing it fails.
  if (std::optional<uint64_t> have = countGet(bucket, height)) return *have;
  auto [count, cerr] = counter();
  if (cerr) {
    brova::log::Lvlf5("_POP_ count at H_%d: %v", height, cerr);
    return count;
  }
  brova::Error err = countDB().Update([&](kv::Tx& tx) -> brova::Error {
    brova::Result<kv::Bucket> b = tx.CreateBucketIfNotExists(bucket);
    if (!b) return b.error();
    return b->Put(BE32(height), BE64(count));
  });
  if (err) brova::log::Lvlf5("_POP_ %s H_%d not stored: %v", bucket, height, err);
  return count;
}

std::pair<uint64_t, bool> countAt(std::string_view bucket, uint32_t height) {
  if (std::optional<uint64_t> have = countGet(bucket, height)) return {*have, true};
  std::optional<uint64_t> found;
  brova::Error err = countDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> b = tx.Bucket(bucket);
    if (!b) return {};
    kv::Cursor c = b->Cursor();
    // Seek lands on the first key at or above the height, so the step back gives the nearest lower
    // one. With samples at 0, 100 and 200, height 150 lands on 200 and steps back to 100; height
    // 250 finds nothing and takes the last key, 200.
    std::optional<kv::Cursor::Entry> e = c.Seek(BE32(height));
    const char* label = "countAt prev";
    if (e) {
      e = c.Prev();
    } else {
      label = "countAt last";
      e = c.Last();
      if (!e) kv::noteKVShort(label, 0, 8);
    }
    // A damaged sample is passed over for the next lower one: it reads as absent.
    for (; e; e = c.Prev()) {
      if (e->second.size() >= 8) {
        found = ReadBE64(e->second);
        break;
      }
      kv::noteKVShort(label, e->second.size(), 8);
      label = "countAt prev";
    }
    return c.err();
  });
  if (err) brova::log::Lvlf5("_POP_ %s below H_%d not read: %v", bucket, height, err);
  if (found) {
    brova::log::Lvlf5("_POP_ %s H_%d never counted here: read as %d", bucket, height, *found);
    return {*found, true};
  }
  brova::log::Lvlf5("_POP_ %s H_%d never counted here, nothing below it readable", bucket,
                    height);
  return {0, false};
}

void countCut(uint32_t height) {
  if (NoDB.load()) return;
  ramNs.ClearAbove(height);
  // Here height + 1 would wrap to 0 and the seek would select every sample, genesis included; no
  // key can lie above this height anyway.
  if (height == UINT32_MAX) return;
  brova::Error err = countDB().Update([&](kv::Tx& tx) -> brova::Error {
    for (std::string_view name : {kCountIPs, kCountDIDs}) {
      std::optional<kv::Bucket> b = tx.Bucket(name);
      if (!b) continue;
      // Keys are copied out and the cursor's scope ends before the first deletion, so the bucket
      // does not change under a moving cursor.
      std::vector<std::vector<uint8_t>> keys;
      {
        kv::Cursor c = b->Cursor();
        for (auto e = c.Seek(BE32(height + 1)); e; e = c.Next()) {
          keys.emplace_back(e->first.begin(), e->first.end());
        }
        if (c.err()) return c.err();
      }
      for (const auto& k : keys) {
        if (brova::Error e = b->Delete(k)) return e;
      }
    }
    return {};
  });
  if (err) brova::log::Lvlf5("_POP_ cut above H_%d: %v", height, err);
}

}  // namespace blockchain
