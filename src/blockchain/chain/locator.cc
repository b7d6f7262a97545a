/*
 * Builds sparse lists of local block hashes, and answers such a list with the blocks after the
 * highest shared one. Walk makes the entries for blockLocator and for KeptLocator, which remembers
 * the last complete walk for as long as the same block is the tip. In the other direction,
 * locateInventory matches a received list and picks a first block and a count, and locateBlocks
 * follows the chain upwards from there.
 */
#include "blockchain/chain/locator.h"

#include <algorithm>
#include <bit>
#include <shared_mutex>

#include "blockchain/chain/chain_load.h"
#include "blockchain/handle/registries.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/phone_ring.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "utils/short_form.h"

namespace blockchain {

namespace {

std::shared_ptr<HashLocator> EntryOf(const Block& b) {
  return std::make_shared<HashLocator>(HashLocator{b.Head().Height, BlockHash(b)});
}

// Room for the entries a walk from `height` makes: every height up to 12, then one more per
// doubling of the step.
size_t Expected(uint32_t height) {
  if (height <= 12) return size_t{height} + 1;
  // For height 100, bit_width(90) is 7, giving 18 entries: 100 down to 89, then 87, 83, 75, 59, 27
  // and 0. The number only sizes a reservation, so a walk cut short by a missing block does no
  // harm.
  return 12 + static_cast<size_t>(std::bit_width(uint64_t{height} - 10) - 1);
}

// "%x" of the first 4 bytes of a hash.
std::string Head4(const common::Hash& h) { return brova::Sprintf("%x", ByteView(h.data(), 4)); }

}  // namespace

std::string HashLocator::String() const {
  return brova::Sprintf("H_%d:%s", Height, utils::Short(Hash.String()));
}

std::string String(const BlockLocator& locator) {
  std::string out = "[";
  for (size_t i = 0; i < locator.size(); ++i) {
    if (i > 0) out += ' ';
    out += locator[i] != nullptr ? std::to_string(locator[i]->Height) : "<nil>";
  }
  out += ']';
  return out;
}

namespace {

// The walk down from `current`; `whole` is cleared when it met a missing block.
BlockLocator Walk(BlockChain& bc, HashLocator current, bool& whole) {
  BlockLocator out;
  out.reserve(Expected(current.Height));

  uint32_t step = 1;
  for (;;) {
    out.push_back(std::make_shared<HashLocator>(current));
    const uint32_t height = current.Height;
    if (height == 0) break;
    // A step that reaches or passes genesis lands on 0 instead of wrapping below it, so a walk
    // whose reads succeed ends with height 0.
    uint32_t next = step >= height ? 0 : height - step;
    // In phone mode a height that ringGet does not find sends the walk straight to genesis. This
    // is not counted as a missing block: `whole` stays set and nothing is logged.
    if (Phone.load() && step < height && !ringGet(next)) next = 0;

    if (BlockPtr b = Read_Height(bc, next)) {
      current = *EntryOf(*b);
    } else {
      // After a miss the walk continues from genesis, so the next round adds height 0 and stops.
      // If genesis cannot be read either, the entries gathered so far are the answer.
      whole = false;
      brova::log::Lvlf5("BlockLocator: FAILED to find block at height %d, falling back to genesis",
                        next);
      BlockPtr genesis = Read_Height(bc, 0);
      if (genesis == nullptr) {
        brova::log::Lvl5("BlockLocator: genesis block also not found, breaking");
        break;
      }
      brova::log::Lvl5("BlockLocator: using genesis at height 0 as fallback");
      current = HashLocator{0, BlockHash(*genesis)};
    }
    // The step grows after the next height has been chosen, so the eleventh entry is still
    // followed by its direct neighbour: from 100, entry 90 is followed by 89, and only then come
    // 87 and 83.
    if (out.size() > 10) step *= 2;
  }
  return out;
}

}  // namespace

BlockLocator blockLocator(BlockChain& bc, const HashLocator* start) {
  bool whole = true;
  // The start entry goes into the list as given, without being compared with the local chain; only
  // the heights below it are read.
  if (start != nullptr) return Walk(bc, *start, whole);
  BlockPtr tip = GetLatest(bc);
  if (tip == nullptr) {
    brova::log::Lvl5("BlockLocator: latestBlock is nil");
    return {};
  }
  return Walk(bc, HashLocator{tip->Head().Height, BlockHash(*tip)}, whole);
}

BlockLocator LatestBlockLocator(BlockChain& bc) {
  std::shared_lock lock(bc.chainLock);
  return blockLocator(bc, nullptr);
}

BlockLocator BlockLocatorFromHash(BlockChain& bc, const HashLocator& start) {
  std::shared_lock lock(bc.chainLock);
  return blockLocator(bc, &start);
}

BlockLocator KeptLocator::Latest(BlockChain& bc) {
  const BlockPtr tip = GetLatest(bc);
  if (tip == nullptr || Phone.load() || NoDB.load()) return LatestBlockLocator(bc);
  BlockLocator out;
  {
    std::lock_guard lock(mu_);
    // Compares block pointers, not hashes. Since tip_ keeps its block alive, the address cannot be
    // reused for another block, and equal pointers mean the same tip.
    if (tip_ == tip) {
      out.reserve(entries_.size());
      for (const HashLocator& e : entries_) out.push_back(std::make_shared<HashLocator>(e));
      return out;
    }
  }
  bool whole = true;
  {
    // mu_ is not held during the walk, so other callers are not blocked by its block reads. Two
    // callers may both walk after a tip change; the later one simply stores its result over the
    // other's.
    std::shared_lock lock(bc.chainLock);
    out = Walk(bc, HashLocator{tip->Head().Height, BlockHash(*tip)}, whole);
  }
  // The tip was read before chainLock was taken, so heights below it may have been replaced in
  // between. Such a walk is still returned, but must not be kept as the hashes under this tip.
  if (!whole || GetLatest(bc) != tip) return out;
  std::vector<HashLocator> entries;
  entries.reserve(out.size());
  for (const auto& e : out) entries.push_back(*e);
  std::lock_guard lock(mu_);
  // Tip and entries change under one hold of mu_; otherwise KeptHash could pair the new tip with
  // the hashes of the old one.
  tip_ = tip;
  entries_ = std::move(entries);
  return out;
}

// Answers from memory without reading a block. After a walk from 100, height 27 has a hash and 28
// has none, because the walk skipped it.
std::optional<common::Hash> KeptLocator::KeptHash(BlockChain& bc, uint32_t h) {
  const BlockPtr tip = GetLatest(bc);
  std::lock_guard lock(mu_);
  if (tip == nullptr || tip_ != tip) return std::nullopt;
  for (const HashLocator& e : entries_) {
    if (e.Height == h) return e.Hash;
  }
  return std::nullopt;
}

Inventory locateInventory(BlockChain& bc, const BlockLocator& locator, const HashLocator& stop,
                          uint32_t largest) {
  brova::log::Lvlf5("locator=%v, hashStop=%v", String(locator), stop.String());
  BlockPtr stop_block = Read_Height(bc, stop.Height);
  if (locator.empty()) {
    if (stop_block != nullptr) return {stop_block, 1};
    return {};
  }

  BlockPtr start = GetGenesisBlock();
  brova::log::Lvlf5("startNode=%v, stopNode=%v", ShortString(start.get()),
                    ShortString(stop_block.get()));
  std::vector<std::string> probes;
  std::optional<size_t> matched;
  for (size_t i = 0; i < locator.size(); ++i) {
    if (locator[i] == nullptr) continue;
    const HashLocator& entry = *locator[i];
    BlockPtr local = Read_Height(bc, entry.Height);
    if (i < 3) {
      probes.push_back(local != nullptr
                           ? brova::Sprintf("H%d req=%s srv=%s", entry.Height, Head4(entry.Hash),
                                            Head4(BlockHash(*local)))
                           : brova::Sprintf("H%d req=%s srv=none", entry.Height, Head4(entry.Hash)));
    }
    // The scan stops at the first match, which is the highest shared block only because locators
    // run from the highest height down.
    if (local != nullptr && BlockHash(*local) == entry.Hash) {
      start = local;
      matched = i;
      break;
    }
  }
  const uint32_t req_tip = locator.front() != nullptr ? locator.front()->Height : 0;
  if (matched) {
    brova::log::Lvlf5(
        "locateInventory DEBUG: requester tip H_%d (%d entries), matched entry #%d H_%d; top "
        "entries: %v",
        req_tip, locator.size(), *matched, start->Head().Height, probes);
  } else {
    brova::log::Lvlf5(
        "locateInventory DEBUG: requester tip H_%d (%d entries), NO entry matched — starting "
        "after genesis; top entries: %v",
        req_tip, locator.size(), probes);
  }
  brova::log::Lvlf5("FILTER:startNode=%v, stopNode=%v", ShortString(start.get()),
                    ShortString(stop_block.get()));

  // A requester already at the local tip usually ends here: nothing is stored above the matched
  // block, so the answer is empty.
  BlockPtr first = Read_Height(bc, start->Head().Height + 1);
  BlockPtr tip = GetLatest(bc);
  if (first == nullptr || tip == nullptr) return {};
  const uint32_t first_h = first->Head().Height;
  const uint32_t tip_h = tip->Head().Height;
  // With the tip at 100 and first_h 91 the total is 10; a stop block at 95 lowers it to 5, and
  // `largest` 3 then gives a count of 3. A first block stored above the tip counts as 1.
  uint64_t total = tip_h >= first_h ? uint64_t{tip_h} - first_h + 1 : 1;
  brova::log::Lvlf5("startNode=%v, stopNode=%v, total=%d, latest=%v", ShortString(start.get()),
                    ShortString(stop_block.get()), total, ShortString(tip.get()));
  // A stop height with no local block is ignored like one below first_h, and the run then goes to
  // the tip.
  if (stop_block != nullptr && stop_block->Head().Height >= first_h) {
    total = uint64_t{stop_block->Head().Height} - first_h + 1;
  }
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(largest, total));
  brova::log::Lvlf5(
      "locateInventory DEBUG: sending %d block(s) from H_%d, server latest H_%d, stop H_%d", count,
      first_h, tip_h, stop.Height);
  if (count == 0) return {};
  return {first, count};
}

std::vector<HashLocator> locateBlocks(BlockChain& bc, const BlockLocator& locator,
                                      const HashLocator& stop, uint32_t largest) {
  const Inventory inv = locateInventory(bc, locator, stop, largest);
  std::vector<HashLocator> out;
  // A count above 0 comes only with a first block, which is why inv.first can be dereferenced
  // below without a check.
  if (inv.count == 0) return out;
  out.reserve(inv.count);
  out.push_back(*EntryOf(*inv.first));
  while (out.size() < inv.count) {
    BlockPtr next = Read_Height(bc, out.back().Height + 1);
    // A chain that changed under the walk ends it: what is listed stays one linked run.
    if (next == nullptr || next->Head().PrevHash != out.back().Hash) break;
    out.push_back(*EntryOf(*next));
  }
  return out;
}

std::vector<HashLocator> LocateBlocks(BlockChain& bc, const BlockLocator& locator,
                                      const HashLocator& stop, uint32_t largest) {
  std::shared_lock lock(bc.chainLock);
  return locateBlocks(bc, locator, stop, largest);
}

}  // namespace blockchain
