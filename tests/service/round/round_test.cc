// The round's phases on a real full server driven by a test clock: claims and epochs, a whole
// round without clock blocks, the jump to Time_4 raising the epoch, the SIGNED contest's
// closing, a missing tip, the Time_5 and leap lines, the own clock block's send, recruiting
// after a sync, the committed pool's cleaning and the replay at the end of a sync.
#include "service/round/round.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/tip.h"
#include "brova/base/json.h"
#include "service/base/timing.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/organizer_test_util.h"
#include "service/relay/lap_relay.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using service::Service;
using servicetest::LogLines;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace timing = service::timing;

class RoundTest : public testing::Test {
 protected:
  void TearDown() override {
    if (s_) s_->Stop();
  }

  // A service whose rounds only the test starts (the start-up and the watchdog start none).
  void Build(bool full = true) {
    s_ = servicetest::BuildQuiet(keys_, full, &clock_);
    ASSERT_TRUE(s_);
  }

  // Every queue row holds this node (and the founders' row 0 keeps its members).
  void JoinQueue() {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue.resize(3);
    for (auto& row : s_->chain->WorkerQueue) row.push_back({s_->NodeID()});
  }

  // A SIGNED lap of height 1 whose best no forward step has taken: offered before any
  // Time_2, while the forward window is shut. Time_1 keeps it (it is above the tip).
  void OpenLap() {
    service::UDPMessage m;
    m.Type = "SIGNED";
    m.Height = 1;
    m.Data = brova::json::RawJSON("{}");
    service::lapOwn(*s_, service::net::encodeEnvelope(m), s_->NodeID(), m);
    ASSERT_FALSE(Forwarded());
  }
  // Whether the lap's best was taken by a forward step: the contest's close does that while
  // the window is open, which the relay measures from its own stamp of Time_2's start. Moved
  // on by 1 ms, the window is still open when the close comes, 20 s after Time_2 began.
  void OpenTheWindowAtTheClose() { s_->t2StartNs += 1'000'000; }
  bool Forwarded() {
    std::lock_guard lock(s_->laps.mu);
    auto it = s_->laps.laps.find(service::LapKey{"SIGNED", 1});
    return it != s_->laps.laps.end() && it->second.best && it->second.fwd == it->second.best;
  }
  // The tip Time_3 composed on, as the send at its end takes it.
  void Compose(const BlockPtr& on) {
    std::lock_guard lock(s_->composed.mu);
    s_->composed.parent = on;
  }
  BlockPtr Composed() {
    std::lock_guard lock(s_->composed.mu);
    return s_->composed.parent;
  }

  void Settle() { servicetest::Settle(clock_); }
  void RunFor(brova::Duration d) { servicetest::RunFor(clock_, d); }

  int Step() const { return s_->timers.step.load(); }

  servicetest::Home home_;
  brova::TestClock clock_;
  servicetest::Keys keys_;
  LogLines log_;
  std::shared_ptr<Service> s_;
};

TEST_F(RoundTest, ClaimsRunOncePerEpochAndRefuseStaleOnes) {
  Build();
  s_->epochNo.store(5);
  struct Case {
    const char* name;
    int step;
    int64_t epoch;
    bool want;
    const char* line;  // the line it logs, "" for none
  };
  const Case cases[] = {
      {"first claim", 3, 5, true, ""},
      {"second claim of the step", 3, 5, false,
       "[PHASE] epoch 5: step 3 already ran — a second run refused"},
      {"another step", 4, 5, true, ""},
      {"an old epoch", 2, 4, false, "_STALE_ step 2 of epoch 4 refused (epoch now 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = s_->phaseEpoch[c.step].load();
    EXPECT_EQ(service::claimPhase(*s_, c.step, c.epoch), c.want);
    EXPECT_EQ(s_->phaseEpoch[c.step].load(), c.want ? c.epoch + 1 : before);
    if (*c.line) {
      EXPECT_EQ(log_.With(c.line).size(), 1u);
    }
  }
  EXPECT_EQ(s_->phaseEpoch[3].load(), 6);
  EXPECT_GT(s_->watch.lastPhaseNs(), 0);

  // Old-epoch tasks end without effect.
  EXPECT_FALSE(service::startNewTimer2(*s_, 4));
  EXPECT_FALSE(service::startTimerLeap(*s_, 4));
  EXPECT_FALSE(service::processTime5(*s_, 4));
  EXPECT_EQ(Step(), 0);
}

TEST_F(RoundTest, ARoundWithoutClockBlocksRunsEveryPhaseAndStartsTheNext) {
  Build();
  OpenLap();
  const int64_t t0 = clock_.UnixNano();
  service::startRound(*s_, -1);
  Settle();
  // Time_1 lasts 0 ms: Time_2 runs at once.
  EXPECT_EQ(s_->epochNo.load(), 1);
  EXPECT_EQ(s_->timers.timerStarted.load(), 1);
  EXPECT_EQ(Step(), service::kStepTime2);
  EXPECT_EQ(s_->finalizedLight.load(), 1);
  EXPECT_EQ(s_->t2StartNs.load(), t0);
  EXPECT_EQ(s_->t2Began.load(), 0u);
  EXPECT_FALSE(log_.Has("_T5_"));  // the first round has no Time_4 behind it

  // A start with no epoch while the round runs, and one with a stale epoch, do nothing.
  service::startRound(*s_, -1);
  service::startRound(*s_, 0);
  Settle();
  EXPECT_EQ(s_->epochNo.load(), 1);
  EXPECT_EQ(log_.With("_STALE_ step 1 of epoch 0 refused (epoch now 1)").size(), 1u);

  OpenTheWindowAtTheClose();
  RunFor(timing::Of(timing::kTime2) - milliseconds(1));
  EXPECT_FALSE(Forwarded());
  RunFor(milliseconds(1));
  EXPECT_EQ(Step(), service::kStepTime3);
  EXPECT_EQ(s_->finalizedLight.load(), 0);
  EXPECT_TRUE(Forwarded());

  // The send at the end of Time_3 takes what Time_3 composed.
  const BlockPtr tip = s_->Latest();
  Compose(tip);
  RunFor(timing::Of(timing::kTime3) - milliseconds(1));
  EXPECT_EQ(Composed(), tip);
  RunFor(milliseconds(1));
  EXPECT_EQ(Composed(), nullptr);
  EXPECT_EQ(Step(), service::kStepLeap);

  RunFor(timing::Of(timing::kLeap));
  EXPECT_EQ(Step(), service::kStepTime4);
  EXPECT_EQ(log_.With(brova::Sprintf("_LEAP_ H:1      leap %4d ms (%-37s) | leaps:1/1 rounds, %.1f s in all",
                                     timing::Ms(timing::kLeap), "ran out, no CB (solo?)",
                                     timing::Ms(timing::kLeap) / 1000.0))
                .size(),
            1u);

  RunFor(timing::Of(timing::kTime4));
  EXPECT_EQ(Step(), service::kStepTime5);
  EXPECT_EQ(s_->epochNo.load(), 1);

  // Time_5 runs out: the next round, whose start writes the Time_5 line.
  RunFor(milliseconds(s_->time5Ms()));
  EXPECT_EQ(s_->epochNo.load(), 2);
  EXPECT_EQ(Step(), service::kStepTime2);
  EXPECT_EQ(s_->finalizedLight.load(), 1);
  EXPECT_EQ(log_.With(brova::Sprintf("_T5_ H:1      work    0 ms | slip:0.0 s over 1 rounds (avg "
                                     "work 0 ms) | Time_5 %d ms",
                                     timing::Ms(timing::kTime5)))
                .size(),
            1u);
  EXPECT_FALSE(log_.Has("[PHASE]"));
}

TEST_F(RoundTest, AfterAJumpTheLeapAndTheOldEpochEndWithoutEffect) {
  Build();
  service::startRound(*s_, -1);
  RunFor(timing::Of(timing::kTime2) + timing::Of(timing::kTime3));
  ASSERT_EQ(Step(), service::kStepLeap);
  const int64_t old = s_->epochNo.load();

  // The jump as the clock-block intake makes it, but with the leap timer left running.
  int64_t e = 0;
  {
    std::lock_guard lock(s_->timerMu);
    e = s_->epochNo.fetch_add(1) + 1;
  }
  s_->finalizedLight.store(0);
  ASSERT_TRUE(service::startNewTimer4For(*s_, e, 5'000));
  service::logLeap(*s_, seconds(3), "first CB by test");
  ASSERT_TRUE(service::processTime4(*s_));

  RunFor(timing::Of(timing::kLeap));
  EXPECT_EQ(log_.With(brova::Sprintf("_STALE_ step 4 of epoch %d refused (epoch now %d)", old, e))
                .size(),
            1u);
  EXPECT_FALSE(log_.Has("ran out, no CB"));
  EXPECT_EQ(log_.With("_LEAP_ H:1      leap 3000 ms (first CB by test").size(), 1u);
  // The new epoch's Time_4 (5 s) ran out within the leap: Time_5 holds the round now.
  EXPECT_EQ(Step(), service::kStepTime5);
  EXPECT_EQ(s_->phaseEpoch[service::kStepTime5].load(), e + 1);

  RunFor(milliseconds(s_->time5Ms()));
  EXPECT_EQ(s_->epochNo.load(), e + 1);
  EXPECT_EQ(Step(), service::kStepTime2);
}

TEST_F(RoundTest, TheSignedContestClosesEvenWhenTheRoundMovedOn) {
  Build();
  OpenLap();
  service::startRound(*s_, -1);
  Settle();
  ASSERT_EQ(Step(), service::kStepTime2);
  OpenTheWindowAtTheClose();
  // A sync stops the round.
  s_->StopAllTimers();
  RunFor(timing::Of(timing::kSignedLapClose) - milliseconds(1));
  EXPECT_FALSE(Forwarded());
  RunFor(milliseconds(1));
  EXPECT_TRUE(Forwarded());
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(s_->phaseEpoch[service::kStepTime3].load(), 0);
}

TEST_F(RoundTest, AMissingTipRefusesThePhaseAndEndsTheRound) {
  Build();
  const BlockPtr tip = s_->Latest();
  blockchain::UpdateLatest(*s_->chain, nullptr);
  service::startRound(*s_, -1);
  EXPECT_EQ(log_.With("processTime1: latest block is nil, step=0 — refused").size(), 1u);
  EXPECT_EQ(s_->timers.timerStarted.load(), 0);
  EXPECT_EQ(s_->epochNo.load(), 0);

  // Gone after Time_2 began: Time_3 refuses and nothing follows it.
  blockchain::UpdateLatest(*s_->chain, tip);
  service::startRound(*s_, -1);
  Settle();
  ASSERT_EQ(Step(), service::kStepTime2);
  blockchain::UpdateLatest(*s_->chain, nullptr);
  Compose(tip);
  RunFor(timing::Of(timing::kTime2) + timing::Of(timing::kTime3) + timing::Of(timing::kLeap));
  EXPECT_EQ(log_.With("processTime3: latest block is nil, step=3 — refused").size(), 1u);
  // No send at the end of Time_3: nothing took the composed tip.
  EXPECT_EQ(Composed(), tip);
  EXPECT_EQ(s_->phaseEpoch[service::kStepLeap].load(), 0);
  EXPECT_FALSE(log_.Has("panicking"));
  blockchain::UpdateLatest(*s_->chain, tip);
}

TEST_F(RoundTest, ATipNotHeldByTheRetiredRowSkipsWorkButNotTheRound) {
  Build();
  {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->Retired.Height = 7;
  }
  const std::string author = utils::Short(s_->Latest()->Head().NodeID);
  service::startRound(*s_, -1);
  Settle();
  EXPECT_EQ(log_.With("_RETIRED_ H:0 Time_2: retired H_7 does not hold the tip's author " + author +
                      " (the routine skipped; the sends kept)")
                .size(),
            1u);
  RunFor(timing::Of(timing::kTime2));
  EXPECT_EQ(log_.With("Time_3 RETIRED: LH_0, RH_7, LN_" + author + ", RN_{[").size(), 1u);
  RunFor(timing::Of(timing::kTime3) + timing::Of(timing::kLeap));
  EXPECT_EQ(log_.With("Time_4 RETIRED: LH_0, RH_7, LN_" + author + ", RN_{[").size(), 1u);
  RunFor(timing::Of(timing::kTime4));
  EXPECT_EQ(log_.With("_RETIRED_ H:0 Time_5: retired H_7 does not hold the tip's author " + author +
                      " (no election this round; the round goes on)")
                .size(),
            1u);
  RunFor(milliseconds(s_->time5Ms()));
  EXPECT_EQ(s_->epochNo.load(), 2);
}

TEST_F(RoundTest, AClientRunsNoRounds) {
  Build(/*full=*/false);
  service::startRound(*s_, -1);
  EXPECT_EQ(s_->epochNo.load(), 0);
  EXPECT_EQ(s_->timers.timerStarted.load(), 0);
}

TEST_F(RoundTest, TheTimeFiveLineCountsOnlyARecentTimeFour) {
  Build();
  struct Case {
    const char* name;
    brova::Duration since;  // from Time_4's end to the line
    bool logged;
  };
  const Case cases[] = {
      {"ended more than the window ago", timing::Of(timing::kT5LogWindow) + milliseconds(1), false},
      {"ended just within the window", timing::Of(timing::kT5LogWindow), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    s_->t5Work.store(int64_t{7} * 1'000'000);
    s_->timers.timer4.Start(milliseconds(0));
    s_->timers.timer4.Stop();
    clock_.Advance(c.since);
    service::logT5(*s_);
    const std::string late = brova::Sprintf(
        "%.1f", std::chrono::duration<double>(c.since - timing::Of(timing::kTime5)).count());
    EXPECT_EQ(log.With("_T5_ H:1      work    7 ms | slip:" + late + " s over 1 rounds (avg work 7 ms)")
                  .size(),
              c.logged ? 1u : 0u);
  }
}

TEST_F(RoundTest, TheOwnBlockLeavesOnlyOnItsTipAndWhenActive) {
  Build();
  const BlockPtr tip = s_->Latest();
  const auto block = [&](bool active) {
    auto b = std::make_shared<Block>();
    b->Header->Type = active ? 1 : 0;
    b->Header->Height = tip->Head().Height + 1;
    b->Header->NodeID = s_->NodeID();
    if (active) b->Payload = std::make_shared<blockchain::Payload>();
    return b;
  };
  struct Case {
    const char* name;
    BlockPtr parent;
    bool member;
    bool active;
    int built;
    int sent;
    const char* line;
  };
  const Case cases[] = {
      {"nothing composed", nullptr, true, true, 0, 0, ""},
      {"the tip changed", servicetest::NextBlock(*s_), true, true, 0, 0, ""},
      {"not in the queue", tip, false, true, 0, 0, ""},
      {"a passive block", tip, true, false, 1, 0,
       "_PASSIVE_ H:1 not sent in Time_3: no signed payload (Type 0 only at Time_5)"},
      {"an active block", tip, true, true, 1, 1, "_MULTI_ H:1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    if (c.member) JoinQueue();
    {
      std::lock_guard lock(s_->composed.mu);
      s_->composed.parent = c.parent;
    }
    int built = 0, sent = 0;
    service::sendComposedWith(
        *s_,
        [&](service::RoundLayer&, const BlockPtr& on) {
          EXPECT_EQ(on, tip);
          ++built;
          return block(c.active);
        },
        [&](service::RoundLayer&, const BlockPtr&) { ++sent; });
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(sent, c.sent);
    if (*c.line) {
      EXPECT_EQ(log.With(c.line).size(), 1u);
    }
    std::lock_guard lock(s_->composed.mu);
    EXPECT_EQ(s_->composed.parent, nullptr);
    std::unique_lock qlock(s_->chain->chainLock);
    for (auto& row : s_->chain->WorkerQueue) {
      std::erase_if(row, [&](const blockchain::WorkerPair& m) { return m.PK == s_->NodeID(); });
    }
  }
}

TEST_F(RoundTest, RecruitingAfterASyncSignsTheLabelsOnTheTip) {
  Build();
  // Outside the queue nothing is signed.
  service::seedRecruit(*s_);
  EXPECT_EQ(s_->orgSigs.size(), 0u);

  // At the genesis tip the labels below two are never signed, and the row of label 2 is
  // drawn from the genesis servers alone.
  JoinQueue();
  service::seedRecruit(*s_);
  EXPECT_EQ(s_->orgSigs.size(), 0u);

  // Synced to a tip where the node is a registered full server, which the draws of the
  // three labels on the tip hold: it signs labels tip + 2, tip + 1 and tip, each over the
  // height two below with the challenge of the label's row.
  orgtest::RegisterFull(*s_, {s_->NodeID()}, 20);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(orgtest::GrowUntil(*s_, [&] {
    const uint32_t tip = s_->GetLatestBlockHeight();
    return orgtest::RowHolds(*s_, tip, s_->NodeID()) && orgtest::RowHolds(*s_, tip + 1, s_->NodeID()) &&
           orgtest::RowHolds(*s_, tip + 2, s_->NodeID());
  }));
  const uint32_t kTip = s_->GetLatestBlockHeight();
  JoinQueue();
  service::seedRecruit(*s_);
  for (uint32_t label : {kTip, kTip + 1, kTip + 2}) {
    SCOPED_TRACE(label);
    const blockchain::DIDList row = *blockchain::OrganizerRow(*s_->chain, label);
    const std::optional<blockchain::Attend> own = s_->orgSigs.get(label - 2, s_->NodeID());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->HC, blockchain::HC(label - 2, row));
    EXPECT_FALSE(utils::VerifyStrofPublic(
        s_->NodeID(), orgtest::View(blockchain::DDMessage(label - 2, own->HC)), own->Sig));
  }
  EXPECT_EQ(s_->orgSigs.size(), 3u);
}

TEST_F(RoundTest, CleaningTheCommittedPoolKeepsOneLabelInOrder) {
  Build();
  const auto payload = [](uint32_t label) {
    auto p = std::make_shared<blockchain::Payload>();
    p->Height = label;
    return p;
  };
  const auto a1 = payload(5), a2 = payload(6), a3 = payload(5), b1 = payload(6);
  {
    std::lock_guard lock(s_->mu);
    s_->committedPool = {{"a", {a1, a2, a3}}, {"b", {b1}}, {"c", {}}};
  }
  service::cleanCommittedPool(*s_, 5);
  std::lock_guard lock(s_->mu);
  ASSERT_EQ(s_->committedPool.size(), 1u);
  EXPECT_EQ(s_->committedPool["a"], (std::vector<std::shared_ptr<blockchain::Payload>>{a1, a3}));
}

TEST_F(RoundTest, TheEndOfASyncClearsTheFlagAndReplaysTheForkBlocks) {
  Build();
  // A clock block kept off the chain whose block builds on the tip, as a sync leaves it.
  const BlockPtr tip = s_->Latest();
  auto cb = std::make_shared<blockchain::ClockBlock>();
  cb->NewBlock = servicetest::NextBlock(*s_);
  cb->Header->NodeID = std::string(256, 'f');
  ASSERT_TRUE(s_->forks.store.keep(cb, tip->Head().Height));
  {
    std::lock_guard lock(s_->syncMu);
    s_->syncing = true;
  }
  service::endSync(*s_);
  EXPECT_FALSE(s_->isSyncing());
  // The replay takes it out of the store and offers it to the intake again.
  EXPECT_TRUE(nettest::Eventually([&] { return s_->forks.store.countAt(tip->Head().Height + 1) == 0; }));
  EXPECT_FALSE(s_->isSyncing());
}

}  // namespace
