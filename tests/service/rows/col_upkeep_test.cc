// Column upkeep on a real full server over a real chain and local.db, with the driven clock:
// churn against connectors played by session servers on loopback (the drawn full server
// answering on its sync port, or another node in its place), the rotation time and its one
// stored gap, the own-row submission and its refusals (caught by a UDP sink standing in for
// the organizers), and the after-pass checks.
// Its connectors listen on the fixed ports of loopback addresses:
// ctest-resource-lock: vimo_ports
#include "service/rows/col_upkeep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/model/genesis.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/centres.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/core/registries.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/peers/columns.h"
#include "service/peers/row_cache.h"
#include "service/peers/seed_lists.h"
#include "service/row_test_util.h"
#include "service/rows/register_msgs.h"
#include "service/rows/self_update.h"
#include "service/rows/staged_rows.h"
#include "service/service_test_util.h"
#include "service/sink_routes.h"
#include "service/upkeep_world.h"
#include "service/whoami_peer.h"
#include "utils/short_form.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using service::Service;
using utils::Short;
using namespace std::chrono_literals;

using upkeeptest::KeyOf;
using upkeeptest::Signed;
using upkeeptest::World;

// ---- Churn ----

// This node's key where a test foretells the oracle's draw: the star cell drawn from holds
// the drawn server.
constexpr uint64_t kOwnKey = 100;

TEST(Churn, AFullServerReplacesOnlyAConnectorWithoutAFullServerRow) {
  enum class Drawn { kAnswers, kOtherNode, kRowChanges };
  struct Case {
    std::string name;
    bool clientRow;  // the third connector's row became a client's
    Drawn drawn;
    bool submitted;
  };
  const std::vector<Case> cases = {
      {"row became a client's", true, Drawn::kAnswers, true},
      {"still full, however many failures", false, Drawn::kAnswers, false},
      {"drawn server answers as another node", true, Drawn::kOtherNode, false},
      {"own row changed before the submission", true, Drawn::kRowChanges, false},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    World w(true, true, nullptr, kOwnKey);
    ASSERT_TRUE(w.s);
    servicetest::LogLines logs;
    const auto a = KeyOf(1);
    const auto b = KeyOf(2);
    const auto d = KeyOf(3);
    const std::string net = brova::Sprintf("127.57.%d.", 10 + ci);
    const std::string dAddr = net + "3:17939";
    const std::string g = blockchain::Genesis_NodeID();
    w.Write({{Signed(*a, true, net + "1:17939", {}), Attr::REGISTRATION},
             {Signed(*b, !c.clientRow, net + "2:17939", {}), Attr::REGISTRATION},
             {Signed(*d, true, dAddr, {}), Attr::REGISTRATION}});
    const std::vector<std::string> column = {g + "|1", a->DID() + "|1", b->DID() + "|1"};
    w.Write({{w.Own(column), Attr::REGISTRATION}});
    w.Grow(12);
    {
      auto pick = blockchain::ConnectorPick(*w.s->chain, w.s->NodeID(), w.s->tipH(),
                                            {g, a->DID(), b->DID()});
      ASSERT_TRUE(pick && *pick) << (pick ? "no row" : pick.error().Message());
      ASSERT_EQ((*pick)->ID, d->DID());
    }
    // Failures never churn a connector whose row is still a full server's.
    for (int i = 0; i < 5; ++i) {
      w.s->topology->noteConnectorDial(a->DID(), false);
      w.s->topology->noteConnectorDial(b->DID(), false);
    }
    const auto other = KeyOf(4);
    auto server = service::net::SessionServer::Listen(
        net + "3:28633", sesstest::ServerOptions(c.drawn == Drawn::kOtherNode ? other : d),
        [](const service::SessionPtr& sess) {
          while (sess->Recv(2s)) {
          }
        });
    ASSERT_TRUE(server) << server.error().Message();

    const std::string churnLine = "churn: connector " + Short(b->DID()) +
                                  " gone (3 failed OC-rail dials; on a server, no CB for >3 "
                                  "epochs) — replacing with " +
                                  Short(d->DID()) + " @ " + dAddr;
    // The submission waits for the lock while the row changes under it.
    std::unique_lock held(w.s->selfUpdate.selfUpdateMu, std::defer_lock);
    if (c.drawn == Drawn::kRowChanges) held.lock();
    std::thread pass([&] { w.s->topology->afterColSessionPass(w.OwnRow()); });
    if (c.drawn == Drawn::kRowChanges) {
      EXPECT_TRUE(nettest::Eventually([&] { return logs.Has(churnLine); })) << logs.All();
      w.Write({{w.Own({g + "|1", a->DID() + "|1"}), Attr::UPDATE}});
      held.unlock();
    }
    pass.join();
    const std::vector<Node> sent = w.Sent(c.submitted ? 1500ms : 500ms);
    if (c.submitted) {
      ASSERT_EQ(sent.size(), 1u) << logs.All();
      EXPECT_EQ(*sent[0].Connectors, (std::vector<std::string>{g, a->DID(), d->DID()}));
      EXPECT_TRUE(logs.Has(churnLine)) << logs.All();
      EXPECT_TRUE(logs.Has("churn: own row update submitted (addr=127.0.0.1:17939, peers=3)"));
    } else {
      EXPECT_TRUE(sent.empty()) << logs.All();
      EXPECT_FALSE(logs.Has("own row update submitted")) << logs.All();
    }
    EXPECT_EQ(logs.Has(churnLine), c.clientRow && c.drawn != Drawn::kOtherNode) << logs.All();
    if (c.drawn == Drawn::kOtherNode) {
      EXPECT_TRUE(logs.Has("roundTripOK: " + dAddr + " answered as " + other->DID() + ", not " +
                           d->DID()))
          << logs.All();
    }
    server.value()->Stop();
  }
}

TEST(Churn, AClientReplacesAConnectorAfterThreeFailedDialsInARow) {
  struct Case {
    std::string name;
    std::vector<bool> dials;  // the dials of the second connector, in order
    bool churned;
  };
  const std::vector<Case> cases = {
      {"three failures", {false, false, false}, true},
      {"two failures", {false, false}, false},
      {"a good dial in between", {false, false, true, false}, false},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    auto reg = std::make_shared<upkeeptest::Registry>();
    World w(true, /*full=*/false, reg);
    ASSERT_TRUE(w.s);
    servicetest::LogLines logs;
    const auto a = KeyOf(60);
    const auto b = KeyOf(61);
    const auto d = KeyOf(62);
    const std::string net = brova::Sprintf("127.57.%d.", 60 + ci);
    const std::string dAddr = net + "3:17939";
    const Node own = Signed(*w.me, false, "127.0.0.1:40000", {a->DID() + "|1", b->DID() + "|1"});
    {
      std::lock_guard lock(reg->mu);
      reg->rows = {own, Signed(*a, true, net + "1:17939", {}),
                   Signed(*b, true, net + "2:17939", {}), Signed(*d, true, dAddr, {})};
      reg->pick = reg->rows.back();
    }
    auto server = service::net::SessionServer::Listen(
        net + "3:28633", sesstest::ServerOptions(d), [](const service::SessionPtr& sess) {
          while (sess->Recv(2s)) {
          }
        });
    ASSERT_TRUE(server) << server.error().Message();
    for (bool ok : c.dials) w.s->topology->noteConnectorDial(b->DID(), ok);
    w.s->topology->afterColSessionPass(own);
    const std::string churnLine = "churn: connector " + Short(b->DID()) +
                                  " gone (3 failed OC-rail dials; on a server, no CB for >3 "
                                  "epochs) — replacing with " +
                                  Short(d->DID()) + " @ " + dAddr;
    EXPECT_EQ(logs.Has(churnLine), c.churned) << logs.All();
    server.value()->Stop();
  }
}

TEST(Churn, FailureCountsResetOnAGoodDialAndAreClearedWhenAConnectorLeaves) {
  World w;
  ASSERT_TRUE(w.s);
  const std::string id = KeyOf(9)->DID();
  auto& t = *w.s->topology;
  for (int i = 0; i < 2; ++i) t.noteConnectorDial(id, false);
  EXPECT_EQ(service::colFail(*w.s, id), 2);
  t.noteConnectorDial(id, true);
  EXPECT_EQ(service::colFail(*w.s, id), 0);
  for (int i = 0; i < 3; ++i) t.noteConnectorDial(id, false);
  EXPECT_EQ(service::colFail(*w.s, id), 3);
  t.clearColFail(id);
  EXPECT_EQ(service::colFail(*w.s, id), 0);
}

// ---- Rotation ----

TEST(Rotation, OneGapPerNewestEntryKeptInOneStoredKey) {
  World w;
  ASSERT_TRUE(w.s);
  const std::string g = blockchain::Genesis_NodeID();
  constexpr int64_t kStampS = 1'700'000'000;
  w.Write({}, kStampS);                          // H_1 in seconds
  w.Write({}, kStampS * 1'000'000'000);          // H_2 in nanoseconds
  const Node one = w.Own({g + "|1"});
  const Node two = w.Own({g + "|1", KeyOf(1)->DID() + "|2"});
  const std::string key1 = one.ID + "|1";
  const std::string key2 = one.ID + "|2";
  auto& t = *w.s->topology;

  const int64_t at = t.rotationAt(one);
  EXPECT_EQ(t.rotationAt(one), at);
  EXPECT_GE(at - kStampS, 86'400);
  EXPECT_LT(at - kStampS, 259'200);
  EXPECT_EQ(w.GapKeys(), 1u);

  // A newer entry draws again, and its key is the only one left.
  (void)t.rotationAt(two);
  EXPECT_EQ(w.GapKeys(), 1u);
  int64_t gap = 0;
  EXPECT_TRUE(w.s->local.ldGet("rotgap", key2, gap));
  EXPECT_FALSE(w.s->local.ldGet("rotgap", key1, gap));

  // Seconds and nanoseconds stamps of one instant give one time.
  ASSERT_TRUE(w.s->local.ldPut("rotgap", key1, int64_t{5000}));
  ASSERT_TRUE(w.s->local.ldPut("rotgap", key2, int64_t{5000}));
  EXPECT_EQ(t.rotationAt(one), kStampS + 5000);
  EXPECT_EQ(t.rotationAt(two), kStampS + 5000);

  // A value that does not decode is drawn again and replaced.
  ASSERT_TRUE(w.s->local.PutJSON("rotgap", key1, "\"soon\""));
  const int64_t redrawn = t.rotationAt(one);
  EXPECT_GE(redrawn - kStampS, 86'400);
  EXPECT_TRUE(w.s->local.ldGet("rotgap", key1, gap));
  EXPECT_EQ(kStampS + gap, redrawn);
  EXPECT_EQ(w.GapKeys(), 1u);

  // A store that lost the gap: the run keeps the one it drew.
  w.s->local.ldDel("rotgap", key1);
  EXPECT_EQ(t.rotationAt(one), redrawn);

  // No rotation time for a client's row or without a block at the newest entry height.
  Node client = one;
  client.IsFull = false;
  EXPECT_EQ(t.rotationAt(client), 0);
  EXPECT_EQ(t.rotationAt(w.Own({g + "|99"})), 0);
}

TEST(Rotation, DueByTheNetworkClock) {
  World w;
  ASSERT_TRUE(w.s);
  constexpr int64_t kStampS = 1'700'000'000;
  w.Write({}, kStampS);
  const Node own = w.Own({blockchain::Genesis_NodeID() + "|1"});
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(w.clock.Now().time_since_epoch()).count();
  ASSERT_TRUE(w.s->local.ldPut("rotgap", own.ID + "|1", now + 10 - kStampS));
  EXPECT_EQ(w.s->topology->rotationAt(own), now + 10);
  w.clock.Advance(9s);
  EXPECT_FALSE(w.s->topology->rotationDue(own));
  w.clock.Advance(1s);
  EXPECT_TRUE(w.s->topology->rotationDue(own));
}

// ---- Submission ----

class Submission : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w_.s);
    w_.Write({{w_.Own({blockchain::Genesis_NodeID() + "|1"}), Attr::REGISTRATION}});
    w_.Grow(12);
  }
  // A change of the domain: unlike the address, the row hash covers it.
  void Submit(const std::string& domain) {
    w_.s->topology->submitSelfUpdate("churn", [domain](Node& r) {
      r.Domain = domain;
      return true;
    });
  }
  World w_;
};

TEST_F(Submission, RefusedDuringTheCooldownUntilTheRowLands) {
  servicetest::LogLines logs;
  Submit("one.example");
  std::vector<Node> sent = w_.Sent();
  ASSERT_EQ(sent.size(), 1u) << logs.All();
  EXPECT_EQ(sent[0].Domain, "one.example");
  EXPECT_EQ(*sent[0].Connectors, std::vector<std::string>{blockchain::Genesis_NodeID()});
  EXPECT_TRUE(logs.Has("churn: own row update submitted (addr=127.0.0.1:17939, peers=1)"));

  // Within 60 s: refused, silently.
  Submit("two.example");
  w_.clock.Advance(59s);
  Submit("two.example");
  // Up to 300 s: refused while the registry does not hold the submitted row.
  w_.clock.Advance(2s);
  Submit("two.example");
  EXPECT_TRUE(w_.Sent(500ms).empty());
  w_.Write({{sent[0], Attr::UPDATE}});
  Submit("two.example");
  sent = w_.Sent();
  ASSERT_EQ(sent.size(), 1u) << logs.All();
  EXPECT_EQ(sent[0].Domain, "two.example");

  // A row of this node in flight holds any submission back.
  w_.clock.Advance(301s);
  auto carried = std::make_shared<blockchain::Payload>();
  carried->Nodes.push_back(sent[0]);
  {
    std::lock_guard lock(w_.s->mu);
    w_.s->committedPool[w_.org.id()].push_back(carried);
  }
  Submit("three.example");
  EXPECT_TRUE(w_.Sent(500ms).empty());
  {
    std::lock_guard lock(w_.s->mu);
    w_.s->committedPool.clear();
  }
  Submit("three.example");
  EXPECT_EQ(w_.Sent().size(), 1u);
}

TEST_F(Submission, AnOrganizerStagesItsOwnRow) {
  {
    std::unique_lock lock(w_.s->chain->chainLock);
    w_.s->chain->WorkerQueue = {{}, {}, blockchain::Pairs({w_.org.id(), w_.s->NodeID()})};
  }
  Submit("one.example");
  ASSERT_EQ(w_.Sent().size(), 1u);
  const auto [rows, kinds] = service::pendingPKCopy(*w_.s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, w_.s->NodeID());
  EXPECT_EQ(rows[0].Domain, "one.example");
}

TEST_F(Submission, ASubmissionWaitsForTheUpdateAndTheUpdateSkipsASubmission) {
  servicetest::LogLines logs;
  std::atomic<bool> done{false};
  std::thread waiting;
  {
    std::lock_guard held(w_.s->selfUpdate.selfUpdateMu);
    waiting = std::thread([&] {
      Submit("one.example");
      done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done.load());
    // The periodic update skips while a submission holds the lock: its short-row line stays
    // out.
    service::UpdateNodeViaUDP(*w_.s);
    EXPECT_FALSE(logs.Has("[COLUPD]")) << logs.All();
  }
  waiting.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(w_.Sent().size(), 1u);
  service::UpdateNodeViaUDP(*w_.s);
  EXPECT_TRUE(logs.Has("[COLUPD] own column update not sent:")) << logs.All();
}

TEST_F(Submission, AFailingSignerSubmitsNothing) {
  servicetest::LogLines logs;
  w_.s->sign = nullptr;
  Submit("one.example");
  EXPECT_TRUE(logs.Has("churn: signing failed: no key to sign with")) << logs.All();
  EXPECT_TRUE(w_.Sent(500ms).empty());
}

// ---- After-pass checks ----

TEST(AfterPass, AColumnWithoutAReachableConnectorFallsBackToASeed) {
  World w;
  ASSERT_TRUE(w.s);
  servicetest::LogLines logs;
  const auto seedKey = KeyOf(20);
  auto seed = service::net::SessionServer::Listen(
      "127.57.20.1:21488", sesstest::ServerOptions(seedKey),
      [](const service::SessionPtr& sess) {
        while (sess->Recv(2s)) {
        }
      });
  ASSERT_TRUE(seed) << seed.error().Message();
  ASSERT_FALSE(service::appendSeeds(service::doormatSeedsPath(true), {"127.57.20.1"}));
  // Neither connector has a row (so no literal-IP address), and each failed a dial.
  const std::string x = KeyOf(21)->DID();
  const std::string y = KeyOf(22)->DID();
  w.Write({{w.Own({x + "|1", y + "|1"}), Attr::REGISTRATION}});
  w.s->topology->noteConnectorDial(x, false);
  w.s->topology->noteConnectorDial(y, false);
  w.s->topology->afterColSessionPass(w.OwnRow());
  EXPECT_TRUE(nettest::Eventually([&] {
    return logs.Has("maintainSeedSessions: holding a session to seed 127.57.20.1 (" +
                    seedKey->DID() + ")");
  })) << logs.All();
  seed.value()->Stop();
}

TEST(AfterPass, EveryTwentiethPassRunsTheChecksOfAFullServer) {
  World w;
  ASSERT_TRUE(w.s);
  servicetest::LogLines logs;
  const auto c = KeyOf(30);
  const auto named = KeyOf(31);
  whoamitest::Connector conn("127.57.30.1:28633", c);
  w.Write({{Signed(*c, true, "127.57.30.1:17939", {}), Attr::REGISTRATION}});
  w.Write({{w.Own({c->DID() + "|1"}), Attr::REGISTRATION},
           {Signed(*named, false, "", {w.s->NodeID() + "|1"}), Attr::REGISTRATION}});
  const Node own = w.OwnRow();
  // Quiet since long before the first check; the domain wanted differs from the row's.
  w.s->colUpkeep.reachWatchFrom = w.s->clock.UnixNano() - int64_t{700} * 1'000'000'000;
  service::OwnDomain.Store("upkeep.example");
  auto& t = *w.s->topology;
  for (int i = 0; i < 19; ++i) t.afterColSessionPass(own);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(conn.whoamis(), 0u);
  t.afterColSessionPass(own);
  EXPECT_TRUE(nettest::Eventually([&] { return conn.whoamis() == 1; })) << logs.All();
  EXPECT_TRUE(nettest::Eventually([&] { return logs.Has("[REACH] 1 rows name"); }))
      << logs.All();
  EXPECT_TRUE(nettest::Eventually([&] {
    return logs.Has("_SEED_ own domain \"upkeep.example\" (-dn) into the row");
  })) << logs.All();
  for (int i = 0; i < 20; ++i) t.afterColSessionPass(own);
  EXPECT_TRUE(nettest::Eventually([&] { return conn.whoamis() == 2; })) << logs.All();
  service::OwnDomain.Store("");
}

TEST(AfterPass, ADueRotationIsPerformedByThePassAndNothingBeforeIt) {
  World w(true, true, nullptr, kOwnKey);
  ASSERT_TRUE(w.s);
  servicetest::LogLines logs;
  const auto d = KeyOf(70);
  const std::string dAddr = "127.57.70.3:17939";
  auto server = service::net::SessionServer::Listen(
      "127.57.70.3:28633", sesstest::ServerOptions(d), [](const service::SessionPtr& sess) {
        while (sess->Recv(2s)) {
        }
      });
  ASSERT_TRUE(server) << server.error().Message();
  const int64_t nowS =
      std::chrono::duration_cast<std::chrono::seconds>(w.clock.Now().time_since_epoch()).count();
  // Blocks stamped in seconds, well before now.
  w.Write({{Signed(*d, true, dAddr, {}), Attr::REGISTRATION}}, nowS - 1000);
  w.Grow(12, nowS - 1000);
  const uint32_t limit = service::fullColumnLimit(*w.s, w.s->tipH() + 1);
  std::vector<std::string> ids = {blockchain::Genesis_NodeID()};
  for (uint32_t i = 1; i < limit; ++i) ids.push_back(rowtest::Key{}.id());
  std::vector<std::string> column;
  for (uint32_t i = 0; i < limit; ++i) column.push_back(ids[i] + "|1");
  // The newest entry's block plus the gap is 100 s from now. The gap is stored before the row
  // lands: a task of the service reading the new row draws no gap of its own then.
  uint32_t newest = 0;
  for (const std::string& e : column) {
    newest = std::max(newest, service::colEntryHeight(e).value_or(0));
  }
  ASSERT_GT(newest, 0u);
  ASSERT_TRUE(w.s->local.ldPut("rotgap", w.s->NodeID() + "|" + std::to_string(newest),
                               int64_t{1100}));
  w.Write({{w.Own(column), Attr::REGISTRATION}}, nowS - 1000);
  const uint32_t tip = w.s->tipH();
  {
    const std::set<std::string> taken(ids.begin(), ids.end());
    auto pick = blockchain::ConnectorPick(*w.s->chain, w.s->NodeID(), tip, taken);
    ASSERT_TRUE(pick && *pick);
    ASSERT_EQ((*pick)->ID, d->DID());
  }
  // The own-row cache read the row (and its rotation time) when it landed: read it again.
  service::markOwnRowDirty(*w.s);
  ASSERT_TRUE(service::ownRow(*w.s));
  EXPECT_TRUE(logs.Has("[ROTATE] column full — next rotation at " +
                       service::utcText(nowS + 100) + " UTC"))
      << logs.All();
  ASSERT_FALSE(service::selfCheckDue(*w.s));
  const Node own = w.OwnRow();
  w.s->topology->afterColSessionPass(own);
  EXPECT_TRUE(w.Sent(500ms).empty());

  w.clock.Advance(100s);
  ASSERT_TRUE(service::selfCheckDue(*w.s));
  w.s->topology->afterColSessionPass(own);
  const std::vector<Node> sent = w.Sent();
  ASSERT_EQ(sent.size(), 1u) << logs.All();
  EXPECT_TRUE(logs.Has("[ROTATE] rotation (24–72 h): " + Short(d->DID()) + " (drawn at H_" +
                       std::to_string(tip) + ") replaces "))
      << logs.All();
  EXPECT_EQ(sent[0].Connectors->size(), limit);
  EXPECT_EQ(std::count(sent[0].Connectors->begin(), sent[0].Connectors->end(), d->DID()), 1);
  server.value()->Stop();
}

}  // namespace
