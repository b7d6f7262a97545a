/*
 * Keeps one entry per full server and answers which of them were heard at or above a height. Clock
 * blocks enter through noteAhead, whose filter turns away incomplete ones before the table is
 * touched. Each note overwrites the node's previous entry, even with a lower height, and prunes
 * under the same lock.
 */
#include "service/sync/heard_fulls.h"

#include <algorithm>
#include <utility>

#include "service/sync/sync_layer.h"

namespace service {

void HeardFulls::note(const std::string& node, const std::string& addr, uint32_t h) {
  std::lock_guard lock(mu_);
  byNode_[node] = Heard{AddrEntry{node, addr}, h};
  pruneLocked();
}

void HeardFulls::pruneLocked() {
  uint32_t top = 0;
  for (const auto& [id, e] : byNode_) top = std::max(top, e.h);
  // The sum stays on the entry's side because top - kReach would wrap while top is under 10. With
  // top 100, an entry at 90 stays and one at 89 goes.
  std::erase_if(byNode_, [top](const auto& kv) { return kv.second.h + kReach < top; });
  if (byNode_.size() <= kMost) return;
  // Too many: drop entries below the top, lowest first, until the bound holds.
  std::vector<std::pair<uint32_t, std::string>> below;
  for (const auto& [id, e] : byNode_) {
    // Entries at the top height are never candidates, so the table may stay above kMost when they
    // alone exceed it.
    if (e.h < top) below.emplace_back(e.h, id);
  }
  std::sort(below.begin(), below.end());
  for (const auto& [h, id] : below) {
    if (byNode_.size() <= kMost) break;
    byNode_.erase(id);
  }
}

std::vector<AddrEntry> HeardFulls::aheadOf(uint32_t h) const {
  std::vector<const Heard*> picked;
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : byNode_) {
    if (e.h >= h) picked.push_back(&e);
  }
  // byNode_ is in ID order: a stable sort keeps it among equal heights.
  std::stable_sort(picked.begin(), picked.end(),
                   [](const Heard* a, const Heard* b) { return a->h > b->h; });
  std::vector<AddrEntry> out;
  out.reserve(picked.size());
  // The pointers lead into byNode_, so the copies must be made while the lock is held.
  for (const Heard* e : picked) out.push_back(e->addr);
  return out;
}

size_t HeardFulls::size() const {
  std::lock_guard lock(mu_);
  return byNode_.size();
}

void noteAhead(SyncLayer& s, const blockchain::ClockBlock& cb) {
  if (!cb.Header || !cb.NewBlock || !cb.Header->IsFull || cb.Header->Address.empty()) return;
  if (cb.Header->NodeID.empty()) return;
  s.heardFulls.note(cb.Header->NodeID, cb.Header->Address, cb.NewBlock->Head().Height);
}

std::vector<AddrEntry> aheadOf(SyncLayer& s, uint32_t h) { return s.heardFulls.aheadOf(h); }

}  // namespace service
