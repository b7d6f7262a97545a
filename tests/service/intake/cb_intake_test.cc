// The clock-block intake of a full server on a real chain (the genesis tip), with clock blocks
// made here with fixed keys: one case per outcome, the syncs it starts and their once-guard,
// the forwarding of a followed block to UDP sinks on loopback, the header fit of passive
// blocks, and the early clock block and the leap of a worker-queue member. The fork judgement
// and the topology are the test's, noting what the intake and its syncs ask of them.
#include "service/intake/cb_intake.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bn256/scalar.h"
#include "blockchain/model/block_time.h"
#include "blockchain/chain/registries.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/net/admission.h"
#include "service/net/message_layer.h"
#include "service/registry_rows.h"
#include "service/intake/fate_counts.h"
#include "service/net/net_test_util.h"
#include "service/net/round_arrivals.h"
#include "service/peers/mesh_map.h"
#include "service/round/once_guards.h"
#include "service/round/round.h"
#include "service/service_test_util.h"
#include "service/sink_routes.h"
#include "service/sync/no_fork_judgement.h"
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

// The fork judgement as a node without it, noting what the intake and its syncs ask: the
// later-life and winner checks of old clock blocks, each sync's start (held while the test
// holds the gate), with the node and target it goes for, and its life expectation.
class IntakeFork : public service::NoForkJudgement {
 public:
  explicit IntakeFork(servicetest::Recorder& rec) : rec_(rec) {}

  // Every sync from now on waits at its start until `gate` is ready.
  void HoldAt(std::shared_future<void> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }

  void noteLaterLife(const ClockBlock&, const BlockPtr&) override { rec_.Note("later life"); }
  bool noteWinner(const ClockBlock&, const BlockPtr&) override {
    rec_.Note("winner?");
    return false;
  }
  service::HeightFlag syncReviewPoint(uint32_t target) override {
    rec_.Note(brova::Sprintf("sync %s %d", blockchain::PeerDID.Load(), target));
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mu_);
      gate = gate_;
    }
    gate.wait();
    return {target, true};
  }
  void setLifeWant(const std::optional<service::LifeExpect>& want) override {
    if (want) rec_.Note("life");
  }

 private:
  servicetest::Recorder& rec_;
  std::mutex mu_;
  std::shared_future<void> gate_ = [] {  // guarded by mu_
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
  }();
};

// A rejoin syncs from the own column first: here that sync is noted and succeeds without a
// transfer.
class IntakeTopology : public service::NoTopology {
 public:
  explicit IntakeTopology(servicetest::Recorder& rec) : rec_(rec) {}
  bool syncFromColumn(uint32_t target) override {
    rec_.Note(brova::Sprintf("column %d", target));
    return true;
  }

 private:
  servicetest::Recorder& rec_;
};

// The full server whose clock gives the network clock its reading.
const std::string kReader = nettest::Did('a', 1);
// The sender of the offers in the table, and its address.
const std::string kSenderIP = "10.0.0.9";
const std::string kSender = nettest::Did('b', 1);

class IntakeTest : public testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, true, &clock_);
    o.rounds = false;
    o.fork = fork_;
    o.topology = std::make_shared<IntakeTopology>(rec_);
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    {
      std::unique_lock lock(s_->chain->chainLock);
      s_->chain->WorkerQueue = {blockchain::Pairs({centre_.DID()}), {}, {}};
    }
    tip_ = s_->Latest();
    ASSERT_EQ(tip_->Head().Height, 0u);
    // The network clock holds an estimate, from the clock block of a registered full server.
    servicetest::RegisteredFull(*s_->chain, kReader, "127.0.75.1:17939");
    s_->netClock.noteGlobalTimestamp(kReader, 1, clock_.UnixNano(), 1);
    s_->netClock.rollGlobalTimestamp();
    s_->netClock.noteRoundMB({});
    ASSERT_TRUE(s_->netClock.netBased());
    now_ = s_->netClock.cbTimestamp();
    blockchain::AddressDBInsert(centre_.DID());
    // The centre stands in the committer row of label 0 beside the genesis node.
    servicetest::DrawnFromGenesis(*s_->chain, centre_.DID());
    // This node forwards to its connectors, full servers: the sender, a relay and one at the
    // sender's IP.
    const auto full = [&](const std::string& id, std::string addr) {
      servicetest::RegisteredFull(*s_->chain, id, addr);
      service::MeshEntry e;
      e.IsFull = true;
      e.Addr = std::move(addr);
      s_->mesh.Store(id, std::move(e));
    };
    full(kSender, senderSink_.target());
    full(relay_, relaySink_.target());
    full(near_, kSenderIP + ":17939");
    service::MeshEntry self;
    self.IsFull = true;
    self.Down = {kSender, relay_, near_};
    s_->mesh.Store(s_->NodeID(), self);
  }
  void TearDown() override {
    Open();
    blockchain::AddressDBRemove(centre_.DID());
    if (s_) s_->Stop();
  }

  // The forwards admitted and the receivers handed to the pacing so far.
  int64_t Forwards() const { return s_->messages->arrivals().forwards(); }
  int64_t Pushes() const { return s_->messages->arrivals().pushes(); }
  // The blocks of the clock blocks the relay receives, until it has been quiet for a while.
  std::vector<common::Hash> Relayed() {
    std::vector<common::Hash> out;
    for (const service::UDPMessage& m : servicetest::ReceiveEnvelopes(relaySink_)) {
      EXPECT_EQ(m.Type, "CLOCKBLOCK");
      auto cb = brova::json::Decode<ClockBlock>(m.Data.text());
      if (cb && cb->NewBlock) out.push_back(blockchain::BlockHash(*cb->NewBlock));
    }
    return out;
  }

  // An offer from no peer, which answers no error.
  void Offer(const CBPtr& cb) { EXPECT_FALSE(service::handleCB(*s_, cb, false, "", "")); }

  void Hold() { fork_->HoldAt(hold_.get_future().share()); }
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
    cb->Header->Address = "127.0.74.1:17939";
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
  bool opened_ = false;
  std::shared_ptr<IntakeFork> fork_ = std::make_shared<IntakeFork>(rec_);
  nettest::Peer senderSink_, relaySink_;
  const std::string relay_ = nettest::Did('c', 2), near_ = nettest::Did('c', 3);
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
    std::vector<std::string> calls;  // what the fork judgement was asked, in order
    std::vector<std::string> fates;  // the fates counted ("ucp" is never printed)
    bool forwarded;                  // to the relay, not back to the sender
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
       false, noBody, {}, {}, false, {bodyLine(b1)}},
      {"the same sender at the same tip: no second line",
       [&] {
         CBPtr cb = Wrap(next, b1, &b1);
         cb->Header->NewBlockHash = {};
         return cb;
       },
       false, noBody, {}, {}, false, {}},
      {"a header height other than its block's",
       [&] {
         CBPtr cb = Wrap(next, b2, &b2);
         cb->Header->Height = 2;
         return cb;
       },
       false, noBody, {}, {}, false, {bodyLine(b2)}},
      {"a carried block without header",
       [&] {
         CBPtr cb = Wrap(next, b3, &b3);
         cb->NewBlock = std::make_shared<Block>();
         cb->NewBlock->Header = nullptr;
         return cb;
       },
       false, noBody, {}, {}, false, {bodyLine(b3)}},
      {"at the tip, fresh: the later-life check, then old", [&] { return oldCB; }, false, "",
       {"later life", "winner?"}, {"old"}, false, {}},
      {"the same again: dup", [&] { return oldCB; }, false, "", {}, {"dup"}, false, {}},
      {"offered again by the node itself", [&] { return oldCB; }, true, "",
       {"later life", "winner?"}, {"old"}, false, {}},
      {"at the tip, older than the later-life age",
       [&] {
         CBPtr cb = Wrap(oldCB->NewBlock, centre_, &centre_, now_ - laterLife - kSec);
         return cb;
       },
       true, "", {"winner?"}, {"old"}, false, {}},
      {"stamp beyond the bound ahead",
       [&] { return Signed(Passive(tip_, centre_.DID(), 11), now_ + bound + kSec); }, false, "",
       {}, {}, false,
       {"_UCP_ H:1      from " + c + " refused: stamp " +
        blockchain::TsShow((now_ + bound + kSec) / kSec) + " deviates 10m1s from UCP (bound 10m0s)"}},
      {"stamp beyond the bound behind",
       [&] { return Signed(Passive(tip_, centre_.DID(), 12), now_ - bound - kSec); }, false, "",
       {}, {}, false,
       {"_UCP_ H:1      from " + c + " refused: stamp " +
        blockchain::TsShow((now_ - bound - kSec) / kSec) + " deviates -10m1s from UCP (bound 10m0s)"}},
      {"no signature", [&] { return Wrap(next, centre_, nullptr); }, false, "", {}, {"nosig"}, false,
       {"handleClock: cb " + c + " has no signature error H_0"}},
      {"a signature that fails", [&] { return Wrap(next, centre_, &other_); }, false, "",
       {}, {"badsig"}, false, {"handleClock: cb " + c + " signature invalid: H_0"}},
      {"passive, off the spacing",
       [&] { return Signed(Passive(tip_, centre_.DID(), next->Head().Timestamp + 1)); }, false, "",
       {}, {"hdr"}, false, {"_HEADER_ H:1      from " + c + " refused: passive stamp not parent + epoch"}},
      {"passive, not by the WQ[0] centre", [&] { return Signed(Passive(tip_, other_.DID())); }, false,
       "", {}, {"hdr"}, false,
       {"_HEADER_ H:1      from " + c + " refused: passive NodeID not the WQ[0] center"}},
      {"active, header not its payload's", [&] { return Signed(active); }, false, "", {}, {"hdr"}, false,
       {"_HEADER_ H:1      from " + c + " refused: header differs from its payload"}},
      {"the candidate, stamped at the bound: followed and forwarded", [&] { return followed; }, false,
       "", {}, {}, true, {}},
      {"followed already", [&] { return followed; }, true, "", {}, {"dup"}, false, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    rec_.Clear();
    intaketest::TakeFates(s_->roundLogs);
    const int64_t forwards = Forwards(), pushes = Pushes();
    testutil::Capture log(5);
    const CBPtr cb = tc.make();
    const brova::Error err = service::handleCB(*s_, cb, tc.again, kSenderIP, kSender);
    EXPECT_EQ(err ? err.Message() : "", tc.err);
    EXPECT_EQ(Forwards(), forwards + (tc.forwarded ? 1 : 0));
    if (tc.forwarded) {
      EXPECT_TRUE(nettest::Eventually([&] { return Pushes() == pushes + 1; }));
      EXPECT_EQ(Relayed(), std::vector<common::Hash>{blockchain::BlockHash(*cb->NewBlock)});
    }
    EXPECT_EQ(rec_.Calls(), tc.calls);
    EXPECT_EQ(intaketest::TakeFates(s_->roundLogs), tc.fates);
    EXPECT_EQ(IntakeLines(log), tc.lines);
  }
  // Neither the sender nor the node at its address was sent anything.
  EXPECT_FALSE(senderSink_.recv(std::chrono::milliseconds(200)));
  EXPECT_EQ(Pushes(), 1);
  std::lock_guard lock(s_->cbMu);
  ASSERT_EQ(s_->CBs.size(), 1u);
  EXPECT_EQ(s_->CBs[0], followed);
}

TEST_F(IntakeTest, ABetterSignedBlockIsCheckedOncePooledAndForwarded) {
  const std::string c = utils::Short(centre_.DID());
  testutil::Capture log(5);
  // One that fails its check (its signature is another key's): logged the first time only,
  // checked once, neither pooled nor forwarded.
  const BlockPtr bad = Active(now_ - 5 * kSec);
  bad->Signature = *other_.Sign(View(blockchain::BlockHash(*bad->Header)));
  Offer(Signed(bad));
  EXPECT_FALSE(service::handleCB(*s_, Signed(bad, now_ + 1), true, "", ""));
  EXPECT_EQ(s_->once.verdictsSize(), 1u);
  const std::vector<std::string> lines = IntakeLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("improve: remote " + c + " failed verification: signature invalid: "))
      << lines[0];
  EXPECT_EQ(Forwards(), 0);

  // One that passes: checked once, the pool's best, forwarded; a second copy of it joins the
  // round's clock blocks as the candidate's and is forwarded too.
  const BlockPtr good = Active(now_ - 4 * kSec);
  const CBPtr first = Signed(good), second = Signed(good, now_ + 1);
  EXPECT_FALSE(service::handleCB(*s_, first, false, kSenderIP, kSender));
  EXPECT_EQ(Forwards(), 1);
  EXPECT_TRUE(nettest::Eventually([&] { return Pushes() == 1; }));
  EXPECT_FALSE(service::handleCB(*s_, second, true, kSenderIP, kSender));
  EXPECT_EQ(Forwards(), 2);
  EXPECT_TRUE(nettest::Eventually([&] { return Pushes() == 2; }));
  EXPECT_EQ(s_->once.verdictsSize(), 2u);
  EXPECT_EQ(IntakeLines(log).size(), 1u);
  // The relay has the block once: the second copy waits its turn behind the first.
  EXPECT_EQ(Relayed(), std::vector<common::Hash>{blockchain::BlockHash(*good)});
  {
    std::lock_guard lock(s_->mu);
    ASSERT_EQ(s_->finalizedPool.size(), 1u);
    EXPECT_EQ(s_->finalizedPool.begin()->second->Timestamp, good->Head().Timestamp);
  }
  std::lock_guard lock(s_->cbMu);
  EXPECT_EQ(s_->CBs, (service::ClockBlocks{first, second}));
}

TEST_F(IntakeTest, AGapStartsOneSyncWhileItsGuardHolds) {
  const std::string sync = "sync " + utils::Short(centre_.DID()) + " 1";
  Hold();
  testutil::Capture log(5);
  Offer(Signed(Elsewhere(2, 1)));
  ASSERT_TRUE(rec_.Await(sync, 1));
  // A second clock block of the same gap while the first sync holds the guard: no second sync.
  Offer(Signed(Elsewhere(2, 2)));
  EXPECT_EQ(s_->once.looksSize(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rec_.Count(sync), 1u);
  Open();
  // A gap sync with a life expectation, from the own column first (a rejoin).
  ASSERT_TRUE(rec_.Await("column 1", 1));
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{sync, "life", "column 1"}));
  // The tip stayed below the target: the guard is given up, and the next one tries again.
  const CBPtr third = Signed(Elsewhere(2, 3));
  for (int i = 0; i < 200 && s_->once.looksSize() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Offer(third);
  EXPECT_TRUE(rec_.Await(sync, 2));
  EXPECT_TRUE(rec_.Await("column 1", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rec_.Count(sync), 2u);
  EXPECT_EQ(intaketest::TakeFates(s_->roundLogs), std::vector<std::string>(3, "gap"));
  EXPECT_EQ(IntakeLines(log), std::vector<std::string>(3, "handleCB_Height_Gap_Sync: LH_0, RH_1"));
}

TEST_F(IntakeTest, AGapBlockNamingTheTipAsItsParentIsNotOfferedAgainAfterItsSync) {
  // Height 3 on the tip: after a sync that leaves the tip where it was, another offer would
  // start the same gap sync again, without end.
  BlockPtr b = Passive(tip_, centre_.DID());
  b->Header->Height = 3;
  const std::string sync = "sync " + utils::Short(centre_.DID()) + " 2";
  Offer(Signed(b));
  ASSERT_TRUE(rec_.Await(sync, 1));
  ASSERT_TRUE(rec_.Await("column 2", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rec_.Count(sync), 1u);
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{sync, "life", "column 2"}));
}

TEST_F(IntakeTest, AForkAtTheNextHeightStartsASplitSync) {
  servicetest::LogLines lines;
  const std::string c = utils::Short(centre_.DID());
  Offer(Signed(Elsewhere(1, 7)));
  EXPECT_TRUE(rec_.Await("sync " + c + " 0", 1));
  // No rejoin: the transfer goes to the centre itself, which does not answer here.
  EXPECT_TRUE(nettest::Eventually([&] { return lines.Has("_SYNC_ done failure"); }))
      << lines.All();
  EXPECT_TRUE(lines.Has("handleClock: sync via " + c + " to H_0 failed: ")) << lines.All();
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"sync " + c + " 0", "life"}));
  // The split look of height 0 is claimed.
  EXPECT_FALSE(s_->once.triggerOnce(service::onceSplit, 0, 0));
  EXPECT_TRUE(s_->once.triggerOnce(service::onceGap, 0, 0));
}

TEST_F(IntakeTest, AWorkerQueueMemberNotesItsEarlyBlockOrLeaps) {
  testutil::Capture log(5);
  const auto leaps = [&](const utils::BlsSign& by) {
    size_t n = 0;
    for (const std::string& l : log.At()) {
      n += l.starts_with("_LEAP_") && l.find("first CB by " + utils::Short(by.DID())) != std::string::npos;
    }
    return n;
  };
  // Time_2: noted as the round's early clock block.
  s_->timers.step.store(service::kStepTime2);
  Offer(Signed(Passive(tip_, other_.DID())));
  EXPECT_EQ(s_->earlyCB.takeEarlyCB().sender, utils::Short(centre_.DID()));
  // The leap: the first one of the round leaps to Time_4 of a new epoch, once.
  const int64_t epoch = s_->epochNo.load();
  s_->timers.step.store(service::kStepLeap);
  s_->messages->admission().resetRound();
  Offer(Signed(Passive(tip_, other_.DID(), 1)));
  EXPECT_EQ(s_->epochNo.load(), epoch + 1);
  EXPECT_EQ(s_->timers.step.load(), service::kStepTime4);
  s_->timers.step.store(service::kStepLeap);
  Offer(Signed(Passive(tip_, other_.DID(), 2)));
  EXPECT_EQ(leaps(centre_), 1u);
  EXPECT_EQ(s_->epochNo.load(), epoch + 1);
  // Another sender is no member: neither.
  s_->messages->admission().resetRound();
  Offer(Wrap(Passive(tip_, other_.DID(), 3), other_, &other_));
  EXPECT_EQ(leaps(other_), 0u);
  EXPECT_EQ(s_->epochNo.load(), epoch + 1);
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
