/*
 * Keeps rival blocks in two linked maps: byHash_ holds the blocks, byAuthor_ only a hash that
 * leads into it. The note methods and gc end in pruneLocked, which keeps the maps in step and
 * bounded by the tip. rivalChain walks down from a block to the fork with our chain, while
 * bestCached walks up from a base by way of rivalsOn and siblingBetter.
 */
#include "service/round/rival_tables.h"

#include <algorithm>

#include "blockchain/model/beauty.h"
#include "blockchain/model/hash_rules.h"

namespace service {

using blockchain::BlockHash;

bool siblingBetter(const blockchain::Block& a, const blockchain::Block& b) {
  // Asked in both directions, because one "not better" may also mean equal. Only then do the
  // hashes decide, so the choice does not depend on the order of the candidates.
  if (blockchain::GlobalBetter(a, b)) return true;
  if (blockchain::GlobalBetter(b, a)) return false;
  const common::Hash ha = BlockHash(a), hb = BlockHash(b);
  return std::ranges::lexicographical_compare(ha, hb);
}

void RivalCache::pruneLocked(uint32_t tip) {
  // With tip 10, height 7 goes and 8 stays. Adding on the left avoids the wrap that tip - 2 would
  // have at tips 0 and 1. Blocks go first, as the author sweep looks for hashes that no longer
  // lead anywhere.
  std::erase_if(byHash_, [tip](const auto& e) { return e.second->Head().Height + 2 < tip; });
  std::erase_if(byAuthor_, [this](const auto& e) { return !byHash_.contains(e.second); });
}

bool RivalCache::noteRival(const std::string& author, const BlockPtr& b, uint32_t tip) {
  if (!b) return false;
  // The intake goes on to its gap rule with such a block; it is simply not kept.
  if (farAbove(b->Head().Height, tip)) return true;
  const common::Hash h = BlockHash(*b);
  std::lock_guard lock(mu_);
  const bool had = byHash_.contains(h);
  byHash_[h] = b;
  auto old = byAuthor_.find(author);
  const BlockPtr* oldBlock = nullptr;
  if (old != byAuthor_.end()) {
    auto it = byHash_.find(old->second);
    if (it != byHash_.end()) oldBlock = &it->second;
  }
  // A late, lower block is cached but does not take the author's entry; one of equal height does,
  // and so does any block once the old one has been pruned.
  if (!oldBlock || b->Head().Height >= (*oldBlock)->Head().Height) byAuthor_[author] = h;
  pruneLocked(tip);
  return !had;
}

bool RivalCache::noteCached(const BlockPtr& b, uint32_t tip) {
  if (!b || farAbove(b->Head().Height, tip)) return false;
  const common::Hash h = BlockHash(*b);
  std::lock_guard lock(mu_);
  if (byHash_.contains(h)) return false;
  byHash_[h] = b;
  pruneLocked(tip);
  return true;
}

void RivalCache::gc(uint32_t tip) {
  std::lock_guard lock(mu_);
  pruneLocked(tip);
}

RivalCache::BlockPtr RivalCache::rivalOf(const std::string& author) const {
  std::lock_guard lock(mu_);
  auto a = byAuthor_.find(author);
  if (a == byAuthor_.end()) return nullptr;
  auto b = byHash_.find(a->second);
  return b == byHash_.end() ? nullptr : b->second;
}

std::vector<RivalCache::BlockPtr> RivalCache::rivalsOn(const common::Hash& prev, uint32_t h) const {
  std::vector<BlockPtr> out;
  std::lock_guard lock(mu_);
  for (const auto& [hash, b] : byHash_) {
    if (b->Head().Height == h && b->Head().PrevHash == prev) out.push_back(b);
  }
  return out;
}

std::vector<RivalCache::BlockPtr> RivalCache::rivalChain(const BlockPtr& b, const Reader& reader) const {
  std::vector<BlockPtr> up;
  BlockPtr x = b;
  // Header hashes admit no cycle, so the walk ends within the cache.
  while (x && x->Head().Height > 0) {
    const uint32_t h = x->Head().Height;
    const BlockPtr ours = reader(h);
    if (ours && ours->Cmp(x.get())) return {};
    up.push_back(x);
    const BlockPtr below = reader(h - 1);
    // The fork is found when x's parent is ours. If we hold 8, 9, 10 and the rivals are 9', 10',
    // 11', the walk collects 11', 10', 9' and returns them reversed.
    if (below && BlockHash(*below) == x->Head().PrevHash) {
      std::reverse(up.begin(), up.end());
      return up;
    }
    BlockPtr next;
    {
      std::lock_guard lock(mu_);
      auto it = byHash_.find(x->Head().PrevHash);
      if (it != byHash_.end()) next = it->second;
    }
    x = next;
  }
  return {};
}

std::vector<RivalCache::BlockPtr> RivalCache::bestCached(const BlockPtr& base, uint32_t top) const {
  std::vector<BlockPtr> path;
  BlockPtr at = base;
  for (int i = 0; i < 64 && at && at->Head().Height < top; ++i) {
    // rivalsOn locks mu_ itself, so this loop must not hold it. The choice is made height by
    // height without looking ahead: a better sibling wins even if its branch ends sooner.
    const std::vector<BlockPtr> candidates = rivalsOn(BlockHash(*at), at->Head().Height + 1);
    if (candidates.empty()) break;
    BlockPtr best = candidates.front();
    for (size_t k = 1; k < candidates.size(); ++k) {
      if (siblingBetter(*candidates[k], *best)) best = candidates[k];
    }
    path.push_back(best);
    at = best;
  }
  return path;
}

size_t RivalCache::size() const {
  std::lock_guard lock(mu_);
  return byHash_.size();
}

}  // namespace service
