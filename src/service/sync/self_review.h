// Self-review: a node with a chain database re-judges, at random intervals of 1 to 99
// heights, the blocks of its own chain above the checkpoint (the height up to which the chain
// is known clean) with the worker-queue evidence of the split judgement. The first block that
// is judgeable and fails is recorded as ugly, alarmed against with the floor block that
// should stand there, and the chain is cut to its parent so that the next height-gap sync
// fetches the correction; meanwhile the election waits. Every sync asks for its syncing point
// first, so that none builds on an ugly ancestor the review has not dealt with. The state is
// the file "selfreview.json" in the home folder.
//
// Thread safety: mu_ guards the state and the two flags and is held only for reads, updates
// and saves, never across a judgement or a chain operation; runMu_ serialises review runs
// (the periodic one and the one a sync forces). maybeSelfReview only starts a task, so it may
// be called with the chain's write lock held. The hooks are called from the review's task and
// from a sync's task. The service, the alarms and the hooks must outlive the object; tasks it
// starts are the service's, which ends them before its members go.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "service/core/height_flag.h"
#include "service/round/alarms.h"

namespace service {

class RoundLayer;

// The review's state, as "selfreview.json" holds it.
struct selfRevState {
  int64_t V = 0;
  uint32_t Checkpoint = 0;
  uint32_t NextReview = 0;
  uint32_t UglyH = 0;
  brova::Bytes UglyHash;
  bool Served = false;

  BROVA_RECORD(selfRevState, "service.selfRevState",
               BROVA_FIELD(V, "v"),
               BROVA_FIELD(Checkpoint, "checkpoint"),
               BROVA_FIELD(NextReview, "next_review"),
               BROVA_FIELD(UglyH, "ugly_h", brova::kOmitEmpty),
               BROVA_FIELD(UglyHash, "ugly_hash", brova::kOmitEmpty),
               BROVA_FIELD(Served, "served", brova::kOmitEmpty));
};

// What the review does with the chain; tests give their own to steer single steps.
class SelfRevHooks {
 public:
  virtual ~SelfRevHooks() = default;
  // Our block at h; null when none is held.
  virtual blockchain::BlockPtr selfRevBlockAt(uint32_t h) = 0;
  // Whether b fails its evidence, and whether that could be worked out here.
  virtual std::pair<bool, bool> selfRevJudge(const blockchain::BlockPtr& b) = 0;
  // Cuts the chain back to h and rebuilds the worker queue; false when the cut fails.
  virtual bool selfRevCut(uint32_t h) = 0;
  // Raises the alarm against an ugly ancestor.
  virtual void selfRevAlarm(const blockchain::BlockPtr& ugly) = 0;
};

// The hooks on the node's own chain, its split evidence and its alarms.
class ChainSelfRevHooks : public SelfRevHooks {
 public:
  ChainSelfRevHooks(RoundLayer& s, Alarms& alarms) : s_(s), alarms_(alarms) {}
  blockchain::BlockPtr selfRevBlockAt(uint32_t h) override;
  std::pair<bool, bool> selfRevJudge(const blockchain::BlockPtr& b) override;
  bool selfRevCut(uint32_t h) override;
  void selfRevAlarm(const blockchain::BlockPtr& ugly) override;

 protected:
  RoundLayer& s_;
  Alarms& alarms_;
};

// The alarm against an ugly ancestor of our chain, with the floor block the WQ[0] centre
// drawn for its height builds on its parent; nothing when the parent is not ours, the draw
// fails, or the ugly block is that floor block.
void alarmUglyAncestor(RoundLayer& s, Alarms& alarms, const blockchain::BlockPtr& ugly);

class SelfReview {
 public:
  // Off (`on` false): nothing is loaded, saved, reviewed or awaited, and a sync goes on.
  SelfReview(RoundLayer& s, SelfRevHooks& hooks, bool on = true) : on_(on), s_(s), hooks_(hooks) {}

  // "selfreview.json" in the home folder.
  static std::string selfRevPath();
  // Takes the saved state once at start (a missing or unreadable file: all zero).
  void selfRevLoad();
  // Starts the review task when the tip has reached the next review and none is scheduled.
  void maybeSelfReview();
  // The review task's body: selfReviewRun under the run lock.
  void selfReviewGuarded(uint32_t tip);
  // One review of the chain above the checkpoint up to tip.
  void selfReviewRun(uint32_t tip);
  // The recorded ugly height, and whether that block is still ours (or none is held there);
  // a record whose block was replaced is cleared.
  HeightFlag selfRevUglyHeld();
  // The recorded ugly height, and whether the tip is below it (the election waits).
  HeightFlag selfRevAwaiting(uint32_t tip);
  // Before a sync writes its first block: the unfinished review is run; whether the sync may
  // go on, and the checkpoint.
  HeightFlag finishSyncReview();
  // The syncing point for a sync to target, and whether the sync runs.
  HeightFlag syncReviewPoint(uint32_t target);
  // After a sync that changed the tip: the synced chain counts as reviewed up to h.
  void selfRevReset(uint32_t h);

  // A copy of the state.
  selfRevState state() const;

 private:
  // Saves the state; mu_ held.
  void selfRevSaveLocked();
  // Not on a DB-less client, in phone mode or before the chain exists.
  bool reviews() const;

  const bool on_;
  RoundLayer& s_;
  SelfRevHooks& hooks_;
  mutable std::mutex mu_;
  selfRevState st_;      // guarded by mu_
  bool loaded_ = false;  // guarded by mu_
  bool running_ = false; // guarded by mu_
  std::mutex runMu_;
};

}  // namespace service
