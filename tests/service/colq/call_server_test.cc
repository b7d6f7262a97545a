// The connector's side of op "call": a full server whose chain holds registered rows, asked
// over a real loopback session with real frames, its answers read with jq. Every input rule
// of the whitelist at its bounds, the tip label of every served answer, the centres of a
// DID, and the verification and whole-payload calls, whose answers go unlabelled when the
// tip moves while they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle/registries.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/rules_test_util.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/colq/call_server.h"
#include "service/colq/call_whitelist.h"
#include "service/core/colq_msg.h"
#include "service/net/consensus_records.h"
#include "service/net/session.h"
#include "service/round/verification.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/session_peer.h"
#include "testing/outside_tool.h"

namespace {

using blockchain::handletest::DID;
using blockchain::handletest::Row;
using service::colqMsg;
using service::SessionPtr;
using namespace std::chrono_literals;

std::string Text(const brova::Bytes& b) { return {b.begin(), b.end()}; }

std::string Quote(const std::string& s) { return brova::json::Encode(s); }

// A JSON list of n copies of item.
std::string Repeat(const std::string& item, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

class CallServer : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys, /*full=*/true);
    o.rounds = false;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    // Height 1: two centres of `me`, `me` itself listing itself, and a row of another
    // column; height 2 passive; height 3 (the tip) one more centre of `me`.
    const std::string col = me + "|1";
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
    for (const auto& [id, connectors] : std::vector<std::pair<std::string, std::string>>{
             {c2, col}, {c1, col}, {me, col}, {other, c1 + "|1"}}) {
      rows.emplace_back(Row(id, 1, {connectors}), blockchain::Attr::REGISTRATION);
    }
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(rows))));
    ASSERT_TRUE(
        blockchain::Append_Block(*s_->chain, blockchain::handletest::Passive(*s_->Latest())));
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> last;
    last.emplace_back(Row(c0, 3, {me + "|3"}), blockchain::Attr::REGISTRATION);
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(last))));
    ASSERT_EQ(s_->tipH(), 3u);
    auto d = service::net::Dial(signer->DID(), s_->tcp.addresses().at(0), 5s, s_->NodeID(),
                                sessiontest::KeysOf(signer));
    ASSERT_TRUE(d) << d.error().Message();
    sess_ = *d;
  }
  void TearDown() override {
    if (sess_) sess_->Close();
  }

  // The answer frame to a call of fn with the raw input (none when empty).
  std::string Call(const std::string& fn, const std::string& in) {
    std::string req = R"({"type":"colq","nonce":"n)" + std::to_string(++nonce_) +
                      R"(","op":"call","fn":)" + Quote(fn);
    if (!in.empty()) req += R"(,"in":)" + in;
    req += "}";
    EXPECT_FALSE(sess_->Send(
        brova::ByteView(reinterpret_cast<const uint8_t*>(req.data()), req.size()), 10s));
    brova::Result<brova::Bytes> frame = sess_->Recv(30s);
    if (!frame) {
      ADD_FAILURE() << fn << ": " << frame.error().Message();
      return "";
    }
    return Text(*frame);
  }
  // The tip label as jq prints [.tiph, .tip].
  std::string LabelOf(const blockchain::BlockPtr& tip) {
    const common::Hash h = blockchain::BlockHash(tip->Head());
    return brova::Sprintf("%d,%s", tip->Head().Height,
                          brova::json::Encode(brova::Bytes(h.begin(), h.end())));
  }

  servicetest::Home home;
  servicetest::Keys keys;
  std::shared_ptr<service::Service> s_;
  std::shared_ptr<const utils::BlsSign> signer =
      std::make_shared<const utils::BlsSign>(utils::NewBlsKeyPair());
  SessionPtr sess_;
  int nonce_ = 0;
  const std::string me = DID(5000), c0 = DID(4999), c1 = DID(5001), c2 = DID(5002),
                    other = DID(5003);
};

TEST_F(CallServer, EveryInputRuleAtItsBoundsAndTheLabelOfEveryServedAnswer) {
  const testutil::Tool jq = testutil::FindTool("jq");
  VIMO_REQUIRE_TOOL(jq);
  EXPECT_EQ(service::callAllowedCount(), 23u);
  const std::string label = LabelOf(s_->Latest());
  const std::string hex512 = Quote(std::string(512, 'A')), hex513 = Quote(std::string(513, 'a'));
  const std::string did = Quote(c1);
  std::vector<std::string> taken64;
  for (int i = 0; i < 65; ++i) taken64.push_back(DID(7000 + i));
  const auto pick = [&](size_t n) {
    std::vector<std::string> t(taken64.begin(), taken64.begin() + n);
    return R"({"center":)" + did + R"(,"h":3,"taken":)" + brova::json::Encode(t) + "}";
  };
  // A PackCore input of exactly `size` bytes: an unknown key pads it.
  const auto packOfSize = [](size_t size) {
    const std::string head = R"({"rows":[],"target":5,"pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  constexpr size_t k8MiB = 8 * 1024 * 1024;
  const std::string served = "served", unknown = "call: unknown function",
                    bad = "call: bad input";
  struct Case {
    std::string fn;
    std::string in;
    std::string want;  // served (any answer of the chain, labelled), or the refusal
  };
  for (const Case& c : std::vector<Case>{
           // The name is looked at before the input, which fits no rule.
           {"Nope", "true", unknown},
           {"getPKById", did, unknown},
           {"WQAt", R"({"h":2,"u":0})", served},
           {"WQAt", R"({"h":2,"u":1})", bad},
           {"ROSet", R"({"h":2,"u":-1})", bad},
           // 64 and 65 bytes in base64.
           {"ROSet", R"({"h":2,"u":2,"roh":")" + std::string(86, 'A') + "==\"}", served},
           {"ROSet", R"({"h":2,"u":2,"roh":")" + std::string(87, 'A') + "=\"}", bad},
           {"ChooseNewNode", R"({"h":2,"u":2})", served},
           {"ChooseNewNode", R"({"h":2,"u":3})", bad},
           {"ChooseNewNode", R"({"h":2,"u":-1})", bad},
           {"GetPKById", hex512, served},
           {"GetPKById", hex513, bad},
           {"GetPKById", Quote("abg0"), bad},
           {"GetPKById", Quote("ab 0"), bad},
           {"GetPKById", Quote(""), bad},
           {"GetPKById", "12", bad},
           {"PKRegHeight", did, served},
           {"PKLastCB", did, served},
           {"AddrOf", did, served},
           {"ShortestUnique", did, served},
           {"NamesOf", hex513, bad},
           {"PKAsOf", R"({"id":)" + did + R"(,"h":2})", served},
           {"PKAsOf", R"({"h":2})", bad},
           {"Read_Height", "2", served},
           {"Read_Height", "-2", bad},
           {"MatchAddress", Quote(std::string(256, 'x')), served},
           {"MatchAddress", Quote(""), bad},
           {"MatchAddress", Quote(std::string(257, 'x')), bad},
           {"NameOf", Quote(std::string(128, 'n')), served},
           {"NameOf", Quote(""), bad},
           {"NameOf", Quote(std::string(129, 'n')), bad},
           {"IPStatus", R"({"ip":"10.0.0.1","n":3})", served},
           {"IPStatus", R"({"ip":")" + std::string(65, '1') + "\"}", bad},
           {"IPHeldByOther", R"({"ip":"10.0.0.1","id":)" + did + "}", served},
           {"IPHeldByOther", R"({"ip":"10.0.0.1","id":"zz"})", bad},
           {"ConnectorPick", pick(64), served},
           {"ConnectorPick", pick(65), bad},
           {"nAt", R"({"h":2,"p":10007})", served},
           {"nAt", R"({"h":2,"p":10008})", bad},
           {"FullSeeds", R"({"anything":[1,2]})", served},
           {"FullSeeds", "", served},
           {"IPList", "\"x\"", served},
           {"CentersOf", Quote("x"), bad},
           {"VerifyFinalized", R"({"signer_node_id":"ab"})", bad},
           {"VerifyPayload", R"({"h":3})", bad},
           {"PackCore", packOfSize(k8MiB), served},
           {"PackCore", packOfSize(k8MiB + 1), bad},
           {"PackCore", R"({"rows":)" + Repeat("{}", 16385) + "}", bad},
           {"PackCore", R"({"replayed":)" + Repeat("{}", 10923) + R"(,"live":)" +
                            Repeat("{}", 10923) + R"(,"prior":)" + Repeat("{}", 10923) + "}",
            bad},
       }) {
    SCOPED_TRACE(c.fn + " " + c.in.substr(0, 80));
    const std::string answer = Call(c.fn, c.in);
    const std::string got = jq.Output(
        "-c " + testutil::ShellQuote(R"([.op, (.err // ""), .tiph, .tip, (.out != null)])"),
        answer);
    if (c.want == served) {
      // The chain's own answer: its output, or its error, with the label.
      brova::Result<colqMsg> m = brova::json::Decode<colqMsg>(answer);
      ASSERT_TRUE(m);
      EXPECT_NE(m->err.rfind("call: ", 0), 0u) << m->err;
      EXPECT_TRUE(m->err.empty() != m->out.empty()) << answer.substr(0, 300);
      EXPECT_EQ(jq.Output("-c " + testutil::ShellQuote("[.tiph, .tip]"), answer),
                "[" + label + "]\n");
    } else {
      EXPECT_EQ(got, "[\"call\"," + Quote(c.want) + ",null,null,false]\n") << answer;
    }
  }
  // A chain function's own error comes back with the label.
  const std::string picked =
      Call("ConnectorPick", R"({"center":)" + Quote(DID(6000)) + R"(,"h":3})");
  EXPECT_EQ(jq.Output("-c " + testutil::ShellQuote(
                                  R"([(.err | endswith("not in the PKDB for its connector question")), .out, .tiph])"),
                      picked),
            "[true,null,3]\n")
      << picked;
}

TEST_F(CallServer, CentersOfListsTheCentresInByteOrderWithoutTheAsker) {
  const testutil::Tool jq = testutil::FindTool("jq");
  VIMO_REQUIRE_TOOL(jq);
  const std::string answer = Call("CentersOf", Quote(me));
  EXPECT_EQ(jq.Output("-c .out", answer), brova::json::Encode(std::vector<std::string>{c0, c1, c2}) + "\n");
  EXPECT_EQ(jq.Output("-c " + testutil::ShellQuote("[.tiph, .tip]"), answer),
            "[" + LabelOf(s_->Latest()) + "]\n");
  EXPECT_EQ(jq.Output("-c .out", Call("CentersOf", Quote(other))), "[]\n");
  // The scan at a lower tip leaves out the centre registered above it.
  EXPECT_EQ(service::centersOfScan(me, 2), (std::vector<std::string>{c1, c2}));
}

TEST_F(CallServer, AWholePayloadCallDuringWhichTheTipMovesIsUnlabelled) {
  colqMsg req;
  req.fn = "PackCore";
  req.in = brova::json::RawJSON(R"({"rows":[],"target":5,"h":6})");
  // Answered at a tip that stays: labelled, the packing's output.
  colqMsg still;
  service::serveWhole(*s_, still, service::wholeServe(*s_, "PackCore"), req);
  EXPECT_EQ(still.tiph, 3u);
  EXPECT_EQ(std::string(still.out.text()), R"({"rows":[],"pick":[]})");
  EXPECT_TRUE(still.err.empty());
  // A handler that appends a block while it runs.
  colqMsg moved;
  service::serveWhole(
      *s_, moved,
      [&](std::string_view) -> brova::Result<std::string> {
        EXPECT_TRUE(blockchain::Append_Block(*s_->chain,
                                              blockchain::handletest::Passive(*s_->Latest())));
        return std::string("true");
      },
      req);
  EXPECT_EQ(moved.tiph, 0u);
  EXPECT_TRUE(moved.tip.empty());
  EXPECT_TRUE(moved.out.empty());
  EXPECT_TRUE(moved.err.empty());
  // An output it cannot give is refused as such.
  colqMsg none;
  service::serveWhole(
      *s_, none, [](std::string_view) -> brova::Result<std::string> { return std::string(); },
      req);
  EXPECT_EQ(none.err, "call: bad output");
}

TEST_F(CallServer, VerifyPayloadRunsThePayloadCheckAtTheTip) {
  const testutil::Tool jq = testutil::FindTool("jq");
  VIMO_REQUIRE_TOOL(jq);
  const auto ask = [&](const blockchain::Payload& p, uint32_t h) {
    service::verifyPayloadIn in;
    in.P = std::make_shared<blockchain::Payload>(p);
    in.H = h;
    return jq.Output("-c " + testutil::ShellQuote("[.out, .err, .tiph]"),
                     Call("VerifyPayload", brova::json::Encode(in)));
  };
  // An empty payload passes, alone and with its transactions at a height.
  blockchain::Payload empty;
  empty.Height = 3;
  EXPECT_EQ(ask(empty, 0), "[true,null,3]\n");
  EXPECT_EQ(ask(empty, 4), "[true,null,3]\n");
  // One whose row is an update of a DID nobody registered: the checker's own refusal.
  blockchain::Payload update = empty;
  update.Nodes.push_back(Row(DID(6100), 3));
  update.Attrs.push_back(blockchain::Attr::UPDATE);
  const std::string local = service::verifyPayloadLocal(*s_, update).Message();
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(ask(update, 0), "[null," + Quote(local) + ",3]\n");
}

// A signed payload checked at a connector whose chain registers four full servers with real
// keys: the signer of the payload's row gets true, a payload signed by another key the
// check's own refusal; both labelled with the tip.
TEST(CallServerVerify, ASignedPayloadIsCheckedAtTheTip) {
  servicetest::Home home;
  servicetest::Keys keys;
  service::Service::Options o = servicetest::Options(keys, /*full=*/true);
  o.rounds = false;
  auto s = servicetest::Build(std::move(o));
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<utils::BlsSign>> servers;
  for (unsigned i = 0; i < 4; ++i) {
    servers.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
    ASSERT_FALSE(blockchain::pkInsert(
        *s->chain, rulestest::Row(servers.back()->DID(), 0, true, rulestest::AddressOf(i + 1))));
  }
  constexpr uint32_t kLabel = 23;
  brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s->chain, kLabel);
  ASSERT_TRUE(row);
  std::vector<const utils::BlsSign*> members;
  for (auto& k : servers) {
    if (std::ranges::find(*row, k->DID()) != row->end()) members.push_back(k.get());
  }
  ASSERT_GE(members.size(), 2u);
  const auto record = [&](const utils::BlsSign& key) {
    service::FinalizedPayload fp;
    fp.Payload = std::make_shared<blockchain::Payload>();
    fp.Payload->Height = kLabel;
    fp.Payload->Hash = *blockchain::PayloadHash(*fp.Payload);
    fp.PrevHash = s->tipHash();
    fp.FinalizerNodeID = members[0]->DID();
    fp.Timestamp = 5;
    const blockchain::BlockHeader header = *blockchain::ActiveHeader(
        s->tipH() + 1, *fp.Payload, fp.FinalizerNodeID, fp.Timestamp, fp.PrevHash);
    const common::Hash h = blockchain::BlockHash(header);
    fp.Signature = *key.Sign(brova::ByteView(h.data(), h.size()));
    return fp;
  };
  const common::Hash tip = blockchain::BlockHash(s->Latest()->Head());
  for (const utils::BlsSign* key : {members[0], members[1]}) {
    SCOPED_TRACE(key == members[0] ? "its signer" : "another key");
    colqMsg req, resp;
    req.fn = "VerifyFinalized";
    req.in = brova::json::RawJSON(brova::json::Encode(record(*key)));
    service::serveCall(*s, resp, req);
    EXPECT_EQ(resp.tip, brova::Bytes(tip.begin(), tip.end()));
    EXPECT_EQ(resp.tiph, s->tipH());
    if (key == members[0]) {
      EXPECT_EQ(std::string(resp.out.text()), "true");
      EXPECT_EQ(resp.err, "");
    } else {
      EXPECT_TRUE(resp.out.empty());
      EXPECT_EQ(resp.err.rfind("signature invalid: ", 0), 0u) << resp.err;
    }
  }
  // Blocks appended while the checks run: an answer whose tip moved has neither output,
  // error nor label; one whose tip stayed is labelled with it.
  std::atomic<bool> appending{true};
  std::thread appender([&] {
    while (appending) {
      EXPECT_TRUE(blockchain::Append_Block(*s->chain, blockchain::handletest::Passive(*s->Latest())));
    }
  });
  int unlabelled = 0;
  for (int i = 0; i < 200 && unlabelled == 0; ++i) {
    colqMsg req, resp;
    req.fn = "VerifyFinalized";
    req.in = brova::json::RawJSON(brova::json::Encode(record(*members[1])));
    service::serveCall(*s, resp, req);
    if (resp.tip.empty()) {
      ++unlabelled;
      EXPECT_EQ(resp.tiph, 0u);
      EXPECT_TRUE(resp.out.empty());
      EXPECT_EQ(resp.err, "");
    } else {
      EXPECT_FALSE(resp.err.empty());
    }
  }
  appending = false;
  appender.join();
  EXPECT_EQ(unlabelled, 1);
}

}  // namespace
