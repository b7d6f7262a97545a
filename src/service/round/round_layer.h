// The round layer: the round engine of a full server, one round per height. It holds the
// phases and their timers (round.h, leap.h), the payload roles of the worker queue
// (roles.h), the organized payloads between packing and block (organized.h), the checks of
// payloads, signed records and blocks (verification.h, stuck.h), the own clock block, the
// election and the confirmation (election.h), isolation with the heard record (isolation.h),
// the organizer signatures and hellos with their pacing (organizer_sigs.h,
// organizer_hellos.h, org_pacing.h), the arrival pulses (pulses.h), the cell broadcast
// (cell_broadcast.h), the rival cache, the once-guards and the round logs (rival_tables.h,
// once_guards.h, round_logs.h), the pool cleaning (pool_cleaning.h), the split judgement
// with its memo and the contest records (split_judge.h, contests.h), and the graduation's
// hand-over and the slashing submission (handover.h, slashing.h), the doormat slate
// (doormat_slate.h) and the resource and memory lines (resource_lines.h). It may use the payload
// layer and below; what it needs of the sync and intake layers above it, it reaches through
// ChainSync and ClockBlockIntake, which those layers implement.
//
// Thread safety: as each field says; the feature objects guard themselves. Phase claims and
// round starts are serialised by timerMu.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "brova/base/clock.h"
#include "service/base/helpers.h"
#include "service/base/round_timers.h"
#include "service/base/round_watch.h"
#include "service/base/routine.h"
#include "service/payload/payload_layer.h"
#include "service/round/cell_broadcast.h"
#include "service/round/doormat_slate.h"
#include "service/round/handover.h"
#include "service/round/isolation.h"
#include "service/round/once_guards.h"
#include "service/round/organized.h"
#include "service/round/organizer_hellos.h"
#include "service/round/pool_cleaning.h"
#include "service/round/pulses.h"
#include "service/round/resource_lines.h"
#include "service/round/rival_tables.h"
#include "service/round/roles.h"
#include "service/round/round.h"
#include "service/round/round_logs.h"
#include "service/round/slashing.h"
#include "service/round/split_judge.h"
#include "service/round/stuck.h"

namespace service {

// What the round needs of the chain sync above it.
class ChainSync {
 public:
  virtual ~ChainSync() = default;
  // Forgets the sync back-off entries 60 s old or older at `now` (the per-height cleaning).
  virtual void cleanSyncBackoff(brova::Time now) = 0;
};

// What the round needs of the clock-block intake above it.
class ClockBlockIntake {
 public:
  virtual ~ClockBlockIntake() = default;
  // Offers the clock blocks kept from forks on the tip again (after every sync).
  virtual void replayForkCBs() = 0;
};

class RoundLayer : public PayloadLayer {
 public:
  // ---- Rounds: status and starts ----

  bool IsTimerRunning() const { return timers.IsTimerRunning(); }
  int GetCurrentTimerStep() const { return timers.GetCurrentTimerStep(); }
  int64_t getCurrentElapsedMs() const { return timers.getCurrentElapsedMs(); }
  std::string GetTimerStatus() const;
  void CheckTimerStatus() const;
  // Starts a round with no epoch.
  void StartNewTimer1();
  // Stops every round timer and marks no round running.
  void StopAllTimers();
  // The length of Time_5 in ms for the chain as it stands.
  int64_t time5Ms();
  // (Re)arms the sending routine at this node's offset.
  void scheduleRoutine() { routine.scheduleRoutine(did_); }
  // The sending routine: pay claims, transfers, seed lists for the latest block.
  void sendRoutine();
  // Writes the elected block: on a DB-less client makes it the latest block (true); else
  // appends it (and applies it to the mesh map) and answers whether it was appended.
  bool writeBlockToDisk(const blockchain::BlockPtr& block);
  // The per-height clean-up of a block, with no forced height.
  void cleanEachHeight(const blockchain::BlockPtr& block);

  // ---- State ----

  // Serialises round starts and phase claims.
  std::mutex timerMu;
  // The round's clock blocks for the coming height and its candidate blocks, guarded by cbMu.
  std::mutex cbMu;
  ClockBlockList CBs;
  BlockList goodMBs;

  // 1 from a round's start until Time_3 begins: SIGNED records are handled only then.
  std::atomic<int32_t> finalizedLight{0};
  // The stuck memory: the last refusal reason of a block check, the refusals counted at one
  // height and the hold of the sync guard; it guards itself.
  Stuck stuck;

  // timer1 ... timer5, timerLeap, timerStarted and step.
  RoundTimers timers;
  std::atomic<int64_t> epochNo{0};
  std::array<std::atomic<int64_t>, 8> phaseEpoch{};
  // On which tip height Time_2 began, and how long the last Time_5 work took (ns).
  std::atomic<uint32_t> t2Began{0};
  std::atomic<int64_t> t5Work{0};
  // The running totals of the "_T5_" and "_LEAP_" lines.
  RoundTotals roundTotals;
  // The tip on which Time_3 composed this node's own block (sendComposed takes it).
  struct Composed {
    std::mutex mu;
    blockchain::BlockPtr parent;  // guarded by mu
  } composed;
  // This node's frozen organization, and the adopted commitles per label with the memo of
  // own commits.
  CommittedAsDDer ddFrozen;
  Organized orgs;
  // The sending routine and the round watchdog.
  Routine routine;
  RoundWatch watch;
  // The heard record with the isolation rule, the early clock-block record, the round logs,
  // the hello counts, the rival cache, the once-guards, the arrival pulses, the cell
  // broadcast's claims and counters, and the cleaning's own words. Each guards itself.
  HeardRecord heard;
  EarlyCB earlyCB;
  RoundLogs roundLogs;
  HelloStats hellos;
  RivalCache rivals;
  OnceGuards once;
  Pulses pulses;
  CellBroadcast cells;
  CleaningState cleaning;
  // The base of the resource line's rates, and the doormat slate's record. Each guards itself.
  ResLast resLast;
  Slate slate;
  // The memo of split verdicts; it guards itself.
  Splits splits;
  // The hand-over list of the last graduation, and the slashing rounds' handled alarms. Each
  // guards itself.
  Handover handover;
  SlashRounds slashes;
  // The registration candidates and the height each was noted at, guarded by candMu.
  std::mutex candMu;
  std::vector<std::string> candidates;
  std::map<std::string, uint32_t> candAt;

  // The layers above, as the round reaches them.
  ChainSync& chainSync;
  ClockBlockIntake& cbIntake;

 protected:
  RoundLayer(Options& o, ChainSync& sync, ClockBlockIntake& intake);
  // logRes and logMem of height h (resource_lines.h).
  void resourceLines(uint32_t h) override;
};

}  // namespace service
