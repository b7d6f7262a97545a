// The pool cleaning on a real full server (real chain, real local.db): the Time_3 pools of a
// queue member and of an outsider, the consensus pools against the cleaning height and the
// tip, the cleaning while syncing, the bucket walks with their edge heights, the told stamps,
// the stuck catch-up's ticks and the sixtieth-height checks.
#include "service/round/pool_cleaning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_store.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/core/releases.h"
#include "service/net/message_layer.h"
#include "service/net/net_test_util.h"
#include "service/round/handover.h"
#include "service/peers/row_cache.h"
#include "service/service_test_util.h"
#include "service/sync/no_fork_judgement.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using service::Service;
using std::chrono::seconds;

// What the cleaning asks of the features not built yet, recorded: the release self-check
// and the release fetch the doormat's reset starts.
class ReleaseWatch : public service::NoReleases {
 public:
  explicit ReleaseWatch(servicetest::Recorder& rec) : rec_(rec) {}
  void selfReleaseCheck(uint32_t h) override { rec_.Note("selfReleaseCheck " + std::to_string(h)); }
  void pullUntilDone() override { rec_.Note("pullUntilDone"); }

 private:
  servicetest::Recorder& rec_;
};

class PoolCleaning : public testing::Test {
 protected:
  void TearDown() override {
    if (s_) s_->Stop();
  }

  void Build(bool full = true) {
    service::Service::Options o = servicetest::Options(keys_, full, &clock_);
    o.rounds = false;
    o.releases = std::make_shared<ReleaseWatch>(rec_);
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
  }

  // Appends b and waits for the per-height cleaning the append starts on a task of its own,
  // which would race the test's calls: its last walk drops an undecodable "livefull" entry.
  void Append(const BlockPtr& b) {
    ASSERT_TRUE(s_->local.PutJSON("livefull", kMark, R"("mark")"));
    ASSERT_TRUE(blockchain::Append_Block(*s_->chain, b));
    ASSERT_TRUE(nettest::Eventually([&] { return !Held("livefull", kMark); }));
  }
  void Grow(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) Append(servicetest::NextBlock(*s_));
  }
  uint32_t CleanedAt() { return service::cleanedAt(*s_); }

  // A block at height h carrying the transactions, never appended (the walks read only it).
  static BlockPtr BlockWith(uint32_t h, std::vector<blockchain::TX> txs = {}) {
    auto b = std::make_shared<Block>();
    b->Header->Height = h;
    b->Payload = std::make_shared<blockchain::Payload>();
    b->Payload->Height = h - 1;
    b->Payload->TXs = std::move(txs);
    return b;
  }

  static std::shared_ptr<blockchain::Payload> PayloadAt(uint32_t h) {
    auto p = std::make_shared<blockchain::Payload>();
    p->Height = h;
    return p;
  }

  void StagePending() {
    {
      std::lock_guard lock(s_->pendingPK.mu);
      blockchain::Node row;
      row.ID = "staged";
      s_->pendingPK.rows.push_back(row);
      s_->pendingPK.attrs.push_back(blockchain::Attr::UPDATE);
      s_->pendingPK.pos["staged"] = {};
    }
    std::lock_guard lock(s_->pendingTX.mu);
    s_->pendingTX.txs["tx"] = blockchain::TX{};
    s_->pendingTX.pos["tx"] = {};
  }
  size_t PendingCount() {
    size_t n = 0;
    {
      std::lock_guard lock(s_->pendingPK.mu);
      n += s_->pendingPK.rows.size() + s_->pendingPK.attrs.size() + s_->pendingPK.pos.size();
    }
    std::lock_guard lock(s_->pendingTX.mu);
    return n + s_->pendingTX.txs.size() + s_->pendingTX.pos.size();
  }

  bool Held(std::string_view bucket, std::string_view key) {
    return s_->local.GetJSON(bucket, key).has_value();
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  servicetest::Recorder rec_;
  std::shared_ptr<Service> s_;
  static constexpr const char* kMark = "~append-cleaning";
};

TEST_F(PoolCleaning, AtTime3OnlyAQueueMemberKeepsItsPendingPools) {
  for (bool member : {true, false}) {
    SCOPED_TRACE(member ? "member" : "outsider");
    servicetest::Home::Restart();
    Build();
    Grow(2);
    const uint32_t tip = s_->GetLatestBlockHeight();
    if (member) {
      std::unique_lock lock(s_->chain->chainLock);
      s_->chain->WorkerQueue.resize(3);
      s_->chain->WorkerQueue[1].push_back({s_->NodeID()});
    }
    StagePending();
    s_->orgSigs.put(tip - 1, "signer", brova::Bytes{1}, common::Hash{});
    s_->orgSigs.put(tip, "signer", brova::Bytes{2}, common::Hash{});
    // A graduation's list held below the tip and one at it.
    s_->handover.hold(tip - 1, std::make_shared<const std::vector<service::HandoverMsg>>());
    rec_.Clear();
    service::cleanMempools(*s_, s_->Latest());
    EXPECT_EQ(PendingCount(), member ? 5u : 0u);
    // The hand-over's retirement, the organizer pruning and the slate tick run either way:
    // the node has no row, so its first tick in step with the network is a join.
    EXPECT_EQ(s_->handover.height(), 0u);
    EXPECT_TRUE(rec_.Await("pullUntilDone", 1));
    {
      std::lock_guard lock(s_->slate.mu);
      EXPECT_TRUE(s_->slate.decided);
    }
    // Below the tip, what the next clock blocks carry stays.
    EXPECT_TRUE(s_->orgSigs.get(tip - 1, "signer"));
    EXPECT_TRUE(s_->orgSigs.get(tip, "signer"));
    s_->Stop();
    s_.reset();
  }
}

// A queue member keeps its pool across heights; what lands leaves it with the cleaning of
// that height, so graduation no longer hands it on to be refused as already landed.
TEST_F(PoolCleaning, ALandedTransactionLeavesAMembersPoolAndTheHandOver) {
  Build();
  Grow(1);
  {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = {blockchain::Pairs({s_->NodeID()}), blockchain::Pairs({"other"}),
                              blockchain::Pairs({s_->NodeID()})};
  }
  blockchain::TX landed, waiting;
  landed.From = waiting.From = std::string(64, 'a');
  landed.To = waiting.To = std::string(64, 'b');
  landed.Balance = 7;
  waiting.Balance = 8;
  const std::string landedKey = blockchain::TXKey(landed), waitingKey = blockchain::TXKey(waiting);
  const blockchain::ReplayPos pos{.FromH = 1, .Ord = 1};
  ASSERT_TRUE(service::stageTXAt(*s_, landed, pos));
  ASSERT_TRUE(service::stageTXAt(*s_, waiting, pos));

  BlockPtr b = blockchain::handletest::MakeBlock(*s_->Latest(), {});
  b->Payload->TXs = {landed};
  Append(b);  // lands it (voided, unfunded) and waits for the cleaning of its height
  const uint32_t h = b->Head().Height;
  ASSERT_TRUE(blockchain::landedBelow(landed, h + 1));
  ASSERT_FALSE(blockchain::landedBelow(waiting, h + 1));
  {
    std::lock_guard lock(s_->pendingTX.mu);
    EXPECT_EQ(s_->pendingTX.txs.size(), 1u);
    EXPECT_TRUE(s_->pendingTX.txs.contains(waitingKey));
    EXPECT_FALSE(s_->pendingTX.pos.contains(landedKey));
    EXPECT_TRUE(s_->pendingTX.pos.contains(waitingKey));
  }
  // The Time_3 cleaning of a member leaves the rest alone.
  service::cleanMempools(*s_, s_->Latest());
  const service::Graduation g = service::graduate(*s_, s_->Latest(), nullptr);
  EXPECT_EQ(g.txs, 1);
  EXPECT_EQ(g.cleared, 0);
  EXPECT_TRUE(g.kept);
  std::lock_guard lock(s_->pendingTX.mu);
  EXPECT_EQ(s_->pendingTX.txs.size(), 1u);
  EXPECT_TRUE(s_->pendingTX.txs.contains(waitingKey));
}

TEST_F(PoolCleaning, ByAgeAboveTheTipMeasuresThePoolsByHAndTheRestByTheTip) {
  Build();
  Grow(3);
  service::net::MessageLayer& m = *s_->messages;
  {
    std::lock_guard lock(s_->mu);
    s_->finalizedPool["old"] = std::make_shared<service::FinalizedPayload>();
    s_->finalizedPool["old"]->Payload = PayloadAt(99);
    s_->finalizedPool["new"] = std::make_shared<service::FinalizedPayload>();
    s_->finalizedPool["new"]->Payload = PayloadAt(100);
    s_->finalizedPool["empty"] = std::make_shared<service::FinalizedPayload>();
    s_->committedPool["gone"] = {PayloadAt(98), PayloadAt(99)};
    s_->committedPool["kept"] = {PayloadAt(99), PayloadAt(100)};
  }
  {
    std::lock_guard lock(s_->cbMu);
    for (uint32_t h : {99u, 100u}) {
      auto cb = std::make_shared<blockchain::ClockBlock>();
      cb->NewBlock = BlockWith(h);
      s_->CBs.push_back(cb);
      s_->goodMBs.push_back(BlockWith(h));
    }
    s_->CBs.push_back(std::make_shared<blockchain::ClockBlock>());  // carries no block
  }
  {
    std::lock_guard lock(s_->candMu);
    s_->candidates = {"c97", "c98"};
    s_->candAt = {{"c97", 97}, {"c98", 98}, {"left", 50}};
  }
  // Clock blocks of heights 0 and 1 on tip 3: the first is older than tip - 2.
  common::Hash cbKey[2]{};
  for (uint32_t h : {0u, 1u}) {
    blockchain::ClockBlock cb;
    cb.NewBlock = BlockWith(h);
    cbKey[h][0] = static_cast<uint8_t>(h + 1);
    ASSERT_TRUE(m.admission().admitOncePerCB(cb, cbKey[h]));
  }
  // A seen message of height 97 (the cleaned height lifts its stored height).
  m.life().setCleanedAt(97);
  common::Hash msgKey{};
  msgKey[0] = 0x97;
  service::net::UDPMessage env;
  env.Type = "ANY";
  env.Height = 97;
  ASSERT_TRUE(m.admission().admitOncePerMsg(msgKey, env));
  ASSERT_EQ(m.admission().seenMsgHeight(msgKey), 97u);
  // Organizer signatures of heights 0 and 2: on tip 3 both stay, as clock blocks still carry
  // them (the prune's floor is tested with the pool).
  s_->orgSigs.put(0, "signer", brova::Bytes{1}, common::Hash{});
  s_->orgSigs.put(2, "signer", brova::Bytes{2}, common::Hash{});
  env.Height = 97;  // its life ends at 100
  const service::net::LifeSignal life = m.life().msgDone(env);

  service::cleanByAge(*s_, 99);
  EXPECT_TRUE(m.admission().seenMsgHeight(msgKey)) << "97 stays at H 99";
  EXPECT_FALSE(life->IsSet());

  service::cleanByAge(*s_, 100);
  EXPECT_EQ(m.life().cleanedAt(), 100u);
  EXPECT_TRUE(life->IsSet());
  EXPECT_FALSE(m.admission().seenMsgHeight(msgKey)) << "97 goes at H 100";
  EXPECT_FALSE(m.admission().seenCBHeight(cbKey[0]));
  EXPECT_TRUE(m.admission().seenCBHeight(cbKey[1]));
  EXPECT_TRUE(s_->orgSigs.get(0, "signer"));
  EXPECT_TRUE(s_->orgSigs.get(2, "signer"));
  {
    std::lock_guard lock(s_->mu);
    EXPECT_EQ(s_->finalizedPool.size(), 1u);
    EXPECT_TRUE(s_->finalizedPool.contains("new"));
    ASSERT_EQ(s_->committedPool.size(), 1u);
    ASSERT_EQ(s_->committedPool["kept"].size(), 1u);
    EXPECT_EQ(s_->committedPool["kept"][0]->Height, 100u);
  }
  {
    std::lock_guard lock(s_->cbMu);
    ASSERT_EQ(s_->CBs.size(), 1u);
    EXPECT_EQ(s_->CBs[0]->NewBlock->Head().Height, 100u);
    ASSERT_EQ(s_->goodMBs.size(), 1u);
    EXPECT_EQ(s_->goodMBs[0]->Head().Height, 100u);
  }
  {
    std::lock_guard lock(s_->candMu);
    EXPECT_EQ(s_->candidates, std::vector<std::string>{"c98"});
    EXPECT_EQ(s_->candAt, (std::map<std::string, uint32_t>{{"c98", 98}}));
  }
  // Below the tip the tip's height counts.
  service::cleanByAge(*s_, 1);
  EXPECT_EQ(m.life().cleanedAt(), 3u);
}

TEST_F(PoolCleaning, WhileSyncingTheRoundStateGoesAndTheMempoolsAreCleaned) {
  Build();
  for (bool syncing : {false, true}) {
    SCOPED_TRACE(syncing ? "syncing" : "not syncing");
    {
      std::lock_guard lock(s_->syncMu);
      s_->syncing = syncing;
    }
    {
      std::lock_guard lock(s_->cbMu);
      s_->CBs = {std::make_shared<blockchain::ClockBlock>()};
      s_->goodMBs = {BlockWith(5)};
    }
    StagePending();
    rec_.Clear();
    service::cleanWhileSyncing(*s_, BlockWith(5));
    std::lock_guard lock(s_->cbMu);
    EXPECT_EQ(s_->CBs.empty(), syncing);
    EXPECT_EQ(s_->goodMBs.empty(), syncing);
    // A tick while syncing decides nothing.
    std::lock_guard slate(s_->slate.mu);
    EXPECT_FALSE(s_->slate.decided);
  }
  EXPECT_EQ(PendingCount(), 0u);
}

TEST_F(PoolCleaning, BucketEntriesStayOrGoByTheirRules) {
  Build();
  const auto at = [&](seconds d) { return brova::json::Encode(clock_.Now() + d); };
  const std::string live = R"({"addr":"127.0.0.5:17939","last_h":900})";
  // The node is a full server whose row lists conn1 and conn2; "served" lists the node as
  // one of its connectors.
  const std::string self = s_->NodeID(), served = blockchain::handletest::DID(1);
  const auto ownRow = [&](std::vector<std::string> connectors) {
    blockchain::Node row = blockchain::handletest::Row(self, s_->GetLatestBlockHeight() + 1, std::move(connectors));
    row.Address = "127.0.0.9:17939";
    return row;
  };
  Append(blockchain::handletest::MakeBlock(
      *s_->Latest(), {{ownRow({"conn1@127.0.0.2:17939|5", "conn2|7"}), blockchain::Attr::REGISTRATION},
                      {blockchain::handletest::Row(served, 1, {self + "|2"}), blockchain::Attr::REGISTRATION}}));
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string bucket, key, value;
    uint32_t height;
    bool listed;  // the own row lists conn1 and conn2
    bool stays;
  };
  const std::vector<Case> cases = {
      {"livefull", "n", live, 1000, true, true},
      {"livefull", "n", live, 1001, true, false},
      {"livefull", "n", R"("not a record")", 10, true, false},
      {"colqmute", "c", at(seconds(300)), 10, true, true},
      {"colqmute", "c", at(seconds(-1)), 10, true, false},
      {"colqmute", "c", "12", 10, true, false},
      {"colfail", "conn1", "{}", 10, true, true},
      {"colfail", "conn2", "{}", 10, true, true},
      {"colfail", "conn3", "{}", 10, true, false},
      {"qrc", served, R"("card")", 10, true, true},
      {"qrc", "other", R"("card")", 10, true, false},
      {"doormat", "k", "1", 10, true, false},
      {"fastseen", "k", "1", 10, true, false},
      {"fastout", "k", "1", 10, true, false},
      {"fastcredit", "k", "1", 10, true, false},
      {"colfail", "conn1", "{}", 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket + " " + c.key.substr(0, 8) + " " + c.value + " at " + std::to_string(c.height));
    if (!c.listed) {
      // The own row changes its column: conn1 and conn2 leave it.
      Append(blockchain::handletest::MakeBlock(*s_->Latest(),
                                               {{ownRow({"conn4|9"}), blockchain::Attr::UPDATE}}));
      const std::shared_ptr<blockchain::Node> own = service::ownRow(*s_);
      ASSERT_TRUE(own && own->Connectors);
      ASSERT_EQ(*own->Connectors, std::vector<std::string>{"conn4|9"});
    }
    ASSERT_TRUE(s_->local.PutJSON(c.bucket, c.key, c.value));
    service::cleanEachHeightAt(*s_, BlockWith(c.height), 0);
    EXPECT_EQ(Held(c.bucket, c.key), c.stays);
    s_->local.ldDel(c.bucket, c.key);
  }
}

TEST_F(PoolCleaning, AToldEntryIsStampedWhenItsTransactionLandsAndGoesWhenItLandsAgain) {
  Build();
  blockchain::TX paid, other;
  paid.Balance = 7;
  other.Balance = 8;
  ASSERT_TRUE(s_->local.ldPut("told", "paid", service::ToldTX{paid, 0}));
  ASSERT_TRUE(s_->local.ldPut("told", "other", service::ToldTX{other, 0}));
  ASSERT_TRUE(s_->local.PutJSON("told", "broken", "[1,2"));
  EXPECT_TRUE(service::txSettled(*s_, BlockWith(500, {paid}), paid));
  EXPECT_FALSE(service::txSettled(*s_, BlockWith(500, {paid}), other));
  EXPECT_FALSE(service::txSettled(*s_, nullptr, paid));

  service::cleanEachHeightAt(*s_, BlockWith(500, {paid}), 0);
  service::ToldTX got;
  ASSERT_TRUE(s_->local.ldGet("told", "paid", got));
  EXPECT_EQ(got.seen, 500u);
  EXPECT_FALSE(Held("told", "broken"));
  // Block 500 again leaves the stamp as it is.
  service::cleanEachHeightAt(*s_, BlockWith(500, {paid}), 0);
  EXPECT_TRUE(Held("told", "paid"));

  service::cleanEachHeightAt(*s_, BlockWith(501, {paid}), 0);
  EXPECT_FALSE(Held("told", "paid"));
  service::ToldTX untouched;
  ASSERT_TRUE(s_->local.ldGet("told", "other", untouched));
  EXPECT_EQ(untouched.seen, 0u);
}

TEST_F(PoolCleaning, TheStuckCatchUpNeedsTwoTicksAtOneTip) {
  Build();
  Grow(100);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(CleanedAt(), 100u);
  // A catch-up is a per-height cleaning at the announced height less one: it lifts the
  // cleaning height and empties the buckets that every cleaning empties.
  const auto mark = [&] { ASSERT_TRUE(s_->local.PutJSON("fastseen", "k", "1")); };
  const auto caughtUp = [&] { return !Held("fastseen", "k"); };
  service::raiseNetTop(*s_, 103);
  mark();
  service::cleanWhenStuck(*s_);
  EXPECT_FALSE(caughtUp()) << "the first tick only notes the tip";
  EXPECT_EQ(CleanedAt(), 100u);
  service::cleanWhenStuck(*s_);
  EXPECT_TRUE(caughtUp());
  EXPECT_EQ(CleanedAt(), 102u);
  // Cleaned up to 102: nothing left to catch up.
  service::cleanByAge(*s_, 102);
  mark();
  service::cleanWhenStuck(*s_);
  EXPECT_FALSE(caughtUp());

  // A tip that moves at every tick never triggers it (a catch-up now would clean at 109).
  service::raiseNetTop(*s_, 110);
  for (int i = 0; i < 3; ++i) {
    Grow(1);
    service::cleanWhenStuck(*s_);
    EXPECT_LT(CleanedAt(), 109u);
  }
  // Two minutes after the loop began the announced height is forgotten. The service's own
  // tick comes in the 99 s as well: the tip has moved since the last.
  Grow(1);
  clock_.Advance(seconds(99));
  servicetest::Settle(clock_);
  Grow(1);
  service::cleanWhenStuck(*s_);
  EXPECT_EQ(s_->cleaning.netTop.load(), 110u);
  EXPECT_LT(CleanedAt(), 109u);
  clock_.Advance(seconds(1));
  servicetest::Settle(clock_);
  Grow(1);
  service::cleanWhenStuck(*s_);
  EXPECT_EQ(s_->cleaning.netTop.load(), 0u);
  EXPECT_LT(CleanedAt(), 109u);
}

TEST_F(PoolCleaning, EverySixtiethHeightStartsTheCrossChecks) {
  struct Case {
    bool full;
    uint32_t height;
    bool ipCheck;  // the chain's IP cross-check, which a node without a chain database skips
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {true, 120, true, {"selfReleaseCheck 120"}},
      {true, 121, false, {}},
      {true, 0, false, {}},  // the start-up's own check covers the genesis block
      {false, 120, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.full ? "full " : "client ") + std::to_string(c.height));
    servicetest::Home::Restart();
    servicetest::LogLines startUp;
    Build(c.full);
    // The start-up's own check of the genesis block runs as a task too: it is out first.
    if (c.full) {
      ASSERT_TRUE(nettest::Eventually([&] { return startUp.Has("_IPCHECK_ H:0 "); }));
    }
    rec_.Clear();
    servicetest::LogLines log;
    service::cleanEachHeightAt(*s_, BlockWith(c.height), 0);
    s_->Stop();  // the checks run as tasks: wait for them
    EXPECT_EQ(log.With(brova::Sprintf("_IPCHECK_ H:%d ", c.height)).size(), c.ipCheck ? 1u : 0u)
        << log.All();
    std::vector<std::string> got;
    for (const std::string& call : rec_.Calls()) {
      if (call.starts_with("selfRelease")) got.push_back(call);
    }
    EXPECT_EQ(got, c.calls);
    s_.reset();
  }
}

}  // namespace
