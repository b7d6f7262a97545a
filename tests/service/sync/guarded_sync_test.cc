// The guarded sync on a real service and chain, with the transfer seams recording what they
// were asked: the no-address report and its back-off, one guarded sync at a time, the
// once-guard of an unmet gap, the node without a database, a cached rival that loses, and a
// transfer from start to its sync-done line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/registries.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/clock.h"
#include "brova/network/sync.h"
#include "service/base/timing.h"
#include "service/intake/cb_intake.h"
#include "service/sync/guarded_sync.h"
#include "service/net/net_test_util.h"
#include "service/round/once_guards.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using blockchain::BlockPtr;
using blockchain::handletest::DID;
using blockchain::handletest::Passive;
using nettest::Eventually;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using servicetest::Recorder;
using service::Service;

const std::string kHint = "127.0.0.9:17939";

class GuardedSync : public ::testing::Test {
 protected:
  void SetUp() override {
    seams.syncFromNode = [this](Service& s, const std::string& node, uint32_t h,
                                std::string_view) {
      rec.Note("syncFromNode " + utils::Short(node) + " " + std::to_string(h));
      return transfer ? transfer(s) : brova::Error::New("no transfer here");
    };
    seams.syncFromCache = [this](Service&, const service::Blocks& b) {
      rec.Note("syncFromCache " + std::to_string(b.size()));
      return brova::Error();
    };
    seams.noteBranchLost = [this](Service&, const std::string& node, uint32_t h) {
      rec.Note("noteBranchLost " + utils::Short(node) + " " + std::to_string(h));
    };
    seams.noteSyncErr = [this](Service&, std::string_view text) {
      rec.Note("noteSyncErr " + std::string(text));
    };
    seams.selfRevReset = [this](Service&, uint32_t h) {
      rec.Note("selfRevReset " + std::to_string(h));
    };
    seams.syncReviewPoint = [this](Service&, uint32_t h) {
      rec.Note("syncReviewPoint");
      return service::HeightFlag{h, true};
    };
    seams.handleCB = [this](Service&, const std::shared_ptr<blockchain::ClockBlock>& cb,
                            bool again, std::string_view, const std::string&) {
      rec.Note("handleCB " + std::to_string(cb->NewBlock->Head().Height) + (again ? " again" : ""));
      return brova::Error();
    };
    // The rival cache holds `rival` for the target, as its own one-block chain; at a split
    // ours stays.
    seams.rivalOf = [this](Service&, const std::string& node) {
      return node == target ? rival : nullptr;
    };
    seams.rivalChain = [](Service&, const BlockPtr& b, const std::function<BlockPtr(uint32_t)>&) {
      return service::Blocks{b};
    };
    seams.bestCached = [](Service&, const BlockPtr&, uint32_t) { return service::Blocks{}; };
    seams.splitJudge = [](Service&, const BlockPtr&, const BlockPtr&) { return false; };
    s_ = servicetest::Build(keys, /*full=*/true, seams, &clock);
    ASSERT_TRUE(s_);
  }

  // Blocks 1..n on top of genesis, not appended.
  std::vector<BlockPtr> Chain(uint32_t n, uint32_t salt = 0) {
    std::vector<BlockPtr> out;
    BlockPtr b = s_->genesis;
    for (uint32_t h = 1; h <= n; ++h) out.push_back(b = Passive(*b, salt));
    return out;
  }
  void Guard(const std::string& node, uint32_t target, std::string_view hint = kHint,
             bool winner = false) {
    service::guardedSyncW(*s_, node, target, hint, /*gap=*/true, /*rejoin=*/false,
                          std::nullopt, winner);
  }

  Home home;
  Keys keys;
  LogLines log;
  Recorder rec;
  brova::TestClock clock;
  service::Seams seams;
  std::function<brova::Error(Service&)> transfer;  // set before a sync runs
  BlockPtr rival;                                   // set before a sync runs
  std::shared_ptr<Service> s_;
  const std::string target = DID(5);
};

TEST_F(GuardedSync, ATargetWithNoAddressButOursIsReportedOncePerBackOff) {
  // The target's only address is its connector's: this node.
  const std::string self = s_->NodeID();
  blockchain::Node t = blockchain::handletest::Row(target, 1, {self + "|1"}, /*full=*/false);
  blockchain::Node me = blockchain::handletest::Row(self, 1);
  ASSERT_TRUE(blockchain::Append_Block(
      *s_->chain, blockchain::handletest::MakeBlock(
                      *s_->Latest(), {{t, blockchain::Attr::REGISTRATION},
                                      {me, blockchain::Attr::REGISTRATION}})));
  const std::string line = "gap sync to " + utils::Short(target) +
                           " H_9: no address known — ignored, round continues";
  Guard(target, 9, "");
  Guard(target, 9, "");
  EXPECT_EQ(log.With(line).size(), 1u) << log.All();
  clock.Advance(service::timing::Of(service::timing::kSyncBackoff));
  Guard(target, 9, "");
  EXPECT_EQ(log.With(line).size(), 2u) << log.All();
  EXPECT_EQ(rec.Count("syncFromNode " + utils::Short(target) + " 9"), 0u);
  EXPECT_FALSE(s_->syncGuard.busy());
}

TEST_F(GuardedSync, OneAtATimeAndAFailureBacksOff) {
  brova::network::Event go;
  transfer = [&](Service& s) {
    EXPECT_TRUE(s.isSyncing());
    go.Wait();
    return brova::Error::New("peer gone");
  };
  std::thread first([&] { Guard(target, 5); });
  ASSERT_TRUE(rec.Await("syncFromNode " + utils::Short(target) + " 5", 1));
  EXPECT_EQ(s_->syncGuard.targetH.load(), 5u);
  EXPECT_EQ(blockchain::PeerDID.Load(), utils::Short(target));
  // A second one returns at once, leaving no back-off entry.
  Guard(DID(6), 7);
  EXPECT_EQ(s_->syncGuard.backoffSize(), 0u);
  EXPECT_EQ(rec.Count("syncFromNode " + utils::Short(DID(6)) + " 7"), 0u);
  go.Set();
  first.join();

  EXPECT_FALSE(s_->isSyncing());
  EXPECT_FALSE(s_->syncGuard.busy());
  EXPECT_EQ(s_->syncGuard.targetH.load(), 0u);
  EXPECT_TRUE(s_->syncGuard.backedOff(service::SyncGuard::key(target, 5), clock.Now(),
                                      service::timing::Of(service::timing::kSyncBackoff)));
  EXPECT_EQ(rec.Count("noteSyncErr peer gone"), 1u);
  EXPECT_TRUE(log.Has("handleClock: sync via " + utils::Short(target) + " to H_5 failed: peer gone"))
      << log.All();
  EXPECT_TRUE(log.Has("_SYNC_ done failure from H_0 to H_0, ours won, communication, in "))
      << log.All();
  // The pool cleaning drops the entry once it is a back-off period old.
  const brova::Duration period = service::timing::Of(service::timing::kSyncBackoff);
  s_->seams.cleanSyncBackoff(*s_, clock.Now() + period - std::chrono::seconds(1));
  EXPECT_EQ(s_->syncGuard.backoffSize(), 1u);
  s_->seams.cleanSyncBackoff(*s_, clock.Now() + period);
  EXPECT_EQ(s_->syncGuard.backoffSize(), 0u);
}

// A gap sync that leaves the tip below its target lets the next clock block of the gap start
// another; one that reaches it offers the clock block again on its new parent.
TEST_F(GuardedSync, AGapClockBlockSyncsUntilItsParentIsTheTip) {
  const std::vector<BlockPtr> chain = Chain(4);
  auto cb = std::make_shared<blockchain::ClockBlock>();
  cb->NewBlock = chain[3];
  cb->Header->NodeID = target;
  cb->Header->Address = kHint;
  cb->Header->Height = 4;
  const std::string asked = "syncFromNode " + utils::Short(target) + " 3";

  service::runCBSync(*s_, cb, true, true);
  service::runCBSync(*s_, cb, true, true);
  EXPECT_EQ(rec.Count(asked), 2u);

  transfer = [&](Service& s) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(blockchain::Append_Block(*s.chain, chain[i]));
    return brova::Error();
  };
  service::runCBSync(*s_, cb, true, true);
  EXPECT_EQ(rec.Count(asked), 3u);
  EXPECT_EQ(rec.Count("handleCB 4 again"), 1u);
  EXPECT_EQ(rec.Count("selfRevReset 3"), 1u);
  EXPECT_TRUE(log.Has("_SYNC_ done success from H_0 to H_3, theirs won, communication, in "))
      << log.All();
  // Reached: the same clock block starts nothing more.
  service::runCBSync(*s_, cb, true, true);
  EXPECT_EQ(rec.Count(asked), 3u);
}

TEST_F(GuardedSync, ANodeWithoutADatabaseNeverSyncs) {
  blockchain::NoDB.store(true);
  Guard(target, 5);
  blockchain::NoDB.store(false);
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{});
}

TEST_F(GuardedSync, ACachedRivalThatLosesTheSplitFetchesNothing) {
  const std::vector<BlockPtr> ours = Chain(2);
  for (const BlockPtr& b : ours) ASSERT_TRUE(blockchain::Append_Block(*s_->chain, b));
  rival = Passive(*ours[0], 9);
  Guard(target, 2);
  EXPECT_EQ(rec.Count("noteBranchLost " + utils::Short(target) + " 2"), 1u);
  EXPECT_EQ(rec.Count("syncFromCache 1"), 0u);
  EXPECT_EQ(rec.Count("syncFromNode " + utils::Short(target) + " 2"), 0u);
  EXPECT_TRUE(log.Has("_BEAUTY_ H:2 cache: ours more beautiful at the split H_2 → ours (kept), no sync"))
      << log.All();
  EXPECT_TRUE(log.Has("_SYNC_ done success from H_2 to H_2, ours won, cache, in ")) << log.All();
  EXPECT_EQ(s_->tipHash(), blockchain::BlockHash(*ours[1]));
}

}  // namespace
