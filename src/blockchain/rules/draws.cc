/*
 * Turns a height and a usage into a list of distinct registered DIDs. The local path tries the
 * draw cache, takes the hash of the block at h as seed for a star cell, and lets roSetLocal put a
 * series of queries to one LeafWalker. The walker hashes a query into a starting folder, file and
 * entry and reads leaf lists as it meets them. Byte order, list order and walking order all shape
 * the result, so nodes must share them to agree.
 */
#include "blockchain/rules/draws.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/rules/population.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/registries.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "common/no_destructor.h"
#include "utils/data_paths.h"

namespace blockchain {

namespace {

// Reads the first eight bytes big-endian, so 00 00 00 00 00 00 01 02 gives 258 on every platform.
uint64_t Leading64(const common::Hash& h) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | h[i];
  return v;
}

uint32_t BaseOf(uint32_t h) { return h > kDrawLag ? h - kDrawLag : 0; }

}  // namespace

brova::Result<DIDList> leafPrefix(kv::DB& leaf, std::string_view bucket, uint32_t h) {
  DIDList out;
  brova::Error err = leaf.View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> b = tx.Bucket(bucket);
    if (!b) return {};
    kv::Cursor c = b->Cursor();
    for (auto e = c.First(); e; e = c.Next()) {
      if (e->first.size() < 4) continue;
      // Keys start with a big-endian height, so byte order is height order and the first key above
      // h ends the scan.
      if (h != kLatestHeight && ReadBE32(e->first.data()) > h) break;
      out.emplace_back(AsText(e->first.subspan(4)));
    }
    // Passed on so that a failed read is not taken for the end of the bucket.
    return c.err();
  });
  if (err) return brova::Fail(err);
  return out;
}

LeafWalker::LeafWalker(std::string_view bucket, uint32_t base)
    : bucket_(bucket), base_(base), root_(leafRoot()), dirStart_(kLeafDirs + 1, 0) {
  // The cached list of leaf files: a draw over a sparse registry would otherwise look for
  // thousands of missing files, one system call each, in every draw of every block.
  leaves_ = leafFiles(root_);
  lists_.resize(leaves_.size());
  size_t at = 0;
  // The extra pass at kLeafDirs closes the last folder. Leaves in folders 0, 0 and 2 give starts
  // 0, 2, 2, 3, so folder 1 is the empty range from 2 to 2.
  for (uint32_t d = 0; d <= kLeafDirs; ++d) {
    while (at < leaves_.size() && leaves_[at].d < d) ++at;
    dirStart_[d] = static_cast<uint32_t>(at);
  }
}

brova::Result<const DIDList*> LeafWalker::ListAt(size_t at) {
  std::optional<DIDList>& slot = lists_[at];
  // lists_ keeps its size after construction, so the pointers handed out stay valid as long as the
  // walker.
  if (slot) return &*slot;
  brova::Result<std::shared_ptr<kv::DB>> leaf = openLeaf(leaves_[at], false, 0);
  if (!leaf) return brova::Fail(leaf.error());
  if (*leaf == nullptr) {
    slot.emplace();
    return &*slot;
  }
  brova::Result<DIDList> list = leafPrefix(**leaf, bucket_, base_);
  if (!list) return brova::Fail(list.error());
  open_.push_back(std::move(*leaf));
  slot = std::move(*list);
  return &*slot;
}

brova::Result<std::string> LeafWalker::Answer(ByteView query) {
  const common::Hash s1 = Sha256(query);
  // Each hash is taken of the one before it, giving folder, file and entry a value of their own.
  const common::Hash s2 = Sha256(ByteView(s1.data(), s1.size()));
  const common::Hash s3 = Sha256(ByteView(s2.data(), s2.size()));
  const uint32_t d0 = static_cast<uint32_t>(Leading64(s1) % kLeafDirs);
  const uint32_t f0 = static_cast<uint32_t>(Leading64(s2) % kLeafFilesPerDir);
  const uint64_t pick = Leading64(s3);
  // Folder by folder from d0, and in each the files from f0 on, wrapping at the last: a
  // missing file holds nothing, so only the existing ones are looked at.
  for (uint32_t i = 0; i < kLeafDirs; ++i) {
    const uint32_t d = (d0 + i) % kLeafDirs;
    const size_t lo = dirStart_[d];
    const size_t n = dirStart_[d + 1] - lo;
    if (n == 0) continue;
    size_t first = lo;
    while (first < lo + n && leaves_[first].f < f0) ++first;
    for (size_t j = 0; j < n; ++j) {
      // With lo 10, n 3 and first 12 the order is 12, 10, 11. When every file lies below f0, first
      // is lo + n and the modulo restarts at lo.
      const size_t at = lo + (first - lo + j) % n;
      brova::Result<const DIDList*> list = ListAt(at);
      if (!list) return brova::Fail(list.error());
      if ((*list)->empty()) continue;
      return (**list)[pick % (*list)->size()];
    }
  }
  return Genesis_NodeID();
}

int roSetSize(uint32_t h, ROUsage usage) {
  switch (usage) {
    case ROUsage::kStarCellFull:
      return static_cast<int>(kStarBand[static_cast<size_t>(ipBandLocal(h, kStarPrime))]);
    case ROUsage::kStarCellClient:
      return kClientStar;
    default:
      // Must keep step with MaxTavors, which tests the same count: 23 goes with its 22 and 31 with
      // its 30.
      return natLocal(h, kTavorsPrime) < kWideRowIPs ? 23 : 31;
  }
}

brova::Result<DIDList> roSetLocal(uint32_t h, ROUsage usage, ByteView block_hash) {
  const int size = roSetSize(h, usage);
  Bytes q;
  const uint8_t be[4] = {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                         static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
  if (usage == ROUsage::kStarCellFull || usage == ROUsage::kStarCellClient) {
    if (block_hash.size() < 4) {
      return brova::Fail(brova::Errorf("no block hash at H_%d for a star-cell question", h));
    }
    q.assign(block_hash.begin(), block_hash.end());
    // Mixes the big-endian height into the hash's last four bytes: h = 258 is 00 00 01 02 and
    // alters only the final two.
    for (size_t i = 0; i < 4; ++i) q[q.size() - 4 + i] ^= be[i];
  } else {
    const uint32_t next = h + 1;
    q = {static_cast<uint8_t>(next >> 24), static_cast<uint8_t>(next >> 16),
         static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)};
  }
  LeafWalker walker(leafb::kFull, BaseOf(h));
  DIDList out;
  std::unordered_set<std::string> seen;
  Bytes query = q;
  // At most twice the wanted size in queries, 10 for a set of 5, so a registry with few DIDs ends
  // the loop with a shorter list.
  for (int k = 0; static_cast<int>(out.size()) < size && k < 2 * size; ++k) {
    if (k > 0) {
      // Cuts off the previous suffix before the new one goes on: query 0 is the bare seed, query
      // 12 the seed followed by the characters 1 and 2.
      query.resize(q.size());
      const std::string digits = std::to_string(k);
      query.insert(query.end(), digits.begin(), digits.end());
    }
    brova::Result<std::string> did = walker.Answer(query);
    if (!did) return brova::Fail(did.error());
    if (seen.insert(*did).second) out.push_back(std::move(*did));
  }
  return out;
}


brova::Result<DIDList> chooseNewNodeLocal(BlockChain& bc, uint32_t h, ROUsage usage) {
  DrawCache& cache = drawCache();
  DrawCache::Lookup found = cache.Find(h, usage);
  if (found.hit) return std::move(*found.hit);

  common::Hash block_hash{};
  const bool star = usage != ROUsage::kWorkerQueue;
  if (star) {
    brova::Result<std::optional<Bytes>> bytes = blockGet(bc, h);
    std::shared_ptr<Block> block;
    if (bytes && *bytes) block = BlockFromBytes(**bytes);
    if (block == nullptr) {
      brova::Error err = bytes ? brova::Errorf("no block H_%d for a star-cell question", h)
                               : brova::Errorf("no block H_%d for a star-cell question: %w", h,
                                               bytes.error());
      brova::log::Lvlf5("ChooseNewNode H_%d usage %d: %v", h, static_cast<int>(usage), err);
      return brova::Fail(err);
    }
    block_hash = BlockHash(*block);
  }
  brova::Result<DIDList> list =
      roSetLocal(h, usage, star ? ByteView(block_hash.data(), block_hash.size()) : ByteView());
  if (!list) {
    brova::log::Lvlf5("ChooseNewNode H_%d usage %d: %v", h, static_cast<int>(usage), list.error());
    return list;
  }
  brova::Result<std::optional<uint32_t>> top = blockTop(bc);
  // For h = 100 the top must be at least 90. If it is lower or cannot be read, the list is still
  // returned, just not kept.
  if (top && *top && **top >= BaseOf(h)) cache.Store(h, usage, *list, found.generation);
  return list;
}

brova::Result<DIDList> ChooseNewNode(BlockChain& bc, uint32_t h, ROUsage usage) {
  if (!NoDB.load()) return chooseNewNodeLocal(bc, h, usage);
  DIDList out;
  if (brova::Error err = callInto(bc, "ChooseNewNode", callChooseIn{.H = h, .U = usage}, &out)) {
    return brova::Fail(err);
  }
  return out;
}

brova::Result<std::string> RandomExistingDID(BlockChain&, uint32_t h, ByteView query) {
  if (NoDB.load()) return brova::Fail(brova::Error::New("a client keeps no ROPKDB"));
  // Walks the tag bucket with a single query and without the draw cache, so each call builds its
  // walker anew.
  LeafWalker walker(leafb::kTag, BaseOf(h));
  return walker.Answer(query);
}

bool removeROdb() {
  const std::string path = utils::GetRealPath("ro.db");
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::remove(path, ec);
}

}  // namespace blockchain
