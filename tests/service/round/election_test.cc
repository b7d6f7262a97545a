// The election at Time_5 and its neighbours against a real service on a real chain, with
// keys made here: the candidate block from the pool (or the floor block), the choice among
// the round's clock blocks, the confirmation with its refusals, and the own clock block with
// its proofs, sent to a connector on loopback.
#include "service/round/election.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "service/net/chunking.h"
#include "service/net/consensus_records.h"
#include "service/net/net_test_util.h"
#include "service/organizer_test_util.h"
#include "service/peers/mesh_map.h"
#include "service/peers/row_cache.h"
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
    // The test drives the queue's roles itself: no rounds of the service's own.
    s_ = servicetest::BuildQuiet(keys_, true, &clock_);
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

  // A signed active block on `prev` (the tip by default) with an empty payload, or the one
  // `edit` makes of it.
  BlockPtr Active(const utils::BlsSign& by, int64_t stamp, const BlockPtr& prev = nullptr,
                  const std::function<void(Payload&)>& edit = {}) {
    const BlockPtr on = prev ? prev : tip_;
    auto b = std::make_shared<Block>();
    b->Payload = std::make_shared<Payload>();
    b->Payload->Height = on->Head().Height;
    if (edit) edit(*b->Payload);
    b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
    b->Header = std::make_shared<blockchain::BlockHeader>(*blockchain::ActiveHeader(
        on->Head().Height + 1, *b->Payload, by.DID(), stamp, blockchain::BlockHash(*on)));
    b->Signature = *by.Sign(View(blockchain::BlockHash(*b->Header)));
    return b;
  }
  // The floor block on the tip: one height spacing (60 s) after it by default.
  BlockPtr Floor(std::optional<int64_t> stamp = std::nullopt) {
    auto b = std::make_shared<Block>();
    *b->Header = blockchain::PassiveHeader(
        tip_->Head().Height + 1, stamp.value_or(blockchain::TsAddMs(tip_->Head().Timestamp, 60'000)),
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
  // Our chain holds an active block 1 now (the election still looks at the genesis tip).
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, Active(centre_, clock_.UnixNano())));
  ASSERT_TRUE(service::ownH1(*s_));
  SetQueue({centre_.DID(), other_.DID()});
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
    std::string why;
  };
  // A commitle whose committer is no member of the committer row of the label.
  const auto outsiderCommit = [&](Payload& p) {
    p.CommitterID = other_.DID();
    p.CommitterSig = *other_.Sign(View(*blockchain::OrgDigest(&p)));
  };
  const std::vector<Case> refused = {
      {"spoiled stamp", [&] { return Floor(61); },
       "VerifySyncedBlock: liveness block H_1 timestamp mismatch: expected 60, got 61"},
      {"committer refused", [&] { return Active(centre_, clock_.UnixNano(), nullptr, outsiderCommit); },
       "VerifySyncedBlock: H_1 committer " + Short(other_.DID()) + " not in the row of H_0"},
  };
  for (const Case& c : refused) {
    servicetest::LogLines logs;
    const BlockPtr b = c.block();
    service::ConfirmBlock(*s_, b);
    EXPECT_TRUE(logs.Has("_WRITE_ H:1      refused: our own block " +
                         Hex(blockchain::BlockHash(*b), 4) + " fails the joiner check: " + c.why))
        << c.name;
    EXPECT_EQ(s_->GetLatestBlockHeight(), 0u) << c.name;
  }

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
  // The node's clock blocks go down its route: to its connector, a full server played by a
  // plain UDP socket on loopback, as the mesh map names it (stored after the blocks that
  // change the tip).
  nettest::Peer sink;
  const std::string connector = blockchain::handletest::DID(77);
  const auto route = [&] {
    service::MeshEntry me;
    me.IsFull = true;
    me.Down = {connector};
    s_->mesh.Store(s_->NodeID(), std::move(me));
    service::MeshEntry c;
    c.IsFull = true;
    c.Addr = sink.target();
    s_->mesh.Store(connector, std::move(c));
  };
  // The next message the sink got, reassembled from its chunks.
  const auto got = [&](std::chrono::milliseconds wait) -> std::optional<brova::Bytes> {
    service::net::ChunkAssembler chunks(brova::SystemClock());
    while (auto d = sink.recv(wait)) {
      if (!service::net::isChunk(*d)) return d;
      if (auto whole = chunks.add(*d, "sink")) return whole;
    }
    return std::nullopt;
  };
  {
    route();
    servicetest::LogLines logs;
    service::sendClockMessage(*s_, nullptr);
    EXPECT_TRUE(logs.Has("sendClockMessage: block is nil"));
    service::sendClockMessage(*s_, Floor());
    EXPECT_TRUE(logs.Has("sendClockMessage: own row not found, cannot set Address"));
    EXPECT_TRUE(s_->CBs.empty());
    EXPECT_FALSE(got(std::chrono::milliseconds(50)));
  }
  // Kept, sent and carrying what its block and the proofs of the height below ask.
  const auto check = [&](const std::string& name, const BlockPtr& block, bool full,
                         const std::vector<std::string>& provers, const std::string& line,
                         const servicetest::LogLines& logs) {
    SCOPED_TRACE(name);
    const uint32_t h = block->Head().Height;
    EXPECT_TRUE(logs.Has(line)) << logs.All();
    ASSERT_EQ(s_->CBs.size(), 1u);
    const ClockBlock& cb = *s_->CBs[0];
    EXPECT_EQ(got(std::chrono::milliseconds(3000)), std::optional<brova::Bytes>(cb.Raw));
    EXPECT_EQ(cb.NewBlock, block);
    EXPECT_EQ(cb.Header->NodeID, s_->NodeID());
    EXPECT_EQ(cb.Header->Address, full ? "127.0.0.1:17939" : "");
    EXPECT_EQ(cb.Header->Height, h);
    EXPECT_EQ(cb.Header->NewBlockHash, blockchain::BlockHash(*block));
    EXPECT_EQ(cb.Header->Version, 194u);
    EXPECT_TRUE(cb.Header->IsFull);
    EXPECT_EQ(cb.Header->RelSum, common::Hash{});  // not a founder
    // The proofs held for the height three below: the attendance of the row of h - 1.
    std::vector<std::string> carried;
    for (const std::optional<blockchain::Attend>& a : cb.Header->OrgSigs) {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->H, h - 3);
      carried.push_back(a->DID);
    }
    std::vector<std::string> want = provers;
    std::sort(want.begin(), want.end());
    std::sort(carried.begin(), carried.end());
    EXPECT_EQ(carried, want);
    EXPECT_EQ(cb.Counts.OrgSigs, static_cast<int64_t>(provers.size()));
    const common::Hash hash = *blockchain::BlockHash(cb);
    EXPECT_FALSE(utils::VerifyStrofPublic(s_->NodeID(), View(hash), cb.Signature));
  };

  // A full own row, and the connector's (a clock block goes to full servers only); the floor
  // block of height 2 carries no proof (proofs start at height 4).
  blockchain::Node own = blockchain::handletest::Row(s_->NodeID(), 1);
  own.Address = "127.0.0.1:17939";
  ASSERT_TRUE(blockchain::Append_Block(
      *s_->chain, blockchain::handletest::MakeBlock(
                      *tip_, {{own, blockchain::Attr::REGISTRATION},
                              {blockchain::handletest::Row(connector, 1), blockchain::Attr::REGISTRATION}})));
  tip_ = s_->Latest();
  SetQueue({centre_.DID(), other_.DID()});
  {
    SetCBs({});
    route();
    servicetest::LogLines logs;
    const BlockPtr floor = Floor();
    service::sendClockMessage(*s_, floor);
    check("full row, floor block, no proof", floor, true, {},
          brova::Sprintf("_CBMAT_ H:2 ts=%d csig=0 fsig=0 prev=32 || counts(not hashed): orgsigs=0 "
                         "pks=0 txs=0 nms=0 || header: no proof",
                         floor->Head().Timestamp),
          logs);
  }

  // Colleagues registered as full servers, the tip at 21 where the own row became a client's:
  // the block of height 22 carries the proofs over 19 of the row of 21 that the pool holds
  // (two colleagues' here), and the node's own when the row holds it.
  std::vector<std::unique_ptr<utils::BlsSign>> colleagues;
  std::vector<std::string> dids;
  std::vector<const utils::BlsSign*> keys;
  for (int i = 0; i < 8; ++i) {
    colleagues.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
    dids.push_back(colleagues.back()->DID());
    keys.push_back(colleagues.back().get());
  }
  orgtest::RegisterFull(*s_, dids, 20);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(blockchain::Append_Block(
      *s_->chain, blockchain::handletest::MakeBlock(
                      *s_->Latest(), {{blockchain::handletest::Row(s_->NodeID(), 21, {}, /*full=*/false),
                                       blockchain::Attr::UPDATE}})));
  tip_ = s_->Latest();
  ASSERT_EQ(tip_->Head().Height, 21u);
  SetQueue({centre_.DID(), other_.DID()});
  const blockchain::DIDList row = *blockchain::OrganizerRow(*s_->chain, 21);
  const std::vector<const utils::BlsSign*> in = orgtest::InRow(*s_, 21, keys);
  ASSERT_GE(in.size(), 2u);
  const common::Hash hc = blockchain::HC(19, row);
  std::vector<std::string> provers;
  for (const utils::BlsSign* k : {in[0], in[1]}) {
    ASSERT_TRUE(s_->orgSigs.put(19, k->DID(), *k->Sign(View(blockchain::DDMessage(19, hc))), hc));
    provers.push_back(k->DID());
  }
  if (std::ranges::find(row, s_->NodeID()) != row.end()) provers.push_back(s_->NodeID());
  {
    SetCBs({});
    route();
    servicetest::LogLines logs;
    const BlockPtr active = Active(centre_, clock_.UnixNano());
    active->Payload->CommitterSig = brova::Bytes(64, 1);
    service::sendClockMessage(*s_, active);
    check("client row, active block, proofs", active, false, provers,
          brova::Sprintf("_CBMAT_ H:22 ts=%d csig=64 fsig=64 prev=32 || counts(not hashed): "
                         "orgsigs=%d pks=0 txs=0 nms=0 || header: proofs inside, counts outside",
                         active->Head().Timestamp, provers.size()),
          logs);
  }
}

}  // namespace
