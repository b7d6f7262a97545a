// Rival branches: how a full server looks at a branch other than its own without giving its
// chain up too early. A clock block whose block is not on our chain starts one look per
// height (noteWinner); the look probes the split with the peer over one sync session (one
// inventory and at most one block, probeSplit) and syncs only when the peer's branch wins. A
// synced block at an occupied height is weighed against ours and the cached siblings
// (forkOpen, splitBest); a better cached sibling is parked and followed from the cache when
// the sync ends (followPreferred). A sync target below the tip is a look-down (lookDown),
// which raises the syncing flag once the lower chain wins at the split (stopMaster).
//
// The branch-lost table remembers, per sender, the tip at which its branch lost (or is being
// looked at), so that further clock blocks of that sender start nothing while the tip stays.
//
// Thread safety: the branch-lost table, the preferred slot and the hash of our block last
// looked at each have a leaf mutex held for one read or update; looking and stopped are
// atomic. noteWinner runs on the intake's task, probeSplit, lookDown and followPreferred on
// the guarded sync's, forkOpen on the task that applies synced blocks; none holds a lock
// across a call of another feature.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "service/core/fork_judgement.h"
#include "service/core/forward.h"

namespace service {

// A guarded sync to start on a task of its own: toward node for target, hint as address hint,
// never a gap sync or a rejoin.
struct GuardedAsk {
  std::string node;
  uint32_t target = 0;
  std::string hint;
  std::optional<LifeExpect> life;
  bool winner = false;
};

// Starts the guarded syncs that a look or a later life asks for, without waiting for them.
class GuardedStarter {
 public:
  virtual ~GuardedStarter() = default;
  virtual void startGuarded(GuardedAsk ask) = 0;
};

// "a cached sibling is the most beautiful at the split: theirs not followed". Compare with Is().
const brova::Error& errCachedMoreBeautiful();

// At most this many frames come before the complete inventory piece of one probe: one whole
// answer is kMaxInventory / kInvPiece pieces.
inline constexpr int kProbeFrames = 20;

// The probe's exchange over a session already open with the target: the inventory up to
// targetHeight, then at most the first block we lack, judged against ours. Every read is
// bounded by the sync read time-out, the wait for the block in all by one on `clock` (the
// one the session's reads wait on); the session is left open for the caller to close.
SplitProbe probeSplitOn(SyncLayer& s, net::Session& sess, uint32_t targetHeight,
                        const brova::Clock& clock);

class RivalBranches {
 public:
  RivalBranches(SyncLayer& s, GuardedStarter& start) : s_(s), start_(start) {}
  RivalBranches(const RivalBranches&) = delete;
  RivalBranches& operator=(const RivalBranches&) = delete;

  // author's branch was marked lost at a tip of at least h.
  bool branchLostNow(const std::string& author, uint32_t h) const;
  // Marks author's branch lost at tip h; marks more than four heights below h are dropped.
  void noteBranchLost(const std::string& author, uint32_t h);
  // A clock block at or below the tip `latest`: true when its winner was dealt with here.
  bool noteWinner(const blockchain::ClockBlock& cb, const BlockPtr& latest);
  // The cheap look at target's branch: its inventory, and the first block we lack.
  SplitProbe probeSplit(const std::string& target, uint32_t targetHeight);
  // The best of ours, theirs and the cached siblings at theirs' split.
  BlockPtr splitBest(const BlockPtr& ours, const BlockPtr& theirs);
  // A synced block at an occupied height.
  brova::Error forkOpen(const BlockPtr& b, const std::string& from);
  // Raises the syncing flag once per look-down.
  void stopMaster();
  // The parked sibling (null: none); the slot is empty afterwards.
  BlockPtr takePrefer();
  // Syncs the parked sibling's cached chain, if one is parked and still joins ours.
  void followPreferred();
  // A sync toward a target below our tip.
  brova::Error lookDown(const std::string& id, uint32_t target, std::string_view hint,
                        const Blocks& cached);

  bool looking() const { return looking_.load(); }
  bool stopped() const { return stopped_.load(); }
  // The number of branch-lost marks (tests).
  size_t branchLostSize() const;

 private:
  // The sync-done line and the self-review point after a sync from `start`.
  void Finished(bool ok, uint32_t from, const common::Hash& start, bool cache);
  // The header hash of our block at h; nothing when we hold none there.
  std::optional<common::Hash> OurHashAt(uint32_t h);

  SyncLayer& s_;
  GuardedStarter& start_;

  mutable std::mutex lostMu_;
  std::map<std::string, uint32_t> lost_;  // guarded by lostMu_: node -> tip when marked
  mutable std::mutex deafMu_;
  BlockPtr prefer_;  // guarded by deafMu_
  // Our block's hash at one height under one tip: the tip fixes the chain below it, so every
  // further clock block of a branch at that height is judged without a read and a decode.
  struct OurAt {
    BlockPtr tip;  // null: nothing held
    uint32_t h = 0;
    common::Hash hash{};
  };
  std::mutex ourMu_;
  OurAt ourAt_;  // guarded by ourMu_
  std::atomic<bool> looking_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace service
