/*
 * Runs a full server's round as a chain of timed tasks. Each start function claims its step for
 * one epoch under timerMu, starts that step's timer and names the task to run on expiry; that task
 * starts the next step and does its work while the new timer runs. The epoch read in startRound is
 * handed from task to task, so work left over from an earlier round is refused at its next claim.
 * After Time_3 the path forks: an early clock block jumps on through goThere, otherwise the leap
 * timer runs first. Time_5 closes the loop by calling startRound with its own epoch.
 */
#include "service/round/round.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "blockchain/handle/registries.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/round/election.h"
#include "service/round/isolation.h"
#include "service/net/message_layer.h"
#include "service/net/rx_records.h"
#include "service/round/leap.h"
#include "service/round/org_pacing.h"
#include "service/round/roles.h"
#include "service/round/round_layer.h"
#include "service/payload/signed_pool.h"
#include "utils/short_form.h"

namespace service {

namespace {

using blockchain::BlockPtr;
using brova::log::Lvlf5;
using utils::Short;

double Secs(brova::Duration d) { return std::chrono::duration<double>(d).count(); }
int64_t Millis(brova::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
// Used for log lines: a tip at height 41 gives 42, and no tip gives 0.
uint32_t NextHeight(const BlockPtr& tip) { return tip ? tip->Head().Height + 1 : 0; }

// A phase without a tip: its line, and its timer stopped, so that the round's chain of tasks
// ends here (the watchdog starts a new round).
bool refuseNoTip(RoundLayer& s, int step, std::string_view phase) {
  Lvlf5("%s: latest block is nil, step=%d — refused", phase, s.timers.step.load());
  // Stopping this one timer is enough to end the chain, since its expiry is what would post the
  // next task.
  if (LocalTimer* t = s.timers.ForStep(step)) t->Stop();
  return false;
}

// The task that waits for the timer: on expiry `work` runs as a job of the service, so that
// Stop waits for it; on the stop signal nothing runs. The clock knows of the job until it has
// run (a test clock waits for it). The expiry runs only while the timer is open, and the
// service's Stop closes its timers.
void awaitPhase(RoundLayer& s, LocalTimer& timer, std::function<void()> work) {
  timer.AwaitExpiry([&s, work = std::move(work)] {
    // The job never reads the mark; holding it in the capture is what keeps the wait known until
    // the job is gone. It is shared because the job's lambda must stay copyable.
    auto mark = std::make_shared<brova::WaitMark>(s.clock.MarkWait(s.clock.Mono()));
    s.tasks.Post([work, mark] { work(); });
  });
}

// Sets the step and starts its timer with the task that waits for it. Needs timerMu.
void startPhase(RoundLayer& s, int step, int64_t ms, std::function<void()> work) {
  s.timers.step.store(step);
  LocalTimer& timer = *s.timers.ForStep(step);
  timer.Start(std::chrono::milliseconds(ms));
  awaitPhase(s, timer, std::move(work));
}

std::string ownRows(RoundLayer& s) {
  return net::myRows(blockchain::SnapshotWorkerQueue(*s.chain).rows, s.NodeID());
}

bool inRow0(RoundLayer& s) {
  const blockchain::WorkerQueueSnapshot q = blockchain::SnapshotWorkerQueue(*s.chain);
  // An empty queue means "not a member", and the check also keeps rows[0] from being read out of
  // range.
  if (q.rows.empty()) return false;
  const std::string me = s.NodeID();
  return std::any_of(q.rows[0].begin(), q.rows[0].end(),
                     [&](const blockchain::WorkerPair& m) { return m.PK == me; });
}

// Returns a copy made under the shared lock, so callers can read it unlocked. Two calls may give
// different entries if the chain moves in between.
blockchain::RetiredEntry retiredEntry(RoundLayer& s) {
  std::shared_lock lock(s.chain->chainLock);
  return s.chain->Retired;
}

std::string retiredText(const blockchain::RetiredEntry& r) {
  return brova::Sprintf("{%v %d}", r.WP, r.Height);
}

// The line of a tip not held by the retired row at Time_3 and Time_4.
void logRetired(RoundLayer& s, const BlockPtr& tip, int phase) {
  // The tip must not be null here; the callers have refused a missing one before.
  const blockchain::RetiredEntry r = retiredEntry(s);
  Lvlf5("Time_%d RETIRED: LH_%d, RH_%d, LN_%s, RN_%s", phase, tip->Head().Height, r.Height,
        Short(tip->Head().NodeID), retiredText(r));
}

// The network clock's round start needs the stamps of blocks 1 and 3 for its grid line.
NetClock::Tip netTip(RoundLayer& s, const BlockPtr& tip) {
  NetClock::Tip t;
  t.height = tip->Head().Height;
  t.hash = blockchain::BlockHash(tip->Head());
  // A height above the tip, or a block without a header, gives no stamp rather than 0. With the
  // tip at height 2, stamp1 is looked up and stamp3 stays empty.
  const auto stampAt = [&](uint32_t h) -> std::optional<int64_t> {
    if (t.height < h) return std::nullopt;
    BlockPtr b = blockchain::Read_Height(*s.chain, h);
    if (!b || !b->Header) return std::nullopt;
    return b->Header->Timestamp;
  };
  t.stamp1 = stampAt(1);
  t.stamp3 = stampAt(3);
  return t;
}

// The Time_5 outcome meets the end of the Time_5 timer: whichever comes second starts the
// next round, when the work allowed it.
class Time5Slot {
 public:
  // The timer ran out; true when the work is done and allowed the next round.
  bool expired() {
    // While the work still runs, result_ is empty and counts as false, so the start is left to
    // put().
    std::lock_guard lock(mu_);
    expired_ = true;
    return result_.value_or(false);
  }
  // The work's result; true when the timer has run out already and the result allows it.
  bool put(bool ok) {
    // Both calls set their half and read the other under one mutex, so just one of them can see
    // the pair complete. If the work ends first with true, put gives false and the later expired()
    // gives true; if the work ends with false, neither does and no next round starts from here.
    std::lock_guard lock(mu_);
    result_ = ok;
    return ok && expired_;
  }

 private:
  std::mutex mu_;
  bool expired_ = false;         // guarded by mu_
  std::optional<bool> result_;   // guarded by mu_
};

void time1Task(RoundLayer& s, int64_t e);
void time2Task(RoundLayer& s, int64_t e);
void time3Task(RoundLayer& s, int64_t e);
void leapTask(RoundLayer& s, int64_t e);
void time4Task(RoundLayer& s, int64_t e);

// The Time_2 timer starts before the work, so slow work does not lengthen the phase. The tip is
// read afresh because it may have moved during Time_1.
void time1Task(RoundLayer& s, int64_t e) {
  if (startNewTimer2(s, e)) processTime2(s, s.Latest(), true);
}

void time2Task(RoundLayer& s, int64_t e) {
  if (!startNewTimer3(s, e)) return;
  // Cleared only after the claim, so that a stale task cannot close the intake of signed records
  // for a newer round.
  s.finalizedLight.store(0);
  const BlockPtr tip = s.Latest();
  if (tip) {
    logSeen(s, SeenKind::kSigned, "_SIGNEDN_", "signers", tip->Head().Height, ownRows(s));
  }
  // A null tip is passed on deliberately: processTime3 refuses it and stops the timer just
  // started.
  processTime3(s, tip);
}

void time3Task(RoundLayer& s, int64_t e) {
  sendComposed(s);
  // Checked again after the send: a task whose epoch has passed must not take the early record
  // that belongs to the newer round.
  if (e != s.epochNo.load()) return;
  const brova::Duration before = s.earlyCB.earlySentBefore();
  const EarlyCB::Taken early = s.earlyCB.takeEarlyCB();
  // The claim comes last in the condition, so the round's first-block claim is used up only when
  // there is an early sender to jump for.
  if (!early.sender.empty() && s.messages && s.messages->admission().claimFirstCB()) {
    const std::string by = brova::Sprintf("%s, sent %.3f s before this DMZ end by its clock",
                                          early.sender, Secs(before));
    if (goThere(s, kStepTime3, by, s.clock.Now() - early.notedAt)) return;
  }
  startTimerLeap(s, e);
}

void leapTask(RoundLayer& s, int64_t e) {
  // When a clock block has already caused a jump, the epoch has moved on, the claim fails and no
  // expired leap is logged.
  if (!startNewTimer4For(s, e, timing::Ms(timing::kTime4))) return;
  logLeap(s, timing::Of(timing::kLeap), "ran out, no CB (solo?)");
  processTime4(s);
}

void time4Task(RoundLayer& s, int64_t e) {
  if (!s.Latest()) {
    Lvlf5("startNewTimer4Thread: latest block is nil — refused");
    s.timers.timer4.Stop();
    return;
  }
  runTime5(s, e);
}

}  // namespace

// ---- Start and reset ----

void startRound(RoundLayer& s, int64_t from) {
  if (!s.IsFullServer() || s.Stopping().IsSet()) return;
  // Held over the reset, the claim and the timer start, so two callers cannot both begin a round.
  // The mutex is not recursive: nothing called below may start a phase itself.
  std::lock_guard lock(s.timerMu);
  if (from >= 0) {
    // The finishing round clears its own running flag, which lets it pass the next test; a caller
    // with -1 leaves the flag alone and is turned away while a round runs.
    if (staleEpoch(s, kStepTime1, from)) return;
    s.timers.timerStarted.store(0);
  }
  if (s.timers.timerStarted.load() != 0) return;
  if (!processTime1(s)) return;
  // Must be read after processTime1, which raises the epoch. A start with from=5 goes on with e=6.
  const int64_t e = s.epochNo.load();
  if (!claimPhase(s, kStepTime1, e)) return;
  // Set only after the claim, so a start refused for want of a tip leaves the flag at 0 and a
  // later start with no epoch can still get through.
  s.timers.timerStarted.store(1);
  startPhase(s, kStepTime1, timing::Ms(timing::kTime1), [&s, e] { time1Task(s, e); });
  logT5(s);
}

void resetRound(RoundLayer& s) {
  // The first-block claim and the forward counts of the round.
  if (s.messages) s.messages->admission().resetRound();
  s.earlyCB.takeEarlyCB();
  if (s.messages) s.messages->latSummary();
  {
    // cbMu and mu are taken one after the other and never nested here, so the reset sets no lock
    // order between them.
    std::lock_guard lock(s.cbMu);
    s.CBs.clear();
    if (s.messages) {
      s.messages->arrivals().t2Reset();
      s.messages->arrivals().cbRoundReset();
    }
    s.goodMBs.clear();
  }
  {
    std::lock_guard lock(s.mu);
    s.finalizedPool.clear();
  }
  s.netClock.rollGlobalTimestamp();
  // From here on, tasks of the finished round fail their claims. The pools are already empty by
  // then.
  s.epochNo.fetch_add(1);
  // Opened last: a signed record let in before finalizedPool was cleared would be lost with the
  // old ones.
  s.finalizedLight.store(1);
}

// ---- Claims ----

bool staleEpoch(RoundLayer& s, int step, int64_t e) {
  const int64_t now = s.epochNo.load();
  if (e == now) return false;
  Lvlf5("_STALE_ step %d of epoch %d refused (epoch now %d)", step, e, now);
  return true;
}

// Slots hold epoch+1 because they start at zero and epoch 0 is a real epoch: its claim stores 1,
// so 0 can only mean "never ran". The step indexes phaseEpoch and must be below 8.
bool claimPhase(RoundLayer& s, int step, int64_t e) {
  if (staleEpoch(s, step, e)) return false;
  std::atomic<int64_t>& slot = s.phaseEpoch[static_cast<size_t>(step)];
  int64_t seen = slot.load();
  for (;;) {
    if (seen == e + 1) {
      Lvlf5("[PHASE] epoch %d: step %d already ran — a second run refused", e, step);
      return false;
    }
    // A failed exchange reloads seen, and the loop tests it again. Of two tasks racing for the
    // same step and epoch, the loser then finds e+1 and is refused.
    if (slot.compare_exchange_weak(seen, e + 1)) break;
  }
  s.watch.notePhaseRan();
  return true;
}

// ---- Phase starts ----

bool startNewTimer2(RoundLayer& s, int64_t e) {
  std::lock_guard lock(s.timerMu);
  if (!claimPhase(s, kStepTime2, e)) return false;
  s.timers.step.store(kStepTime2);
  // A missing tip only skips these notes; the timer still starts, and processTime2 stops it again
  // when it refuses.
  if (const BlockPtr tip = s.Latest()) {
    const uint32_t h = tip->Head().Height;
    s.t2Began.store(h);
    lapT2Began(s, h);
    logSeen(s, SeenKind::kCommitted, "_ORGANIZEDN_", "organizers", h, ownRows(s));
  }
  s.t2StartNs.store(s.clock.UnixNano());
  // The SIGNED contest closes 20 s after Time_2 began, whatever the round does by then.
  s.timers.After(timing::Of(timing::kSignedLapClose),
                 [&s] { s.tasks.Post([&s] { lapContestEndOf(s, "SIGNED"); }); });
  startPhase(s, kStepTime2, timing::Ms(timing::kTime2), [&s, e] { time2Task(s, e); });
  return true;
}

bool startNewTimer3(RoundLayer& s, int64_t e) {
  std::lock_guard lock(s.timerMu);
  if (!claimPhase(s, kStepTime3, e)) return false;
  startPhase(s, kStepTime3, timing::Ms(timing::kTime3), [&s, e] { time3Task(s, e); });
  return true;
}

bool startTimerLeap(RoundLayer& s, int64_t e) {
  std::lock_guard lock(s.timerMu);
  if (!claimPhase(s, kStepLeap, e)) return false;
  startPhase(s, kStepLeap, timing::Ms(timing::kLeap), [&s, e] { leapTask(s, e); });
  return true;
}

bool startNewTimer4For(RoundLayer& s, int64_t e, int64_t ms) {
  std::lock_guard lock(s.timerMu);
  if (!claimPhase(s, kStepTime4, e)) return false;
  startPhase(s, kStepTime4, ms, [&s, e] { time4Task(s, e); });
  return true;
}

bool startTimer5(RoundLayer& s, int64_t e, std::function<void()> done) {
  // Worked out before timerMu is taken, so the lock is not held while blocks are read for their
  // stamps.
  const int64_t ms = s.time5Ms();
  std::lock_guard lock(s.timerMu);
  if (!claimPhase(s, kStepTime5, e)) return false;
  startPhase(s, kStepTime5, ms, std::move(done));
  return true;
}

void runTime5(RoundLayer& s, int64_t e) {
  // Shared between this call and the timer's task, since either may finish last.
  auto slot = std::make_shared<Time5Slot>();
  if (!startTimer5(s, e, [&s, e, slot] {
        if (slot->expired()) startRound(s, e);
      })) {
    return;
  }
  const brova::MonoTime t0 = s.clock.Mono();
  const bool ok = processTime5(s, e);
  // Stored before put, because put may lead straight into the next round, whose logT5 takes this
  // value.
  s.t5Work.store(std::chrono::duration_cast<brova::Duration>(s.clock.Mono() - t0).count());
  if (slot->put(ok)) startRound(s, e);
}

// ---- The work of the phases ----

bool heldByRetired(RoundLayer& s, const BlockPtr& tip) {
  if (!tip) return false;
  const blockchain::RetiredEntry r = retiredEntry(s);
  // The height must match as well as the author: with the tip at 41 and the entry at 40 the answer
  // is false, even if the author is listed.
  if (r.Height != tip->Head().Height) return false;
  const std::string& author = tip->Head().NodeID;
  return std::any_of(r.WP.begin(), r.WP.end(),
                     [&](const blockchain::WorkerPair& m) { return m.PK == author; });
}

bool processTime1(RoundLayer& s) {
  const BlockPtr tip = s.Latest();
  if (!tip) return refuseNoTip(s, kStepTime1, "processTime1");
  // Reset only once a tip is known, so a refused start leaves the pools and the epoch untouched.
  resetRound(s);
  lapReset(s, tip->Head().Height);
  s.rivals.gc(tip->Head().Height);
  return true;
}

bool processTime2(RoundLayer& s, const BlockPtr& tip, bool start) {
  if (!tip) return refuseNoTip(s, kStepTime2, "processTime2");
  s.netClock.noteRoundMB(netTip(s, tip));
  // With start false, only the network clock's note and the routine below take place.
  if (start) {
    freezeOrganize(s, tip);
    signAndSend(s, tip);
    orgDisseminate(s, tip->Head().Height);
    commitAndSend(s, tip);
  }
  if (heldByRetired(s, tip)) {
    s.scheduleRoutine();
  } else {
    Lvlf5("_RETIRED_ H:%d Time_2: retired H_%d does not hold the tip's author %s (the routine "
          "skipped; the sends kept)",
          tip->Head().Height, retiredEntry(s).Height, Short(tip->Head().NodeID));
  }
  return true;
}

bool processTime3(RoundLayer& s, const BlockPtr& tip) {
  if (!tip) return refuseNoTip(s, kStepTime3, "processTime3");
  const uint32_t h = tip->Head().Height;
  // With the tip at 41, only payloads for height 42 stay, the ones the next block can use.
  cleanCommittedPool(s, h + 1);
  cleanMempools(s, tip);
  if (!heldByRetired(s, tip)) {
    logRetired(s, tip, kStepTime3);
    // Still true, since only a missing tip ends the round. No parent is recorded on this path, so
    // this phase gives sendComposed nothing to send.
    return true;
  }
  if (!s.actsAsWQM()) return true;
  const BlockPtr own = buildBlockFromBest(s, tip);
  {
    std::lock_guard lock(s.composed.mu);
    // Recorded even when no block could be built: sendComposedWith builds again at the end of
    // Time_3, with whatever has arrived by then.
    s.composed.parent = tip;
  }
  if (!own || own->Head().IsActive()) return true;  // an active block leaves at Time_3's end
  const common::Hash tipHash = blockchain::BlockHash(tip->Head());
  size_t pooled = 0, onTip = 0;
  {
    std::lock_guard lock(s.mu);
    pooled = s.finalizedPool.size();
    for (const auto& [signer, record] : s.finalizedPool) {
      // Tells an empty pool from one signed for another parent: "signed pool 5, on this parent 0"
      // means five records came in, none of them for this tip.
      if (record && record->PrevHash == tipHash) ++onTip;
    }
  }
  Lvlf5("_PASSIVE_ H:%d composed by %s: no signed payload on parent %s (signed pool %d, on this "
        "parent %d)",
        h + 1, Short(s.NodeID()), Short(tipHash.String()), pooled, onTip);
  return true;
}

bool processTime4(RoundLayer& s) {
  const BlockPtr tip = s.Latest();
  if (!tip) return refuseNoTip(s, kStepTime4, "processTime4");
  if (!heldByRetired(s, tip)) logRetired(s, tip, kStepTime4);
  return true;
}

bool processTime5(RoundLayer& s, int64_t e) {
  // The step was claimed a moment ago, but the epoch may have moved since. False keeps this old
  // run from starting another round.
  if (staleEpoch(s, kStepTime5, e)) return false;
  if (blockchain::NoDB.load()) return true;
  const BlockPtr tip = s.Latest();
  if (!tip) return refuseNoTip(s, kStepTime5, "processTime5");
  const uint32_t h = tip->Head().Height;
  for (const std::string& line :
       {helloLine(s, h), finalizedInLine(s, h), s.evidence->aubiLine(h)}) {
    if (!line.empty()) Lvlf5("%s", line);
  }
  if (!heldByRetired(s, tip)) {
    Lvlf5("_RETIRED_ H:%d Time_5: retired H_%d does not hold the tip's author %s (no election "
          "this round; the round goes on)",
          h, retiredEntry(s).Height, Short(tip->Head().NodeID));
    return true;
  }
  if (isolated(s, tip)) return true;
  if (const HeightFlag r = s.fork->refusedAwaiting(h); r.ok) {
    Lvlf5("_ALARM_ H:%d no block of our own at H_%d where a synced block failed our check: its "
          "WQM are not available now — awaiting the correct block (height-gap sync)",
          h + 1, r.h);
    return true;
  }
  if (const HeightFlag r = s.fork->selfRevAwaiting(h); r.ok) {
    Lvlf5("_SELFREV_ H:%d no block of our own at the ugly height H_%d: its WQM are not "
          "available now — awaiting the correction (height-gap sync)",
          h + 1, r.h);
    return true;
  }
  // With no elected block nothing is written, yet the result is true: the next round starts and
  // tries again on whatever tip then stands.
  if (const BlockPtr elected = selectMostBeautiful(s, tip)) ConfirmBlock(s, elected);
  return true;
}

// ---- Log lines ----

void logT5(RoundLayer& s) {
  const brova::Time ended = s.timers.timer4.EndsAt();
  // A default time means no end of Time_4 is known, so there is nothing to measure from.
  if (ended == brova::Time{}) return;
  const brova::Duration since = s.clock.Now() - ended;
  if (since < brova::Duration::zero() || since > timing::Of(timing::kT5LogWindow)) return;
  // Taken and zeroed in one step, so one round's work is not counted again in the next line.
  const int64_t work = s.t5Work.exchange(0);
  const brova::Duration base = timing::Of(timing::kTime5);
  int64_t rounds = 0, totalWork = 0, late = 0;
  {
    std::lock_guard lock(s.roundTotals.shift.mu);
    RoundTotals::Shift& t = s.roundTotals.shift;
    t.rounds += 1;
    t.workNs += work;
    // Only lateness adds up; an early start does not pay it back. If the base were 10 s, a gap of
    // 12.5 s would add 2.5 s and one of 9 s nothing.
    t.lateNs += std::max<int64_t>(0, (since - base).count());
    rounds = t.rounds;
    totalWork = t.workNs;
    late = t.lateNs;
  }
  Lvlf5("_T5_ H:%-6d work %4d ms | slip:%.1f s over %d rounds (avg work %d ms) | Time_5 %d ms",
        NextHeight(s.Latest()), work / 1'000'000, Secs(brova::Duration(late)), rounds,
        totalWork / rounds / 1'000'000, Millis(base));
}

// A d of zero counts the round but no leap. Calls with 10 s, 0 and 4 s end at "leaps:2/3 rounds,
// 14.0 s in all".
void logLeap(RoundLayer& s, brova::Duration d, std::string_view why) {
  int64_t rounds = 0, leaps = 0, total = 0;
  {
    std::lock_guard lock(s.roundTotals.leap.mu);
    RoundTotals::Leap& t = s.roundTotals.leap;
    t.rounds += 1;
    if (d > brova::Duration::zero()) {
      t.leaps += 1;
      t.leapNs += d.count();
    }
    rounds = t.rounds;
    leaps = t.leaps;
    total = t.leapNs;
  }
  Lvlf5("_LEAP_ H:%-6d leap %4d ms (%-37s) | leaps:%d/%d rounds, %.1f s in all",
        NextHeight(s.Latest()), Millis(d), why, leaps, rounds, Secs(brova::Duration(total)));
}

// ---- The own clock block, recruiting, pools, the end of a sync ----

void sendComposed(RoundLayer& s) { sendComposedWith(s, buildBlockFromBest, sendClockMessage); }

void sendComposedWith(RoundLayer& s, const std::function<BlockPtr(RoundLayer&, const BlockPtr&)>& build,
                      const std::function<void(RoundLayer&, const BlockPtr&)>& send) {
  BlockPtr parent;
  {
    std::lock_guard lock(s.composed.mu);
    // Taken out under the lock, so a recorded parent serves one send at most; a second call finds
    // null and returns.
    parent = std::move(s.composed.parent);
    s.composed.parent = nullptr;
  }
  const BlockPtr tip = s.Latest();
  // Compared by hash, not by pointer, so the same block held in another object still matches. A
  // tip that moved during Time_3 drops the send.
  if (!parent || !tip ||
      blockchain::BlockHash(parent->Head()) != blockchain::BlockHash(tip->Head())) {
    return;
  }
  // A worker-queue member of any row talks: the queue has the three rows WQ[0] to WQ[2].
  if (!s.actsAsWQM()) return;
  const BlockPtr block = build(s, tip);
  if (!block) return;
  if (block->Head().IsPassive()) {
    Lvlf5("_PASSIVE_ H:%d not sent in Time_3: no signed payload (Type 0 only at Time_5)",
          block->Head().Height);
    return;
  }
  if (const auto& p = block->Payload) {
    Lvlf5("_MULTI_ H:%d %s sends its own CB (org %s, msgs %d)", block->Head().Height,
          Short(s.NodeID()), Short(block->Head().NodeID),
          p->Nodes.size() + p->TXs.size() + p->Names.size());
  }
  send(s, block);
}

void seedRecruit(RoundLayer& s) {
  const BlockPtr tip = s.Latest();
  if (!tip || !s.actsAsWQM()) return;
  const uint32_t h = tip->Head().Height;
  for (const uint32_t label : {h + 2, h + 1, h}) {
    // Labels below 2 have no height label-2, and the unsigned subtraction would wrap. With h=41
    // the labels are 43, 42 and 41; with h=0 only 2 remains.
    if (label < 2) continue;
    brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s.chain, label);
    // A row that cannot be had skips its own label only; the others are still signed.
    if (!row) continue;
    const common::Hash hc = blockchain::HC(label - 2, *row);
    addOwnOrgSig(s, label, *row, label - 2, hc);
  }
  if (!inRow0(s)) return;
  const std::shared_ptr<blockchain::Payload> own = ownOrganized(s, tip);
  if (!own) return;
  brova::Result<FinalizedPayload> record =
      signPayload(s, own, h + 1, blockchain::BlockHash(tip->Head()));
  if (!record) return;
  // Signing is done before the lock, which covers just the pool update.
  std::lock_guard lock(s.mu);
  improveFinalizedPoolIfBetter(s, *record);
}

void cleanCommittedPool(RoundLayer& s, uint32_t h) {
  std::lock_guard lock(s.mu);
  for (auto it = s.committedPool.begin(); it != s.committedPool.end();) {
    auto& list = it->second;
    std::erase_if(list, [h](const std::shared_ptr<blockchain::Payload>& p) {
      return !p || p->Height != h;
    });
    // Signers left with no payload are dropped too; erase returns the next iterator, which keeps
    // the loop valid.
    it = list.empty() ? s.committedPool.erase(it) : std::next(it);
  }
}

void endSync(RoundLayer& s) {
  {
    // The flag is cleared and the lock released before the replay is started, so the replayed
    // blocks do not meet this sync's flag.
    std::lock_guard lock(s.syncMu);
    s.syncing = false;
  }
  s.Go([&s] { s.cbIntake.replayForkCBs(); });
}

}  // namespace service
