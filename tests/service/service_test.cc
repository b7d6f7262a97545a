// The node service's start-up, identity, chain listener and small operations, on real LMDB
// stores in a temporary home, with seams that record what the service calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle/registries.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/tip.h"
#include "brova/base/hex.h"
#include "service/core/registries.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using servicetest::Build;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using servicetest::NextBlock;
using servicetest::Recorder;
using service::Seams;
using service::Service;

std::string ShortHash(const blockchain::Block& b) {
  return utils::Short(blockchain::BlockHash(b.Head()).String());
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
}

// A home, a recorder and a seams table to fill, and the keys of the service Start builds.
class ServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> Start(bool full, const brova::Clock* clock = nullptr) {
    return Build(keys, full, std::move(seams), clock);
  }
  Home home;
  Recorder rec;
  Seams seams;
  Keys keys;
};
using ServiceStart = ServiceTest;
using ServiceListener = ServiceTest;
using ServiceBlocks = ServiceTest;
using ServiceRounds = ServiceTest;
using ServiceRoutine = ServiceTest;

TEST_F(ServiceStart, LogsTheRandomSourceAndTheGenesisTip) {
  LogLines log;
  auto s = Start(/*full=*/true);
  ASSERT_TRUE(s);
  EXPECT_EQ(log.With("[RNG] ").size(), 1u) << log.All();
  const std::string want = "Your local state of the blockchain is at Height_0, BlockHash_" +
                           ShortHash(*blockchain::GetGenesisBlock());
  EXPECT_EQ(log.With(want).size(), 1u) << log.All();
  ASSERT_TRUE(s->Latest());
  EXPECT_EQ(s->Latest()->Head().Height, 0u);
  EXPECT_EQ(s->GetLatestBlockHeight(), 0u);
}

TEST_F(ServiceStart, ARestartReportsTheStoredTip) {
  blockchain::BlockPtr top;
  {
    auto s = Build(keys, true);
    ASSERT_TRUE(s);
    for (int i = 0; i < 3; ++i) {
      top = NextBlock(*s);
      ASSERT_TRUE(blockchain::Append_Block(*s->chain, top));
    }
  }
  Home::Restart();
  LogLines log;
  auto s = Build(keys, true);
  ASSERT_TRUE(s);
  const std::string want =
      "Your local state of the blockchain is at Height_3, BlockHash_" + ShortHash(*top);
  EXPECT_EQ(log.With(want).size(), 1u) << log.All();
  EXPECT_EQ(s->GetLatestBlockHeight(), 3u);
}

TEST_F(ServiceStart, ClearsTheStateFilesOfTheLastRun) {
  const std::string mail = home.state() + "/mail";
  std::filesystem::create_directories(mail + "/inbox");
  WriteFile(mail + "/inbox/m1", "hello");
  WriteFile(home.state() + "/dup.txt", "another run");
  WriteFile(home.state() + "/UPDATE.txt", "v2");
  WriteFile(home.state() + "/keep.txt", "stays");
  auto s = Start(true);
  ASSERT_TRUE(s);
  EXPECT_FALSE(std::filesystem::exists(mail));
  EXPECT_FALSE(std::filesystem::exists(home.state() + "/dup.txt"));
  EXPECT_FALSE(std::filesystem::exists(home.state() + "/UPDATE.txt"));
  EXPECT_TRUE(std::filesystem::exists(home.state() + "/keep.txt"));
}

TEST_F(ServiceStart, AMailLinkGoesAsALinkAndItsTargetKeepsItsFiles) {
  // The link's target lies outside the data directory, as a planted one would.
  const std::string target = home.path() + "/elsewhere";
  std::filesystem::create_directories(target + "/deep");
  WriteFile(target + "/deep/precious", "keep me");
  ASSERT_EQ(::symlink(target.c_str(), (home.state() + "/mail").c_str()), 0);
  // And a link inside a real mail folder, pointing out of it.
  auto s = Start(true);
  ASSERT_TRUE(s);
  struct stat st;
  EXPECT_NE(::lstat((home.state() + "/mail").c_str(), &st), 0);
  EXPECT_TRUE(std::filesystem::exists(target + "/deep/precious"));
}

TEST_F(ServiceStart, LinksInsideTheMailFolderAreNotFollowed) {
  const std::string target = home.path() + "/elsewhere";
  std::filesystem::create_directories(target);
  WriteFile(target + "/precious", "keep me");
  WriteFile(home.path() + "/file-precious", "keep me too");
  const std::string mail = home.state() + "/mail";
  std::filesystem::create_directories(mail + "/sub");
  ASSERT_EQ(::symlink(target.c_str(), (mail + "/sub/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((home.path() + "/file-precious").c_str(), (mail + "/filelink").c_str()), 0);
  auto s = Start(true);
  ASSERT_TRUE(s);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mail)));
  EXPECT_TRUE(std::filesystem::exists(target + "/precious"));
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/file-precious"));
}

TEST(ServiceIdentity, TheDIDIsTheServiceKeyElseTheServerKey) {
  Home home;
  struct Case {
    bool withServiceKey;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.withServiceKey);
    Keys keys(c.withServiceKey);
    const brova::Bn256KeyPair& used = c.withServiceKey ? keys.service : keys.server;
    auto s = Build(keys, true);
    ASSERT_TRUE(s);
    const std::string did = brova::HexEncode(used.Public->MarshalBinary());
    EXPECT_EQ(did.size(), 256u);
    EXPECT_EQ(s->NodeID(), did);
    EXPECT_EQ(Service::NetAddr_NodeID(*keys.identity), did);
    EXPECT_EQ(service::selfID.Load(), did);
    EXPECT_EQ(s->cloudSelf, did);
    // The signer signs with that key: its signatures verify against the DID.
    ASSERT_TRUE(s->sign);
    EXPECT_EQ(s->sign->DID(), did);
    const brova::Bytes msg = {1, 2, 3};
    auto sig = s->sanctionSign(msg);
    ASSERT_TRUE(sig);
    EXPECT_FALSE(s->sanctionVerify(did, msg, *sig));
    EXPECT_TRUE(s->sanctionVerify(did, brova::Bytes{1, 2, 4}, *sig));
    s.reset();
    Home::Restart();
  }
}

// A seams table that records the start-up steps of the later parts and the tasks.
Seams StartRecorder(Recorder& rec) {
  Seams seams;
  seams.maybeSelfReview = [&](Service&) { rec.Note("maybeSelfReview"); };
  seams.keptLoad = [&](Service&) { rec.Note("keptLoad"); };
  seams.selfRevLoad = [&](Service&) { rec.Note("selfRevLoad"); };
  seams.expPayLoop = [&](Service&, const brova::network::Event&) { rec.Note("expPayLoop"); };
  seams.newTurn = [&](Service&) -> std::shared_ptr<service::TurnRelay> {
    rec.Note("newTurn");
    return nullptr;
  };
  seams.openUDP = [&](Service&, std::string_view port) {
    rec.Note("openUDP " + std::string(port));
    return brova::Error();
  };
  seams.startTCP = [&](Service&) {
    rec.Note("startTCP");
    return brova::Error();
  };
  seams.startRound = [&](Service&, int64_t from) { rec.Note("startRound " + std::to_string(from)); };
  return seams;
}

// How often each recorded start step ran on a client and on a full server: a client keeps
// no popped records, reviews nothing, has no TURN relay or TCP servers and opens UDP on a
// port the system chooses; neither kind starts the test payments.
void ExpectStartSteps(const Recorder& rec, bool full) {
  struct Step {
    const char* call;
    size_t client, full;
  };
  for (const Step& c : {Step{"keptLoad", 0, 1}, Step{"selfRevLoad", 0, 1},
                        Step{"expPayLoop", 0, 0}, Step{"newTurn", 0, 1}, Step{"startTCP", 0, 1},
                        Step{"openUDP 0", 1, 0}, Step{"openUDP 17939", 0, 1},
                        Step{"startRound -1", 1, 1}}) {
    EXPECT_EQ(rec.Count(c.call), full ? c.full : c.client) << c.call;
  }
}

TEST_F(ServiceStart, AClientIsInPhoneModeWithAnEmptyWorkerQueue) {
  LogLines log;
  seams = StartRecorder(rec);
  auto s = Start(/*full=*/false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(blockchain::Phone.load());
  EXPECT_TRUE(blockchain::NoDB.load());
  EXPECT_FALSE(s->IsFullServer());
  EXPECT_EQ(log.With("_PHONE_ no ch.db, no pr.db: reads go to the connectors").size(), 1u);
  EXPECT_EQ(log.With("client: no sync server — it syncs from, and holds sessions to, full servers")
                .size(),
            1u);
  {
    std::shared_lock lock(s->chain->chainLock);
    ASSERT_EQ(s->chain->WorkerQueue.size(), 3u);
    for (const auto& row : s->chain->WorkerQueue) EXPECT_TRUE(row.empty());
  }
  EXPECT_EQ(s->Latest()->Head().Height, 0u);
  s->Stop();
  // No self-review; and the watchdog returned at once, without noting a phase.
  EXPECT_EQ(rec.Count("maybeSelfReview"), 0u);
  ExpectStartSteps(rec, /*full=*/false);
  EXPECT_EQ(s->watch.lastPhaseNs(), 0);

  // Its reads of the chain go to its connectors, which fail clearly for now.
  LogLines reads;
  EXPECT_EQ(blockchain::Read_Height(*s->chain, 7), nullptr);
  ASSERT_EQ(reads.With("_OC_ Read_Height H_7").size(), 1u) << reads.All();
  EXPECT_NE(reads.With("_OC_ Read_Height H_7")[0].find("does not reach them yet"),
            std::string::npos);
}

TEST_F(ServiceStart, AFullServerReviewsItselfAndRunsTheWatchdog) {
  seams = StartRecorder(rec);
  auto s = Start(/*full=*/true);
  ASSERT_TRUE(s);
  EXPECT_FALSE(blockchain::NoDB.load());
  EXPECT_TRUE(rec.Await("maybeSelfReview", 2));  // the genesis append, then the start task
  s->Stop();
  const std::vector<std::string> calls = rec.Calls();
  ExpectStartSteps(rec, /*full=*/true);
  // The first round starts with no epoch after the servers, and the watchdog has begun.
  const auto at = [&](std::string_view what) {
    return std::find(calls.begin(), calls.end(), what) - calls.begin();
  };
  EXPECT_LT(at("keptLoad"), at("openUDP 17939"));
  EXPECT_LT(at("openUDP 17939"), at("startTCP"));
  EXPECT_LT(at("startTCP"), at("startRound -1"));
  EXPECT_GT(s->watch.lastPhaseNs(), 0);
}

TEST_F(ServiceStart, AFailedHandlerRegistrationFailsTheConstructor) {
  LogLines log;
  seams.initHandlers = [](Service&) { return brova::Error::New("taken twice"); };
  Service::Options o;
  o.identity = keys.identity;
  o.full = true;
  o.seams = std::move(seams);
  auto s = Service::Create(std::move(o));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "taken twice");
  EXPECT_EQ(log.With("Fail to register handlers: taken twice").size(), 1u);
}

TEST_F(ServiceStart, TCPServersThatDoNotStartAreLoggedAndTheNodeGoesOn) {
  LogLines log;
  seams.startTCP = [](Service&) { return brova::Error::New("port 28633 taken"); };
  auto s = Start(true);
  ASSERT_TRUE(s);
  EXPECT_EQ(log.With("Failed to start TCP servers: port 28633 taken").size(), 1u);
}

// ---- The chain listener ----

TEST_F(ServiceListener, OnlyHeightsDivisibleByAHundredStartTheSlashes) {
  seams.submitSlashes = [&](Service&, uint32_t h) { rec.Note("submitSlashes " + std::to_string(h)); };
  auto s = Start(true);
  ASSERT_TRUE(s);
  for (uint32_t h = 1; h <= 101; ++h) ASSERT_TRUE(blockchain::Append_Block(*s->chain, NextBlock(*s)));
  s->Stop();
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{"submitSlashes 100"});
}

TEST_F(ServiceListener, TheBlockWorkRunsInItsOrderWithTheSlowPartsOnTasks) {
  brova::Time writeNow{};
  seams.noteAccepted = rec.OfBlock("noteAccepted");
  // The tip is already the new block when the work runs.
  seams.maybeSelfReview = [&](Service& s) {
    rec.Note("maybeSelfReview " + std::to_string(s.GetLatestBlockHeight()));
  };
  seams.submitSlashes = [&](Service&, uint32_t h) { rec.Note("submitSlashes " + std::to_string(h)); };
  seams.logRows = rec.OfBlock("logRows");
  seams.paidOnChain = rec.OfBlock("paidOnChain");
  seams.writeLatest = rec.OfBlock("writeLatest");
  seams.logWrite = [&](Service&, const blockchain::BlockPtr& b, brova::Time now) {
    writeNow = now;
    rec.Note("logWrite " + std::to_string(b->Head().Height));
  };
  seams.noteWon = rec.OfBlock("noteWon");
  seams.settleEvidence = rec.OfBlock("settleEvidence");
  seams.cleanWhileSyncing = rec.OfBlock("cleanWhileSyncing");
  seams.cleanEachHeightAt = [&](Service&, const blockchain::BlockPtr& b, uint32_t h) {
    rec.Note("cleanEachHeightAt " + std::to_string(b->Head().Height) + " " + std::to_string(h));
  };
  seams.headerToClients = rec.OfBlock("headerToClients");
  brova::TestClock clock;
  auto s = Start(true, &clock);
  ASSERT_TRUE(s);
  // Up to height 100, so that the slashes come too.
  for (uint32_t h = 1; h <= 100; ++h) {
    ASSERT_TRUE(blockchain::Append_Block(*s->chain, NextBlock(*s)));
  }
  s->Stop();  // every task has returned

  const auto of100 = [](std::vector<std::string> calls) {
    std::erase_if(calls, [](const std::string& c) { return !c.ends_with(" 100") && !c.ends_with(" 100 0"); });
    return calls;
  };
  // The in-line steps, in order, on the appending task.
  EXPECT_EQ(of100(rec.On(std::this_thread::get_id())),
            (std::vector<std::string>{"noteAccepted 100", "maybeSelfReview 100", "logRows 100",
                                      "logWrite 100", "noteWon 100", "settleEvidence 100"}));
  // The slow parts, each once, on tasks of their own.
  const std::vector<std::string> all = of100(rec.Calls());
  for (const char* task : {"submitSlashes 100", "paidOnChain 100", "writeLatest 100",
                           "cleanWhileSyncing 100", "cleanEachHeightAt 100 0",
                           "headerToClients 100"}) {
    EXPECT_EQ(std::count(all.begin(), all.end(), task), 1) << task;
  }
  EXPECT_EQ(all.size(), 12u);
  // The write is logged against the network clock, which runs on the service's clock.
  EXPECT_EQ(writeNow, clock.Now());
}

TEST_F(ServiceListener, ProofViewAsksTheHeldProofsOfTheOrganizerRow) {
  std::vector<std::pair<uint32_t, blockchain::DIDList>> asked;
  std::vector<blockchain::Attend> held;
  seams.heldProofs = [&](Service&, uint32_t h, const service::DIDs& row) {
    asked.emplace_back(h, row);
    return held;
  };
  auto s = Start(true);
  ASSERT_TRUE(s);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(blockchain::Append_Block(*s->chain, NextBlock(*s)));

  for (uint32_t h : {0u, 1u, 2u}) EXPECT_EQ(s->ProofView(h), std::nullopt) << h;
  EXPECT_TRUE(asked.empty());

  struct Case {
    uint32_t h;
    bool holds;
  };
  for (const Case c : {Case{3, false}, Case{3, true}, Case{6, true}, Case{7, false}}) {
    SCOPED_TRACE(c.h);
    asked.clear();
    held.clear();
    if (c.holds) {
      blockchain::Attend a;
      a.DID = s->NodeID();
      a.H = c.h - 3;
      held.push_back(a);
    }
    auto row = blockchain::OrganizerRow(*s->chain, c.h - 1);
    ASSERT_TRUE(row);
    const auto got = s->ProofView(c.h);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, c.h - 3);
    EXPECT_EQ(asked[0].second, *row);
    if (c.holds) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), 1u);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST_F(ServiceListener, RowChangesMarkTheCachesAndTheOwnRow) {
  seams.noteRowForSeeds = [&](Service&) { rec.Note("noteRowForSeeds"); };
  seams.noteRowChanged = [&](Service&, const std::string& id) { rec.Note("noteRowChanged " + id); };
  auto s = Start(true);
  ASSERT_TRUE(s);
  rec.Clear();
  service::selfRowDirty.store(false);
  s->OnRowChanged("other");
  EXPECT_FALSE(service::selfRowDirty.load());
  s->OnRowChanged(s->NodeID());
  EXPECT_TRUE(service::selfRowDirty.load());
  EXPECT_EQ(rec.Calls(),
            (std::vector<std::string>{"noteRowForSeeds", "noteRowChanged other", "noteRowForSeeds",
                                      "noteRowChanged " + s->NodeID()}));
}

TEST_F(ServiceListener, SplitsGoByTheBeautyOrderAndPopsAreKept) {
  seams.notePopped = rec.OfBlock("notePopped");
  auto s = Start(true);
  ASSERT_TRUE(s);
  // The beauty order: a signed block beats a passive one.
  auto passive = NextBlock(*s);
  auto active = blockchain::handletest::MakeBlock(*s->Latest(), {});
  EXPECT_TRUE(s->SplitJudge(passive, active));
  EXPECT_FALSE(s->SplitJudge(active, passive));
  s->OnPop(passive);
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{"notePopped 1"});
  EXPECT_EQ(s->OwnRelSum(), common::Hash{});
}

// ---- Small operations ----

TEST_F(ServiceBlocks, WriteBlockToDiskAppendsAndAppliesTheMesh) {
  seams.meshApply = rec.OfBlock("meshApply");
  auto s = Start(true);
  ASSERT_TRUE(s);
  auto b1 = NextBlock(*s);
  EXPECT_TRUE(s->writeBlockToDisk(b1));
  // A block that does not extend the tip is not written.
  EXPECT_FALSE(s->writeBlockToDisk(b1));
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{"meshApply 1"});
  EXPECT_EQ(s->GetLatestBlockHeight(), 1u);
}

TEST_F(ServiceBlocks, AClientOnlyMovesItsLatestBlock) {
  seams.meshApply = rec.OfBlock("meshApply");
  auto s = Start(false);
  ASSERT_TRUE(s);
  auto b = blockchain::handletest::Passive(*s->Latest());
  b->Header->Height = 40;
  EXPECT_TRUE(s->writeBlockToDisk(b));
  EXPECT_EQ(s->GetLatestBlockHeight(), 40u);
  EXPECT_TRUE(rec.Calls().empty());
}

TEST_F(ServiceBlocks, OnOurChainAndOwnH1) {
  auto s = Start(true);
  ASSERT_TRUE(s);
  EXPECT_EQ(service::ownH1(*s), nullptr);
  auto b1 = blockchain::handletest::MakeBlock(*s->Latest(), {});
  ASSERT_TRUE(blockchain::Append_Block(*s->chain, b1));
  auto b2 = NextBlock(*s);
  ASSERT_TRUE(blockchain::Append_Block(*s->chain, b2));
  ASSERT_TRUE(service::ownH1(*s));
  EXPECT_EQ(blockchain::BlockHash(service::ownH1(*s)->Head()), blockchain::BlockHash(b1->Head()));

  const auto tip = s->Latest();
  auto child = blockchain::handletest::Passive(*tip);
  auto grandchild = blockchain::handletest::Passive(*child);
  auto rival = blockchain::handletest::Passive(*b1, /*salt=*/7);
  struct Case {
    const char* name;
    blockchain::BlockPtr b;
    bool want;
  };
  for (const Case& c : {Case{"the tip's child", child, true}, Case{"two above", grandchild, false},
                        Case{"our block", b1, true}, Case{"the tip", tip, true},
                        Case{"a rival at 2", rival, false}, Case{"none", nullptr, false}}) {
    EXPECT_EQ(service::onOurChain(*s, c.b, tip), c.want) << c.name;
    EXPECT_EQ(s->seams.onOurChain(*s, c.b, tip), c.want) << c.name;
  }
  EXPECT_FALSE(service::onOurChain(*s, child, nullptr));
}

TEST_F(ServiceRounds, StatusAndStopAllTimers) {
  LogLines log;
  seams.startRound = [&](Service&, int64_t from) { rec.Note("startRound " + std::to_string(from)); };
  auto s = Start(true);
  ASSERT_TRUE(s);
  s->StartNewTimer1();
  EXPECT_EQ(rec.Count("startRound -1"), 2u);  // the constructor's and this one
  s->timers.timer2.Start(std::chrono::seconds(20));
  s->timers.timerStarted.store(1);
  s->timers.step.store(2);
  EXPECT_TRUE(s->IsTimerRunning());
  EXPECT_EQ(s->GetTimerStatus().rfind("Step=2, Elapsed=", 0), 0u);
  EXPECT_NE(s->GetTimerStatus().find("Height=0, Node=" + utils::Short(s->NodeID())),
            std::string::npos);
  s->StopAllTimers();
  EXPECT_EQ(log.With("Stopping all timers for synchronization").size(), 1u);
  EXPECT_FALSE(s->IsTimerRunning());
  EXPECT_EQ(s->timers.step.load(), 0);
  EXPECT_FALSE(s->timers.timer2.IsRunning());
  EXPECT_EQ(s->time5Ms(), 8000);
}

TEST_F(ServiceRoutine, SendsForTheLatestBlockInOrder) {
  seams.sendPayClaims = [&](Service&, const blockchain::BlockPtr&) { rec.Note("sendPayClaims"); };
  seams.sendTransfer = [&](Service&, const blockchain::BlockPtr&) { rec.Note("sendTransfer"); };
  seams.refreshChainSeeds = [&](Service&) { rec.Note("refreshChainSeeds"); };
  seams.noteColumnistSeeds = [&](Service&) { rec.Note("noteColumnistSeeds"); };
  // No round: its Time_2 would arm the routine again.
  seams.startRound = [](Service&, int64_t) {};
  brova::TestClock clock;
  auto s = Start(true, &clock);
  ASSERT_TRUE(s);
  s->scheduleRoutine();
  clock.Advance(service::routineDelay(s->NodeID()));
  ASSERT_TRUE(rec.Await("noteColumnistSeeds", 1));
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"sendPayClaims", "sendTransfer",
                                                   "refreshChainSeeds", "noteColumnistSeeds"}));
}

}  // namespace
