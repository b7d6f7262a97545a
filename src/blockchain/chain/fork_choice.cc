/*
 * Decides whether an offered block may follow the local tip, cutting the local chain back when the
 * offer wins a split. ProcessBlock sorts the offer by height, asks findCommonAncestor for the
 * split point, has the two blocks at the first diverging height compared, and only then removes
 * local blocks. Reading the tip, judging and cutting happen under one hold of both locks, so the
 * tip that was judged is the one being cut. PeerTip and PeerDID only feed the log.
 */
#include "blockchain/chain/fork_choice.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "blockchain/chain/chain_load.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/chain/registries.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"

namespace blockchain {

namespace {

ByteView Head4(const common::Hash& h) { return ByteView(h.data(), 4); }

}  // namespace

// Tries the cheap candidates first, the tip and then the block at h - 1, before searching further
// down. A result of 0 can mean a match at genesis, no match or no tip; the callers cannot tell
// these apart.
uint32_t findCommonAncestor(BlockChain& bc, const Block& block) {
  BlockPtr latest = GetLatest(bc);
  if (latest == nullptr) return 0;
  const common::Hash& prev = block.Head().PrevHash;
  const uint32_t h = block.Head().Height;
  const uint32_t t = latest->Head().Height;
  if (BlockHash(*latest) == prev) return t;
  if (h > 0) {
    if (BlockPtr below = Read_Height(bc, h - 1); below != nullptr && BlockHash(*below) == prev) {
      return h - 1;
    }
  }
  // A parent lies below the offered block and no higher than the tip: with the tip at 100, an
  // offer at 90 searches from 89 down. Height 0 is split off because h - 1 would wrap.
  const uint32_t bound = h == 0 ? t : std::min(h - 1, t);
  if (Phone.load()) {
    // The break at 0 has to come before the decrement, since the unsigned n would otherwise wrap
    // and the loop would not end.
    for (uint32_t n = bound;; --n) {
      if (BlockPtr b = Read_Height(bc, n); b != nullptr && BlockHash(*b) == prev) return n;
      if (n == 0) break;
    }
  } else if (std::optional<uint32_t> n = HeightOfHash(bc, ByteView(prev.data(), prev.size()));
             n && *n <= bound) {
    // The height from the hash lookup is confirmed against the block stored there, so an entry
    // that no longer matches is not taken as the ancestor.
    if (BlockPtr b = Read_Height(bc, *n); b != nullptr && BlockHash(*b) == prev) return *n;
  }
  brova::log::Lvlf5("findCommonAncestor: common ancestor is genesis");
  return 0;
}

void logCommon(uint32_t ancestor, uint32_t ours, uint32_t theirs, bool theirs_won) {
  std::string suffix;
  if (theirs_won && theirs > 0 && theirs < ours) {
    if (std::string peer = PeerDID.Load(); !peer.empty()) {
      suffix = ", switched down to the unyielding lower " + peer;
    }
  }
  brova::log::Lvlf5("_COMMON_ ancestor H_%d, ours H_%d, theirs H_%d, %s won%s", ancestor, ours,
                    theirs, theirs_won ? "theirs" : "ours", suffix);
}

brova::Error ProcessBlock(BlockChain& bc, const BlockPtr& block) {
  if (block == nullptr) return brova::Error::New("ProcessBlock: no block");
  std::lock_guard write(bc.writeMu);
  std::unique_lock chain(bc.chainLock);

  BlockPtr tip = GetLatest(bc);
  if (tip == nullptr) brova::log::Fatalf("ProcessBlock no latest before defork");
  const uint32_t t = tip->Head().Height;
  const uint32_t h = block->Head().Height;
  const bool links = block->Head().PrevHash == BlockHash(*tip);
  // With t at its maximum, t + 1 wraps to 0 and a block at height 0 would pass as the next one;
  // the second test excludes that.
  if (h == t + 1 && t != UINT32_MAX) return {};  // cases A and C
  if (links || h > t) return brova::Errorf("ProcessBlock: gap ahead at H_%d", h);  // B, D

  // Case E: a split at or below the tip.
  const uint32_t a = findCommonAncestor(bc, *block);
  const uint32_t peer_tip = PeerTip.load();
  // Only the first diverging height may decide a split. With the ancestor at 90 an offer at 91 is
  // judged and one at 95 refused; a failed search gives 0, so the offer at 95 is refused then too.
  if (h != a + 1) {
    brova::log::Lvlf5(
        "_BEAUTY_ H:%d split at H_%d not compared: the first block offered is not the split's "
        "— not switched",
        h, a + 1);
    logCommon(a, t, peer_tip, false);
    return brova::Errorf("split at H_%d not compared (first block offered H_%d): not switched",
                         a + 1, h);
  }

  const common::Hash theirs_hash = BlockHash(*block);
  if (BlockPtr ours = Read_Height(bc, h)) {
    const common::Hash ours_hash = BlockHash(*ours);
    if (ours_hash == theirs_hash) {
      // The sync path never offers the local block itself; were it to, cutting the chain
      // down to append the same block again would only lose the blocks above it.
      return brova::Errorf("ProcessBlock: H_%d is the local block already: nothing to switch", h);
    }
    const bool theirs_win = bc.listener.SplitJudge(ours, block);
    brova::log::Lvlf5("_BEAUTY_ H:%d split on %x: ours %x by %.9s, theirs %x by %.9s → %s", h,
                      Head4(block->Head().PrevHash), Head4(ours_hash), ours->Head().NodeID,
                      Head4(theirs_hash), block->Head().NodeID,
                      theirs_win ? "theirs (switch)" : "ours (kept)");
    if (!theirs_win) {
      logCommon(a, t, peer_tip, false);
      return ErrOursMoreBeautiful();
    }
  }

  if (a < t) {
    // The lowercase form is needed because chainLock is already held here. With t = 100 and a =
    // 90, heights 100 down to 91 go, top first.
    if (brova::Error err = removeHeightS(bc, t, a + 1)) {
      // The chain stays contiguous, only shorter; the offered block cannot follow it yet.
      brova::log::Lvlf5("ProcessBlock: cut down to H_%d failed: %v", a, err);
      return err;
    }
    // The tip is read again because the caller will append right after it: going on with any tip
    // other than the ancestor would attach the winning block in the wrong place.
    BlockPtr now = GetLatest(bc);
    if (now == nullptr || now->Head().Height != a) {
      brova::log::Fatalf("defork: latest not the ancestor after cut");
    }
  }
  logCommon(a, t, peer_tip, true);
  BlockPtr now = GetLatest(bc);
  brova::log::Lvlf5("ProcessBlock: REORG COMPLETE: latest_%d", now ? now->Head().Height : 0);
  return {};
}

}  // namespace blockchain
