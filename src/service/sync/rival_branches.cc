/*
 * Finds out whether a peer's branch beats ours and switches only when it does. A clock block for a
 * block we do not have leads noteWinner to start a guarded sync; Probe reads the peer's inventory,
 * finds the first block we lack and has the split judged. During a sync forkOpen weighs each block
 * offered at an occupied height and applies it, rejects it or parks a better cached sibling.
 * lookDown wraps such a sync toward a lower target, and its looking and stopped flags tell
 * forkOpen and stopMaster when the syncing flag has to go up and come down.
 */
#include "service/sync/rival_branches.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "blockchain/chain/locator.h"
#include "blockchain/handle/registries.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_read.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/payload/sig_checks.h"
#include "service/peers/sessions.h"
#include "service/round/once_guards.h"
#include "service/round/round.h"
#include "service/round/round_logs.h"
#include "service/sync/sync_client.h"
#include "service/sync/sync_gate.h"
#include "service/sync/sync_layer.h"
#include "service/sync/sync_messages.h"
#include "service/sync/sync_server.h"
#include "utils/short_form.h"

namespace service {

namespace {

using blockchain::BlockHash;

// The first four bytes of a header hash as eight hex digits.
std::string Hex4(const common::Hash& h) { return brova::HexEncode(brova::ByteView(h.data(), 4)); }

// A failed probe names no split height; the error is what tells it from a probe that found
// nothing.
SplitProbe Failed(brova::Error err) { return SplitProbe{false, std::nullopt, std::move(err)}; }

// One probe over an open session: the inventory up to the target, then at most the first
// block we lack. Every read is bounded, so a peer cannot hold the sync guard.
class Probe {
 public:
  Probe(SyncLayer& s, net::Session& sess, uint32_t target, const brova::Clock& clock)
      : s_(s), sess_(sess), target_(target), clock_(clock) {}

  // Sends our locator with the target as stop height, reads inventory pieces until one is marked
  // complete, and remembers the first item we do not hold. Only when that item lies at or below
  // our tip is the block itself fetched and judged.
  SplitProbe Run() {
    getBlocksMsg req;
    req.locator = s_.ourLocator.Latest(*s_.chain);
    req.stop.Height = target_;
    if (brova::Error err = sendMsg(sess_, req)) return Failed(std::move(err));
    const BlockPtr tip = s_.Latest();
    if (!tip || !tip->Header) return Failed(brova::Error::New("no latest"));
    const brova::Duration read = s_.syncRead();

    std::optional<invItem> split;
    for (int incomplete = 0;; ++incomplete) {
      // Frames of other types count as well, so a peer cannot stretch the loop with them. With
      // kProbeFrames at 20 the loop reads at most 21 frames: 20 that do not finish the inventory
      // and one that does.
      if (incomplete > kProbeFrames) return Failed(brova::Error::New("bad inv"));
      brova::Result<SessionMsg> msg = recvMsg(sess_, read);
      if (!msg) return Failed(msg.error());
      // The peer's own word becomes the error text.
      if (msg->type == "busy" || msg->type == "refuse") {
        return Failed(brova::Error::New(msg->type));
      }
      if (msg->type != "inv") continue;
      brova::Result<invMsg> inv = msg->decode<invMsg>();
      if (!inv) return Failed(brova::Error::New("bad inv"));
      for (const invItem& it : inv->items.value_or(std::vector<invItem>{})) {
        // Later items no longer matter, but the outer loop still reads on to the complete mark.
        if (split) break;
        if (!haveBlock(s_, it.height, it.hash)) split = it;
      }
      if (inv->complete) break;
    }
    // We hold everything the peer announced, so there is no split to report.
    if (!split) return SplitProbe{};
    // The first missing block lies above our tip, so we have no block of that height to weigh
    // against it. With the tip at 100 and the split at 101 the answer is yes, without fetching the
    // block.
    if (split->height > tip->Head().Height) return SplitProbe{true, split->height, {}};

    getDataMsg ask;
    ask.height = split->height;
    ask.hash = split->hash;
    if (brova::Error err = sendMsg(sess_, ask)) return Failed(std::move(err));
    brova::Result<BlockPtr> b = AwaitBlock(read, *split);
    if (!b) return Failed(b.error());
    return Judge(*b);
  }

 private:
  // The "block" frame, within one read time-out for all the frames before it. It must be the
  // item announced, height and all: the split is judged at the height its header names.
  brova::Result<BlockPtr> AwaitBlock(brova::Duration read, const invItem& want) {
    // One deadline covers the whole wait: each read gets only the time left, so a stream of other
    // frames cannot renew the time-out.
    const brova::MonoTime deadline = clock_.Mono() + read;
    for (;;) {
      const brova::Duration left = deadline - clock_.Mono();
      if (left <= brova::Duration::zero()) {
        return brova::Fail(brova::Error::New("no block within the read time-out"));
      }
      brova::Result<SessionMsg> msg = recvMsg(sess_, left);
      if (!msg) return brova::Fail(msg.error());
      if (msg->type != "block") continue;
      brova::Result<blockMsg> m = msg->decode<blockMsg>();
      // Height and hash must both match the announced item; another block, even a valid one, would
      // have the wrong split judged.
      if (!m || !m->block || !m->block->Header || m->block->Head().Height != want.height ||
          BlockHash(*m->block) != want.hash) {
        return brova::Fail(brova::Error::New("bad block"));
      }
      return m->block;
    }
  }

  // A clean split (ours and theirs on our block below) is judged; anything else lets theirs
  // be synced, where fork choice and the gate decide.
  SplitProbe Judge(const BlockPtr& b) {
    const uint32_t h = b->Head().Height;
    const BlockPtr ours = ourBlockAt(s_, h);
    // Height 0 has no block below it, and h - 1 would wrap to the largest uint32_t.
    const BlockPtr below = h > 0 ? ourBlockAt(s_, h - 1) : nullptr;
    // Both blocks must name the same parent, and that parent must be the block we hold one height
    // lower. Only then are they true siblings that splitJudge can compare.
    if (ours && ours->Header && below && below->Header &&
        ours->Head().PrevHash == b->Head().PrevHash && BlockHash(*below) == b->Head().PrevHash) {
      return SplitProbe{s_.fork->splitJudge(ours, b), h, {}};
    }
    return SplitProbe{true, h, {}};
  }

  SyncLayer& s_;
  net::Session& sess_;
  const uint32_t target_;
  const brova::Clock& clock_;
};

}  // namespace

SplitProbe probeSplitOn(SyncLayer& s, net::Session& sess, uint32_t targetHeight,
                        const brova::Clock& clock) {
  return Probe(s, sess, targetHeight, clock).Run();
}

const brova::Error& errCachedMoreBeautiful() {
  static const brova::Error err =
      brova::Error::New("a cached sibling is the most beautiful at the split: theirs not followed");
  return err;
}

// ---- The branch-lost table ----

bool RivalBranches::branchLostNow(const std::string& author, uint32_t h) const {
  std::lock_guard lock(lostMu_);
  auto it = lost_.find(author);
  // A mark set at tip 500 answers true for 500 and below; once the tip is 501 the sender may start
  // a look again.
  return it != lost_.end() && it->second >= h;
}

void RivalBranches::noteBranchLost(const std::string& author, uint32_t h) {
  std::lock_guard lock(lostMu_);
  // Widened to 64 bits against wrapping. Noting a loss at 500 drops a mark at 495 (499 < 500) and
  // keeps one at 496.
  std::erase_if(lost_, [h](const auto& e) { return uint64_t{e.second} + 4 < h; });
  // Overwrites the author's former mark, even with a lower tip, as can follow a switch to a
  // shorter chain.
  lost_[author] = h;
}

size_t RivalBranches::branchLostSize() const {
  std::lock_guard lock(lostMu_);
  return lost_.size();
}

// ---- Winners ----

bool RivalBranches::noteWinner(const blockchain::ClockBlock& cb, const BlockPtr& latest) {
  // False hands the clock block back to the caller: it is incomplete, its block is above our tip
  // or at height 0, or it is the very block we hold. True means that nothing more needs to be done
  // about it.
  const BlockPtr& nb = cb.NewBlock;
  if (!nb || !nb->Header || !latest || !latest->Header || !cb.Header) return false;
  const uint32_t h = nb->Head().Height;
  const uint32_t tip = latest->Head().Height;
  if (h == 0 || h > tip || blockchain::Phone.load()) return false;
  const std::optional<common::Hash> ours = OurHashAt(h);
  if (!ours) return false;
  const common::Hash& ourHash = *ours;
  const common::Hash theirHash = BlockHash(*nb);
  if (ourHash == theirHash) return false;
  const std::string& sender = cb.Header->NodeID;
  // The table lookup comes first because it is cheap and spares the signature check for a sender
  // already marked. A bad signature or a running sync gives false unless the mark is there.
  if (branchLostNow(sender, tip) || cb.Signature.empty() || !cbSigOK(s_, cb) ||
      s_.isSyncing()) {
    return branchLostNow(sender, tip);
  }
  // One look per height: when another sender has already triggered it, this clock block still
  // counts as dealt with, but no mark is set and no sync starts.
  if (s_.once.triggerOnce(onceSplit, h, tip)) {
    brova::log::Lvlf5(
        "_WINNER_ H:%d %s by %s not on our chain (ours %s; our tip H:%d) — looking at its split",
        h, Hex4(theirHash), utils::Short(nb->Head().NodeID), Hex4(ourHash), tip);
    // Marked before the look begins, so further clock blocks of this sender stop at the lookup
    // above while the look is running.
    noteBranchLost(sender, tip);
    start_.startGuarded(GuardedAsk{sender, h, "", std::nullopt, /*winner=*/true});
  }
  return true;
}

std::optional<common::Hash> RivalBranches::OurHashAt(uint32_t h) {
  const BlockPtr tip = s_.Latest();
  {
    std::lock_guard lock(ourMu_);
    // Comparing the tip by pointer is enough: another tip object merely causes a fresh read.
    if (tip && ourAt_.tip == tip && ourAt_.h == h) return ourAt_.hash;
  }
  const BlockPtr ours = ourBlockAt(s_, h);
  if (!ours || !ours->Header) return std::nullopt;
  const common::Hash hash = BlockHash(*ours);
  // Kept only when the tip stood still across the read.
  if (tip && s_.Latest() == tip) {
    std::lock_guard lock(ourMu_);
    ourAt_ = OurAt{tip, h, hash};
  }
  return hash;
}

// ---- The split probe ----

SplitProbe RivalBranches::probeSplit(const std::string& target, uint32_t targetHeight) {
  std::string addr;
  for (const AddrEntry& e : getIPsForNode(s_, target, targetHeight)) {
    // Only an entry of the target itself will do, because the list may hold other nodes' addresses
    // too.
    if (e.NodeID == target && !e.IP_Port.empty()) {
      addr = e.IP_Port;
      break;
    }
  }
  if (addr.empty()) return Failed(brova::Errorf("no address for %s in our table", utils::Short(target)));
  if (!s_.chain) return Failed(brova::Error::New("no latest"));
  brova::Result<SessionPtr> sess =
      net::Dial(s_.NodeID(), syncAddr(addr), timing::Of(timing::kSyncDial), "", sessionKeys(s_),
                sessionHooks(s_), &s_.Stopping());
  if (!sess) return Failed(brova::Errorf("dial: %w", sess.error()));
  // The address may be answered by a different node, whose branch must not be judged as the
  // target's. The session is closed either way.
  SplitProbe out = (*sess)->RemoteID != target
                       ? Failed(brova::Error::New("answered as another node"))
                       : probeSplitOn(s_, **sess, targetHeight, s_.clock);
  (*sess)->Close();
  return out;
}

// ---- Fork opening ----

BlockPtr RivalBranches::splitBest(const BlockPtr& ours, const BlockPtr& theirs) {
  // siblingWins is true when its second argument beats the first, so ours stays unless theirs
  // wins.
  BlockPtr best = s_.fork->siblingWins(ours, theirs) ? theirs : ours;
  const common::Hash ourHash = BlockHash(*ours);
  const common::Hash theirHash = BlockHash(*theirs);
  // Rivals with the same parent and height are compared one after another against the best so far.
  // Copies of ours or theirs are skipped, as they were compared already.
  for (const BlockPtr& r : s_.rivals.rivalsOn(theirs->Head().PrevHash, theirs->Head().Height)) {
    if (!r || !r->Header) continue;
    const common::Hash rh = BlockHash(*r);
    if (rh == ourHash || rh == theirHash) continue;
    if (s_.fork->siblingWins(best, r)) best = r;
  }
  return best;
}

// Has three outcomes for a comparable split: ours is best and an error says so, theirs is best and
// is applied, or a cached third block is best and is parked while theirs is turned down.
brova::Error RivalBranches::forkOpen(const BlockPtr& b, const std::string& from) {
  if (!b || !b->Header) return brova::Error::New("forkOpen: no block");
  const uint32_t h = b->Head().Height;
  const BlockPtr below = h > 0 ? ourBlockAt(s_, h - 1) : nullptr;
  // The offered block must stand on our block one height lower. Otherwise the branches part
  // further down, and comparing at this height would skip the real split.
  if (!below || !below->Header || BlockHash(*below) != b->Head().PrevHash) {
    // The signed 64-bit value lets height 0 print as -1 instead of wrapping.
    return brova::Errorf("split at H_%d not compared (first block offered H_%d): not switched",
                         int64_t{h} - 1, h);
  }
  const BlockPtr ours = ourBlockAt(s_, h);
  if (!ours || !ours->Header) return brova::Errorf("no own block at H_%d", h);
  const BlockPtr best = splitBest(ours, b);
  const common::Hash bestHash = BlockHash(*best);
  if (bestHash == BlockHash(*ours)) return blockchain::ErrOursMoreBeautiful();
  if (bestHash == BlockHash(*b)) {
    // Raised only now, when the lower chain has won, and before the first block is applied.
    // Outside a look-down the flag is left alone.
    if (looking_.load()) stopMaster();
    return applyReal(s_, b, from);
  }
  {
    std::lock_guard lock(deafMu_);
    prefer_ = best;
  }
  return errCachedMoreBeautiful();
}

void RivalBranches::stopMaster() {
  // Later calls in the same look-down return here; lookDown clears stopped_ again.
  if (stopped_.exchange(true)) return;
  std::lock_guard lock(s_.syncMu);
  s_.syncing = true;
}

BlockPtr RivalBranches::takePrefer() {
  std::lock_guard lock(deafMu_);
  return std::exchange(prefer_, nullptr);
}

void RivalBranches::Finished(bool ok, uint32_t from, const common::Hash& start, bool cache) {
  // Compared by hash, since a switch to a rival branch can end at the same height as before.
  const bool changed = s_.tipHash() != start;
  if (ok && changed) s_.fork->selfRevReset(s_.tipH());
  logSyncDone(s_, ok, from, s_.tipH(), changed, cache);
}

void RivalBranches::followPreferred() {
  const BlockPtr p = takePrefer();
  if (!p || !s_.chain) return;
  // Our chain is offered as a reader by height, so the cached blocks can be joined to it. An empty
  // result means they no longer connect, and the parked block is dropped.
  const Blocks chain = s_.rivals.rivalChain(
      p, [this](uint32_t h) { return blockchain::Read_Height(*s_.chain, h); });
  if (chain.empty()) return;
  // Start height and hash are taken afresh, because the sync before this may have moved the tip.
  const uint32_t from = s_.tipH();
  const common::Hash start = s_.tipHash();
  const brova::Error err = syncFromCache(s_, chain);
  Finished(!err, from, start, true);
  // A preference set while following is not followed again.
  takePrefer();
}

// ---- The look-down ----

brova::Error RivalBranches::lookDown(const std::string& id, uint32_t target, std::string_view hint,
                                     const Blocks& cached) {
  // While this is set, a switch made by forkOpen also raises the syncing flag.
  looking_.store(true);
  const uint32_t from = s_.tipH();
  const common::Hash start = s_.tipHash();
  bool byCache = false;
  brova::Error err;
  // The cache is tried first and the node only when the cache is empty or fails; err stays clear
  // when the cache was enough.
  if (!cached.empty()) byCache = !syncFromCache(s_, cached);
  if (!byCache) err = syncFromNode(s_, id, target, hint);
  Finished(!err, from, start, byCache);
  // Still inside the look-down, so a switch made while following the parked sibling is covered by
  // the same flags.
  followPreferred();
  looking_.store(false);
  // The syncing flag is ended only if stopMaster raised it. looking_ is already down, so a
  // forkOpen that starts later does not raise it again.
  if (stopped_.exchange(false)) endSync(s_);
  return err;
}

}  // namespace service
