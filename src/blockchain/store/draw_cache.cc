/*
 * Holds draws in an ordered map under one mutex and turns away results that a Forget has
 * overtaken: a caller takes the generation from Find, computes unlocked, and hands that number
 * back to Store.
 */
#include "blockchain/store/draw_cache.h"

#include <climits>


namespace blockchain {

DrawCache::Lookup DrawCache::Find(uint32_t h, ROUsage usage) const {
  std::lock_guard lock(mu_);
  Lookup out;
  out.generation = generation_;
  if (auto it = entries_.find({h, static_cast<int32_t>(usage)}); it != entries_.end()) {
    out.hit = it->second;
  }
  return out;
}

bool DrawCache::Store(uint32_t h, ROUsage usage, DIDList list, uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return false;
  entries_.insert_or_assign({h, static_cast<int32_t>(usage)}, std::move(list));
  if (h > kDrawCacheSpan) {
    // Storing at 10000 gives floor 1808: entries at 1807 go and those at 1808 stay, since
    // INT32_MIN sorts before every other usage. The test above keeps the subtraction from
    // wrapping.
    const uint32_t floor = h - kDrawCacheSpan;
    entries_.erase(entries_.begin(), entries_.lower_bound({floor, INT32_MIN}));
  }
  return true;
}

void DrawCache::Forget() {
  std::lock_guard lock(mu_);
  entries_.clear();
  ++generation_;
}

bool DrawCache::Has(uint32_t h, ROUsage usage) const {
  std::lock_guard lock(mu_);
  return entries_.contains({h, static_cast<int32_t>(usage)});
}

size_t DrawCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}


}  // namespace blockchain
