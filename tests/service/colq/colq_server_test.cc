// The connector's side of the column query: a full server in another process, seeded with a
// chain of 50 blocks, asked over a real session with real frames and its answers read with
// jq; and a full server in this process for the session's behaviour (undecodable frames,
// pipelined requests, a reader gone), the ops other features serve, and the generation count.
// The child serves on the session port 28633 of its own address.
// ctest-timeout: 300
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/home_test_util.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/ledger/pr_server.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "service/colq/colq_client.h"
#include "service/colq/colq_server.h"
#include "service/colq/gen_count.h"
#include "service/core/colq_msg.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/session_peer.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"

namespace {

using blockchain::BlockPtr;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using service::Service;
using service::SessionPtr;
using namespace std::chrono_literals;

constexpr std::string_view kSourceAddr = "127.0.49.2";
constexpr uint32_t kSourceTip = 50;
constexpr uint32_t kRemoved = 30;

std::string A() { return blockchain::handletest::DID(4901); }
std::string B() { return blockchain::handletest::DID(4902); }

// Blocks 1..n on the tip: A authors every third (active), B the rest (passive).
void Seed(Service& s, uint32_t n) {
  BlockPtr prev = s.Latest();
  for (uint32_t h = 1; h <= n; ++h) {
    const bool a = h % 3 == 0;
    auto b = std::make_shared<blockchain::Block>(
        blockchain::hometest::BlockAt(h, a ? A() : B(), blockchain::BlockHash(*prev), a));
    ASSERT_FALSE(blockchain::blockPut(*s.chain, h, blockchain::BlockToBytes(b.get())));
    prev = b;
  }
  blockchain::UpdateLatest(*s.chain, prev);
}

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

// The generation statistics countGenerated gives at `top`, as op "gen" writes them.
std::string GenJSON(service::ColqLayer& s, const std::string& id, uint32_t n, uint32_t top) {
  api::AdvertReply r;
  r.ChainH = top;
  service::countGenerated(s, id, n, r);
  return brova::json::Encode(service::genAns{.Window = r.GenWindow,
                                             .Signed = r.GenSigned,
                                             .Passive = r.GenPassive,
                                             .LastH = r.GenLastH,
                                             .List = r.GenList});
}

// ---- The source process ----

// Prints "DID", "HASH50", "PR" (ServePR of the wallet query here) and "GEN" (A's count at
// 50 over 10 heights), then "READY".
VIMO_CHILD(colq_source) {
  Home home;
  Keys keys;
  Service::Options o;
  o.identity = keys.identity;
  o.full = true;
  o.udpPort = "0";
  o.sessionHost = std::string(kSourceAddr);
  o.rounds = false;
  auto s = Service::Create(std::move(o));
  if (!s) return 2;
  // Another process on this address would answer in its place.
  if ((*s)->tcp.addresses().empty()) return 6;
  Seed(**s, kSourceTip);
  if (::testing::Test::HasFailure()) return 3;
  const std::string hash50 = HashHex(*(*s)->Latest());
  if (!blockchain::blockDel(*(*s)->chain, kRemoved)) return 4;
  blockchain::PRServer pr(*(*s)->chain);
  brova::Result<std::string> wallet = pr.ServePR(Wallet());
  if (!wallet) return 5;
  std::printf("DID %s\nHASH50 %s\nPR %s\nGEN %s\nREADY\n", (*s)->NodeID().c_str(),
              hash50.c_str(), wallet->c_str(), GenJSON(**s, A(), 10, kSourceTip).c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}

std::string Text(const brova::Bytes& b) { return {b.begin(), b.end()}; }

// One request and its answer's frame on a session.
std::string Ask(const SessionPtr& sess, const std::string& request) {
  if (brova::Error err = sess->Send(brova::ByteView(reinterpret_cast<const uint8_t*>(
                                                         request.data()),
                                                     request.size()),
                                    5s)) {
    ADD_FAILURE() << err.Message();
    return "";
  }
  brova::Result<brova::Bytes> frame = sess->Recv(10s);
  if (!frame) {
    ADD_FAILURE() << request << ": " << frame.error().Message();
    return "";
  }
  return Text(*frame);
}

TEST(ColqServer, AFullServerAnswersEveryOp) {
  const testutil::Tool jq = testutil::FindTool("jq");
  VIMO_REQUIRE_TOOL(jq);
  testutil::ChildProcess source("colq_source", {});
  ASSERT_TRUE(source.ReadUntil("DID ", 60s)) << source.Output();
  const std::string did = *source.ReadLine(5s);
  ASSERT_TRUE(source.ReadUntil("HASH50 ", 60s)) << source.Output();
  const std::string hash50 = *source.ReadLine(5s);
  ASSERT_TRUE(source.ReadUntil("PR ", 60s)) << source.Output();
  const std::string pr = *source.ReadLine(5s);
  ASSERT_TRUE(source.ReadUntil("GEN ", 60s)) << source.Output();
  const std::string gen = *source.ReadLine(5s);
  ASSERT_TRUE(source.ReadUntil("READY", 60s)) << source.Output();

  const auto signer = std::make_shared<const utils::BlsSign>(utils::NewBlsKeyPair());
  auto dialled = service::net::Dial(signer->DID(), std::string(kSourceAddr) + ":28633", 10s,
                                    did, sessiontest::KeysOf(signer));
  ASSERT_TRUE(dialled) << dialled.error().Message() << "\n" << source.Output();
  const SessionPtr sess = *dialled;

  // A block's hash as jq reads it from "blk" (base64 of the framework's encoding).
  const auto blockHash = [](const std::string& answer) -> std::string {
    brova::Result<service::colqMsg> m = brova::json::Decode<service::colqMsg>(answer);
    if (!m || m->blk.empty()) return "";
    BlockPtr b = blockchain::BlockFromBytes(m->blk);
    return b ? HashHex(*b) : "";
  };
  // Heights 1..60 over and over: 51..60 are above the tip and 30 is not readable.
  std::string heights1200 = "[";
  int unfilled = 0;
  for (int i = 0; i < 1200; ++i) {
    const int h = i % 60 + 1;
    heights1200 += std::to_string(h) + (i < 1199 ? "," : "]");
    if (i < 1000 && (h > 50 || h == 30)) ++unfilled;
  }

  struct Case {
    std::string request;  // without "type" and "nonce"
    std::string filter;   // jq, on the answer
    std::string want;     // jq's compact output
  };
  const std::vector<Case> cases = {
      {R"("op":"block","height":50)", "[.err, (.blk|length>0)]", R"([null,true])"},
      {R"("op":"block","height":51)", ".err", R"("not that high")"},
      {R"("op":"block","height":30)", ".err", R"("not readable")"},
      {R"("op":"pr","pr":{"op":"wallet","pk":")" + blockchain::Genesis_NodeID() + R"("})",
       ".ans", pr},
      {R"("op":"pr")", ".err", R"("unknown op")"},
      {R"("op":"tip")", "[.id, (.blk|length>0)]", "[\"" + did + "\",true]"},
      {R"("op":"stamps","hs":)" + heights1200,
       "[(.ans|length), (.ans[1000:]|map(select(.!=0))|length), (.ans[:1000]|map(select(.==0))|"
       "length)]",
       "[1200,0," + std::to_string(unfilled) + "]"},
      {R"("op":"stamps","hs":[51,0,49])", "[.ans[0], (.ans[2] > 0)]", "[0,true]"},
      {R"("op":"stamps")", ".ans", "[]"},
      {R"("op":"gen","id":")" + A() + R"(","height":900,"n":10)", ".ans", gen},
      {R"("op":"own")", ".err", R"("unknown op")"},
      {R"("op":"rellist")", ".err", R"("unknown op")"},
      {R"("op":"relfile","id":"x","n":5)", ".err", R"("unknown op")"},
      {R"("op":"call","fn":"GetPKById","in":"ab")", R"([.err, has("out"), .tiph])",
       R"([null,true,50])"},
      {R"("op":"nope")", ".err", R"("unknown op")"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string nonce = brova::Sprintf("%032x", ++i);
    const std::string answer = Ask(sess, R"({"type":"colq","nonce":")" + nonce + "\"," +
                                             c.request + "}");
    const std::string op = brova::json::Decode<service::colqMsg>("{" + c.request + "}")->op;
    EXPECT_EQ(jq.Output("-c " + testutil::ShellQuote("[.type, .nonce, .op]"), answer),
              "[\"colq_resp\",\"" + nonce + "\",\"" + op + "\"]\n");
    EXPECT_EQ(jq.Output("-c " + testutil::ShellQuote(c.filter), answer), c.want + "\n")
        << answer.substr(0, 400);
    if (c.request == R"("op":"block","height":50)" || c.request == R"("op":"tip")") {
      EXPECT_EQ(blockHash(answer), hash50);
    }
  }
  sess->Close();
}

// ---- A full server in this process ----

class ColqLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    Service::Options o = servicetest::Options(keys, /*full=*/true);
    o.rounds = false;
    o.remote = Remote();
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    servers_ = s_->tcp.addresses();
  }
  // The remote queries the service is given; none: its own.
  virtual std::shared_ptr<service::RemoteQueries> Remote() { return remote; }
  SessionPtr Dial() {
    auto d = service::net::Dial(signer->DID(), servers_.at(0), 5s, s_->NodeID(),
                                sessiontest::KeysOf(signer));
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : nullptr;
  }
  static void Send(const SessionPtr& sess, const std::string& text) {
    ASSERT_FALSE(sess->Send(
        brova::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 5s));
  }

  // Ops other features serve: each notes the request's op and answers it back.
  struct Recording : service::NoRemoteQueries {
    void serveOwn(service::colqMsg& resp, const service::colqMsg& req) override {
      resp.ans = brova::json::RawJSON("\"own " + req.cmd + "\"");
    }
    void serveRelFile(service::colqMsg& resp, const service::colqMsg& req) override {
      resp.ans = brova::json::RawJSON("\"rel " + req.op + "\"");
    }
    void serveCall(service::colqMsg& resp, const BlockPtr& tip,
                   const service::colqMsg& req) override {
      resp.out = brova::json::RawJSON(std::string(req.in.text()));
      resp.tiph = tip->Head().Height;
    }
  };

  Home home;
  Keys keys;
  std::shared_ptr<Recording> remote = std::make_shared<Recording>();
  std::shared_ptr<const utils::BlsSign> signer =
      std::make_shared<const utils::BlsSign>(utils::NewBlsKeyPair());
  std::shared_ptr<Service> s_;
  std::vector<std::string> servers_;
};

TEST_F(ColqLocal, InstalledOpsAreReachedAndRawJSONIsCopiedByteForByte) {
  Seed(*s_, 5);
  const SessionPtr c = Dial();
  ASSERT_TRUE(c);
  struct Case {
    std::string request;
    std::string answer;
  };
  for (const Case& k : std::vector<Case>{
           {R"({"type":"colq","nonce":"1","op":"own","cmd":"status"})",
            R"({"type":"colq_resp","nonce":"1","op":"own","ans":"own status"})"},
           {R"({"type":"colq","nonce":"2","op":"rellist"})",
            R"({"type":"colq_resp","nonce":"2","op":"rellist","ans":"rel rellist"})"},
           {R"({"type":"colq","nonce":"3","op":"relfile","id":"f"})",
            R"({"type":"colq_resp","nonce":"3","op":"relfile","ans":"rel relfile"})"},
           {R"({"type":"colq","nonce":"4","op":"call","fn":"f","in":{ "a" : [1, 2] }})",
            R"({"type":"colq_resp","nonce":"4","op":"call","out":{ "a" : [1, 2] },"tiph":5})"},
       }) {
    SCOPED_TRACE(k.request);
    EXPECT_EQ(Ask(c, k.request), k.answer);
  }
}

TEST_F(ColqLocal, BadFramesGetNoAnswerAndPipelinedRequestsAreAnsweredInOrder) {
  LogLines log;
  Seed(*s_, 1);
  const SessionPtr c = Dial();
  ASSERT_TRUE(c);
  // Not JSON, and wrongly typed fields: no answer, and the session goes on.
  Send(c, R"({"type":"colq","nonce":"x","op":"block","height":"ten"})");
  Send(c, R"({"type":"colq","nonce":"y","op":"stamps","hs":{}})");
  brova::Result<service::colqMsg> next =
      brova::json::Decode<service::colqMsg>(Ask(c, R"({"type":"colq","nonce":"z","op":"tip"})"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->nonce, "z");
  for (int i = 0; i < 10; ++i) {
    Send(c, brova::Sprintf(R"({"type":"colq","nonce":"p%d","op":"block","height":%d})", i,
                           i == 5 ? 99 : 0));
  }
  for (int i = 0; i < 10; ++i) {
    brova::Result<brova::Bytes> frame = c->Recv(10s);
    ASSERT_TRUE(frame);
    brova::Result<service::colqMsg> m = brova::json::Decode<service::colqMsg>(Text(*frame));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->nonce, "p" + std::to_string(i));
    EXPECT_EQ(m->err, i == 5 ? "not that high" : "");
  }
  // 100,000 heights are answered with as many numbers, the first 1,000 filled.
  std::string many = R"({"type":"colq","nonce":"m","op":"stamps","hs":[)";
  for (int i = 0; i < 100'000; ++i) many += i == 0 ? "1" : ",1";
  many += "]}";
  brova::Result<service::colqMsg> stamps = brova::json::Decode<service::colqMsg>(Ask(c, many));
  ASSERT_TRUE(stamps);
  brova::Result<std::vector<int64_t>> got =
      brova::json::Decode<std::vector<int64_t>>(stamps->ans.text());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 100'000u);
  EXPECT_EQ(std::count_if(got->begin(), got->end(), [](int64_t v) { return v != 0; }), 1000);
  // A reader that has closed its side with answers unread: a write fails and ends the
  // session.
  for (int i = 0; i < 20; ++i) Send(c, many);
  c->Close();
  EXPECT_TRUE(nettest::Eventually([&] { return log.Has("SyncServer: colq reply: "); }))
      << log.All().substr(0, 2000);
}

// Multiples of 3 in [low, top]: A's blocks.
uint32_t Thirds(uint32_t low, uint32_t top) { return top / 3 - (low - 1) / 3; }

TEST_F(ColqLocal, TheGenerationCountWindowsAndCounts) {
  Seed(*s_, 1200);
  struct Case {
    std::string who;
    uint32_t n;
    uint32_t top;
    uint32_t window;
    int64_t signedN;
    int64_t passive;
    uint32_t lastH;
  };
  const std::string a = A(), b = B();
  for (const Case& c : std::vector<Case>{
           {a, 0, 1200, 1000, Thirds(201, 1200), 0, 1200},
           {b, 0, 1200, 1000, 0, 1000 - Thirds(201, 1200), 1199},
           {a, 200'000, 1200, 1200, Thirds(1, 1200), 0, 1200},
           {b, 200'000, 1200, 1200, 0, 1200 - Thirds(1, 1200), 1199},
           // Above the chain the window still spans 100,000 heights, not 100,001.
           {a, 200'000, 150'000, 100'000, 0, 0, 0},
           {a, 200'000, 100'500, 100'000, Thirds(501, 1200), 0, 1200},
           {a, 7, 1000, 7, Thirds(994, 1000), 0, 999},
           {a, 5, 0, 0, 0, 0, 0},
       }) {
    SCOPED_TRACE(brova::Sprintf("%s n=%d top=%d", c.who.substr(0, 6), c.n, c.top));
    api::AdvertReply r;
    r.ChainH = c.top;
    service::countGenerated(*s_, c.who, c.n, r);
    EXPECT_EQ(r.GenWindow, c.window);
    EXPECT_EQ(r.GenSigned, c.signedN);
    EXPECT_EQ(r.GenPassive, c.passive);
    EXPECT_EQ(r.GenLastH, c.lastH);
    if (c.n == 0 || c.top == 0) {
      EXPECT_TRUE(r.GenList.empty());
      continue;
    }
    // One line per block, newest first.
    const uint32_t low = c.top >= c.window ? c.top - c.window + 1 : 1;
    std::vector<std::string> want;
    for (uint32_t h = std::min(c.top, 1200u); h >= low && h > 0; --h) {
      const bool mine = (h % 3 == 0) == (c.who == a);
      if (mine) want.push_back(blockchain::ShortString(blockchain::Read_Height(*s_->chain, h).get()));
    }
    EXPECT_EQ(r.GenList, want);
  }
}


// The service's own remote queries, which the features below the column queries ask.
class ColqOwnRemote : public ColqLocal {
 protected:
  std::shared_ptr<service::RemoteQueries> Remote() override { return nullptr; }
};

TEST_F(ColqOwnRemote, ANodeWithAChainAsksItsRowsConnectorsThenTheWorkerQueue) {
  using blockchain::handletest::DID;
  using blockchain::handletest::Row;
  const std::string self = s_->NodeID();
  const std::string c1 = DID(4911), c2 = DID(4912), w1 = DID(4913), w2 = DID(4914),
                    w3 = DID(4915), noRow = DID(4916);
  std::vector<blockchain::Node> rows = {Row(c1, 11), Row(c2, 12), Row(w1, 13), Row(w2, 14),
                                        Row(w3, 15)};
  // The own row's column: a connector without a row, this node itself and a repeat are passed
  // over.
  rows.push_back(Row(self, 16, {c1 + "|1", noRow + "|1", self + "|1", c2 + "|1", c1 + "|1"}));
  std::map<std::string, std::string> addr;
  std::vector<std::pair<blockchain::Node, blockchain::Attr>> with;
  for (blockchain::Node& r : rows) {
    addr[r.ID] = r.Address;
    with.emplace_back(std::move(r), blockchain::Attr::REGISTRATION);
  }
  ASSERT_TRUE(blockchain::Append_Block(
      *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(with))));
  {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = {{{w1}, {c1}, {w2}}, {{w3}, {self}, {w2}, {noRow}}};
  }
  std::vector<std::string> got;
  for (const service::ColqTarget& t : service::colqTargets(*s_)) {
    EXPECT_EQ(t.addr, addr[t.id]) << t.id;
    got.push_back(t.id);
  }
  // Each worker-queue row's first member is not asked.
  EXPECT_EQ(got, (std::vector<std::string>{c1, c2, w2}));
  // The service's own remote queries give the same targets to the features below (the seed
  // refresh).
  std::vector<std::string> viaService;
  for (const service::ColqTarget& t : s_->remote->colqTargets()) viaService.push_back(t.id);
  EXPECT_EQ(viaService, got);
}

}  // namespace
