// The election at Time_5 and its neighbours against a real service on a real chain, with
// keys made here: the candidate block from the pool (or the floor block), the choice among
// the round's clock blocks, the confirmation with its refusals, and the own clock block.
#include "service/round/election.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "service/net/consensus_records.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::ClockBlock;
using blockchain::Payload;
using service::FinalizedPayload;
using service::Service;
using utils::Short;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }
std::string ShortHash(const Block& b) { return Short(blockchain::BlockHash(b).String()); }
std::string Hex(const common::Hash& h, size_t n) {
  return brova::Sprintf("%x", brova::Bytes(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n)));
}

class ElectionTest : public testing::Test {
 protected:
  void SetUp() override {
    service::Seams seams;
    seams.verifyOrganizer = [this](Service&, const Payload&) {
      return orgRefuses_ ? brova::Error::New("committer refused") : brova::Error();
    };
    seams.ownH1 = [this](Service&) { return h1_; };
    seams.ownRow = [this](Service&) { return ownRow_; };
    seams.orgProofs = [this](Service&, uint32_t h) {
      proofsAsked_.push_back(h);
      return proofs_;
    };
    seams.sendCB = [this](Service&, const std::shared_ptr<ClockBlock>& cb, std::string_view ip,
                          const std::string& did) {
      sent_.push_back(cb);
      EXPECT_TRUE(ip.empty() && did.empty());
      return 0;
    };
    // The test drives the queue's roles itself: no rounds of the service's own.
    seams.startRound = [](service::Service&, int64_t) {};
    s_ = servicetest::Build(keys_, true, std::move(seams), &clock_);
    ASSERT_TRUE(s_);
    tip_ = s_->Latest();
    SetQueue({centre_.DID(), other_.DID()});
  }

  void SetQueue(const std::vector<std::string>& row0) {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue.assign(3, {});
    s_->chain->WorkerQueue[0] = blockchain::Pairs(row0);
    s_->chain->Retired.Height = s_->GetLatestBlockHeight();
  }

  // A signed active block on `prev` (the tip by default) with an empty payload.
  BlockPtr Active(const utils::BlsSign& by, int64_t stamp, const BlockPtr& prev = nullptr) {
    const BlockPtr on = prev ? prev : tip_;
    auto b = std::make_shared<Block>();
    b->Payload = std::make_shared<Payload>();
    b->Payload->Height = on->Head().Height;
    b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
    b->Header = std::make_shared<blockchain::BlockHeader>(*blockchain::ActiveHeader(
        on->Head().Height + 1, *b->Payload, by.DID(), stamp, blockchain::BlockHash(*on)));
    b->Signature = *by.Sign(View(blockchain::BlockHash(*b->Header)));
    return b;
  }
  BlockPtr Floor(int64_t stamp = 60) {
    auto b = std::make_shared<Block>();
    *b->Header = blockchain::PassiveHeader(tip_->Head().Height + 1, stamp,
                                           blockchain::BlockHash(*tip_), centre_.DID());
    return b;
  }
  static std::shared_ptr<ClockBlock> CB(const BlockPtr& b) {
    auto cb = std::make_shared<ClockBlock>();
    cb->NewBlock = b;
    if (b) cb->Header->NodeID = b->Head().NodeID;
    return cb;
  }
  void SetCBs(service::ClockBlockList cbs) {
    std::lock_guard lock(s_->cbMu);
    s_->CBs = std::move(cbs);
  }
  // The signer's record of an empty payload on `prev`.
  FinalizedPayload Record(const common::Hash& prev, int64_t stamp) {
    FinalizedPayload r;
    r.Payload = std::make_shared<Payload>();
    r.Payload->Hash = *blockchain::PayloadHash(*r.Payload);
    r.PrevHash = prev;
    r.FinalizerNodeID = signer_.DID();
    r.Timestamp = stamp;
    auto h = blockchain::ActiveHeader(1, *r.Payload, r.FinalizerNodeID, stamp, prev);
    r.Signature = *signer_.Sign(View(blockchain::BlockHash(*h)));
    return r;
  }
  void Pool(const FinalizedPayload& r) {
    std::lock_guard lock(s_->mu);
    s_->finalizedPool.clear();
    s_->finalizedPool.emplace(r.FinalizerNodeID, std::make_shared<FinalizedPayload>(r));
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  utils::BlsSign centre_{utils::NewBlsKeyPair()};
  utils::BlsSign other_{utils::NewBlsKeyPair()};
  utils::BlsSign signer_{utils::NewBlsKeyPair()};
  bool orgRefuses_ = false;
  BlockPtr h1_;
  std::shared_ptr<blockchain::Node> ownRow_;
  std::vector<blockchain::Attend> proofs_;
  std::vector<uint32_t> proofsAsked_;
  std::vector<std::shared_ptr<ClockBlock>> sent_;
  std::shared_ptr<Service> s_;
  BlockPtr tip_;
};

TEST_F(ElectionTest, ElectsTheMostBeautifulOnTheTipAndTheEarlierOfEquals) {
  const int64_t t = clock_.UnixNano();
  const BlockPtr a = Active(centre_, t);
  // Equal beauty: the same payload, signature and author, another stamp.
  auto equal = std::make_shared<Block>(*a);
  equal->Header = std::make_shared<blockchain::BlockHeader>(*a->Header);
  equal->Header->Timestamp = t + 1;
  const BlockPtr floor = Floor();
  const BlockPtr fork = Active(other_, t, Floor());  // on another parent, and signed
  const std::string h = Hex(blockchain::BlockHash(*a), 2);
  struct Case {
    std::string name;
    service::ClockBlockList cbs;
    BlockPtr elected;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"equal beauty, first arrived", {CB(a), CB(equal)}, a,
       {"runMajority_Reach: Block " + h + " has 1 / 2, for_H_0",
        "_MAJ_ H:1      in 2 (on latest 2, other parent 0)"}},
      {"equal beauty, other order", {CB(equal), CB(a)}, equal, {}},
      {"a later, better block replaces", {CB(floor), CB(a)}, a, {}},
      {"another parent never wins", {CB(fork), CB(floor)}, floor,
       {"runMajority_Bad_Votes: 1 of 2 CBs built_on_forks_not_counted, H_0",
        "_MAJ_ H:1      in 2 (on latest 1, other parent 1)"}},
      {"no wrapped block never wins", {CB(nullptr), CB(floor)}, floor,
       {"runMajority_Bad_Votes: 1 of 2 CBs built_on_forks_not_counted, H_0"}},
      {"votes for one block", {CB(a), CB(floor), CB(a)}, a,
       {"runMajority_Reach: Block " + h + " has 2 / 3, for_H_0"}},
  };
  for (const Case& c : cases) {
    servicetest::LogLines logs;
    SetCBs(c.cbs);
    const BlockPtr got = service::selectMostBeautiful(*s_, tip_);
    EXPECT_EQ(got, c.elected) << c.name;
    for (const std::string& line : c.lines) EXPECT_TRUE(logs.Has(line)) << c.name << ": " << line;
    EXPECT_EQ(logs.Has("runMajority_Bad_Votes"), c.name.find("never wins") != std::string::npos)
        << c.name;
  }

  // The candidates' line: each block on the tip once, in arrival order.
  servicetest::LogLines logs;
  service::logElect(*s_, tip_, {CB(a), CB(fork), CB(floor), CB(a)}, a);
  const std::string sigA = brova::Sprintf("%x", brova::Bytes(a->Signature->begin(), a->Signature->begin() + 4));
  EXPECT_EQ(logs.With("_ELECT_"),
            std::vector<std::string>{"_ELECT_ H:1 on " + ShortHash(*tip_) + " cands 2 | " +
                                     ShortHash(*a) + " s0 t" + Hex(a->Payload->Hash, 4) + " g" +
                                     sigA + " " + Short(centre_.DID()) + " | " + ShortHash(*floor) +
                                     " s-1 t- g- " + Short(centre_.DID()) + " | elected " +
                                     ShortHash(*a)});
}

TEST_F(ElectionTest, WithoutClockBlocksOnTheTipAFloorBlockOrNone) {
  SetCBs({CB(Active(other_, clock_.UnixNano(), Floor()))});
  {
    // Block 1 is not active: nothing is written.
    servicetest::LogLines logs;
    EXPECT_EQ(service::selectMostBeautiful(*s_, tip_), nullptr);
    EXPECT_TRUE(logs.Has("_MAJ_ H:1      in 1 (on latest 0, other parent 1)"));
    EXPECT_TRUE(logs.Has("| HOLD (no founders' H_1 held, no floor block): all 1 counted CBs build "
                         "on another parent"));
  }
  SetCBs({});
  {
    servicetest::LogLines logs;
    EXPECT_EQ(service::selectMostBeautiful(*s_, tip_), nullptr);
    EXPECT_TRUE(logs.Has("HOLD (no founders' H_1 held, no floor block): no CB arrived at all"));
  }
  h1_ = Active(centre_, clock_.UnixNano());
  servicetest::LogLines logs;
  const BlockPtr got = service::selectMostBeautiful(*s_, tip_);
  ASSERT_TRUE(got);
  EXPECT_EQ(blockchain::BlockHash(*got), blockchain::BlockHash(*Floor()));
  EXPECT_TRUE(logs.Has("runMajority_Floor: no CB on our latest, H_1 — writing floor block by " +
                       Short(centre_.DID())));
  EXPECT_TRUE(logs.Has("| FLOOR (" + Short(centre_.DID()) + " T0): no CB arrived at all"));
}

// With an empty pool the candidate is the floor block by the centre, 60 s on in the tip's unit.
TEST_F(ElectionTest, FloorBlockStamps) {
  const struct {
    int64_t tip, want;
  } cases[] = {
      {0, 60},
      {1'700'000'000, 1'700'000'060},
      {999'999'999'999, 1'000'000'000'059},
      {-999'999'999'999, -999'999'999'939},
      {1'000'000'000'000, 1'060'000'000'000},
      {1'900'000'000'000'000'000, 1'900'000'060'000'000'000},
  };
  for (const auto& c : cases) {
    auto tip = std::make_shared<Block>();
    tip->Header->Height = 5;
    tip->Header->Timestamp = c.tip;
    const BlockPtr b = service::buildBlockFromBest(*s_, tip);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b->Header, blockchain::PassiveHeader(6, c.want, blockchain::BlockHash(*tip),
                                                    centre_.DID()))
        << c.tip;
    EXPECT_FALSE(b->Payload || b->Signature) << c.tip;
  }
}

TEST_F(ElectionTest, TheCandidateComesFromTheBestRecordOnTheTip) {
  const int64_t t = clock_.UnixNano();
  const common::Hash tipHash = blockchain::BlockHash(*tip_);
  const FinalizedPayload onTip = Record(tipHash, t);
  Pool(onTip);
  {
    std::lock_guard lock(s_->mu);
    EXPECT_EQ(service::localBest(*s_).FinalizerNodeID, signer_.DID());
  }
  const BlockPtr b = service::buildBlockFromBest(*s_, tip_);
  ASSERT_TRUE(b && b->Payload && b->Signature);
  EXPECT_EQ(*b->Header, *blockchain::ActiveHeader(1, *onTip.Payload, signer_.DID(), t, tipHash));
  EXPECT_EQ(*b->Signature, onTip.Signature);
  EXPECT_EQ(b->Payload, onTip.Payload);

  // A record on another parent is passed over: the default record and the floor block.
  common::Hash elsewhere = tipHash;
  elsewhere[0] ^= 1;
  Pool(Record(elsewhere, t));
  {
    std::lock_guard lock(s_->mu);
    const FinalizedPayload best = service::localBest(*s_);
    EXPECT_EQ(best.FinalizerNodeID, centre_.DID());
    EXPECT_EQ(best.PrevHash, tipHash);
    EXPECT_FALSE(best.Payload);
  }
  EXPECT_EQ(blockchain::BlockHash(*service::buildBlockFromBest(*s_, tip_)),
            blockchain::BlockHash(*Floor()));

  Payload p;
  EXPECT_EQ(service::comparePayload(nullptr, nullptr), 0);
  EXPECT_EQ(service::comparePayload(&p, nullptr), 1);
  EXPECT_EQ(service::comparePayload(nullptr, &p), -1);
  EXPECT_EQ(service::comparePayload(&p, &p), 0);
}

TEST_F(ElectionTest, ConfirmWritesAndShiftsOrRefusesOurOwnBlock) {
  struct Case {
    std::string name;
    std::function<BlockPtr()> block;
    bool refuseOrg;
    std::string why;
  };
  const std::vector<Case> refused = {
      {"spoiled stamp", [&] { return Floor(61); }, false,
       "VerifySyncedBlock: liveness block H_1 timestamp mismatch: expected 60, got 61"},
      {"committer refused", [&] { return Active(centre_, clock_.UnixNano()); }, true,
       "VerifySyncedBlock: H_1 committer refused"},
  };
  for (const Case& c : refused) {
    servicetest::LogLines logs;
    orgRefuses_ = c.refuseOrg;
    const BlockPtr b = c.block();
    service::ConfirmBlock(*s_, b);
    EXPECT_TRUE(logs.Has("_WRITE_ H:1      refused: our own block " +
                         Hex(blockchain::BlockHash(*b), 4) + " fails the joiner check: " + c.why))
        << c.name;
    EXPECT_EQ(s_->GetLatestBlockHeight(), 0u) << c.name;
  }
  orgRefuses_ = false;

  const BlockPtr floor = Floor();
  service::ConfirmBlock(*s_, floor);
  ASSERT_EQ(s_->GetLatestBlockHeight(), 1u);
  EXPECT_EQ(blockchain::BlockHash(*s_->Latest()), blockchain::BlockHash(*floor));
  std::shared_lock lock(s_->chain->chainLock);
  EXPECT_EQ(s_->chain->Retired.Height, 1u);
  ASSERT_FALSE(s_->chain->Retired.WP.empty());
  EXPECT_EQ(s_->chain->Retired.WP[0].PK, centre_.DID());
  EXPECT_EQ(s_->chain->WorkerQueue.size(), 3u);
}

TEST_F(ElectionTest, OwnClockBlock) {
  {
    servicetest::LogLines logs;
    service::sendClockMessage(*s_, nullptr);
    EXPECT_TRUE(logs.Has("sendClockMessage: block is nil"));
    service::sendClockMessage(*s_, Floor());
    EXPECT_TRUE(logs.Has("sendClockMessage: own row not found, cannot set Address"));
    EXPECT_TRUE(s_->CBs.empty());
    EXPECT_TRUE(sent_.empty());
  }
  blockchain::Attend proof;
  proof.DID = other_.DID();
  proof.Sig = brova::Bytes(64, 3);
  const BlockPtr active = Active(centre_, clock_.UnixNano());
  active->Payload->CommitterSig = brova::Bytes(64, 1);
  struct Case {
    std::string name;
    bool full;
    std::vector<blockchain::Attend> proofs;
    BlockPtr block;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"full row, floor block, no proof", true, {}, Floor(),
       "_CBMAT_ H:1 ts=60 csig=0 fsig=0 prev=32 || counts(not hashed): orgsigs=0 pks=0 txs=0 "
       "nms=0 || header: no proof"},
      {"client row, active block, proofs", false, {proof, proof}, active,
       brova::Sprintf("_CBMAT_ H:1 ts=%d csig=64 fsig=64 prev=32 || counts(not hashed): "
                      "orgsigs=2 pks=0 txs=0 nms=0 || header: proofs inside, counts outside",
                      active->Head().Timestamp)},
  };
  for (const Case& c : cases) {
    servicetest::LogLines logs;
    ownRow_ = std::make_shared<blockchain::Node>();
    ownRow_->ID = s_->NodeID();
    ownRow_->IsFull = c.full;
    ownRow_->Address = "127.0.0.1:17939";
    proofs_ = c.proofs;
    proofsAsked_.clear();
    sent_.clear();
    SetCBs({});
    service::sendClockMessage(*s_, c.block);
    EXPECT_TRUE(logs.Has(c.line)) << c.name;
    EXPECT_EQ(proofsAsked_, std::vector<uint32_t>{0}) << c.name;
    ASSERT_EQ(s_->CBs.size(), 1u) << c.name;
    ASSERT_EQ(sent_.size(), 1u) << c.name;
    const ClockBlock& cb = *s_->CBs[0];
    EXPECT_EQ(sent_[0].get(), &cb) << c.name;
    EXPECT_EQ(cb.NewBlock, c.block) << c.name;
    EXPECT_EQ(cb.Header->NodeID, s_->NodeID()) << c.name;
    EXPECT_EQ(cb.Header->Address, c.full ? "127.0.0.1:17939" : "") << c.name;
    EXPECT_EQ(cb.Header->Height, 1u) << c.name;
    EXPECT_EQ(cb.Header->NewBlockHash, blockchain::BlockHash(*c.block)) << c.name;
    EXPECT_EQ(cb.Header->Version, 194u) << c.name;
    EXPECT_TRUE(cb.Header->IsFull) << c.name;
    EXPECT_EQ(cb.Header->RelSum, common::Hash{}) << c.name;  // not a founder
    EXPECT_EQ(cb.Header->OrgSigs.size(), c.proofs.size()) << c.name;
    EXPECT_EQ(cb.Counts.OrgSigs, static_cast<int64_t>(c.proofs.size())) << c.name;
    const common::Hash hash = *blockchain::BlockHash(cb);
    EXPECT_FALSE(utils::VerifyStrofPublic(s_->NodeID(), View(hash), cb.Signature)) << c.name;
  }
}

}  // namespace
