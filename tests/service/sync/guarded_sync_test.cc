// The guarded sync on a real service and chain, transferring from a peer's sync server on
// loopback: the no-address report and its back-off, one guarded sync at a time, the
// once-guard of an unmet gap, the node without a database, a cached rival that loses, and a
// transfer from start to its sync-done line. The fork judgement is the test's, noting what
// the sync asks of it. The peer listens on the session port 28633, which a full server of
// another test holds on every address.
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/registries.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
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
#include "service/sync/no_fork_judgement.h"
#include "service/sync/sync_peer.h"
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

// The target's sync server listens here (on the sync port), as its clock blocks say.
const std::string kHintIP = "127.0.73.5";
const std::string kHint = kHintIP + ":17939";

// A passive block on `prev` as the lone server's chain carries it, which the gate of synced
// blocks takes.
BlockPtr PassiveOn(const blockchain::Block& prev) {
  auto b = std::make_shared<blockchain::Block>();
  *b->Header = blockchain::PassiveHeader(
      prev.Head().Height + 1,
      blockchain::TsAddMs(prev.Head().Timestamp,
                          service::timing::Ms(service::timing::kHeightSpacing)),
      blockchain::BlockHash(prev), blockchain::Genesis_NodeID());
  return b;
}

const std::string kBusy = R"({"type":"busy"})";
const std::string kBusyErr = "sync server is itself syncing (busy) — not served, try later";

// The fork judgement as a node without it, noting what the guarded sync asks of it; at a
// split ours stays.
class GuardFork : public service::NoForkJudgement {
 public:
  explicit GuardFork(Recorder& rec) : rec_(rec) {}
  bool splitJudge(const BlockPtr&, const BlockPtr&) override { return false; }
  void noteBranchLost(const std::string& node, uint32_t h) override {
    rec_.Note("noteBranchLost " + utils::Short(node) + " " + std::to_string(h));
  }
  void selfRevReset(uint32_t h) override { rec_.Note("selfRevReset " + std::to_string(h)); }
  service::HeightFlag syncReviewPoint(uint32_t h) override {
    rec_.Note("syncReviewPoint");
    return {h, true};
  }

 private:
  Recorder& rec_;
};

class GuardedSync : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys, /*full=*/true, &clock);
    o.rounds = false;
    o.fork = fork;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
  }

  // Blocks 1..n on top of genesis, not appended.
  std::vector<BlockPtr> Chain(uint32_t n) {
    std::vector<BlockPtr> out;
    BlockPtr b = s_->genesis;
    for (uint32_t h = 1; h <= n; ++h) out.push_back(b = PassiveOn(*b));
    return out;
  }
  void Guard(const std::string& node, uint32_t target, std::string_view hint = kHint,
             bool winner = false) {
    service::guardedSyncW(*s_, node, target, hint, /*gap=*/true, /*rejoin=*/false,
                          std::nullopt, winner);
  }
  // The error of a sync whose only address, the hint, answered busy.
  std::string BusyFrom(const std::string& node) const {
    return "syncFromNode: all 1 addresses failed for node " + node + ", last error: " + kBusyErr;
  }

  Home home;
  Keys keys;
  LogLines log;
  Recorder rec;
  brova::TestClock clock;
  std::shared_ptr<GuardFork> fork = std::make_shared<GuardFork>(rec);
  // The target's sync server: busy unless the test serves a chain.
  synctest::SyncPeer peer{kHintIP, 5, {kBusy}};
  std::shared_ptr<Service> s_;
  const std::string target = peer.did();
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
  EXPECT_EQ(peer.sessions(), 0);
  EXPECT_FALSE(s_->syncGuard.busy());
}

TEST_F(GuardedSync, OneAtATimeAndAFailureBacksOff) {
  // The target holds its answer until the test lets it go; then it is busy.
  peer.Hold();
  std::thread first([&] { Guard(target, 5); });
  ASSERT_TRUE(peer.AwaitGetblocks(1));
  EXPECT_TRUE(s_->isSyncing());
  EXPECT_EQ(s_->syncGuard.targetH.load(), 5u);
  EXPECT_EQ(blockchain::PeerDID.Load(), utils::Short(target));
  // A second one returns at once, leaving no back-off entry and dialling no one.
  Guard(DID(6), 7);
  EXPECT_EQ(s_->syncGuard.backoffSize(), 0u);
  EXPECT_EQ(peer.sessions(), 1);
  // The first one still holds the guard.
  EXPECT_TRUE(s_->syncGuard.busy());
  EXPECT_EQ(s_->syncGuard.targetH.load(), 5u);
  peer.Release();
  first.join();

  EXPECT_FALSE(s_->isSyncing());
  EXPECT_FALSE(s_->syncGuard.busy());
  EXPECT_EQ(s_->syncGuard.targetH.load(), 0u);
  EXPECT_TRUE(s_->syncGuard.backedOff(service::SyncGuard::key(target, 5), clock.Now(),
                                      service::timing::Of(service::timing::kSyncBackoff)));
  EXPECT_EQ(s_->stall.err(), BusyFrom(target));
  EXPECT_TRUE(log.Has("handleClock: sync via " + utils::Short(target) + " to H_5 failed: " +
                      BusyFrom(target)))
      << log.All();
  EXPECT_TRUE(log.Has("_SYNC_ done failure from H_0 to H_0, ours won, communication, in "))
      << log.All();
  // The pool cleaning drops the entry once it is a back-off period old.
  const brova::Duration period = service::timing::Of(service::timing::kSyncBackoff);
  s_->cleanSyncBackoff(clock.Now() + period - std::chrono::seconds(1));
  EXPECT_EQ(s_->syncGuard.backoffSize(), 1u);
  s_->cleanSyncBackoff(clock.Now() + period);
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
  cb->Header->NewBlockHash = blockchain::BlockHash(*chain[3]);
  // Offered again, the unsigned clock block is refused by the intake with this line.
  const std::string offered = "handleClock: cb " + utils::Short(target) + " has no signature error H_3";

  service::runCBSync(*s_, cb, true, true);
  service::runCBSync(*s_, cb, true, true);
  EXPECT_EQ(peer.getblocks(), 2);
  EXPECT_EQ(s_->tipH(), 0u);

  peer.Serve({chain[0], chain[1], chain[2]});
  service::runCBSync(*s_, cb, true, true);
  EXPECT_EQ(peer.sessions(), 3);
  EXPECT_EQ(s_->tipH(), 3u);
  EXPECT_EQ(s_->tipHash(), blockchain::BlockHash(*chain[2]));
  EXPECT_EQ(log.With(offered).size(), 1u) << log.All();
  EXPECT_EQ(rec.Count("selfRevReset 3"), 1u);
  EXPECT_TRUE(log.Has("_SYNC_ done success from H_0 to H_3, theirs won, communication, in "))
      << log.All();
  // Reached: the same clock block starts nothing more.
  service::runCBSync(*s_, cb, true, true);
  EXPECT_EQ(peer.sessions(), 3);
}

TEST_F(GuardedSync, ANodeWithoutADatabaseNeverSyncs) {
  blockchain::NoDB.store(true);
  Guard(target, 5);
  blockchain::NoDB.store(false);
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{});
  EXPECT_EQ(peer.sessions(), 0);
}

TEST_F(GuardedSync, ACachedRivalThatLosesTheSplitFetchesNothing) {
  const std::vector<BlockPtr> ours = Chain(2);
  for (const BlockPtr& b : ours) ASSERT_TRUE(blockchain::Append_Block(*s_->chain, b));
  // The target's rival block at 2, on our block 1, in the rival cache.
  const BlockPtr rival = Passive(*ours[0], 9);
  ASSERT_TRUE(s_->rivals.noteRival(target, rival, s_->tipH()));
  Guard(target, 2);
  EXPECT_EQ(rec.Count("noteBranchLost " + utils::Short(target) + " 2"), 1u);
  // Neither the cached branch nor the target's was taken.
  EXPECT_FALSE(log.Has("theirs won, cache")) << log.All();
  EXPECT_EQ(peer.sessions(), 0);
  EXPECT_TRUE(log.Has("_BEAUTY_ H:2 cache: ours more beautiful at the split H_2 → ours (kept), no sync"))
      << log.All();
  EXPECT_TRUE(log.Has("_SYNC_ done success from H_2 to H_2, ours won, cache, in ")) << log.All();
  EXPECT_EQ(s_->tipHash(), blockchain::BlockHash(*ours[1]));
}

}  // namespace
