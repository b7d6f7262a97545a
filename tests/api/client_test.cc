// Client against a stand-in node on loopback: what each method sends where, what it hands
// back, its level-5 lines and the errors of the framework client.
#include "api/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brova/base/hex.h"
#include "brova/log/log.h"
#include "brova/network/encoding.h"
#include "brova/base/record.h"
#include "pellan/program_setup.h"
#include "testing/fixture_node.h"
#include "testing/log_capture.h"
#include "testing/run_command.h"

namespace {

using brova::Bytes;
using testutil::FixtureNode;

class ClientTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one program setup.
  static void SetUpTestSuite() { pellan::SetUpProgram(); }
};

std::string Hex(const Bytes& b) { return brova::HexEncode(b); }


// One method of Client: the reply the node has recorded, the request the call must send, and
// the level-5 line it writes first ("" for none; "%s" stands for the node's address).
struct MethodCase {
  std::string method;
  std::function<void(FixtureNode&, api::Client&, const brova::Roster&)> run;
  std::string line;
};

// Builds one case. Req and Rep come from want and reply, and call has to return a Result of that
// same Rep, so a method with another reply type does not compile. The calls are wrapped in
// std::function by hand because a bare lambda gives the compiler nothing to deduce Rep from in
// that parameter, and deduction fails.
template <class Req, class Rep>
MethodCase Method(std::string method, Req want, Rep reply,
                  std::function<brova::Result<Rep>(api::Client&, const brova::Roster&)> call,
                  std::string line) {
  // Captured by value, because run is called after Method's arguments are gone. A failed ASSERT
  // inside leaves just this lambda, so the remaining methods are still tried.
  auto run = [want, reply, call](FixtureNode& node, api::Client& client,
                                 const brova::Roster& roster) {
    node.Answer<Req>(reply);
    // The node keeps its requests from one case to the next, so one new request is measured
    // against the count before the call.
    const size_t before = node.Received().size();
    brova::Result<Rep> got = call(client, roster);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(brova::Equal(*got, reply));
    const auto received = node.Received();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().path, brova::ServiceProcessor::PathOf<Req>());
    EXPECT_TRUE(brova::Equal(node.Last<Req>(), want));
  };
  return MethodCase{std::move(method), run, std::move(line)};
}

// A record with some fields set.
template <class T, class Fill>
T Make(Fill fill) {
  T v{};
  fill(v);
  return v;
}

blockchain::Block BlockAt(uint32_t height) {
  blockchain::Block b;
  b.Header->Height = height;
  b.Header->NodeID = "8239abcdef";
  b.Signature = Bytes{9, 9};
  return b;
}

std::vector<MethodCase> AllMethods() {
  using api::Client;
  using brova::Roster;
  api::AdvertReply advert;
  advert.Target = "8239abcdef";
  // A negative value, so the sign must survive the trip as well.
  advert.RTTms = -3;
  api::NodeIDReply nodes;
  nodes.Nodes = {"{}"};
  nodes.Wallets = {7};
  api::NameRequest name{"give", "alice", "82_c9"};
  api::OwnRequest own{"restart", "203.0.113.7"};
  api::ReleaseRequest release{"pull"};
  api::LiveWQReply live;
  live.Members = {{1, 2, true, "pk", "1.2.3.4:7770"}};
  api::WorkerQueueReply wq;
  wq.WorkerElems = {{"pk0"}, {"pk1"}};
  // The second address is empty and must come back in its place, next to pk1.
  wq.Addrs = {"tcp://1.2.3.4:7770", ""};
  // FingerSite and FingerAdvert send the same request type and differ in the fields they fill:
  // Path and Off here, N below.
  api::AdvertRequest finger_site;
  finger_site.Target = "82_c9";
  finger_site.Path = "site/index.html";
  finger_site.Off = 1024;
  api::AdvertRequest finger_advert;
  finger_advert.Target = "82_c9";
  finger_advert.N = 200;

  // FingerAdvert and FingerSite share a request path, which the connection count in the test
  // relies on. An empty line means that the capture must see nothing from the method, and
  // ListNode's line starts with a line feed that is part of the expected text.
  return {
      Method("GetBlockByIndex", api::BlockByIndexRequest{3}, BlockAt(3),
             std::function([](Client& c, const Roster& r) { return c.GetBlockByIndex(r, 3); }),
             "Sending message to %s"),
      Method("GetLatestBlock", api::BlockLatestRequest{}, BlockAt(9),
             std::function([](Client& c, const Roster& r) { return c.GetLatestBlock(r); }),
             "Sending message to %s"),
      Method("FingerAdvert", finger_advert, advert,
             std::function([](Client& c, const Roster& r) { return c.FingerAdvert(r, "82_c9", 200); }),
             ""),
      Method("FingerSite", finger_site, advert, std::function([](Client& c, const Roster& r) {
               return c.FingerSite(r, "82_c9", "site/index.html", 1024);
             }),
             ""),
      Method("GetMyData", api::MyDataRequest{"whoami"}, api::MyDataReply{"8239abcdef"},
             std::function([](Client& c, const Roster& r) { return c.GetMyData(r, "whoami"); }),
             "Sending message to %s"),
      Method("ListNode", api::NodeIDRequest{true, 0, 100}, nodes,
             std::function([](Client& c, const Roster& r) { return c.ListNode(r, true, 0, 100); }),
             "\nSending message to %s"),
      Method("ListIP", api::IPRequest{"1.2.3.4", true}, api::IPReply{5, {"1.2.3.4\n{}"}, {0}},
             std::function([](Client& c, const Roster& r) { return c.ListIP(r, "1.2.3.4", true); }),
             ""),
      Method("ListPay", api::PayRequest{"82_c9", -1}, Make<api::PayReply>([](auto& r) { r.Latest = 5, r.PK = "82"; }),
             std::function([](Client& c, const Roster& r) { return c.ListPay(r, "82_c9", -1); }),
             ""),
      Method("Replay", api::ReplayRequest{7}, api::ReplayReply{"", {{"signers", {"a"}, {"1"}}}},
             std::function([](Client& c, const Roster& r) { return c.Replay(r, 7); }), ""),
      Method("CoinPay", api::CoinPayRequest{"82_c9", 150000000},
             Make<api::CoinPayReply>([](auto& r) { r.To = "82_c9", r.Balance = 1, r.ID = 2; }),
             std::function([](Client& c, const Roster& r) { return c.CoinPay(r, "82_c9", 150000000); }),
             ""),
      Method("Own", own, api::OwnReply{"", "203.0.113.7", "restarting"},
             std::function([own](Client& c, const Roster& r) { return c.Own(r, own); }), ""),
      Method("Release", release, Make<api::ReleaseReply>([](auto& r) { r.V = 194; }),
             std::function([release](Client& c, const Roster& r) { return c.Release(r, release); }),
             ""),
      Method("Name", name, Make<api::NameReply>([](auto& r) { r.Name = "alice", r.ID = 3; }),
             std::function([name](Client& c, const Roster& r) { return c.Name(r, name); }), ""),
      Method("GetWQByHeight", api::WorkerQueueRequest{12}, wq,
             std::function([](Client& c, const Roster& r) { return c.GetWQByHeight(r, 12); }),
             "Sending message to %s"),
      Method("GetLiveWorkerQueue", api::LiveWQRequest{}, live,
             std::function([](Client& c, const Roster& r) { return c.GetLiveWorkerQueue(r); }),
             "Sending message to %s"),
      Method("CNTP", api::CNTPRequest{}, api::CNTPReply{1700000000123456789},
             std::function([](Client& c, const Roster& r) { return c.CNTP(r); }), ""),
      Method("QRC", api::QRCRequest{"82_c9"}, Make<api::QRCReply>([](auto& r) { r.Card = "{}", r.TS = 5; }),
             std::function([](Client& c, const Roster& r) { return c.QRC(r, "82_c9"); }), ""),
      Method("Social", api::SocialRequest{"invite", R"({"key":"82_c9","words":"hi"})"},
             Make<api::SocialReply>([](auto& r) { r.Data = "{}"; }), std::function([](Client& c, const Roster& r) {
               // Given with words first, but a std::map walks its keys in order, so the JSON in
               // the expected request has key before words.
               const std::map<std::string, std::string> args = {{"words", "hi"}, {"key", "82_c9"}};
               return c.Social(r, "invite", args);
             }),
             ""),
  };
}

TEST_F(ClientTest, EveryMethodSendsItsRequestAndReturnsTheReply) {
  FixtureNode node("127.0.0.2");
  auto roster = node.Roster();
  api::Client client;
  for (const MethodCase& c : AllMethods()) {
    SCOPED_TRACE(c.method);
    // Made anew for each method, before the call, so that At holds that method's lines and no
    // others.
    testutil::Capture capture(5);
    c.run(node, client, *roster);
    std::vector<std::string> want;
    if (!c.line.empty()) want.push_back(brova::Sprintf(c.line, node.Identity()->String()));
    EXPECT_EQ(capture.At(), want);
  }
  // The framework keeps one connection per request path: both AdvertRequests took one.
  std::map<std::string, std::set<std::string>> callers;
  // Groups the remotes by request path: two calls over one connection leave one entry, a second
  // connection adds another.
  for (const auto& r : node.Received()) callers[r.path].insert(r.remote);
  EXPECT_EQ(callers["AdvertRequest"].size(), 1u);
  for (const auto& [path, remotes] : callers) EXPECT_EQ(remotes.size(), 1u) << path;
}

// Replays the client's own bytes from a Python WebSocket program, so the exchange is shown to work
// without the framework's client. The first call is there to get a real request body; the second
// exchange must return the encoded reply byte for byte.
TEST_F(ClientTest, AnOutsideWebSocketClientGetsTheSameReply) {
  const testutil::Tool python = testutil::FindPython({"websockets"});
  VIMO_REQUIRE_TOOL(python);
  FixtureNode node("127.0.0.3");
  api::MyDataReply reply{"8239abcdef"};
  node.Answer<api::MyDataRequest>(reply);
  api::Client client;
  ASSERT_TRUE(client.GetMyData(*node.Roster(), "whoami").has_value());
  // Copied now, because the script's request becomes the last one received.
  const Bytes sent = node.Received().back().body;

  auto want = brova::network::EncodeBody(reply);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(python.Output(VIMO_SOURCE_DIR "/tests/brova/overlay/server_ws_client.py " +
                          testutil::ShellQuote(node.URL("MyDataRequest")) + " send:" + Hex(sent) +
                          " recv"),
            "reply " + Hex(*want) + "\n");
  EXPECT_EQ(node.Received().back().body, sent);
}

// Walks through the failures with one node, in an order that matters: a refusal, undecodable
// replies, then a stopped node, which can answer nothing afterwards. The prefix sorts them:
// sending covers the refusal and the stopped node, decoding a reply that came but could not be
// read.
TEST_F(ClientTest, FailuresComeBackAsTheFrameworkWordsThem) {
  FixtureNode node("127.0.0.4");
  auto roster = node.Roster();
  api::Client client;

  // A refusal by the handler: the node's text after the protocol-error mark.
  node.Refuse<api::CoinPayRequest>("CoinPayRequest: local only");
  auto refused = client.CoinPay(*roster, "82_c9", 1);
  ASSERT_FALSE(refused.has_value());
  const std::string text = refused.error().Message();
  EXPECT_TRUE(text.starts_with("sending: ")) << text;
  EXPECT_TRUE(text.ends_with("(protocol error): unexpected error: CoinPayRequest: local only"))
      << text;

  // Replies that do not decode: nothing partly filled comes back.
  const std::vector<Bytes> bad = {{0x0a}, {0x0a, 0x05, 'a'}, {0x08, 0x80}};
  for (const Bytes& b : bad) {
    SCOPED_TRACE(Hex(b));
    // Given as raw bytes under the path's name, since Answer takes a typed record.
    node.AnswerBytes("MyDataRequest", b);
    auto got = client.GetMyData(*roster, "whoami");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("decoding: ")) << got.error().Message();
  }

  // A node that is not running.
  node.Stop();
  // This client has already talked to the node on this path, so the failure must also surface
  // where a kept connection has gone.
  auto gone = client.GetMyData(*roster, "whoami");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Message().starts_with("sending: ")) << gone.error().Message();
}

// No node is started: the client has to notice the empty roster itself, and its text comes without
// the sending prefix.
TEST_F(ClientTest, EmptyRosterAsksNobody) {
  api::Client client;
  brova::Roster empty;
  auto got = client.GetLatestBlock(empty);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "empty roster: no node to ask");
}

TEST_F(ClientTest, AnUnspecifiedHostIsReachedOnLoopback) {
  FixtureNode node("127.0.0.1");
  node.Answer<api::MyDataRequest>(api::MyDataReply{"here"});
  api::Client client;
  // Both wildcard forms, IPv4 and IPv6. A server may listen on them, but a caller needs a real
  // address to connect to, here loopback.
  for (const std::string host : {"0.0.0.0", "[::]"}) {
    SCOPED_TRACE(host);
    // A copy, so that changing the address leaves the node's own identity as it is; the port is
    // kept because the node listens there.
    auto everywhere = std::make_shared<brova::network::ServerIdentity>(*node.Identity());
    everywhere->Address =
        brova::network::Address("tcp://" + host + ":" + std::to_string(node.Port()));
    auto roster = brova::NewRoster({everywhere});
    testutil::Capture capture(5);
    auto got = client.GetMyData(*roster, "whoami");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Data, "here");
    // The line names the member as the roster has it.
    EXPECT_EQ(capture.At(), std::vector<std::string>{"Sending message to " + everywhere->String()});
  }
}

TEST_F(ClientTest, TheDestinationIsDrawnFromTheRoster) {
  FixtureNode a("127.0.0.5");
  FixtureNode b("127.0.0.6");
  // The differing replies tell which node was asked.
  a.Answer<api::CNTPRequest>(api::CNTPReply{1});
  b.Answer<api::CNTPRequest>(api::CNTPReply{2});
  auto roster = brova::NewRoster({a.Identity(), b.Identity()});
  api::Client client;
  std::set<int64_t> answered;
  // Stops as soon as both nodes have answered. With even draws, 64 calls that all reach one node
  // happen once in 2^63 runs, so a node that never answers points to a choice that is stuck or
  // badly skewed.
  for (int i = 0; i < 64 && answered.size() < 2; ++i) {
    auto got = client.CNTP(*roster);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    answered.insert(got->Ns);
  }
  EXPECT_EQ(answered, (std::set<int64_t>{1, 2}));
}

}  // namespace
