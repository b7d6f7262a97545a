// The round engine's phases on a full server: one round per height, Time_1 to Time_5 with the
// leap between Time_3 and Time_4, each phase started by its round timer, claimed once per
// epoch and carried out as a job of the service. Time_1 resets the round and raises the
// epoch; Time_2 (20 s) sends the worker-queue roles' messages; Time_3 (2 s) composes the own
// block, sent when it ends; the leap (10 s) waits for a clock block of the next height;
// Time_4 (30 s, or as the jump to it sets) lets clock blocks arrive; Time_5 elects and writes
// one block and its end starts the next round. Client nodes run no rounds.
//
// Epochs: RoundLayer::epochNo is raised at every round start and at every jump to Time_4;
// phaseEpoch[step] holds epoch+1 of the last epoch in which the step ran. A task of an older
// epoch is refused ("_STALE_"), a second run of a step in one epoch too ("[PHASE]").
//
// A phase that finds no tip logs its line ending "— refused", stops its own timer and so ends
// the round's chain of tasks; the round watchdog starts a new round later.
//
// Thread safety: RoundLayer::timerMu is held across startRound (with the whole reset) and across
// every phase's claim and timer start; the epoch words, the claim slots and the round's flags
// are atomics; the pools are under cbMu and mu; RoundTotals guards itself. Each phase's work
// runs as a job of the service's task group, so that Service::Stop waits for it. Every
// function here may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

// The running totals of the Time_5 and leap log lines (nanoseconds where a time).
struct RoundTotals {
  struct Shift {
    std::mutex mu;
    int64_t rounds = 0;  // guarded by mu
    int64_t workNs = 0;  // guarded by mu
    int64_t lateNs = 0;  // guarded by mu
  } shift;
  struct Leap {
    std::mutex mu;
    int64_t rounds = 0;  // guarded by mu
    int64_t leaps = 0;   // guarded by mu
    int64_t leapNs = 0;  // guarded by mu
  } leap;
};

// Starts a round; from is the epoch of the round asking for the next one, -1 for none. A start
// with no epoch while a round runs, or with a stale epoch, does nothing.
void startRound(RoundLayer& s, int64_t from);
// The reset at Time_1: first-block claim, early record, round summary, the round's clock
// blocks and pools, the network clock's readings; then the epoch is raised and signed
// records are taken again.
void resetRound(RoundLayer& s);

// True exactly once per step and epoch (notes the phase for the watchdog).
bool claimPhase(RoundLayer& s, int step, int64_t e);
// True (and logged) when e is no longer the current epoch.
bool staleEpoch(RoundLayer& s, int step, int64_t e);

// Each claims its step under timerMu, sets the step, starts its timer and the task that waits
// for it; true when it claimed.
bool startNewTimer2(RoundLayer& s, int64_t e);
bool startNewTimer3(RoundLayer& s, int64_t e);
bool startTimerLeap(RoundLayer& s, int64_t e);
bool startNewTimer4For(RoundLayer& s, int64_t e, int64_t ms);
// Time_5 with its length for the chain as it stands; `done` runs on the Time_5 task when the
// timer runs out.
bool startTimer5(RoundLayer& s, int64_t e, std::function<void()> done);
// Claims Time_5 and runs its work at once; the next round starts when both the work and the
// Time_5 timer are done and the work said so.
void runTime5(RoundLayer& s, int64_t e);

// The work of each phase. Each gives false when it found no tip (and ended the round's chain).
bool processTime1(RoundLayer& s);
bool processTime2(RoundLayer& s, const blockchain::BlockPtr& tip, bool start);
bool processTime3(RoundLayer& s, const blockchain::BlockPtr& tip);
bool processTime4(RoundLayer& s);
// Whether the next round may start.
bool processTime5(RoundLayer& s, int64_t e);

// The retired-row test: the chain's retired entry has the tip's height and holds its author.
bool heldByRetired(RoundLayer& s, const blockchain::BlockPtr& tip);

// The "_T5_" line at a claimed round start, when the last Time_4 ended at most 30 s ago.
void logT5(RoundLayer& s);
// The "_LEAP_" line: one more round, and a leap of d when d is above 0.
void logLeap(RoundLayer& s, brova::Duration d, std::string_view why);

// Sends this node's clock block of the block composed at Time_3, when the tip is still the one
// it was composed on and the block is active.
void sendComposed(RoundLayer& s);
// The same with the composing and the send given (tests).
void sendComposedWith(
    RoundLayer& s,
    const std::function<blockchain::BlockPtr(RoundLayer&, const blockchain::BlockPtr&)>& build,
    const std::function<void(RoundLayer&, const blockchain::BlockPtr&)>& send);

// After a sync moved the tip: the own organizer signatures for labels h+2, h+1 and h (each at
// least 2), and in WQ[0] the own signed record of the own committed payload for label h.
void seedRecruit(RoundLayer& s);
// Keeps in committedPool only the payloads labelled h (takes mu).
void cleanCommittedPool(RoundLayer& s, uint32_t h);
// A sync ended: clears the syncing flag and replays the kept fork clock blocks on a task.
void endSync(RoundLayer& s);

}  // namespace service
