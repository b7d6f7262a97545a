// The cache of rival blocks: recent blocks seen off our chain (the block of every clock block,
// blocks carried by cell broadcasts and organizer signatures), kept so that a split can be
// judged and a rival branch adopted without asking the network.
//
// The cache holds blocks from two heights below the tip given at its last update up to
// kRivalReach above it; a block further above is never stored, so no height a sender picks
// keeps an entry alive for ever.
//
// Thread safety: one mutex guards both maps, held only for one lookup, update or prune (a
// leaf lock). rivalChain takes it once per step of its walk and calls the reader without it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "common/hash.h"
#include "service/base/helpers.h"

namespace service {

// The order between two siblings: the more beautiful (a taken as theirs, b as ours); at equal
// beauty the lower header hash, byte by byte.
bool siblingBetter(const blockchain::Block& a, const blockchain::Block& b);

class RivalCache {
 public:
  using BlockPtr = blockchain::BlockPtr;
  using Reader = std::function<BlockPtr(uint32_t h)>;

  // Caches the block of a clock block from `author`; true when it was not cached before.
  // A block too far above the tip is not stored, and counts as new.
  bool noteRival(const std::string& author, const BlockPtr& b, uint32_t tip);
  // Caches a block that came without an author; true when it was not cached before. A block
  // too far above the tip is not stored (false).
  bool noteCached(const BlockPtr& b, uint32_t tip);
  // Drops every block more than two heights below tip.
  void gc(uint32_t tip);

  // The highest cached block of author; null when there is none.
  BlockPtr rivalOf(const std::string& author) const;
  // The cached blocks of height h on prev, in no fixed order.
  std::vector<BlockPtr> rivalsOn(const common::Hash& prev, uint32_t h) const;
  // The cached branch that ends in b, from just above its fork with our chain (read through
  // `reader`) up to b, ascending; empty when it cannot be joined to our chain.
  std::vector<BlockPtr> rivalChain(const BlockPtr& b, const Reader& reader) const;
  // The most beautiful chain of cached blocks on base, up to height top, at most 64 blocks.
  std::vector<BlockPtr> bestCached(const BlockPtr& base, uint32_t top) const;

  // The number of cached blocks (tests).
  size_t size() const;

 private:
  void pruneLocked(uint32_t tip);

  mutable std::mutex mu_;
  std::map<common::Hash, BlockPtr> byHash_;      // guarded by mu_
  std::map<std::string, common::Hash> byAuthor_;  // guarded by mu_: author -> highest block
};

}  // namespace service
