// The clock-block intake of a full server on a real chain (the genesis tip), with clock blocks
// made here with fixed keys: one case per outcome, the syncs it starts and their once-guard,
// the forwarding of a followed block, the header fit of passive blocks, and the early clock
// block and the leap of a worker-queue member.
#include "service/intake/cb_intake.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bn256/scalar.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/bn256_suite.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/net/admission.h"
#include "service/net/message_layer.h"
#include "service/service_test_util.h"
#include "testing/log_capture.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::ClockBlock;
using service::Service;
using CBPtr = std::shared_ptr<ClockBlock>;

constexpr int64_t kSec = 1'000'000'000;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

utils::BlsSign FixedKey(uint64_t n) {
  return utils::BlsSign(brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(n)));
}

// The intake's own lines, in order.
std::vector<std::string> IntakeLines(testutil::Capture& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.At()) {
    for (std::string_view tag : {"_CB_", "_UCP_", "_HEADER_", "handleClock", "handleCB_", "followCB",
                                 "improve:"}) {
      if (l.starts_with(tag)) {
        out.push_back(l);
        break;
      }
    }
  }
  return out;
}

class IntakeTest : public testing::Test {
 protected:
  void SetUp() override {
    service::Seams seams;
    seams.startRound = [](Service&, int64_t) {};
    seams.noteFate = [this](Service&, std::string_view tag) { rec_.Note("fate " + std::string(tag)); };
    seams.noteLaterLife = [this](Service&, const ClockBlock&, const BlockPtr&) { rec_.Note("later life"); };
    seams.noteWinner = [this](Service&, const ClockBlock&, const BlockPtr&) {
      rec_.Note("winner?");
      return false;
    };
    // Only the clock's reader is a registered full server.
    seams.pkFull = [](Service&, const std::string& did) { return did == "reader"; };
    seams.cbsOf = [](Service&, const service::ClockBlocks& cbs, const common::Hash& hash) {
      service::ClockBlocks out;
      for (const CBPtr& cb : cbs) {
        if (blockchain::BlockHash(*cb->NewBlock) == hash) out.push_back(cb);
      }
      return out;
    };
    seams.triggerOnce = [this](Service& s, int kind, uint32_t h, uint32_t tip) {
      const bool ok = s.once.triggerOnce(kind, h, tip);
      rec_.Note(brova::Sprintf("trigger %d %d %t", kind, h, ok));
      return ok;
    };
    seams.guardedSyncW = [this](Service&, const std::string& node, uint32_t target, std::string_view,
                                bool gap, bool rejoin, const std::optional<service::LifeExpect>& life,
                                bool) {
      rec_.Note(brova::Sprintf("sync %s %d gap=%t rejoin=%t life=%t", utils::Short(node), target, gap,
                               rejoin, life.has_value()));
      gate_.wait();
    };
    seams.sendCB = [this](Service&, const CBPtr&, std::string_view ip, const std::string& did) {
      rec_.Note("sendCB " + std::string(ip) + " " + did);
      return 1;
    };
    seams.goThere = [this](Service&, int step, std::string_view by, brova::Duration cut) {
      rec_.Note(brova::Sprintf("goThere %d %s %v", step, by, cut));
      return true;
    };
    seams.verifyFinalized = [this](Service&, const service::FinalizedPayload& r) {
      rec_.Note("verify " + utils::Short(r.FinalizerNodeID));
      return verdict_;
    };
    s_ = servicetest::Build(keys_, true, std::move(seams), &clock_);
    ASSERT_TRUE(s_);
    {
      std::unique_lock lock(s_->chain->chainLock);
      s_->chain->WorkerQueue = {blockchain::Pairs({centre_.DID()}), {}, {}};
    }
    tip_ = s_->Latest();
    ASSERT_EQ(tip_->Head().Height, 0u);
    // The network clock holds an estimate.
    s_->netClock.noteGlobalTimestamp("reader", 1, clock_.UnixNano(), 1);
    s_->netClock.rollGlobalTimestamp();
    s_->netClock.noteRoundMB({});
    ASSERT_TRUE(s_->netClock.netBased());
    now_ = s_->netClock.cbTimestamp();
    blockchain::AddressDBInsert(centre_.DID());
  }
  void TearDown() override {
    Open();
    blockchain::AddressDBRemove(centre_.DID());
    if (s_) s_->Stop();
  }

  // An offer from no peer, which answers no error.
  void Offer(const CBPtr& cb) { EXPECT_FALSE(service::handleCB(*s_, cb, false, "", "")); }

  void Hold() { gate_ = std::shared_future<void>(hold_.get_future()); }
  void Open() {
    if (!opened_) hold_.set_value();
    opened_ = true;
  }

  // A passive block on `parent` by `author`, at the right stamp unless `stamp` is given.
  BlockPtr Passive(const BlockPtr& parent, const std::string& author,
                   std::optional<int64_t> stamp = std::nullopt) {
    auto b = std::make_shared<Block>();
    *b->Header = blockchain::PassiveHeader(
        parent->Head().Height + 1,
        stamp.value_or(blockchain::TsAddMs(parent->Head().Timestamp,
                                           service::timing::Ms(service::timing::kHeightSpacing))),
        blockchain::BlockHash(*parent), author);
    return b;
  }
  // A block at `height` on a parent the chain does not hold.
  BlockPtr Elsewhere(uint32_t height, int64_t salt) {
    auto parent = std::make_shared<Block>();
    *parent->Header = blockchain::PassiveHeader(height - 1, salt, {}, centre_.DID());
    return Passive(parent, centre_.DID());
  }
  // A clock block of `b` from `from`, signed by `signer` (none: unsigned), stamped `at`.
  CBPtr Wrap(const BlockPtr& b, const utils::BlsSign& from, const utils::BlsSign* signer,
             std::optional<int64_t> at = std::nullopt) {
    auto cb = std::make_shared<ClockBlock>();
    cb->NewBlock = b;
    cb->Header->NodeID = from.DID();
    cb->Header->Address = "127.0.0.1:17939";
    cb->Header->Height = b->Head().Height;
    cb->Header->NewBlockHash = blockchain::BlockHash(*b);
    cb->Header->Timestamp = at.value_or(now_);
    cb->Header->IsFull = true;
    cb->Header->Version = 194;
    if (signer != nullptr) cb->Signature = *signer->Sign(View(*blockchain::BlockHash(*cb)));
    return cb;
  }
  // An active block on the tip by the centre, with an empty payload.
  BlockPtr Active(int64_t stamp) {
    auto b = std::make_shared<Block>();
    b->Payload = std::make_shared<blockchain::Payload>();
    b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
    *b->Header = *blockchain::ActiveHeader(1, *b->Payload, centre_.DID(), stamp,
                                           blockchain::BlockHash(*tip_));
    b->Signature = *centre_.Sign(View(blockchain::BlockHash(*b->Header)));
    return b;
  }
  CBPtr Signed(const BlockPtr& b, std::optional<int64_t> at = std::nullopt) {
    return Wrap(b, centre_, &centre_, at);
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  servicetest::Recorder rec_;
  const utils::BlsSign centre_ = FixedKey(0xce27e);
  const utils::BlsSign other_ = FixedKey(0x07e4);
  std::promise<void> hold_;
  std::shared_future<void> gate_ = [] {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
  }();
  bool opened_ = false;
  brova::Error verdict_;
  std::shared_ptr<Service> s_;
  BlockPtr tip_;
  int64_t now_ = 0;
};

TEST_F(IntakeTest, EachOutcomeOfTheIntake) {
  const std::string c = utils::Short(centre_.DID());
  const BlockPtr next = Passive(tip_, centre_.DID());
  const int64_t bound = service::timing::Ms(service::timing::kNetClockBound) * 1'000'000;
  const int64_t laterLife = service::timing::Ms(service::timing::kLaterLifeAge) * 1'000'000;
  const utils::BlsSign b1 = FixedKey(0xb1), b2 = FixedKey(0xb2), b3 = FixedKey(0xb3);

  // A block at the tip's height that is not the tip.
  auto level = std::make_shared<Block>();
  *level->Header = blockchain::PassiveHeader(0, 5, {}, centre_.DID());
  const CBPtr oldCB = Signed(level);
  const CBPtr followed = Signed(next, now_ + bound);
  auto active = std::make_shared<Block>();
  active->Payload = std::make_shared<blockchain::Payload>();
  active->Payload->Hash = *blockchain::PayloadHash(*active->Payload);
  *active->Header = *blockchain::ActiveHeader(1, *active->Payload, centre_.DID(), now_,
                                              blockchain::BlockHash(*tip_));
  active->Header->CommitterID = "someone";

  struct Case {
    std::string name;
    std::function<CBPtr()> make;
    bool again;
    std::string err;
    std::vector<std::string> calls;  // seam calls, in order (forwards awaited)
    std::vector<std::string> lines;
  };
  const std::string noBody = "handleClock: CB without its block";
  auto bodyLine = [](const utils::BlsSign& k) {
    return "_CB_ from " + utils::Short(k.DID()) + ": no block, or not the one its header names — dropped";
  };
  const std::vector<Case> cases = {
      {"not the block its header names",
       [&] {
         CBPtr cb = Wrap(next, b1, &b1);
         cb->Header->NewBlockHash[0] ^= 1;
         return cb;
       },
       false, noBody, {}, {bodyLine(b1)}},
      {"the same sender at the same tip: no second line",
       [&] {
         CBPtr cb = Wrap(next, b1, &b1);
         cb->Header->NewBlockHash = {};
         return cb;
       },
       false, noBody, {}, {}},
      {"a header height other than its block's",
       [&] {
         CBPtr cb = Wrap(next, b2, &b2);
         cb->Header->Height = 2;
         return cb;
       },
       false, noBody, {}, {bodyLine(b2)}},
      {"a carried block without header",
       [&] {
         CBPtr cb = Wrap(next, b3, &b3);
         cb->NewBlock = std::make_shared<Block>();
         cb->NewBlock->Header = nullptr;
         return cb;
       },
       false, noBody, {}, {bodyLine(b3)}},
      {"at the tip, fresh: the later-life check, then old", [&] { return oldCB; }, false, "",
       {"later life", "winner?", "fate old"}, {}},
      {"the same again: dup", [&] { return oldCB; }, false, "", {"fate dup"}, {}},
      {"offered again by the node itself", [&] { return oldCB; }, true, "",
       {"later life", "winner?", "fate old"}, {}},
      {"at the tip, older than the later-life age",
       [&] {
         CBPtr cb = Wrap(oldCB->NewBlock, centre_, &centre_, now_ - laterLife - kSec);
         return cb;
       },
       true, "", {"winner?", "fate old"}, {}},
      {"stamp beyond the bound ahead",
       [&] { return Signed(Passive(tip_, centre_.DID(), 11), now_ + bound + kSec); }, false, "",
       {"fate ucp"},
       {"_UCP_ H:1      from " + c + " refused: stamp " +
        blockchain::TsShow((now_ + bound + kSec) / kSec) + " deviates 10m1s from UCP (bound 10m0s)"}},
      {"stamp beyond the bound behind",
       [&] { return Signed(Passive(tip_, centre_.DID(), 12), now_ - bound - kSec); }, false, "",
       {"fate ucp"},
       {"_UCP_ H:1      from " + c + " refused: stamp " +
        blockchain::TsShow((now_ - bound - kSec) / kSec) + " deviates -10m1s from UCP (bound 10m0s)"}},
      {"no signature", [&] { return Wrap(next, centre_, nullptr); }, false, "", {"fate nosig"},
       {"handleClock: cb " + c + " has no signature error H_0"}},
      {"a signature that fails", [&] { return Wrap(next, centre_, &other_); }, false, "",
       {"fate badsig"}, {"handleClock: cb " + c + " signature invalid: H_0"}},
      {"passive, off the spacing",
       [&] { return Signed(Passive(tip_, centre_.DID(), next->Head().Timestamp + 1)); }, false, "",
       {"fate hdr"}, {"_HEADER_ H:1      from " + c + " refused: passive stamp not parent + epoch"}},
      {"passive, not by the WQ[0] centre", [&] { return Signed(Passive(tip_, other_.DID())); }, false,
       "", {"fate hdr"},
       {"_HEADER_ H:1      from " + c + " refused: passive NodeID not the WQ[0] center"}},
      {"active, header not its payload's", [&] { return Signed(active); }, false, "", {"fate hdr"},
       {"_HEADER_ H:1      from " + c + " refused: header differs from its payload"}},
      {"the candidate, stamped at the bound: followed and forwarded", [&] { return followed; }, false,
       "", {"sendCB 10.0.0.9 peer"}, {}},
      {"followed already", [&] { return followed; }, true, "", {"fate dup"}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    rec_.Clear();
    testutil::Capture log(5);
    const brova::Error err = service::handleCB(*s_, tc.make(), tc.again, "10.0.0.9", "peer");
    EXPECT_EQ(err ? err.Message() : "", tc.err);
    for (const std::string& call : tc.calls) {
      if (call.starts_with("sendCB")) {
        EXPECT_TRUE(rec_.Await(call, 1));
      }
    }
    EXPECT_EQ(rec_.Calls(), tc.calls);
    EXPECT_EQ(IntakeLines(log), tc.lines);
  }
  std::lock_guard lock(s_->cbMu);
  ASSERT_EQ(s_->CBs.size(), 1u);
  EXPECT_EQ(s_->CBs[0], followed);
}

TEST_F(IntakeTest, ABetterSignedBlockIsCheckedOncePooledAndForwarded) {
  const std::string c = utils::Short(centre_.DID());
  testutil::Capture log(5);
  // One that fails its check: logged the first time only, neither pooled nor forwarded.
  verdict_ = brova::Error::New("no good");
  const BlockPtr bad = Active(now_ - 5 * kSec);
  Offer(Signed(bad));
  EXPECT_FALSE(service::handleCB(*s_, Signed(bad, now_ + 1), true, "", ""));
  EXPECT_EQ(rec_.Calls(), std::vector<std::string>{"verify " + c});
  EXPECT_EQ(IntakeLines(log), std::vector<std::string>{"improve: remote " + c + " failed verification: no good"});

  // One that passes: checked once, the pool's best, forwarded; a second copy of it joins the
  // round's clock blocks as the candidate's.
  rec_.Clear();
  verdict_ = {};
  const BlockPtr good = Active(now_ - 4 * kSec);
  const CBPtr first = Signed(good), second = Signed(good, now_ + 1);
  EXPECT_FALSE(service::handleCB(*s_, first, false, "10.0.0.9", "peer"));
  EXPECT_TRUE(rec_.Await("sendCB 10.0.0.9 peer", 1));
  EXPECT_FALSE(service::handleCB(*s_, second, true, "10.0.0.8", "peer"));
  EXPECT_TRUE(rec_.Await("sendCB 10.0.0.8 peer", 1));
  EXPECT_EQ(rec_.Count("verify " + c), 1u);
  {
    std::lock_guard lock(s_->mu);
    ASSERT_EQ(s_->finalizedPool.size(), 1u);
    EXPECT_EQ(s_->finalizedPool.begin()->second->Timestamp, good->Head().Timestamp);
  }
  std::lock_guard lock(s_->cbMu);
  EXPECT_EQ(s_->CBs, (service::ClockBlocks{first, second}));
}

TEST_F(IntakeTest, AGapStartsOneSyncWhileItsGuardHolds) {
  Hold();
  testutil::Capture log(5);
  Offer(Signed(Elsewhere(2, 1)));
  ASSERT_TRUE(rec_.Await("sync " + utils::Short(centre_.DID()) + " 1 gap=true rejoin=true life=true", 1));
  // A second clock block of the same gap while the first sync runs.
  Offer(Signed(Elsewhere(2, 2)));
  ASSERT_TRUE(rec_.Await("trigger 0 1 false", 1));
  Open();
  // The tip stayed below the target: the guard is given up, and the next one tries again.
  const CBPtr third = Signed(Elsewhere(2, 3));
  for (int i = 0; i < 200 && s_->once.looksSize() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Offer(third);
  EXPECT_TRUE(rec_.Await("trigger 0 1 true", 2));
  EXPECT_EQ(rec_.Count("fate gap"), 3u);
  EXPECT_EQ(IntakeLines(log), std::vector<std::string>(3, "handleCB_Height_Gap_Sync: LH_0, RH_1"));
}

TEST_F(IntakeTest, AGapBlockNamingTheTipAsItsParentIsNotOfferedAgainAfterItsSync) {
  // Height 3 on the tip: after a sync that leaves the tip where it was, another offer would
  // start the same gap sync again, without end.
  BlockPtr b = Passive(tip_, centre_.DID());
  b->Header->Height = 3;
  const std::string sync = "sync " + utils::Short(centre_.DID()) + " 2 gap=true rejoin=true life=true";
  Offer(Signed(b));
  ASSERT_TRUE(rec_.Await(sync, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rec_.Count(sync), 1u);
}

TEST_F(IntakeTest, AForkAtTheNextHeightStartsASplitSync) {
  Offer(Signed(Elsewhere(1, 7)));
  EXPECT_TRUE(rec_.Await("sync " + utils::Short(centre_.DID()) + " 0 gap=false rejoin=false life=true", 1));
  EXPECT_EQ(rec_.Count("trigger 1 0 true"), 1u);
}

TEST_F(IntakeTest, AWorkerQueueMemberNotesItsEarlyBlockOrLeaps) {
  // Time_2: noted as the round's early clock block.
  s_->timers.step.store(service::kStepTime2);
  Offer(Signed(Passive(tip_, other_.DID())));
  EXPECT_EQ(s_->earlyCB.takeEarlyCB().sender, utils::Short(centre_.DID()));
  // The leap: the first one of the round leaps, once.
  s_->timers.step.store(service::kStepLeap);
  s_->messages->admission().resetRound();
  Offer(Signed(Passive(tip_, other_.DID(), 1)));
  Offer(Signed(Passive(tip_, other_.DID(), 2)));
  EXPECT_EQ(rec_.Count("goThere 6 " + utils::Short(centre_.DID()) + " 0s"), 1u);
  // Another sender is no member: neither.
  s_->messages->admission().resetRound();
  Offer(Wrap(Passive(tip_, other_.DID(), 3), other_, &other_));
  EXPECT_EQ(rec_.Count("goThere 6 " + utils::Short(other_.DID()) + " 0s"), 0u);
  s_->timers.step.store(0);
}

TEST_F(IntakeTest, APassiveStampCountsInItsParentsUnit) {
  const int64_t spacingMs = service::timing::Ms(service::timing::kHeightSpacing);
  for (const int64_t parentStamp : {int64_t{1'700'000'000}, int64_t{1'700'000'000'000'000'000}}) {
    SCOPED_TRACE(parentStamp);
    auto parent = std::make_shared<Block>();
    *parent->Header = blockchain::PassiveHeader(0, parentStamp, {}, centre_.DID());
    const int64_t step = parentStamp < blockchain::kMaxSecondsStamp ? spacingMs / 1000
                                                                     : spacingMs * 1'000'000;
    const BlockPtr right = Passive(parent, centre_.DID(), parentStamp + step);
    EXPECT_FALSE(service::headerFits(*s_, *right, *parent));
    const BlockPtr other = Passive(parent, centre_.DID(), parentStamp + spacingMs);
    EXPECT_EQ(service::headerFits(*s_, *other, *parent).Message(), "passive stamp not parent + epoch");
  }
  {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = {{}, {}, {}};
  }
  EXPECT_EQ(service::headerFits(*s_, *Passive(tip_, centre_.DID()), *tip_).Message(),
            "passive NodeID not the WQ[0] center");
}

}  // namespace
