// Signer rounds on a real service and its LMDB chain, on a driven clock, with a recording
// syncer in place of the guarded sync: one round per refused block while it runs and after it
// ended, the round's closing lines, the election's hold at Time_5 and the bounded wait for a
// busy guarded sync.
#include "service/sync/signer_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/chain/registries.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "service/base/timing.h"
#include "service/round/alarms.h"
#include "service/round/round.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/sync/no_fork_judgement.h"
#include "utils/short_form.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using servicetest::LogLines;
using namespace std::chrono_literals;

const std::string kS1 = blockchain::handletest::DID(1);
const std::string kS2 = blockchain::handletest::DID(2);

// Records each sync as "signer target" and runs the test's action for it; holds each sync
// while told to.
class Syncer : public service::SignerSyncer {
 public:
  void syncFrom(const std::string& signer, uint32_t target) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_; });
    const std::function<void(const std::string&)> act = action;
    lock.unlock();
    if (act) act(signer);
    rec.Note(signer + " " + std::to_string(target));
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  std::function<void(const std::string&)> action;  // set while no round runs
  servicetest::Recorder rec;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
};

// The election asks the test's rounds whether it holds.
class HoldingFork : public service::NoForkJudgement {
 public:
  service::SignerRounds* rounds = nullptr;
  service::Alarms* alarms = nullptr;
  service::HeightFlag refusedAwaiting(uint32_t tip) override {
    return rounds ? rounds->refusedAwaiting(tip, *alarms) : service::HeightFlag{};
  }
};

class SignerRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, true, &clock_);
    o.rounds = false;
    o.fork = fork_;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    self_ = s_->NodeID();
    while (s_->tipH() < 3) {
      ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
    }
    // The retired row the election checks the tip's author against, then the test's queue.
    ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));
    Queue({kS1, self_, "", kS2, kS1});
    rounds_ = std::make_unique<service::SignerRounds>(*s_, syncer_);
    fork_->rounds = rounds_.get();
    fork_->alarms = &alarms_;
  }
  void TearDown() override {
    syncer_.Hold(false);
    if (s_) s_->Stop();
    fork_->rounds = nullptr;
  }
  void Queue(const blockchain::DIDList& first) {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = {blockchain::Pairs(first), {}, {}};
  }
  // A block on the tip told apart by salt.
  BlockPtr OnTip(uint32_t salt) { return blockchain::handletest::Passive(*s_->Latest(), salt); }
  // Waits (real time) until the round of the block has ended.
  bool Ended(const BlockPtr& b) {
    for (int i = 0; i < 500; ++i) {
      const auto r = rounds_->roundAt(b->Head().Height);
      if (r && r->done && r->bad == blockchain::BlockHash(*b)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string Started(uint32_t h, int n, uint32_t to) {
    return brova::Sprintf("_ALARM_ H:%d syncing from each of its %d WQ[0] signers, to H_%d", h, n,
                          to);
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  std::shared_ptr<HoldingFork> fork_ = std::make_shared<HoldingFork>();
  std::shared_ptr<service::Service> s_;
  Syncer syncer_;
  service::Alarms alarms_;
  std::unique_ptr<service::SignerRounds> rounds_;
  std::string self_;
};

// One round per refused block: none while it runs, none after it ended for the same block,
// a new one for another block at its height. The target is the peers' tip when that is higher.
TEST_F(SignerRounds, OneRoundPerRefusedBlock) {
  const BlockPtr bad = OnTip(1), other = OnTip(2);
  const uint32_t h = bad->Head().Height;
  const uint32_t peerTip = blockchain::PeerTip.exchange(h + 5);
  LogLines log;
  syncer_.Hold(true);
  rounds_->syncSigners(bad);
  rounds_->syncSigners(bad);
  EXPECT_EQ(log.With(Started(h, 2, h + 5)).size(), 1u) << log.All();
  syncer_.Hold(false);
  ASSERT_TRUE(Ended(bad));
  EXPECT_EQ(syncer_.rec.Calls(), (std::vector<std::string>{kS1 + " " + std::to_string(h + 5),
                                                          kS2 + " " + std::to_string(h + 5)}));
  rounds_->syncSigners(bad);
  EXPECT_EQ(log.With("syncing from each of").size(), 1u);
  blockchain::PeerTip.store(0);
  rounds_->syncSigners(other);
  EXPECT_EQ(log.With(Started(h, 2, h)).size(), 1u) << log.All();
  ASSERT_TRUE(Ended(other));
  EXPECT_EQ(syncer_.rec.Calls().size(), 4u);
  blockchain::PeerTip.store(peerTip);
}

// How rounds end, one after another at the same height (each for another block), and whether
// the election holds then.
TEST_F(SignerRounds, HowARoundEndsAndWhenTheElectionHolds) {
  const uint32_t tip = s_->tipH(), h = tip + 1;
  struct Case {
    std::string name;
    blockchain::DIDList queue;
    std::function<void(const std::string&)> action;
    std::string line;
    bool allSame;
  };
  const auto refused = [&](const std::string& signer) { rounds_->noteSignerRefused(h, signer); };
  const BlockPtr good = OnTip(99);
  const std::vector<Case> cases = {
      {"only this node in the first row", {self_}, nullptr,
       brova::Sprintf("_ALARM_ H:%d 0 of 0 signer syncs refused by our check, the rest failed "
                      "otherwise — no wait", h),
       false},
      {"one signer refused, one unreachable", {kS1, kS2},
       [&](const std::string& signer) { if (signer == kS1) refused(signer); },
       brova::Sprintf("_ALARM_ H:%d 1 of 2 signer syncs refused by our check, the rest failed "
                      "otherwise — no wait", h),
       false},
      {"a signer brings another block at h", {kS1, kS2},
       [&](const std::string& signer) {
         if (signer == kS1) {
           ASSERT_TRUE(blockchain::Append_Block(*s_->chain, good));
         }
       },
       brova::Sprintf("_ALARM_ H:%d synced from signer %s: its block at H_%d passes our check — "
                      "no wait", h, utils::Short(kS1), h),
       false},
      {"every signer refused", {kS1, kS2}, refused,
       brova::Sprintf("_ALARM_ H:%d all 2 signer syncs refused by our check — waiting at H_%d "
                      "for the responsible WQM's correct block", h, tip),
       true},
  };
  uint32_t salt = 1;
  BlockPtr bad;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogLines log;
    Queue(k.queue);
    syncer_.action = k.action;
    bad = OnTip(salt++);
    alarms_.noteRefusedUgly(bad, "why");
    rounds_->syncSigners(bad);
    ASSERT_TRUE(Ended(bad));
    EXPECT_TRUE(log.Has(k.line)) << log.All();
    EXPECT_EQ(rounds_->signersAllRefused(h), k.allSame);
    if (s_->tipH() > tip) {
      ASSERT_TRUE(blockchain::RollbackTo(*s_->chain, tip));
    }
    const service::HeightFlag hold = rounds_->refusedAwaiting(tip, alarms_);
    EXPECT_EQ(hold.h, h);
    EXPECT_EQ(hold.ok, k.allSame);
  }
  syncer_.action = nullptr;
  EXPECT_EQ(syncer_.rec.Count(kS2 + " " + std::to_string(h)), 2u)
      << "the signer after the one that brought a block is not synced";

  // The hold at Time_5: no election while the refused block stands on the tip.
  LogLines log;
  EXPECT_TRUE(service::processTime5(*s_, s_->epochNo.load()));
  EXPECT_TRUE(log.Has(brova::Sprintf(
      "_ALARM_ H:%d no block of our own at H_%d where a synced block failed our check: its WQM "
      "are not available now — awaiting the correct block (height-gap sync)",
      h, h)))
      << log.All();
  // A later tip, or a refused block noted at h on another parent, ends the hold.
  EXPECT_FALSE(rounds_->refusedAwaiting(tip - 1, alarms_).ok);
  BlockPtr off = std::make_shared<Block>(*bad);
  off->Header = std::make_shared<blockchain::BlockHeader>(bad->Head());
  off->Header->PrevHash[0] ^= 1;
  alarms_.noteRefusedUgly(off, "why");
  EXPECT_TRUE(rounds_->signersAllRefused(h));
  EXPECT_FALSE(rounds_->refusedAwaiting(tip, alarms_).ok);
  LogLines after;
  EXPECT_TRUE(service::processTime5(*s_, s_->epochNo.load()));
  EXPECT_FALSE(after.Has("no block of our own")) << after.All();
}

// While another guarded sync runs, each signer waits for it, at most 60 s on the clock.
TEST_F(SignerRounds, ABusyGuardIsWaitedForAtMost60SPerSigner) {
  const BlockPtr bad = OnTip(1);
  const std::string first = kS1 + " " + std::to_string(bad->Head().Height);
  const std::string second = kS2 + " " + std::to_string(bad->Head().Height);
  ASSERT_TRUE(s_->syncGuard.claim());
  rounds_->syncSigners(bad);
  const brova::Duration most = service::timing::Of(service::timing::kSignerBusyWait);
  servicetest::RunFor(clock_, most - 1ms);
  EXPECT_EQ(syncer_.rec.Count(first), 0u);
  servicetest::RunFor(clock_, 1ms);
  EXPECT_TRUE(syncer_.rec.Await(first, 1));
  // The second signer's turn waits anew; the guard's end lets it go at the next look.
  servicetest::RunFor(clock_, most / 2);
  EXPECT_EQ(syncer_.rec.Count(second), 0u);
  s_->syncGuard.release();
  servicetest::RunFor(clock_, service::timing::Of(service::timing::kSignerBusyPoll));
  EXPECT_TRUE(syncer_.rec.Await(second, 1));
  ASSERT_TRUE(Ended(bad));
}

}  // namespace
