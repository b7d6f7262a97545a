// The asking side of the column query, on a client node (a DB-less phone) in a temporary
// home: full servers in other processes with seeded chains, and small session servers in
// this one that answer as a script says, all on the session port 28633 of their own
// loopback addresses. The client's targets are the column sessions it holds.
// ctest-timeout: 300
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "blockchain/handle/registries.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/home_test_util.h"
#include "blockchain/ledger/pr_server.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/registry/registry_test_util.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "service/base/timing.h"
#include "service/colq/colq_client.h"
#include "service/colq/colq_server.h"
#include "service/colq/gen_count.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/peers/oc_dial.h"
#include "service/peers/sessions.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"
#include "utils/short_form.h"

namespace {

using blockchain::BlockPtr;
using nettest::Eventually;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using service::colqMsg;
using service::Service;
using service::SessionPtr;
using namespace std::chrono_literals;

std::string HashHex(const blockchain::Block& b) {
  const common::Hash h = blockchain::BlockHash(b);
  return brova::HexEncode(brova::ByteView(h.data(), h.size()));
}

blockchain::PRQuery Wallet() {
  blockchain::PRQuery q;
  q.Op = "wallet";
  q.PK = blockchain::Genesis_NodeID();
  return q;
}

// A full server on the address given, with 10 blocks; prints "DID", "HASH7", "PR", "READY".
VIMO_CHILD(colq_full) {
  Home home;
  Keys keys;
  Service::Options o;
  o.identity = keys.identity;
  o.full = true;
  o.udpPort = "0";
  o.sessionHost = args.at(0);
  o.rounds = false;
  auto s = Service::Create(std::move(o));
  if (!s) return 2;
  // Another process on this address would answer in its place.
  if ((*s)->tcp.addresses().empty()) return 5;
  BlockPtr prev = (*s)->Latest();
  std::string hash7;
  for (uint32_t h = 1; h <= 10; ++h) {
    auto b = std::make_shared<blockchain::Block>(blockchain::hometest::BlockAt(
        h, blockchain::Genesis_NodeID(), blockchain::BlockHash(*prev), false));
    if (blockchain::blockPut(*(*s)->chain, h, blockchain::BlockToBytes(b.get()))) return 3;
    if (h == 7) hash7 = HashHex(*b);
    prev = b;
  }
  blockchain::UpdateLatest(*(*s)->chain, prev);
  blockchain::PRServer pr(*(*s)->chain);
  brova::Result<std::string> wallet = pr.ServePR(Wallet());
  if (!wallet) return 4;
  std::printf("DID %s\nHASH7 %s\nPR %s\nREADY\n", (*s)->NodeID().c_str(), hash7.c_str(),
              wallet->c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}

std::string Text(const brova::Bytes& b) { return {b.begin(), b.end()}; }
brova::ByteView View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A session server on host:port that answers each column query as `answer` says: the
// answer's JSON with the request's nonce and op filled in, or nothing (none). It counts the
// requests, the sessions and any request that arrived on a session before the one ahead of
// it was answered.
class ScriptedOC {
 public:
  using Answer = std::function<std::optional<colqMsg>(const colqMsg& req)>;
  ScriptedOC(const std::string& host, uint64_t key, Answer answer,
             std::string_view port = "28633", bool closeAfterOne = false)
      : key_(sesstest::Key(key)), answer_(std::move(answer)), closeAfterOne_(closeAfterOne) {
    auto server = service::net::SessionServer::Listen(
        host + ":" + std::string(port), sesstest::ServerOptions(key_),
        [this](const SessionPtr& sess) { Serve(sess); });
    EXPECT_TRUE(server) << server.error().Message();
    if (server) server_ = std::move(*server);
  }
  ~ScriptedOC() {
    if (server_) server_->Stop();
  }
  std::string did() const { return key_->DID(); }
  std::string address() const { return server_ ? server_->address() : ""; }

  std::atomic<int> asked{0};
  std::atomic<int> sessions{0};
  std::atomic<int> overlaps{0};
  // Frames sent ahead of every answer; set before the first request.
  std::vector<std::string> decoys;

 private:
  void Serve(const SessionPtr& sess) {
    ++sessions;
    for (;;) {
      brova::Result<brova::Bytes> f = sess->Recv(60s);
      if (!f) return;
      std::vector<brova::Bytes> pending{std::move(*f)};
      // Another request before this one is answered: two exchanges at once.
      while (true) {
        brova::Result<brova::Bytes> more = sess->Recv(2ms);
        if (!more) break;
        ++overlaps;
        pending.push_back(std::move(*more));
      }
      if (sess->Closed()) return;
      for (const brova::Bytes& frame : pending) {
        brova::Result<colqMsg> req = brova::json::Decode<colqMsg>(Text(frame));
        if (!req) continue;
        ++asked;
        std::optional<colqMsg> a = answer_(*req);
        if (!a) {
          if (closeAfterOne_) return;
          continue;
        }
        a->type = a->type.empty() ? "colq_resp" : a->type;
        if (a->nonce.empty()) a->nonce = req->nonce;
        a->op = req->op;
        for (const std::string& d : decoys) {
          if (sess->Send(View(d), 5s)) return;
        }
        if (sess->Send(View(brova::json::Encode(*a)), 5s)) return;
        if (closeAfterOne_) return;
      }
    }
  }

  std::shared_ptr<const utils::BlsSign> key_;
  Answer answer_;
  bool closeAfterOne_;
  std::unique_ptr<service::net::SessionServer> server_;
};

colqMsg Refused(std::string err) {
  colqMsg m;
  m.err = std::move(err);
  return m;
}

class ColqClient : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void Start() {
    Service::Options o = servicetest::Options(keys, /*full=*/false, &clock);
    o.rounds = false;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    ASSERT_TRUE(blockchain::NoDB.load());
  }
  // Holds a column session to the server at `address` (its proven DID is the key).
  void Hold(const std::string& address) {
    auto sess = service::net::Dial(s_->NodeID(), address, 5s, "", service::sessionKeys(*s_));
    ASSERT_TRUE(sess) << sess.error().Message();
    std::lock_guard lock(s_->colSessMu);
    s_->colSess[(*sess)->RemoteID] = *sess;
  }
  void Hold(const ScriptedOC& oc) { Hold(oc.address()); }
  void DropHeld() {
    std::lock_guard lock(s_->colSessMu);
    s_->colSess.clear();
  }
  colqMsg Req(std::string op, uint32_t height = 0) {
    colqMsg m;
    m.op = std::move(op);
    m.height = height;
    return m;
  }

  Home home;
  Keys keys;
  brova::TestClock clock;
  std::shared_ptr<Service> s_;
};

TEST_F(ColqClient, BlocksAndPayrollAnswersComeFromTheFullServers) {
  LogLines log;
  std::vector<std::unique_ptr<testutil::ChildProcess>> fulls;
  std::string hash7, pr;
  for (const char* host : {"127.0.49.2", "127.0.49.3"}) {
    fulls.push_back(std::make_unique<testutil::ChildProcess>(
        "colq_full", std::vector<std::string>{host}));
    testutil::ChildProcess& c = *fulls.back();
    ASSERT_TRUE(c.ReadUntil("HASH7 ", 60s)) << c.Output();
    hash7 = *c.ReadLine(5s);
    ASSERT_TRUE(c.ReadUntil("PR ", 60s)) << c.Output();
    pr = *c.ReadLine(5s);
    ASSERT_TRUE(c.ReadUntil("READY", 60s)) << c.Output();
    Hold(std::string(host) + ":28633");
  }
  // The chain's own reads reach them through the client's connectors.
  BlockPtr b = service::fetchBlock(*s_, 7);
  ASSERT_TRUE(b);
  EXPECT_EQ(HashHex(*b), hash7);
  std::optional<std::string> wallet = service::fetchPR(*s_, Wallet());
  ASSERT_TRUE(wallet);
  EXPECT_EQ(*wallet, pr);

  // Every target failing: none, and a line per try.
  fulls.clear();
  DropHeld();
  ScriptedOC elsewhere("127.0.49.9", 1, [](const colqMsg&) { return std::nullopt; }, "0");
  ScriptedOC other("127.0.49.10", 2, [](const colqMsg&) { return std::nullopt; }, "0");
  Hold(elsewhere);
  Hold(other);
  EXPECT_FALSE(service::fetchBlock(*s_, 7));
  for (const ScriptedOC* oc : {&elsewhere, &other}) {
    EXPECT_TRUE(log.Has("_PHONE_ block H_7 from " + utils::Short(oc->did()) + ": dial: "))
        << log.All();
    EXPECT_TRUE(service::colqMuted(*s_, oc->did()));
  }
  EXPECT_FALSE(service::fetchPR(*s_, Wallet()));  // muted: nobody is asked
}

TEST_F(ColqClient, ASilentConnectorIsMutedAcrossARestartUntilTheMuteEnds) {
  const testutil::Tool mdbDump = testutil::FindTool("mdb_dump");
  const testutil::Tool date = testutil::FindTool("date");
  VIMO_REQUIRE_TOOL(mdbDump);
  ScriptedOC silent("127.0.49.11", 3, [](const colqMsg&) { return std::nullopt; });
  Hold(silent);
  EXPECT_FALSE(service::colqN(*s_, 0, Req("tip")));
  EXPECT_EQ(silent.asked.load(), 1);
  EXPECT_TRUE(service::colqMuted(*s_, silent.did()));
  // The record: the mute's end, 300 s on the service's clock.
  const auto dump = regtest::MdbDump(s_->local.path(), "colqmute");
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0].first, silent.did());
  // The value is the time's JSON: a quoted RFC 3339 text.
  const std::string& value = dump[0].second;
  ASSERT_GE(value.size(), 2u);
  const std::string until = value.substr(1, value.size() - 2);
  const std::string secs = date.Output("-u -d " + testutil::ShellQuote(until) + " +%s");
  const int64_t want = std::chrono::duration_cast<std::chrono::seconds>(
                           (clock.Now() + service::timing::Of(service::timing::kColqMute))
                               .time_since_epoch())
                           .count();
  EXPECT_EQ(secs, std::to_string(want) + "\n") << until;

  // A restart in the same home keeps it.
  s_->Stop();
  s_.reset();
  Home::Restart();
  Start();
  Hold(silent);
  EXPECT_FALSE(service::colqN(*s_, 0, Req("tip")));
  EXPECT_EQ(silent.asked.load(), 1);
  // Once the end has passed it is asked again, and its record goes.
  clock.Advance(service::timing::Of(service::timing::kColqMute) + 1s);
  EXPECT_FALSE(service::colqMuted(*s_, silent.did()));
  EXPECT_TRUE(regtest::MdbDump(s_->local.path(), "colqmute").empty());
}

TEST_F(ColqClient, RefusalsMuteNobodyAndTheTriesAreCounted) {
  LogLines log;
  std::vector<std::unique_ptr<ScriptedOC>> refusing;
  for (int i = 0; i < 5; ++i) {
    refusing.push_back(std::make_unique<ScriptedOC>(
        "127.0.49." + std::to_string(20 + i), 10 + i,
        [](const colqMsg&) { return Refused("no chain yet"); }));
    Hold(*refusing.back());
  }
  const auto asked = [&] {
    int n = 0;
    for (const auto& oc : refusing) n += oc->asked.load();
    return n;
  };
  EXPECT_FALSE(service::colqN(*s_, 3, Req("block", 4)));
  EXPECT_EQ(asked(), 3);
  for (const auto& oc : refusing) EXPECT_FALSE(service::colqMuted(*s_, oc->did()));
  // Muted targets are passed over and not counted.
  service::colqSetMute(*s_, refusing[0]->did(), true);
  service::colqSetMute(*s_, refusing[1]->did(), true);
  EXPECT_FALSE(service::colqN(*s_, 3, Req("block", 4)));
  EXPECT_EQ(asked(), 6);
  EXPECT_EQ(refusing[0]->asked.load() + refusing[1]->asked.load() <= 2, true);
  // "unknown op" moves on to a target that answers, and mutes nobody.
  ScriptedOC answering("127.0.49.26", 16, [](const colqMsg&) {
    colqMsg m;
    m.ans = brova::json::RawJSON("[1]");
    return m;
  });
  ScriptedOC unknown("127.0.49.27", 17, [](const colqMsg&) { return Refused("unknown op"); });
  DropHeld();
  Hold(answering);
  Hold(unknown);
  std::optional<service::ColqAnswer> got = service::colqN(*s_, 0, Req("stamps"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msg.ans.text(), "[1]");
  EXPECT_FALSE(service::colqMuted(*s_, unknown.did()));
  EXPECT_FALSE(service::colqMuted(*s_, answering.did()));
}

TEST_F(ColqClient, AKeptSessionTheServerClosedIsRedialledOnceAFreshOneNever) {
  ScriptedOC oneShot("127.0.49.30", 20, [](const colqMsg&) { return colqMsg{}; }, "28633",
                     /*closeAfterOne=*/true);
  ASSERT_FALSE(service::colqVia(*s_, oneShot.did(), "127.0.49.30", Req("tip")).err.size());
  ASSERT_TRUE(Eventually([&] { return oneShot.sessions.load() == 1; }));
  std::this_thread::sleep_for(50ms);  // the server's close reaches this side
  service::ColqOutcome again = service::colqVia(*s_, oneShot.did(), "127.0.49.30", Req("tip"));
  EXPECT_TRUE(again.err.empty()) << again.err;
  EXPECT_EQ(oneShot.sessions.load(), 2);
  // A fresh session whose server closes it unanswered fails once, without a redial.
  ScriptedOC closing("127.0.49.31", 21, [](const colqMsg&) { return std::nullopt; }, "28633",
                     /*closeAfterOne=*/true);
  service::ColqOutcome failed = service::colqVia(*s_, closing.did(), "127.0.49.31", Req("tip"));
  EXPECT_TRUE(failed.err.rfind("no answer", 0) == 0 || failed.err.rfind("send: ", 0) == 0)
      << failed.err;
  EXPECT_EQ(closing.sessions.load(), 1);
}

TEST_F(ColqClient, TipsAreTakenOnlyFromTheDIDTheAnswerCanStandFor) {
  // A tip answer naming `id`: the genesis block and that DID.
  const auto tipNaming = [](std::string id) {
    return [id](const colqMsg&) {
      colqMsg m;
      m.blk = blockchain::BlockToBytes(blockchain::GetGenesisBlock().get());
      m.id = id;
      return std::optional<colqMsg>(m);
    };
  };
  ScriptedOC self("127.0.49.40", 30, tipNaming(sesstest::Key(30)->DID()));
  // A seed host naming itself is taken; naming another never mutes and is not taken.
  auto tip = service::askTip(*s_, "", "127.0.49.40");
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->second, self.did());
  ScriptedOC liar("127.0.49.41", 31, tipNaming(sesstest::Key(99)->DID()));
  EXPECT_FALSE(service::askTip(*s_, "", "127.0.49.41"));
  // A connector answering with another node's ID is muted.
  EXPECT_FALSE(service::askTip(*s_, liar.did(), "127.0.49.41"));
  EXPECT_TRUE(service::colqMuted(*s_, liar.did()));
  EXPECT_TRUE(service::askTip(*s_, self.did(), "127.0.49.40"));
  EXPECT_FALSE(service::colqMuted(*s_, self.did()));
}

TEST_F(ColqClient, TopUpsRunOncePerHeightAndStopAtFiveLiveTargets) {
  std::vector<std::unique_ptr<ScriptedOC>> live;
  for (int i = 0; i < 5; ++i) {
    live.push_back(std::make_unique<ScriptedOC>("127.0.49." + std::to_string(50 + i), 40 + i,
                                                [](const colqMsg&) { return colqMsg{}; }));
    Hold(*live.back());
  }
  // Five live call targets: no seed host is asked, and the tip OCs stay empty.
  service::topUpOCs(*s_, 12);
  EXPECT_EQ(s_->topUpAt.load(), 12u);
  EXPECT_TRUE(s_->tipOCs.empty());
  int asked = 0;
  for (const auto& oc : live) asked += oc->asked.load();
  EXPECT_EQ(asked, 0);
  // The same height again runs nothing, even with fewer live targets.
  DropHeld();
  service::topUpOCs(*s_, 12);
  EXPECT_TRUE(s_->tipOCs.empty());
}

// A client starts at the genesis block: its first top-up runs at height 0 too, and drops a
// muted tip OC.
TEST_F(ColqClient, TheFirstTopUpRunsAtHeightZero) {
  std::vector<std::unique_ptr<ScriptedOC>> live;
  for (int i = 0; i < 5; ++i) {
    live.push_back(std::make_unique<ScriptedOC>("127.0.49." + std::to_string(70 + i), 60 + i,
                                                [](const colqMsg&) { return colqMsg{}; }));
    Hold(*live.back());
  }
  const std::string gone = sesstest::Key(69)->DID();
  {
    std::lock_guard lock(s_->tipMu);
    s_->tipOCs = {{gone, "127.0.49.79"}};
  }
  service::colqSetMute(*s_, gone, true);
  service::topUpOCs(*s_, 0);
  std::lock_guard lock(s_->tipMu);
  EXPECT_TRUE(s_->tipOCs.empty());
}

TEST_F(ColqClient, StampsNeedOneNumberPerHeightAndGenerationCountsAreCopied) {
  ScriptedOC nine("127.0.49.60", 50, [](const colqMsg& req) {
    colqMsg m;
    if (req.op == "stamps") {
      m.ans = brova::json::RawJSON("[1,2,3,4,5,6,7,8,9]");
    } else {
      m.ans = brova::json::RawJSON(
          R"({"Window":1000,"Signed":3,"Passive":4,"LastH":990,"List":["a","b"]})");
    }
    return m;
  });
  Hold(nine);
  EXPECT_FALSE(service::stampsRemote(*s_, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  std::optional<std::vector<int64_t>> stamps = service::stampsRemote(*s_, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_TRUE(stamps);
  EXPECT_EQ(stamps->back(), 9);
  api::AdvertReply r;
  r.ChainH = 1000;
  ASSERT_TRUE(service::genRemote(*s_, "ab", 0, r));
  EXPECT_EQ(r.GenWindow, 1000u);
  EXPECT_EQ(r.GenSigned, 3);
  EXPECT_EQ(r.GenPassive, 4);
  EXPECT_EQ(r.GenLastH, 990u);
  EXPECT_EQ(r.GenList, (std::vector<std::string>{"a", "b"}));
  // A phone whose connectors all fail counts nothing and says so.
  DropHeld();
  api::AdvertReply none;
  none.ChainH = 1000;
  service::countGenerated(*s_, "ab", 10, none);
  EXPECT_EQ(none.GenList, std::vector<std::string>{std::string(service::kGenNotCounted)});
  EXPECT_EQ(none.GenWindow, 0u);
}

// On the client side a phone answers the ops of a full server with a refusal, although its
// ring holds blocks.
TEST_F(ColqClient, ANodeThatIsNotAFullServerRefusesBlocksCallsAndTips) {
  for (const std::string op : {"block", "call", "tip"}) {
    colqMsg req = Req(op);
    req.nonce = "n-" + op;
    const colqMsg resp = service::answerColq(*s_, req);
    EXPECT_EQ(resp.err, "not a full server") << op;
    EXPECT_EQ(resp.nonce, req.nonce);
    EXPECT_EQ(resp.op, op);
  }
}

TEST_F(ColqClient, ManyAskersGetTheirOwnAnswersOneExchangeAtATimePerConnector) {
  const auto echo = [](const colqMsg& req) {
    colqMsg m;
    m.ans = brova::json::RawJSON(std::to_string(req.height));
    return std::optional<colqMsg>(m);
  };
  ScriptedOC one("127.0.49.70", 60, echo);
  ScriptedOC two("127.0.49.71", 61, echo);
  std::atomic<int> right{0};
  std::vector<std::thread> askers;
  for (uint32_t i = 0; i < 50; ++i) {
    askers.emplace_back([&, i] {
      const ScriptedOC& oc = i % 2 ? one : two;
      service::ColqOutcome out =
          service::colqVia(*s_, oc.did(), i % 2 ? "127.0.49.70" : "127.0.49.71", Req("block", i));
      if (out.err.empty() && out.ans && out.ans->msg.ans.text() == std::to_string(i)) ++right;
    });
  }
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(right.load(), 50);
  EXPECT_EQ(one.overlaps.load() + two.overlaps.load(), 0);
  EXPECT_EQ(one.sessions.load(), 1);
  EXPECT_EQ(two.sessions.load(), 1);
}


TEST_F(ColqClient, OtherFramesAreIgnoredWhileWaitingAndABadBlockIsLeftOut) {
  ScriptedOC oc("127.0.49.80", 70, [](const colqMsg&) {
    colqMsg m;
    m.blk = brova::Bytes{1, 2, 3};
    m.id = "me";
    return std::optional<colqMsg>(m);
  });
  oc.decoys = {"not json", R"({"type":"colq_resp","nonce":"other","op":"tip","err":"x"})",
               R"({"type":"colq","nonce":"NONE","op":"tip","err":"y"})"};
  Hold(oc);
  std::optional<service::ColqAnswer> got = service::colqN(*s_, 0, Req("tip"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msg.id, "me");
  EXPECT_FALSE(got->block);
  EXPECT_FALSE(service::colqMuted(*s_, oc.did()));
}

}  // namespace
