// The self-review over real chains in a temporary home: the state file as jq reads it and its
// loading, a clean review, an ugly ancestor alarmed against (a UDP sink on loopback is the
// node's clock-block receiver) and cut, a height that cannot be judged, an ugly block still
// held, the election waiting below the ugly height, the syncing point and the reset by a sync.
#include "service/sync/self_review.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/tip.h"
#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/base/timing.h"
#include "service/organizer_test_util.h"
#include "service/round/contests.h"
#include "service/round/round.h"
#include "service/sink_routes.h"
#include "service/sync/no_fork_judgement.h"
#include "pellan/program_setup.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"
#include "utils/short_form.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using servicetest::LogLines;

// The review's hooks on the chain, with a height whose judgement cannot be worked out and a
// cut that can be made to fail.
class Hooks : public service::ChainSelfRevHooks {
 public:
  using ChainSelfRevHooks::ChainSelfRevHooks;
  std::pair<bool, bool> selfRevJudge(const BlockPtr& b) override {
    if (b && b->Head().Height == unknownAt) return {false, false};
    return ChainSelfRevHooks::selfRevJudge(b);
  }
  bool selfRevCut(uint32_t h) override { return !failCut && ChainSelfRevHooks::selfRevCut(h); }
  uint32_t unknownAt = 0;
  bool failCut = false;
};

// The election asks the test's review whether it waits.
class WaitingFork : public service::NoForkJudgement {
 public:
  service::SelfReview* rev = nullptr;
  service::HeightFlag selfRevAwaiting(uint32_t tip) override {
    return rev ? rev->selfRevAwaiting(tip) : service::HeightFlag{};
  }
};

class SelfReview : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, true);
    o.rounds = false;
    o.fork = fork_;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    self_ = s_->NodeID();
    hooks_ = std::make_unique<Hooks>(*s_, alarms_);
    rev_ = std::make_unique<service::SelfReview>(*s_, *hooks_);
    fork_->rev = rev_.get();
  }
  void TearDown() override {
    if (s_) s_->Stop();
    fork_->rev = nullptr;
  }

  // Block 1 registers this node and eight colleagues as full servers; blocks on to tip are
  // floor blocks by the centre drawn for each, so that every one passes its evidence.
  void Registered(uint32_t tip) {
    std::vector<std::string> dids{self_};
    for (int i = 0; i < 8; ++i) {
      colleagues_.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
      dids.push_back(colleagues_.back()->DID());
    }
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
    for (size_t i = 0; i < dids.size(); ++i) {
      blockchain::Node row = blockchain::handletest::Row(dids[i], 1);
      row.Address = brova::Sprintf("127.0.0.%d:%d", 10 + i, 17939);
      rows.emplace_back(std::move(row), blockchain::Attr::REGISTRATION);
    }
    ASSERT_TRUE(blockchain::Append_Block(*s_->chain,
                                         blockchain::handletest::MakeBlock(*s_->Latest(), rows)));
    Grow(tip);
  }
  void Grow(uint32_t tip) {
    while (s_->tipH() < tip) ASSERT_TRUE(blockchain::Append_Block(*s_->chain, Floor(*s_->Latest())));
    ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));
  }
  blockchain::DIDList Drawn(uint32_t h) {
    return *blockchain::ChooseNewNode(*s_->chain, blockchain::signerDrawAt(h),
                                      blockchain::ROUsage::kWorkerQueue);
  }
  BlockPtr Floor(const Block& parent) {
    return service::floorBlockOn(parent, Drawn(parent.Head().Height + 1).front());
  }
  // A block at the next height with an empty payload signed by a registered colleague not
  // drawn to sign it.
  BlockPtr Outsider(const Block& parent) {
    const uint32_t h = parent.Head().Height + 1;
    const blockchain::DIDList signers = Drawn(h);
    const utils::BlsSign* k = nullptr;
    for (const auto& c : colleagues_) {
      if (std::ranges::find(signers, c->DID()) == signers.end()) k = c.get();
    }
    // Should the draw name every colleague, a key nobody registered signs instead.
    if (!k) k = &stranger_;
    auto b = std::make_shared<Block>();
    b->Header->Type = 1;
    b->Header->Height = h;
    b->Header->Timestamp = parent.Head().Timestamp + 60'000'000'000;
    b->Header->PrevHash = blockchain::BlockHash(parent);
    b->Payload = std::make_shared<blockchain::Payload>();
    b->Payload->Height = h - 1;
    b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
    b->Header->NodeID = k->DID();
    b->Signature = *k->Sign(orgtest::View(blockchain::BlockHash(*b->Header)));
    return b;
  }
  BlockPtr At(uint32_t h) { return blockchain::Read_Height(*s_->chain, h); }

  std::string Path() const { return home_.path() + "/selfreview.json"; }
  void WriteState(const std::string& text) {
    std::ofstream(Path(), std::ios::binary | std::ios::trunc) << text;
  }
  // Loads the saved state.
  void Load(const std::string& text) {
    WriteState(text);
    rev_->selfRevLoad();
  }
  // The review's line for tip.
  static std::string Line(const LogLines& log, uint32_t tip) {
    const std::vector<std::string> l = log.With(brova::Sprintf("_SELFREV_ H:%d reviewed", tip));
    return l.empty() ? "" : l.back().substr(l.back().find("_SELFREV_"));
  }
  // The line up to its next review, and the gap it names (checked against the next review).
  static std::string Head(const std::string& line, uint32_t tip) {
    const size_t at = line.find(" | next review H_");
    if (at == std::string::npos) return line;
    uint32_t next = 0, gap = 0;
    EXPECT_EQ(std::sscanf(line.c_str() + at, " | next review H_%u (gap %u)", &next, &gap), 2) << line;
    EXPECT_EQ(next, tip + gap) << line;
    EXPECT_GE(gap, 1u);
    EXPECT_LE(gap, 99u);
    return line.substr(0, at);
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  std::shared_ptr<WaitingFork> fork_ = std::make_shared<WaitingFork>();
  std::shared_ptr<service::Service> s_;
  std::string self_;
  service::Alarms alarms_;
  std::unique_ptr<Hooks> hooks_;
  std::unique_ptr<service::SelfReview> rev_;
  std::vector<std::unique_ptr<utils::BlsSign>> colleagues_;
  const utils::BlsSign stranger_{utils::NewBlsKeyPair()};
};

// No file: the first review starts on its own task and covers the chain from H_1; the file
// then holds version 2, the checkpoint and the next review, readable by its owner only.
TEST_F(SelfReview, WithoutAFileTheFirstReviewCoversTheChainFromHeightOne) {
  const testutil::Tool jq = testutil::FindTool("jq");
  VIMO_REQUIRE_TOOL(jq);
  Grow(30);
  ASSERT_FALSE(HasFatalFailure());
  LogLines log;
  rev_->selfRevLoad();
  EXPECT_FALSE(log.Has("_SELFREV_ load"));
  rev_->maybeSelfReview();
  for (int i = 0; i < 500 && Line(log, 30).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Head(Line(log, 30), 30),
            "_SELFREV_ H:30 reviewed 30 ancestor(s) from H_1: clean | checkpoint H_30");
  const service::selfRevState st = rev_->state();
  EXPECT_EQ(jq.Output("-c . " + testutil::ShellQuote(Path())),
            brova::Sprintf("{\"v\":2,\"checkpoint\":30,\"next_review\":%d}\n", st.NextReview));
  struct stat info {};
  ASSERT_EQ(::stat(Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(Path() + ".tmp"));
  // Below the next review nothing starts.
  log.Clear();
  rev_->maybeSelfReview();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(log.Has("reviewed")) << log.All();
}

TEST_F(SelfReview, WhatTheFileGives) {
  const std::string ugly = R"("ugly_h":470,"ugly_hash":"AQI=","served":true)";
  struct Case {
    std::string text;
    bool unreadable;
    std::string want;  // the state taken, as it is saved
  };
  const std::string zero = R"({"v":0,"checkpoint":0,"next_review":0})";
  const std::vector<Case> cases = {
      {R"({"v":1,"checkpoint":450,"next_review":470,)" + ugly + "}", false,
       R"({"v":2,"checkpoint":450,"next_review":470})"},
      {R"({"v":2,"checkpoint":450,"next_review":470,)" + ugly + "}", false,
       R"({"v":2,"checkpoint":450,"next_review":470,)" + ugly + "}"},
      {R"({"v":0,"checkpoint":450})", true, zero},
      {R"({"v":-1,"checkpoint":450})", true, zero},
      {std::string("\x93\x00\xfe{\"v\":2", 7), true, zero},
      {R"({"v":"2"})", true, zero},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    service::SelfReview rev(*s_, *hooks_);
    LogLines log;
    WriteState(k.text);
    rev.selfRevLoad();
    EXPECT_EQ(brova::json::Encode(rev.state()), k.want);
    EXPECT_EQ(log.Has(brova::Sprintf(
                  "_SELFREV_ %s unreadable — a fresh audit starts (the file stands)", Path())),
              k.unreadable)
        << log.All();
    EXPECT_EQ(*brova::ReadAll(Path()), k.text);
    if (!k.unreadable) {
      EXPECT_TRUE(log.Has(brova::Sprintf("_SELFREV_ loaded: checkpoint H_450, next review H_470")));
    }
  }
}

// One chain at tip 500 reviewed from checkpoint 450 in turn: clean; an ugly block at 470;
// a height not judgeable; an ugly block still held; the election below it; the syncing point;
// the record cleared once another block stands there; the reset by a sync.
TEST_F(SelfReview, ReviewsOfAChainAtTip500) {
  nettest::Peer sink;
  Registered(500);
  ASSERT_FALSE(HasFatalFailure());
  Load(R"({"v":2,"checkpoint":450,"next_review":500})");
  LogLines log;

  // Clean.
  rev_->selfReviewGuarded(500);
  EXPECT_EQ(Head(Line(log, 500), 500),
            "_SELFREV_ H:500 reviewed 50 ancestor(s) from H_451: clean | checkpoint H_500");
  EXPECT_EQ(rev_->state().Checkpoint, 500u);

  // Block 470 replaced by one signed outside the drawn signers; the review starts at 450.
  ASSERT_TRUE(blockchain::RollbackTo(*s_->chain, 469));
  const BlockPtr ugly = Outsider(*At(469));
  ASSERT_TRUE(ugly);
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, ugly));
  Grow(500);
  ASSERT_FALSE(HasFatalFailure());
  rev_->selfRevReset(450);
  EXPECT_TRUE(log.Has("_SELFREV_ sync requester: checkpoint H_500 → H_450 (synced)"));
  // A receiver of the node's clock blocks for the alarm.
  const std::string receiver = colleagues_[0]->DID();
  service::MeshEntry me;
  me.Down = {receiver};
  s_->mesh.Store(self_, std::move(me));
  service::MeshEntry at;
  at.IsFull = true;
  at.Addr = sink.target();
  s_->mesh.Store(receiver, std::move(at));

  log.Clear();
  rev_->selfReviewGuarded(500);
  EXPECT_EQ(Head(Line(log, 500), 500),
            brova::Sprintf("_SELFREV_ H:500 reviewed 20 ancestor(s) from H_451: UGLY ancestor "
                           "H_470 %s by %s — alarming; cut to the correct parent H_469, "
                           "height-gap sync to the correction | checkpoint H_469",
                           service::hex8(blockchain::BlockHash(*ugly)),
                           utils::Short(ugly->Head().NodeID)));
  EXPECT_EQ(s_->tipH(), 469u);
  service::selfRevState st = rev_->state();
  EXPECT_EQ(st.Checkpoint, 469u);
  EXPECT_EQ(st.UglyH, 470u);
  EXPECT_TRUE(st.Served);
  const common::Hash uglyHash = blockchain::BlockHash(*ugly);
  EXPECT_EQ(st.UglyHash, brova::Bytes(uglyHash.begin(), uglyHash.end()));
  // The queue stands for the tip it was cut to.
  EXPECT_EQ(blockchain::SnapshotWorkerQueue(*s_->chain).height, 469u);
  // The alarm carries the floor block the WQ[0] centre drawn for 470 builds on 469. (Its
  // datagram is not awaited here: the per-height cleaning of this chain's appends has passed
  // 470, and a send outlives no height the node has cleaned.)
  const BlockPtr floor = service::floorBlockOn(*At(469), Drawn(470).front());
  const std::string out = brova::Sprintf("_ALARM_ out H:470 on %s: %s beats the ugly %s — sent to 1",
                                         service::hex8(blockchain::BlockHash(*At(469))),
                                         service::hex8(blockchain::BlockHash(*floor)),
                                         service::hex8(uglyHash));
  for (int i = 0; i < 300 && !log.Has(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.Has(out)) << log.All();

  // The tip below the ugly height: the election waits.
  EXPECT_EQ(rev_->selfRevAwaiting(469).h, 470u);
  EXPECT_TRUE(rev_->selfRevAwaiting(469).ok);
  EXPECT_FALSE(rev_->selfRevAwaiting(470).ok);
  EXPECT_TRUE(service::processTime5(*s_, s_->epochNo.load()));
  EXPECT_TRUE(log.Has("_SELFREV_ H:470 no block of our own at the ugly height H_470: its WQM are "
                      "not available now — awaiting the correction (height-gap sync)"))
      << log.All();

  // The ugly block back, its cut failing: held, nothing judged, the checkpoint below it.
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, ugly));
  Grow(490);
  ASSERT_FALSE(HasFatalFailure());
  hooks_->failCut = true;
  log.Clear();
  rev_->selfReviewGuarded(490);
  EXPECT_EQ(Head(Line(log, 490), 490),
            "_SELFREV_ H:490 reviewed 0 ancestor(s) from H_470: clean | checkpoint H_469");

  // Another block at 470: the record is cleared.
  ASSERT_TRUE(blockchain::RollbackTo(*s_->chain, 469));
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, Floor(*At(469))));
  rev_->selfReviewGuarded(470);
  EXPECT_EQ(rev_->state().UglyH, 0u);
  EXPECT_EQ(rev_->state().Checkpoint, 470u);

  // The ugly block found again with a cut that fails: recorded, not served (and no second
  // alarm for the same better block).
  ASSERT_TRUE(blockchain::RollbackTo(*s_->chain, 469));
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, ugly));
  Grow(490);
  ASSERT_FALSE(HasFatalFailure());
  rev_->selfRevReset(469);
  log.Clear();
  rev_->selfReviewGuarded(490);
  EXPECT_EQ(Head(Line(log, 490), 490),
            brova::Sprintf("_SELFREV_ H:490 reviewed 1 ancestor(s) from H_470: UGLY ancestor "
                           "H_470 %s by %s — alarming | checkpoint H_469",
                           service::hex8(uglyHash), utils::Short(ugly->Head().NodeID)));
  EXPECT_FALSE(log.Has("_ALARM_ out"));
  const service::selfRevState unserved = rev_->state();
  EXPECT_EQ(unserved.UglyH, 470u);
  EXPECT_FALSE(unserved.Served);
  EXPECT_EQ(unserved.Checkpoint, 469u);
  EXPECT_EQ(s_->tipH(), 490u);

  // A sync with the record unserved and the tip above the checkpoint: cut to the checkpoint,
  // this sync not run; the next one runs.
  hooks_->failCut = false;
  log.Clear();
  const service::HeightFlag point = rev_->syncReviewPoint(495);
  EXPECT_EQ(point.h, 469u);
  EXPECT_FALSE(point.ok);
  EXPECT_TRUE(log.Has("_SELFREV_ an ugly ancestor above the checkpoint H_469: the chain H_490 cut "
                      "to it (the syncing point)"))
      << log.All();
  EXPECT_TRUE(log.Has("_SELFREV_ the syncing point moves from H_495 to the checkpoint H_469"));
  EXPECT_TRUE(log.Has("_SELFREV_ already at the syncing point H_469: this sync is not run"));
  EXPECT_EQ(s_->tipH(), 469u);
  EXPECT_TRUE(rev_->state().Served);
  const service::HeightFlag next = rev_->syncReviewPoint(495);
  EXPECT_EQ(next.h, 495u);
  EXPECT_TRUE(next.ok);

  // The correction arrives: the record is cleared by the next review.
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, Floor(*At(469))));
  Grow(480);
  ASSERT_FALSE(HasFatalFailure());
  hooks_->unknownAt = 475;
  log.Clear();
  rev_->selfReviewGuarded(480);
  EXPECT_EQ(rev_->state().UglyH, 0u);
  EXPECT_EQ(Head(Line(log, 480), 480),
            "_SELFREV_ H:480 reviewed 5 ancestor(s) from H_470: H_475 not judgeable here yet | "
            "checkpoint H_474");
  EXPECT_FALSE(rev_->selfRevAwaiting(470).ok);

  // A sync resets the checkpoint, also downwards.
  log.Clear();
  rev_->selfRevReset(460);
  EXPECT_TRUE(log.Has("_SELFREV_ sync requester: checkpoint H_474 → H_460 (synced)"));
  EXPECT_EQ(rev_->state().Checkpoint, 460u);
}

// A save that cannot be made is logged and the review goes on with its state in memory.
TEST_F(SelfReview, ASaveThatFailsLeavesTheReviewGoing) {
  Grow(10);
  ASSERT_FALSE(HasFatalFailure());
  rev_->selfRevLoad();
  std::filesystem::create_directory(Path() + ".tmp");
  LogLines log;
  rev_->selfReviewGuarded(10);
  EXPECT_TRUE(log.Has("_SELFREV_ not saved: open " + Path() + ".tmp: Is a directory")) << log.All();
  EXPECT_EQ(Head(Line(log, 10), 10),
            "_SELFREV_ H:10 reviewed 10 ancestor(s) from H_1: clean | checkpoint H_10");
  EXPECT_EQ(rev_->state().Checkpoint, 10u);
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

}  // namespace

namespace {

// Saves without end in the home it inherits.
VIMO_CHILD(selfrev_saves) {
  pellan::SetUpProgram();
  servicetest::Keys keys;
  service::Service::Options o = servicetest::Options(keys, true);
  o.rounds = false;
  auto s = servicetest::Build(std::move(o));
  if (!s) return 2;
  service::Alarms alarms;
  service::ChainSelfRevHooks hooks(*s, alarms);
  service::SelfReview rev(*s, hooks);
  rev.selfRevLoad();
  for (uint32_t h = 1;; ++h) rev.selfRevReset(h);
}

// A saver killed at any moment leaves a file that loads.
TEST(SelfReviewFile, ASaverKilledWithSignalNineLeavesAFileThatLoads) {
  servicetest::Home home;
  const std::string path = home.path() + "/selfreview.json";
  uint32_t last = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    testutil::ChildProcess child("selfrev_saves", {}, {.log = home.path() + "/child.log"});
    ASSERT_TRUE(child.started());
    for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << child.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
    child.Kill();
    EXPECT_EQ(child.Wait(), -SIGKILL);
    const std::optional<std::string> text = brova::ReadAll(path);
    ASSERT_TRUE(text);
    brova::Result<service::selfRevState> st = brova::json::Decode<service::selfRevState>(*text);
    ASSERT_TRUE(st) << *text;
    EXPECT_EQ(st->V, 2);
    EXPECT_GT(st->Checkpoint, 0u);
    last = st->Checkpoint;
  }
  EXPECT_GT(last, 0u);
}

}  // namespace
