// Clock-block alarms on a real service and its LMDB chain, with plain UDP sinks on loopback as
// the node's clock-block receivers: the once-per-better-block rule and its 66-height memory,
// the floor block of a refused block, the signed datagram a receiver gets (its signature also
// checked by @noble/curves under Node), the own row's address, a node without a key, the
// refused-block table, and the gate's refusal setting the alarm off.
#include "service/round/alarms.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "service/base/timing.h"
#include "service/net/envelope.h"
#include "service/round/contests.h"
#include "service/round/verification.h"
#include "service/sink_routes.h"
#include "service/sync/node_fork_judgement.h"
#include "service/sync/sync_gate.h"
#include "testing/outside_tool.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::ClockBlock;
using servicetest::LogLines;

// The service's own alarms, reached through a fork judgement made once the service is there;
// the direct sends of alarms are recorded.
class AlarmFork : public service::NoForkJudgement {
 public:
  std::shared_ptr<service::NodeForkJudgement> node;

  void pushAlarm(const ClockBlock& cb) override { node->pushAlarm(cb); }
  bool refusedBefore(const BlockPtr& b) override { return node->refusedBefore(b); }
  void noteRefusedUgly(const BlockPtr& b) override { node->noteRefusedUgly(b); }
  std::shared_ptr<ClockBlock> alarmRefused(const BlockPtr& b) override {
    return node->alarmRefused(b);
  }
  void sendAlarmDirect(const std::string& to, const std::shared_ptr<ClockBlock>& a) override {
    std::lock_guard lock(mu);
    direct.emplace_back(to, a);
  }
  std::vector<std::pair<std::string, std::shared_ptr<ClockBlock>>> Direct() {
    std::lock_guard lock(mu);
    return direct;
  }

 private:
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<ClockBlock>>> direct;
};

const std::string kA = blockchain::handletest::DID(1);
const std::string kB = blockchain::handletest::DID(2);

class Alarms : public ::testing::Test {
 protected:
  void SetUp() override { Make(Keys(), SelfFull()); }
  // This node's keys and whether its own row is a full server's.
  virtual const servicetest::Keys& Keys() { return keys_; }
  virtual bool SelfFull() { return true; }
  void TearDown() override {
    if (s_) s_->Stop();
  }

  // A service whose receivers are the two sinks, on a chain that registers them (and this
  // node, as a full or a client row) at height 1 and leads on to height 5.
  void Make(const servicetest::Keys& keys, bool selfFull) {
    service::Service::Options o = servicetest::Options(keys, true);
    o.rounds = false;
    o.fork = fork_;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    fork_->node = std::make_shared<service::NodeForkJudgement>(*s_, false);
    self_ = s_->NodeID();
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
    for (const std::string& id : {kA, kB}) {
      rows.emplace_back(blockchain::handletest::Row(id, 1), blockchain::Attr::REGISTRATION);
    }
    rows.emplace_back(blockchain::handletest::Row(self_, 1, {}, selfFull),
                      blockchain::Attr::REGISTRATION);
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(rows))));
    while (s_->tipH() < 5) {
      ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
    }
    ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));
    service::MeshEntry me;
    me.Down = {kA, kB};
    s_->mesh.Store(self_, std::move(me));
    for (const auto& [id, sink] : {std::pair{kA, &a_}, std::pair{kB, &b_}}) {
      service::MeshEntry e;
      e.IsFull = true;
      e.Addr = sink->target();
      s_->mesh.Store(id, std::move(e));
    }
  }

  service::Alarms& alarms() { return fork_->node->alarms(); }
  std::string Centre() {
    return blockchain::SnapshotWorkerQueue(*s_->chain).rows.at(0).at(0).PK;
  }
  // A rival of the next height on the tip, told apart by salt.
  BlockPtr Rival(uint32_t salt) { return blockchain::handletest::Passive(*s_->Latest(), salt); }
  // The clock blocks a sink receives.
  static std::vector<ClockBlock> Received(nettest::Peer& sink,
                                          std::chrono::milliseconds first = std::chrono::milliseconds(3000)) {
    std::vector<ClockBlock> out;
    for (const service::UDPMessage& m :
         servicetest::ReceiveEnvelopes(sink, first, std::chrono::milliseconds(300))) {
      EXPECT_EQ(m.Type, service::net::types::kClockBlock);
      brova::Result<ClockBlock> cb = brova::json::Decode<ClockBlock>(m.Data.text());
      EXPECT_TRUE(cb) << m.Data.text();
      if (cb) out.push_back(std::move(*cb));
    }
    return out;
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  nettest::Peer a_, b_;
  std::shared_ptr<AlarmFork> fork_ = std::make_shared<AlarmFork>();
  std::shared_ptr<service::Service> s_;
  std::string self_;
};

TEST(AlarmOnce, OncePerBetterBlockUntilTheTipIsMoreThan66HeightsOn) {
  service::Alarms a;
  const common::Hash p{1}, x{2}, y{3};
  struct Step {
    uint32_t tip;
    common::Hash prev, hash;
    bool raised;
  };
  const std::vector<Step> steps = {
      {20, p, x, true},   {20, p, x, false},  {21, p, y, true},  {86, p, x, false},
      {87, p, x, true},   {87, p, y, false},   {87, x, x, true},  {153, p, x, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.alarmOnce(steps[i].tip, {steps[i].prev, steps[i].hash}), steps[i].raised);
  }
}

TEST(FloorBlock, OneHeightSpacingOnInTheParentsUnit) {
  const int64_t spacing = service::timing::Ms(service::timing::kHeightSpacing);
  struct Case {
    int64_t stamp, want;
  };
  const std::vector<Case> cases = {
      {1'700'000'000, 1'700'000'000 + spacing / 1000},
      {999'999'999'999, 999'999'999'999 + spacing / 1000},
      {1'700'000'000'000'000'000, 1'700'000'000'000'000'000 + spacing * 1'000'000},
  };
  for (const Case& k : cases) {
    Block parent;
    parent.Header->Timestamp = k.stamp;
    parent.Header->Height = 9;
    const BlockPtr f = service::floorBlockOn(parent, kA);
    EXPECT_EQ(f->Head().Timestamp, k.want) << k.stamp;
    EXPECT_EQ(f->Head().Height, 10u);
    EXPECT_EQ(f->Head().PrevHash, blockchain::BlockHash(parent));
    EXPECT_EQ(f->Head().NodeID, kA);
    EXPECT_EQ(f->Head().Type, 0u);
    EXPECT_FALSE(f->Payload);
    EXPECT_FALSE(f->Signature);
  }
}

// The signed datagram: a CLOCKBLOCK of version 0 naming the ugly block and carrying the
// better one, its signature the node's over the clock-block hash, the own full row's address.
TEST_F(Alarms, TheDatagramNamesTheUglyBlockAndIsSignedByTheNode) {
  LogLines log;
  const BlockPtr better = Rival(1), ugly = Rival(2);
  const std::shared_ptr<ClockBlock> cb = service::alarm(*s_, alarms(), better, ugly);
  ASSERT_TRUE(cb);
  for (nettest::Peer* sink : {&a_, &b_}) {
    const std::vector<ClockBlock> got = Received(*sink);
    ASSERT_EQ(got.size(), 1u);
    const ClockBlock& g = got[0];
    EXPECT_EQ(g.Header->Version, 0u);
    EXPECT_EQ(g.Header->RelSum, blockchain::BlockHash(*ugly));
    EXPECT_EQ(g.Header->NodeID, self_);
    EXPECT_EQ(g.Header->Height, better->Head().Height);
    EXPECT_EQ(g.Header->NewBlockHash, blockchain::BlockHash(*better));
    EXPECT_TRUE(g.Header->IsFull);
    EXPECT_EQ(g.Header->Address, blockchain::handletest::Row(self_, 1).Address);
    EXPECT_TRUE(g.Header->OrgSigs.empty());
    ASSERT_TRUE(g.NewBlock);
    EXPECT_EQ(blockchain::BlockHash(*g.NewBlock), blockchain::BlockHash(*better));
    const common::Hash h = *blockchain::BlockHash(g);
    EXPECT_FALSE(utils::VerifyStrofPublic(self_, brova::ByteView(h.data(), h.size()), g.Signature));
    // Another node's DID does not verify it, nor does a clock block naming another ugly block.
    EXPECT_TRUE(utils::VerifyStrofPublic(kA, brova::ByteView(h.data(), h.size()), g.Signature));
    ClockBlock other = g;
    other.Header = std::make_shared<blockchain::ClockBlockHeader>(*g.Header);
    other.Header->RelSum[0] ^= 1;
    const common::Hash oh = *blockchain::BlockHash(other);
    EXPECT_TRUE(utils::VerifyStrofPublic(self_, brova::ByteView(oh.data(), oh.size()), g.Signature));
  }
  s_->Stop();
  EXPECT_EQ(log.With("_ALARM_ out").size(), 1u) << log.All();
  EXPECT_TRUE(log.Has(brova::Sprintf("_ALARM_ out H:%d on %s: %s beats the ugly %s — sent to 2",
                                     better->Head().Height, service::hex8(better->Head().PrevHash),
                                     service::hex8(blockchain::BlockHash(*better)),
                                     service::hex8(blockchain::BlockHash(*ugly)))))
      << log.All();
}

// The signature of the datagram as an implementation we did not write checks it: @noble/curves
// on BN254 verifies it under the node's DID over the clock-block hash, and refuses it over the
// hash of the same clock block naming another ugly block.
TEST_F(Alarms, TheDatagramsSignatureVerifiesUnderNobleCurves) {
  const testutil::Tool node = testutil::FindTool("node", "nodejs");
  VIMO_REQUIRE_TOOL(node);
  VIMO_REQUIRE(std::filesystem::exists(VIMO_SOURCE_DIR "/tests/node/node_modules/@noble/curves"),
               "the npm package @noble/curves (scripts/setup runs npm ci --prefix tests/node)");
  const BlockPtr ugly = Rival(2);
  ASSERT_TRUE(service::alarm(*s_, alarms(), Rival(1), ugly));
  const std::vector<ClockBlock> got = Received(a_);
  ASSERT_EQ(got.size(), 1u);
  ClockBlock other = got[0];
  other.Header = std::make_shared<blockchain::ClockBlockHeader>(*got[0].Header);
  other.Header->RelSum[0] ^= 1;
  // One line for the script: DID, message and signature in hex.
  auto line = [&](const ClockBlock& cb) {
    const common::Hash h = *blockchain::BlockHash(cb);
    return self_ + " " + brova::HexEncode(brova::ByteView(h.data(), h.size())) + " " +
           brova::HexEncode(got[0].Signature) + "\n";
  };
  struct Case {
    std::string name, input, first;
    int status;
  };
  const std::vector<Case> cases = {
      {"the datagram as received", line(got[0]), "ok 1", 0},
      {"another ugly block named", line(other), "bad 1 pairing check failed", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = home_.path() + "/alarm-sig.txt";
    std::ofstream(file, std::ios::trunc) << k.input;
    const testutil::ToolRun run = node.Run(
        testutil::ShellQuote(VIMO_SOURCE_DIR "/tests/node/bls_crosscheck.mjs") + " " +
        testutil::ShellQuote(file));
    EXPECT_EQ(run.status, k.status) << run;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), k.first) << run;
  }
}

// Which calls raise an alarm: once per better block, whatever the ugly block; none for a
// refused block off the tip or for the very floor block the node would write.
TEST_F(Alarms, WhichCallsRaiseAnAlarm) {
  const BlockPtr tip = s_->Latest();
  const BlockPtr floor = service::floorBlockOn(*tip, Centre());
  BlockPtr skewed = std::make_shared<Block>(*floor);
  skewed->Header = std::make_shared<blockchain::BlockHeader>(*floor->Header);
  skewed->Header->Timestamp += 1;
  BlockPtr offParent = std::make_shared<Block>(*skewed);
  offParent->Header = std::make_shared<blockchain::BlockHeader>(*skewed->Header);
  offParent->Header->PrevHash[0] ^= 1;
  const BlockPtr twoAbove = blockchain::handletest::Passive(*skewed, 1);
  const BlockPtr better = Rival(1);
  struct Case {
    std::string name;
    std::function<std::shared_ptr<ClockBlock>()> call;
    bool raised;
    common::Hash carried;  // the better block's hash when raised
  };
  const std::vector<Case> cases = {
      {"a better block", [&] { return service::alarm(*s_, alarms(), better, Rival(2)); }, true,
       blockchain::BlockHash(*better)},
      {"the same better block again", [&] { return service::alarm(*s_, alarms(), better, Rival(2)); },
       false, {}},
      {"the same better block for another ugly block",
       [&] { return service::alarm(*s_, alarms(), better, Rival(3)); }, false, {}},
      {"refused: its parent is not the tip", [&] { return service::alarmRefused(*s_, alarms(), offParent); },
       false, {}},
      {"refused: two above the tip", [&] { return service::alarmRefused(*s_, alarms(), twoAbove); },
       false, {}},
      {"refused: the floor block itself", [&] { return service::alarmRefused(*s_, alarms(), floor); },
       false, {}},
      {"refused: nothing", [&] { return service::alarmRefused(*s_, alarms(), nullptr); }, false, {}},
      {"refused on the tip", [&] { return service::alarmRefused(*s_, alarms(), skewed); }, true,
       blockchain::BlockHash(*floor)},
      {"refused on the tip again", [&] { return service::alarmRefused(*s_, alarms(), skewed); },
       false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::shared_ptr<ClockBlock> cb = k.call();
    EXPECT_EQ(cb != nullptr, k.raised);
    if (cb) {
      EXPECT_EQ(blockchain::BlockHash(*cb->NewBlock), k.carried);
    }
    const std::vector<ClockBlock> got =
        Received(a_, std::chrono::milliseconds(k.raised ? 3000 : 300));
    ASSERT_EQ(got.size(), k.raised ? 1u : 0u);
    if (k.raised) {
      EXPECT_EQ(got[0].Header->NewBlockHash, k.carried);
    }
  }
}

// A node whose own row is a client row sends no address.
class ClientRowAlarms : public Alarms {
 protected:
  bool SelfFull() override { return false; }
};

TEST_F(ClientRowAlarms, SendNoAddress) {
  std::shared_ptr<ClockBlock> cb = service::alarm(*s_, alarms(), Rival(1), Rival(2));
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->Header->Address, "");
  EXPECT_EQ(cb->Header->IsFull, s_->IsFullServer());
  const std::vector<ClockBlock> got = Received(a_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header->Address, "");
}

// A node without a key pair sends nothing.
class KeylessAlarms : public Alarms {
 protected:
  const servicetest::Keys& Keys() override { return keyless_; }
  // Its service key is a public key alone.
  static servicetest::Keys Keyless() {
    servicetest::Keys k(/*withServiceKey=*/false);
    k.identity->ServiceIdentities.push_back(brova::network::NewServiceIdentity(
        "MorvekService", *brova::Bn256(), std::make_shared<brova::Bn256G2Point>(*k.service.Public),
        nullptr));
    return k;
  }
  const servicetest::Keys keyless_ = Keyless();
};

TEST_F(KeylessAlarms, SendNothing) {
  ASSERT_FALSE(s_->sign);
  LogLines log;
  EXPECT_FALSE(service::alarm(*s_, alarms(), Rival(1), Rival(2)));
  EXPECT_TRUE(log.Has("_ALARM_ not sent: sign: ")) << log.All();
  EXPECT_TRUE(Received(a_, std::chrono::milliseconds(300)).empty());
  EXPECT_FALSE(log.Has("_ALARM_ out"));
}

TEST_F(Alarms, TheRefusedBlocksAreRememberedFor66Heights) {
  auto at = [](uint32_t h, uint32_t salt) {
    BlockPtr b = blockchain::handletest::Passive(Block{}, salt);
    b->Header->Height = h;
    return b;
  };
  const BlockPtr noted = at(30, 1), other = at(30, 2), far = at(97, 1), near = at(96, 1);
  // The noted block's header over a payload: the same header hash, another block.
  BlockPtr repaid = std::make_shared<Block>(*noted);
  repaid->Payload = std::make_shared<blockchain::Payload>();
  ASSERT_EQ(blockchain::BlockHash(*repaid), blockchain::BlockHash(*noted));
  LogLines log;
  alarms().noteRefusedUgly(noted, "why");
  EXPECT_TRUE(log.Has(brova::Sprintf("_ALARM_ found H:30: the chain's %s by %s fails our own "
                                     "check (why) — alarmed",
                                     service::hex8(blockchain::BlockHash(*noted)),
                                     utils::Short(noted->Head().NodeID))))
      << log.All();
  struct Case {
    std::string name;
    BlockPtr note;  // noted first, when given
    BlockPtr ask;
    bool want;
  };
  const std::vector<Case> cases = {
      {"the noted block", nullptr, noted, true},
      {"another block at its height", nullptr, other, false},
      {"its header over another payload", nullptr, repaid, false},
      {"a copy of the noted block", nullptr, std::make_shared<Block>(*noted), true},
      {"no block", nullptr, nullptr, false},
      {"after a note 66 heights higher", near, noted, true},
      {"after a note 67 heights higher", far, noted, false},
      {"the later note", nullptr, far, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.note) alarms().noteRefusedUgly(k.note, "why");
    EXPECT_EQ(alarms().refusedBefore(k.ask), k.want);
  }
}

// The gate's refusal of a synced block on the tip: the note with the last refusal reason, the
// alarm with the floor block handed to the direct send and broadcast, and the same block
// refused before.
TEST_F(Alarms, TheGatesRefusalSetsTheAlarmOff) {
  const BlockPtr tip = s_->Latest();
  const BlockPtr floor = service::floorBlockOn(*tip, Centre());
  BlockPtr bad = std::make_shared<Block>(*floor);
  bad->Header = std::make_shared<blockchain::BlockHeader>(*floor->Header);
  bad->Header->Timestamp += 1;
  LogLines log;
  const brova::Error err = service::applySyncedBlock(*s_, bad, "B");
  ASSERT_TRUE(err);
  const std::string why = service::stuckWhy(*s_);
  EXPECT_EQ(err.Message(), "sync block rejected at H_6: " + why);
  EXPECT_TRUE(log.Has(brova::Sprintf(
      "_ALARM_ found H:6: the chain's %s by %s fails our own check (%s) — alarmed",
      service::hex8(blockchain::BlockHash(*bad)), utils::Short(bad->Head().NodeID), why)))
      << log.All();
  EXPECT_EQ(service::applySyncedBlock(*s_, bad, "C").Message(),
            "H_6 refused before by our own check: not taken again");
  s_->Stop();
  const auto direct = fork_->Direct();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].first, "B");
  EXPECT_EQ(blockchain::BlockHash(*direct[0].second->NewBlock), blockchain::BlockHash(*floor));
  EXPECT_EQ(direct[0].second->Header->RelSum, blockchain::BlockHash(*bad));
  // The broadcast went out too (to whom the mesh map, dropped by the rollback, still names).
  EXPECT_TRUE(log.Has(brova::Sprintf("_ALARM_ out H:6 on %s: %s beats the ugly %s — sent to ",
                                     service::hex8(blockchain::BlockHash(*tip)),
                                     service::hex8(blockchain::BlockHash(*floor)),
                                     service::hex8(blockchain::BlockHash(*bad)))))
      << log.All();
}

}  // namespace
