// The cache of worker-queue draws. A draw is a pure function of the registry and, for the
// star cells, of the stored block it is seeded by; the draws (rules/draws.h) fill the cache,
// and the block store empties it around every replacement or deletion of a stored block, so
// that a draw made from a block that is gone is never answered again.
//
// Thread safety: DrawCache is safe for concurrent use from multiple threads without external
// synchronization; its mutex guards the entries and the generation, and is never held while
// a draw is computed or a store is read.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/handle/named_call.h"

namespace blockchain {

using DIDList = std::vector<std::string>;

// Cached draws further than this below a newly stored one are dropped.
inline constexpr uint32_t kDrawCacheSpan = 8192;

// The draws already made, by (height, usage), with a generation that every block store or
// removal moves on: a draw computed across such a change is not stored, since star-cell
// seeds are block hashes and a replaced block changes them.
class DrawCache {
 public:
  DrawCache() = default;
  DrawCache(const DrawCache&) = delete;
  DrawCache& operator=(const DrawCache&) = delete;

  struct Lookup {
    std::optional<DIDList> hit;
    uint64_t generation = 0;
  };
  Lookup Find(uint32_t h, ROUsage usage) const;
  // Stores the draw unless the generation moved since `generation`; storing at h above
  // kDrawCacheSpan drops the entries below h − kDrawCacheSpan. True when stored.
  bool Store(uint32_t h, ROUsage usage, DIDList list, uint64_t generation);
  // Empties the cache and moves the generation on.
  void Forget();
  bool Has(uint32_t h, ROUsage usage) const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<uint32_t, int32_t>, DIDList> entries_;  // guarded by mu_
  uint64_t generation_ = 0;                                  // guarded by mu_
};


}  // namespace blockchain
