/*
 * Decides whether a sync towards a node's height should run, and runs it. guardedSyncW filters the
 * request, takes the sync claim and hands over to Guarded, which first tries to settle the matter
 * from the rival cache, then by a split probe, then by a look down when the tip is above the
 * target. What those leave open reaches Transfer, which fetches blocks under the syncing flag.
 * Failures are remembered per node and height in SyncGuard's back-off table, which has its own
 * mutex.
 */
#include "service/sync/guarded_sync.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "blockchain/chain/registries.h"
#include "blockchain/handle/registries.h"
#include "blockchain/model/hash_rules.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/round/round.h"
#include "service/sync/sync_client.h"
#include "service/sync/sync_layer.h"
#include "service/peers/sessions.h"
#include "utils/short_form.h"

namespace service {

// ---- The back-off table ----

std::string SyncGuard::key(const std::string& node, uint32_t target) {
  // For node "abc" and target 120 the key is "abc/120", so a failure at one height does not hold
  // back the same node at another.
  return node + "/" + std::to_string(target);
}

bool SyncGuard::backedOff(const std::string& key, brova::Time now, brova::Duration window) const {
  std::lock_guard lock(mu_);
  auto it = backoff_.find(key);
  return it != backoff_.end() && now - it->second < window;
}

void SyncGuard::noteBackoff(const std::string& key, brova::Time now) {
  std::lock_guard lock(mu_);
  backoff_[key] = now;
}

void SyncGuard::dropOlder(brova::Time now, brova::Duration age) {
  std::lock_guard lock(mu_);
  // Complements the test in backedOff: given the same 10 s, an entry aged 9 s still backs off and
  // stays, while one aged 10 s does neither.
  std::erase_if(backoff_, [&](const auto& e) { return now - e.second >= age; });
}

size_t SyncGuard::backoffSize() const {
  std::lock_guard lock(mu_);
  return backoff_.size();
}

namespace {

bool SameChain(const Blocks& a, const Blocks& b) {
  // Compares only the length and both end hashes, which is enough for chains whose blocks name
  // their parent by hash. Two empty chains count as different.
  return a.size() == b.size() && !a.empty() &&
         blockchain::BlockHash(*a.front()) == blockchain::BlockHash(*b.front()) &&
         blockchain::BlockHash(*a.back()) == blockchain::BlockHash(*b.back());
}

// One guarded sync past its entry checks; the steps share what they found.
class Guarded {
 public:
  // Keeps references to the caller's node and life and a view of its hint, so it must not outlive
  // the call that built it.
  Guarded(SyncLayer& s, const std::string& node, uint32_t target, std::string_view hint,
          bool rejoin, const std::optional<LifeExpect>& life, bool winner)
      : s_(s), node_(node), target_(target), hint_(hint), rejoin_(rejoin), life_(life),
        winner_(winner), key_(SyncGuard::key(node, target)) {}

  void Run() {
    tip_ = s_.Latest();
    tipH_ = tip_ ? tip_->Head().Height : 0;
    // With life_ set, in phone mode or without a tip, the judging steps are skipped and control
    // goes straight to the transfer.
    const bool judged = !life_ && !blockchain::Phone.load() && tip_;
    if (judged && SettledByCache()) return;
    if (judged && cached_.empty() && SettledByProbe()) return;
    if (!life_ && !blockchain::Phone.load() && tip_ && tipH_ > target_) {
      if (s_.fork->lookDown(s_, node_, target_, hint_, cached_)) BackOff();
      return;
    }
    {
      // The flag is tested and set under one lock so that two transfers cannot both start; the
      // lock is released before the transfer, which may wait on the network.
      std::lock_guard lock(s_.syncMu);
      if (s_.syncing) return;
      s_.syncing = true;
    }
    Transfer();
  }

 private:
  void BackOff() { s_.syncGuard.noteBackoff(key_, s_.clock.Now()); }
  void Done(bool ok, uint32_t to, bool changed, bool cache) {
    logSyncDone(s_, ok, tipH_, to, changed, cache);
  }

  // The rival cache: the cached chain of the target, or the best sibling chain above it.
  // True when that settled the sync.
  bool SettledByCache() {
    if (!winner_ && tipH_ >= target_ && s_.fork->branchLostNow(node_, tipH_)) return true;
    if (BlockPtr r = s_.rivals.rivalOf(node_)) {
      cached_ = s_.rivals.rivalChain(r, [this](uint32_t h) { return ourBlockAt(s_, h); });
    }
    BlockPtr base = tip_;
    // The sibling search starts from our block just below the cached chain. With H_101..H_105
    // cached and a target of 103, the base is our H_100 and the trim leaves H_101..H_103.
    if (!cached_.empty()) {
      const uint32_t low = cached_.front()->Head().Height;
      base = low > 0 ? ourBlockAt(s_, low - 1) : nullptr;
    }
    while (!cached_.empty() && cached_.back()->Head().Height > target_) cached_.pop_back();
    Blocks best = base ? s_.rivals.bestCached(base, target_) : Blocks{};
    if (!best.empty()) {
      const bool differs = !SameChain(cached_, best);
      cached_ = std::move(best);
      if (differs) {
        brova::log::Lvlf5(
            "_CACHE_ H:%d the most beautiful cached chain H_%d..H_%d (%d blocks) of the cached "
            "siblings, trigger %s",
            tipH_, cached_.front()->Head().Height, cached_.back()->Head().Height, cached_.size(),
            utils::Short(node_));
      }
    }
    if (cached_.empty()) return false;
    const uint32_t split = cached_.front()->Head().Height;
    if (BlockPtr ours = ourBlockAt(s_, split)) {
      // splitJudge is true when the second block wins, so a false keeps ours. Without a block of
      // ours at the split there is nothing to compare.
      if (!s_.fork->splitJudge(ours, cached_.front())) {
        s_.fork->noteBranchLost(node_, tipH_);
        brova::log::Lvlf5(
            "_BEAUTY_ H:%d cache: ours more beautiful at the split H_%d → ours (kept), no sync",
            tipH_, split);
        Done(true, tipH_, false, true);
        return true;
      }
    }
    // With the target below the tip, the winning cached chain is not applied here: it stays in
    // cached_ for lookDown in Run.
    if (target_ < tipH_) return false;
    const common::Hash before = s_.tipHash();
    // The result is an error, so this branch is the failure: clearing cached_ lets Run go on to
    // the split probe.
    if (syncFromCache(s_, cached_)) {
      cached_.clear();
      return false;
    }
    const bool changed = s_.tipHash() != before;
    if (changed) s_.fork->selfRevReset(s_.tipH());
    Done(true, s_.tipH(), changed, true);
    return true;
  }

  // The split probe with the target; true when ours stays (or the probe failed).
  bool SettledByProbe() {
    const SplitProbe p = s_.fork->probeSplit(node_, target_);
    // The true returned here means only that this attempt is over; the sync is logged as failed
    // and backed off.
    if (p.err) {
      Done(false, tipH_, false, false);
      BackOff();
      return true;
    }
    if (p.theirsWins) return false;
    s_.fork->noteBranchLost(node_, tipH_);
    if (p.splitHeight) {
      brova::log::Lvlf5(
          "_BEAUTY_ H:%d probe of %s: ours more beautiful at the split H_%d → ours (kept), no "
          "sync",
          tipH_, utils::Short(node_), *p.splitHeight);
    }
    Done(true, tipH_, false, false);
    return true;
  }

  // The transfer with the syncing flag set, then the exit work.
  void Transfer() {
    const uint32_t fromH = s_.tipH();
    const common::Hash fromHash = s_.tipHash();
    if (life_) s_.fork->setLifeWant(life_);
    bool cache = false;
    brova::Error err;
    if (!cached_.empty()) {
      err = syncFromCache(s_, cached_);
      cache = !err;
    }
    if (!cache) err = FromPeers(std::move(err));

    s_.fork->followPreferred();
    if (err) {
      const brova::Time now = s_.clock.Now();
      s_.syncGuard.noteBackoff(key_, now);
      s_.syncGuard.dropOlder(now, timing::Of(timing::kSyncBackoffKeep));
    }
    endSync(s_);
    // Compares hashes, not heights: a switch to a rival branch can change the tip and leave its
    // height the same.
    const bool changed = s_.tipHash() != fromHash;
    if (!err && changed) s_.fork->selfRevReset(s_.tipH());
    logSyncDone(s_, !err, fromH, s_.tipH(), changed, cache);
    if (life_) s_.fork->setLifeWant(std::nullopt);
  }

  // The own column on a rejoin, else the target node. A column sync that succeeds leaves the
  // error of an earlier step standing.
  brova::Error FromPeers(brova::Error before) {
    if (rejoin_ && s_.topology->syncFromColumn(target_)) return before;
    brova::Error err = syncFromNode(s_, node_, target_, hint_);
    if (err) {
      brova::log::Lvlf5("handleClock: sync via %s to H_%d failed: %v", utils::Short(node_),
                        target_, err);
      noteSyncErr(s_, err.Message());
    }
    return err;
  }

  SyncLayer& s_;
  const std::string& node_;
  const uint32_t target_;
  const std::string_view hint_;
  const bool rejoin_;
  const std::optional<LifeExpect>& life_;
  const bool winner_;
  const std::string key_;
  BlockPtr tip_;
  uint32_t tipH_ = 0;
  Blocks cached_;
};

// Some address of the node that is not this node's.
bool AddressKnown(SyncLayer& s, const std::string& node, uint32_t target) {
  const std::string self = s.NodeID();
  const std::vector<AddrEntry> list = getIPsForNode(s, node, target);
  return std::any_of(list.begin(), list.end(), [&](const AddrEntry& e) {
    return e.NodeID != self && !e.IP_Port.empty();
  });
}

}  // namespace

void guardedSyncW(SyncLayer& s, const std::string& node, uint32_t target, std::string_view hint,
                  bool /*gap*/, bool rejoin, const std::optional<LifeExpect>& life,
                  bool winner) {
  if (blockchain::NoDB.load() || !s.chain) return;
  blockchain::PeerDID.Store(utils::Short(node));
  const HeightFlag point = s.fork->syncReviewPoint(target);
  if (!point.ok) return;
  target = point.h;
  const uint32_t tipH = s.tipH();
  if (tipH >= target && stuckHold(s, target)) return;

  // Built after the review point may have replaced the target, so it equals the key Guarded
  // builds.
  const std::string key = SyncGuard::key(node, target);
  const brova::Time now = s.clock.Now();
  const brova::Duration window = timing::Of(timing::kSyncBackoff);
  const bool backedOff = s.syncGuard.backedOff(key, now, window);
  // A back-off alone stops only targets at or below the tip. With the tip at 100, a backed-off
  // target of 100 ends here while 101 goes on, so the chain can still grow.
  if (backedOff && tipH >= target) return;
  if (hint.empty() && !AddressKnown(s, node, target)) {
    // Reported once per back-off period, whether or not the target lies above the tip.
    if (backedOff) return;
    s.syncGuard.noteBackoff(key, now);
    brova::log::Lvlf5("gap sync to %s H_%d: no address known — ignored, round continues",
                      utils::Short(node), target);
    return;
  }

  // A refused claim notes no back-off, so the next trigger is free to try.
  if (!s.syncGuard.claim()) return;
  s.roundLogs.syncStarted();
  s.syncGuard.targetH.store(target);
  Guarded(s, node, target, hint, rejoin, life, winner).Run();
  // Cleared before the release, or the zero could overwrite the target of the next sync to claim.
  s.syncGuard.targetH.store(0);
  s.syncGuard.release();
}
void SyncLayer::cleanSyncBackoff(brova::Time now) {
  syncGuard.dropOlder(now, timing::Of(timing::kSyncBackoff));
}

}  // namespace service
