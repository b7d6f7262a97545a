// The node service's start-up, identity, chain listener and small operations, on real LMDB
// stores in a temporary home, with the features not built yet noting what the service asks
// of them.
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle/registries.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/tip.h"
#include "brova/base/hex.h"
#include "brova/log/log.h"
#include "service/core/registries.h"
#include "service/net/net_test_util.h"
#include "service/net/udp_manager.h"
#include "service/payload/exp_pay.h"
#include "service/peers/mesh_map.h"
#include "service/sync/no_fork_judgement.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "utils/process_env.h"
#include "utils/short_form.h"

namespace {

using servicetest::Build;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using servicetest::NextBlock;
using servicetest::Recorder;
using service::Service;

std::string ShortHash(const blockchain::Block& b) {
  return utils::Short(blockchain::BlockHash(b.Head()).String());
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
}

// Notes a call in the recorder, and in the log, where its place among the service's own lines
// shows.
void Note(Recorder& rec, std::string what) {
  brova::log::Lvlf5("watch: %s", what);
  rec.Note(std::move(what));
}
std::string At(std::string_view what, const blockchain::BlockPtr& b) {
  return std::string(what) + " " + std::to_string(b->Head().Height);
}

// What the start-up, the chain listener and the sending routine ask of the features not built
// yet; each answers as the default does.
struct WatchedFork : service::NoForkJudgement {
  explicit WatchedFork(Recorder& r) : rec(r) {}
  void keptLoad() override { Note(rec, "keptLoad"); }
  void selfRevLoad() override { Note(rec, "selfRevLoad"); }
  void maybeSelfReview() override { Note(rec, "maybeSelfReview"); }
  void noteAccepted(const blockchain::BlockPtr& b) override { Note(rec, At("noteAccepted", b)); }
  void notePopped(const blockchain::BlockPtr& b) override { Note(rec, At("notePopped", b)); }
  Recorder& rec;
};
struct WatchedTopology : service::NoTopology {
  explicit WatchedTopology(Recorder& r) : rec(r) {}
  std::shared_ptr<service::TurnRelay> newTurn() override {
    Note(rec, "newTurn");
    return nullptr;
  }
  void noteRowChanged(const std::string& id) override { Note(rec, "noteRowChanged " + id); }
  void clearLastCol() override { Note(rec, "clearLastCol"); }
  Recorder& rec;
};
struct WatchedEvidence : service::NoEvidence {
  explicit WatchedEvidence(Recorder& r) : rec(r) {}
  void expPayLoop(const brova::network::Event&) override { Note(rec, "expPayLoop"); }
  void paidOnChain(const blockchain::BlockPtr& b) override { Note(rec, At("paidOnChain", b)); }
  void writeLatest(const blockchain::BlockPtr& b) override { Note(rec, At("writeLatest", b)); }
  void logWrite(const blockchain::BlockPtr& b, brova::Time now) override {
    if (b->Head().Height == 100) writeNow = now;
    Note(rec, At("logWrite", b));
  }
  void settleEvidence(const blockchain::BlockPtr& b) override { Note(rec, At("settleEvidence", b)); }
  void sendPayClaims(const blockchain::BlockPtr&) override { Note(rec, "sendPayClaims"); }
  void sendTransfer(const blockchain::BlockPtr&) override { Note(rec, "sendTransfer"); }
  Recorder& rec;
  brova::Time writeNow{};
};
struct WatchedRemote : service::NoRemoteQueries {
  explicit WatchedRemote(Recorder& r) : rec(r) {}
  void headerToClients(const blockchain::BlockPtr& b) override {
    Note(rec, At("headerToClients", b));
  }
  Recorder& rec;
};

// A home, a recorder of what the service asks of the features not built yet, and the keys of
// the service Start builds; `options` may be changed before.
class ServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> Start(bool full, const brova::Clock* clock = nullptr) {
    options = servicetest::Options(keys, full, clock);
    options.fork = fork;
    options.topology = topology;
    options.evidence = evidence;
    options.remote = remote;
    if (tune) tune(options);
    return Build(std::move(options));
  }
  Home home;
  Recorder rec;
  Keys keys;
  std::shared_ptr<WatchedFork> fork = std::make_shared<WatchedFork>(rec);
  std::shared_ptr<WatchedTopology> topology = std::make_shared<WatchedTopology>(rec);
  std::shared_ptr<WatchedEvidence> evidence = std::make_shared<WatchedEvidence>(rec);
  std::shared_ptr<WatchedRemote> remote = std::make_shared<WatchedRemote>(rec);
  // Changes the options Start builds with.
  std::function<void(Service::Options&)> tune;
  Service::Options options;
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

// How often each recorded start step ran on a client and on a full server: a client keeps
// no popped records, reviews nothing, has no TURN relay or TCP servers, opens UDP on a port
// the system chooses and runs no rounds; without their setting neither kind starts the test
// payments.
void ExpectStartSteps(const Recorder& rec, Service& s, size_t servers, bool full) {
  struct Step {
    const char* call;
    size_t client, full;
  };
  for (const Step& c : {Step{"keptLoad", 0, 1}, Step{"selfRevLoad", 0, 1},
                        Step{"expPayLoop", 0, 0}, Step{"newTurn", 0, 1}}) {
    EXPECT_EQ(rec.Count(c.call), full ? c.full : c.client) << c.call;
  }
  EXPECT_EQ(servers, full ? 2u : 0u);
  ASSERT_TRUE(s.udpManager);
  const uint16_t port = s.udpManager->localEndpoint().port();
  if (full) {
    EXPECT_EQ(port, 17939);
  } else {
    EXPECT_NE(port, 17939);
    EXPECT_NE(port, 0);
  }
  EXPECT_EQ(s.epochNo.load() > 0, full) << "a round started";
}

// The start-up opens the UDP manager on the port it asks for.
void AskedUDPPort(Service::Options& o) { o.udpPort.reset(); }

TEST_F(ServiceStart, AClientIsInPhoneModeWithAnEmptyWorkerQueue) {
  LogLines log;
  tune = AskedUDPPort;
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
  const size_t servers = s->tcp.addresses().size();
  s->Stop();
  // No self-review; and the watchdog returned at once, without noting a phase.
  EXPECT_EQ(rec.Count("maybeSelfReview"), 0u);
  ExpectStartSteps(rec, *s, servers, /*full=*/false);
  EXPECT_EQ(s->watch.lastPhaseNs(), 0);

  // Its reads of the chain go to its connectors, which fail clearly for now.
  LogLines reads;
  EXPECT_EQ(blockchain::Read_Height(*s->chain, 7), nullptr);
  ASSERT_EQ(reads.With("_OC_ Read_Height H_7").size(), 1u) << reads.All();
  EXPECT_NE(reads.With("_OC_ Read_Height H_7")[0].find("does not reach them yet"),
            std::string::npos);
}

// The test payments start only on a full server, and only when the environment says "1".
TEST_F(ServiceStart, TheTestPaymentsStartOnlyOnAFullServerWhoseSettingIsOne) {
  struct Case {
    bool full;
    std::optional<std::string> value;
    size_t calls;
  };
  for (const Case& c : {Case{true, std::nullopt, 0}, Case{true, "0", 0}, Case{true, "true", 0},
                        Case{true, "", 0}, Case{true, " 1", 0}, Case{true, "1", 1},
                        Case{false, std::nullopt, 0}, Case{false, "1", 0}}) {
    const std::string what = (c.full ? "full, " : "client, ") + c.value.value_or("unset");
    if (c.value) {
      utils::Env().Set(service::kExpPayVar, *c.value);
    } else {
      utils::Env().Unset(service::kExpPayVar);
    }
    rec.Clear();
    auto s = Start(c.full);
    ASSERT_TRUE(s) << what;
    s->Stop();
    EXPECT_EQ(rec.Count("expPayLoop"), c.calls) << what;
    s.reset();
    Home::Restart();
  }
  utils::Env().Forget(service::kExpPayVar);
}

TEST_F(ServiceStart, AFullServerReviewsItselfAndRunsTheWatchdog) {
  LogLines log;
  tune = AskedUDPPort;
  auto s = Start(/*full=*/true);
  ASSERT_TRUE(s);
  EXPECT_FALSE(blockchain::NoDB.load());
  EXPECT_TRUE(rec.Await("maybeSelfReview", 2));  // the genesis append, then the start task
  const size_t servers = s->tcp.addresses().size();
  s->Stop();
  ExpectStartSteps(rec, *s, servers, /*full=*/true);
  // The popped records load before the UDP manager opens, the servers start after it, and
  // the first round (the summary of its reset) starts after them; the watchdog has begun.
  const size_t kept = log.IndexOf("watch: keptLoad");
  const size_t udp = log.IndexOf("UDP Manager started on");
  const size_t tcp = log.IndexOf("StartTCPServers: Sync listening");
  const size_t round = log.IndexOf("_RX_ H:0 ");
  ASSERT_NE(round, std::string::npos) << log.All();
  EXPECT_LT(kept, udp);
  EXPECT_LT(udp, tcp);
  EXPECT_LT(tcp, round);
  EXPECT_GT(s->watch.lastPhaseNs(), 0);
}

TEST_F(ServiceStart, TCPServersThatDoNotStartAreLoggedAndTheNodeGoesOn) {
  // Another listener holds the sync port on the address the servers listen on.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io);
  const auto at = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 28633);
  taken.open(at.protocol());
  taken.bind(at);
  taken.listen();
  LogLines log;
  tune = [](Service::Options& o) { o.sessionAnyPort = false; };
  auto s = Start(true);
  ASSERT_TRUE(s);
  ASSERT_EQ(log.With("Failed to start TCP servers: Sync listen on :28633: ").size(), 1u)
      << log.All();
  EXPECT_TRUE(s->tcp.addresses().empty());
  EXPECT_TRUE(s->udpManager);
}

// ---- The chain listener ----

TEST_F(ServiceListener, OnlyHeightsDivisibleByAHundredStartTheSlashes) {
  auto s = Start(true);
  ASSERT_TRUE(s);
  for (uint32_t h = 1; h <= 101; ++h) ASSERT_TRUE(blockchain::Append_Block(*s->chain, NextBlock(*s)));
  s->Stop();
  // The slashing round reads the evidence once, at 100.
  EXPECT_EQ(s->slashes.reads(), 1u);
}

TEST_F(ServiceListener, TheBlockWorkRunsInItsOrderWithTheSlowPartsOnTasks) {
  brova::TestClock clock;
  auto s = Start(true, &clock);
  ASSERT_TRUE(s);
  ASSERT_TRUE(rec.Await("clearLastCol", 1));  // the genesis block's clean-up
  // The clean-up of each height runs once per block; while the node syncs, the round's
  // clock blocks and candidates go too.
  {
    std::lock_guard lock(s->syncMu);
    s->syncing = true;
  }
  {
    std::lock_guard lock(s->cbMu);
    s->goodMBs.push_back(NextBlock(*s));
  }
  rec.Clear();
  LogLines log;
  // Up to height 100, so that the slashes come too.
  for (uint32_t h = 1; h <= 100; ++h) {
    ASSERT_TRUE(blockchain::Append_Block(*s->chain, NextBlock(*s)));
  }
  s->Stop();  // every task has returned

  // The in-line steps, in order, on the appending task: the accept, the review, the row line,
  // the write line and the evidence.
  std::vector<std::string> inLine = rec.On(std::this_thread::get_id());
  std::erase_if(inLine, [](const std::string& c) { return !c.ends_with(" 100") &&
                                                          c != "maybeSelfReview"; });
  while (!inLine.empty() && inLine.front() == "maybeSelfReview") inLine.erase(inLine.begin());
  EXPECT_EQ(inLine, (std::vector<std::string>{"noteAccepted 100", "maybeSelfReview",
                                              "logWrite 100", "settleEvidence 100"}));
  const size_t accepted = log.IndexOf("watch: noteAccepted 100");
  const size_t rows = log.IndexOf("_ROW_ H:100 ");
  ASSERT_NE(rows, std::string::npos) << log.All();
  EXPECT_LT(accepted, rows);
  EXPECT_LT(rows, log.IndexOf("watch: logWrite 100"));
  // The slow parts, each once, on tasks of their own.
  EXPECT_EQ(s->slashes.reads(), 1u);
  for (const char* task : {"paidOnChain 100", "writeLatest 100", "headerToClients 100"}) {
    EXPECT_EQ(rec.Count(task), 1u) << task;
    const std::vector<std::string> mine = rec.On(std::this_thread::get_id());
    EXPECT_EQ(std::count(mine.begin(), mine.end(), task), 0) << task;
  }
  EXPECT_EQ(rec.Count("clearLastCol"), 100u);
  {
    std::lock_guard lock(s->cbMu);
    EXPECT_TRUE(s->goodMBs.empty());
  }
  // The write is logged against the network clock, which runs on the service's clock.
  EXPECT_EQ(evidence->writeNow, clock.Now());
}

TEST_F(ServiceListener, ProofViewGivesTheHeldProofsOfTheOrganizerRow) {
  auto s = Start(true);
  ASSERT_TRUE(s);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(blockchain::Append_Block(*s->chain, NextBlock(*s)));

  for (uint32_t h : {0u, 1u, 2u}) EXPECT_EQ(s->ProofView(h), std::nullopt) << h;

  // Height 3 holds nothing; 6 holds a proof of each member of its row, and beside it a proof
  // at another height and one of a node outside the row, which the view leaves out.
  EXPECT_EQ(s->ProofView(3), std::nullopt);
  auto row = blockchain::OrganizerRow(*s->chain, 6 - 1);
  ASSERT_TRUE(row);
  ASSERT_FALSE(row->empty());
  const common::Hash hc{};
  for (const std::string& member : *row) s->orgSigs.put(3, member, brova::Bytes{1}, hc);
  s->orgSigs.put(2, (*row)[0], brova::Bytes{2}, hc);
  s->orgSigs.put(3, "outside", brova::Bytes{3}, hc);
  const auto got = s->ProofView(6);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), row->size());
  for (const blockchain::Attend& a : *got) {
    EXPECT_EQ(a.H, 3u);
    EXPECT_NE(std::ranges::find(*row, a.DID), row->end()) << a.DID;
  }
  EXPECT_EQ(s->ProofView(7), std::nullopt);
}

TEST_F(ServiceListener, RowChangesMarkTheCachesAndTheOwnRow) {
  // No rounds: their sending routine appends the seeds, which takes the mark.
  tune = [](Service::Options& o) { o.rounds = false; };
  auto s = Start(true);
  ASSERT_TRUE(s);
  // The chain-derived seeds are stale after a row change: ChainDue says so, once.
  const auto seedsStale = [&] { return s->seedRefresh.ChainDue(s->clock.Mono(), {}); };
  seedsStale();
  rec.Clear();
  service::selfRowDirty.store(false);
  s->OnRowChanged("other");
  EXPECT_TRUE(seedsStale());
  EXPECT_FALSE(seedsStale());
  EXPECT_FALSE(service::selfRowDirty.load());
  s->OnRowChanged(s->NodeID());
  EXPECT_TRUE(seedsStale());
  EXPECT_TRUE(service::selfRowDirty.load());
  EXPECT_TRUE(service::ownRowDirty(*s));
  EXPECT_EQ(rec.Calls(),
            (std::vector<std::string>{"noteRowChanged other", "noteRowChanged " + s->NodeID()}));
}

TEST_F(ServiceListener, SplitsGoByTheBeautyOrderAndPopsAreKept) {
  auto s = Start(true);
  ASSERT_TRUE(s);
  // The beauty order: a signed block beats a passive one.
  auto passive = NextBlock(*s);
  auto active = blockchain::handletest::MakeBlock(*s->Latest(), {});
  EXPECT_TRUE(s->SplitJudge(passive, active));
  EXPECT_FALSE(s->SplitJudge(active, passive));
  rec.Clear();
  s->OnPop(passive);
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{"notePopped 1"});
  EXPECT_EQ(s->OwnRelSum(), common::Hash{});
}

// ---- Small operations ----

TEST_F(ServiceBlocks, WriteBlockToDiskAppendsAndAppliesTheMesh) {
  auto s = Start(true);
  ASSERT_TRUE(s);
  const std::string did = blockchain::handletest::DID(7);
  auto b1 = blockchain::handletest::MakeBlock(
      *s->Latest(), {{blockchain::handletest::Row(did, 1), blockchain::Attr::REGISTRATION}});
  EXPECT_TRUE(s->writeBlockToDisk(b1));
  ASSERT_TRUE(s->mesh.Find(did));
  EXPECT_TRUE(s->mesh.Find(did)->IsFull);
  // A block that does not extend the tip is not written, nor applied.
  s->mesh.Drop();
  EXPECT_FALSE(s->writeBlockToDisk(b1));
  EXPECT_FALSE(s->mesh.Find(did));
  EXPECT_EQ(s->GetLatestBlockHeight(), 1u);
}

TEST_F(ServiceBlocks, AClientOnlyMovesItsLatestBlock) {
  auto s = Start(false);
  ASSERT_TRUE(s);
  const std::string did = blockchain::handletest::DID(7);
  auto b = blockchain::handletest::MakeBlock(
      *s->Latest(), {{blockchain::handletest::Row(did, 1), blockchain::Attr::REGISTRATION}});
  b->Header->Height = 40;
  EXPECT_TRUE(s->writeBlockToDisk(b));
  EXPECT_EQ(s->GetLatestBlockHeight(), 40u);
  EXPECT_FALSE(s->mesh.Find(did));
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
  }
  EXPECT_FALSE(service::onOurChain(*s, child, nullptr));
}

TEST_F(ServiceRounds, StatusAndStopAllTimers) {
  LogLines log;
  // The test starts the round itself, on a clock that stands still.
  tune = [](Service::Options& o) { o.rounds = false; };
  brova::TestClock clock;
  auto s = Start(true, &clock);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->IsTimerRunning());
  s->StartNewTimer1();
  EXPECT_TRUE(s->IsTimerRunning());
  EXPECT_EQ(s->epochNo.load(), 1);
  // Time_1 takes no time: Time_2 follows, and its timer runs on a clock that stands still.
  ASSERT_TRUE(nettest::Eventually([&] {
    return s->timers.step.load() == 2 && s->timers.timer2.IsRunning();
  }));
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
  // No round: its Time_2 would arm the routine again.
  tune = [](Service::Options& o) { o.rounds = false; };
  brova::TestClock clock;
  auto s = Start(true, &clock);
  ASSERT_TRUE(s);
  rec.Clear();
  s->scheduleRoutine();
  clock.Advance(service::routineDelay(s->NodeID()));
  ASSERT_TRUE(rec.Await("sendTransfer", 1));
  s->Stop();  // the routine has returned
  // Start-up's own tasks may note their calls after the clear: only the routine's count here.
  std::vector<std::string> routine = rec.Calls();
  std::erase_if(routine, [](const std::string& c) {
    return c != "sendPayClaims" && c != "sendTransfer";
  });
  EXPECT_EQ(routine, (std::vector<std::string>{"sendPayClaims", "sendTransfer"}));
  // Then the seed appends: the chain's seeds were due (they start stale) and are appended, so
  // they are no longer; the column's were noted just now.
  EXPECT_FALSE(s->seedRefresh.ChainDue(clock.Mono(), {}));
  EXPECT_FALSE(s->seedRefresh.ColumnistDue(clock.Mono(), std::chrono::hours(1)));
}

}  // namespace
