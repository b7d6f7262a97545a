/*
 * Reads the registry one leaf at a time: open the leaf, start a read transaction, scan its "tag"
 * or "full" bucket, and look up the latest version of the DIDs listed there. Callbacks run inside
 * that transaction and get a row that lives for the call alone, so they copy what they keep. The
 * row walks and the count stop at the first error, while the seed and IP lists pass over what they
 * cannot read. Walked leaves enter the table of open leaves, so the order of one walk affects the
 * cost of the next.
 */
#include "blockchain/registry/registry_walk.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/named_call.h"
#include "blockchain/model/names.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_leaf.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "brova/network/address.h"
#include "kv/kv.h"

namespace blockchain {

namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Accepts a literal IPv4 or IPv6 address without a port; a host name fails both parses. The 16
// bytes hold the larger binary form, IPv6.
bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Calls fn with the latest row of every DID listed in the leaves' "full" buckets whose row
// decodes and is full. Leaves that do not open and rows that do not decode are skipped: the
// lists built on this are advice to dialers, not state.
void forEachFullRow(const std::function<void(const Node& row)>& fn) {
  for (const LeafIndex& leaf : leafFiles()) {
    auto db = openLeaf(leaf, false, 0);
    if (!db || *db == nullptr) continue;
    // A leaf that cannot be read is skipped.
    (void)(*db)->View([&](kv::Tx& tx) -> brova::Error {
      auto full = tx.Bucket(leafb::kFull);
      if (!full) return {};
      return full->ForEach([&](kv::ByteView key, kv::ByteView) -> brova::Error {
        if (key.size() <= 4) return {};
        auto version = rowAt(tx, AsText(key).substr(4), kLatestHeight);
        // A stored value is BE32(reg) followed by JSON, so 4 bytes or fewer hold no row. Returning
        // no error keeps ForEach going: a bad row costs its own entry, not the rest of the leaf.
        if (!version || !*version || (*version)->value.size() <= 4) return {};
        auto row = brova::json::Decode<Node>(std::string_view((*version)->value).substr(4));
        // The bucket goes by the first version of a DID; the latest one may differ, so it is asked
        // again.
        if (row && row->IsFull) fn(*row);
        return {};
      });
    });
  }
}

}  // namespace

namespace {

// Calls fn with the latest row of every DID of one leaf, by registration height, then DID.
brova::Error forEachRowOf(LeafIndex leaf, const std::function<brova::Error(const Node& row)>& fn) {
  auto db = openLeaf(leaf, false, 0);
  if (!db) return db.error();
  // No store and no error means the leaf file is missing, which counts as a leaf without rows.
  if (*db == nullptr) return {};
  return (*db)->View([&](kv::Tx& tx) -> brova::Error {
    auto tags = tx.Bucket(leafb::kTag);
    if (!tags) return {};
    return tags->ForEach([&](kv::ByteView key, kv::ByteView) -> brova::Error {
      if (key.size() <= 4) return {};
      const std::string_view did = AsText(key).substr(4);
      auto version = rowAt(tx, did, kLatestHeight);
      if (!version) return version.error();
      // A failed lookup ends the walk, but a DID under "tag" without a version is passed over.
      if (!*version) return {};
      auto row = rowNode(tx, did, (*version)->value, kLatestHeight);
      if (!row) return row.error();
      return fn(*row);
    });
  });
}

}  // namespace

brova::Error pkForEachLocal(const std::function<brova::Error(const Node& row)>& fn) {
  if (NoDB.load()) return errLocalKernel();
  const std::string root = leafRoot();
  for (uint32_t d = 0; d < kLeafDirs; ++d) {
    // One look at a missing folder spares 101 attempts to open leaves in it.
    if (!IsDir(root + "/" + std::to_string(d))) continue;
    for (uint32_t f = 0; f < kLeafFilesPerDir; ++f) {
      if (brova::Error err = forEachRowOf({d, f}, fn)) return err;
    }
  }
  return {};
}

brova::Error pkForEachLocalAnyOrder(const std::function<brova::Error(const Node& row)>& fn) {
  if (NoDB.load()) return errLocalKernel();
  std::vector<LeafIndex> leaves = leafFiles();
  std::reverse(leaves.begin(), leaves.end());
  // With leaves A B C D and B open, the reversal gives D C B A and the partition B D C A. Leaves
  // may open or close during the walk; that changes its cost, not which leaves it visits.
  std::stable_partition(leaves.begin(), leaves.end(), leafOpen);
  for (const LeafIndex& leaf : leaves) {
    if (brova::Error err = forEachRowOf(leaf, fn)) return err;
  }
  return {};
}

brova::Error PKRange(uint32_t from, uint32_t to,
                     const std::function<brova::Error(const Node& row, uint32_t last_cb)>& fn) {
  // Without this check a DB-less node that has no leaf files would walk nothing and report
  // success.
  if (NoDB.load()) return errNoLocalPKDB();
  return pkRangeLocal(from, to, fn);
}

namespace {

brova::Error rangeOver(const std::vector<LeafIndex>& leaves, uint32_t from, uint32_t to,
                       std::string_view needle,
                       const std::function<brova::Error(const Node& row, uint32_t last_cb)>& fn) {
  for (const LeafIndex& leaf : leaves) {
    auto db = openLeaf(leaf, false, 0);
    if (!db) return db.error();
    if (*db == nullptr) continue;
    brova::Error err = (*db)->View([&](kv::Tx& tx) -> brova::Error {
      auto tags = tx.Bucket(leafb::kTag);
      if (!tags) return {};
      kv::Cursor c = tags->Cursor();
      // The bare 4 bytes of `from` sort before every key that continues them with a DID, so `from`
      // itself is included. For 5 to 9 the scan starts at the first DID registered at 5 or later
      // and ends at the first one at 10 or later.
      for (auto e = c.Seek(BE32(from)); e; e = c.Next()) {
        if (e->first.size() <= 4 || ReadBE32(e->first.data()) > to) break;
        const std::string_view did = AsText(e->first).substr(4);
        auto version = rowAt(tx, did, kLatestHeight);
        if (!version) return version.error();
        if (!*version) continue;
        const std::string& value = (*version)->value;
        // The search starts after the 4 height bytes, which could match by chance. A hit may lie
        // anywhere in the JSON, so fn still has to check the field it cares about.
        if (!needle.empty() && value.size() >= 4 && value.find(needle, 4) == std::string::npos) {
          continue;
        }
        auto row = rowNode(tx, did, (*version)->value, kLatestHeight);
        if (!row) return row.error();
        if (brova::Error fe = fn(*row, lastCBIn(tx, did))) return fe;
      }
      // The loop also ends when the cursor fails, so its error is read here; otherwise a broken
      // scan would pass for a complete one.
      return c.err();
    });
    if (err) return err;
  }
  return {};
}

}  // namespace

brova::Error pkRangeLocal(uint32_t from, uint32_t to,
                          const std::function<brova::Error(const Node& row, uint32_t last_cb)>& fn) {
  return rangeOver(leafFiles(), from, to, {}, fn);
}

brova::Error pkRangeHolding(uint32_t from, uint32_t to, std::string_view needle,
                            const std::function<brova::Error(const Node& row, uint32_t last_cb)>& fn) {
  std::vector<LeafIndex> leaves = leafFiles();
  std::stable_partition(leaves.begin(), leaves.end(), leafOpen);
  return rangeOver(leaves, from, to, needle, fn);
}

brova::Result<uint64_t> pkCount() {
  if (NoDB.load()) return brova::Fail(errNoLocalPKDB());
  uint64_t n = 0;
  for (const LeafIndex& leaf : leafFiles()) {
    auto db = openLeaf(leaf, false, 0);
    if (!db) return brova::Fail(db.error());
    if (*db == nullptr) continue;
    brova::Error err = (*db)->View([&](kv::Tx& tx) -> brova::Error {
      auto tags = tx.Bucket(leafb::kTag);
      if (!tags) return {};
      auto stats = tags->Stats();
      if (!stats) return stats.error();
      // The key count of "tag" stands for the leaf's DIDs, so no row is read or decoded.
      n += stats->KeyN;
      return {};
    });
    if (err) return brova::Fail(err);
  }
  return n;
}

std::string SeedOf(const Node* row) {
  if (row == nullptr) return {};
  if (!row->Domain.empty()) return NameLower(row->Domain);
  if (auto hp = brova::network::SplitHostPort(row->Address)) return hp->host;
  return row->Address;
}

std::vector<std::string> fullSeedsLocal() {
  std::set<std::string> seeds;
  forEachFullRow([&](const Node& row) {
    // The set makes the seeds distinct and ascending; an empty seed, as from a row with neither
    // domain nor address, is left out.
    if (std::string seed = SeedOf(&row); !seed.empty()) seeds.insert(std::move(seed));
  });
  return {seeds.begin(), seeds.end()};
}

std::vector<std::string> FullSeeds(BlockChain& bc) {
  if (!NoDB.load()) return fullSeedsLocal();
  std::vector<std::string> seeds;
  if (brova::Error err = callInto(bc, "FullSeeds", nullptr, &seeds)) {
    // A failed call is logged and then looks to the caller like a registry without full nodes: an
    // empty list.
    brova::log::Lvlf5("_OC_ FullSeeds: %v", err);
    return {};
  }
  return seeds;
}

std::vector<std::string> FullIPs() {
  if (NoDB.load()) return {};
  std::set<std::string> ips;
  forEachFullRow([&](const Node& row) {
    auto hp = brova::network::SplitHostPort(row.Address);
    // Addresses are compared as text, so two spellings of one IPv6 address count as two.
    if (hp && IsIP(hp->host)) ips.insert(hp->host);
  });
  return {ips.begin(), ips.end()};
}

}  // namespace blockchain
