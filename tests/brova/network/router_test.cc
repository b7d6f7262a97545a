// The router: identity exchange, sending and dispatching, counting, valid peers, stopping
// and pausing. Routers on 127.0.0.x; one test runs a second router in a child process (this
// same binary, started in peer mode); raw peers are python3 scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brova/network/network_test_util.h"
#include "brova/network/router.h"
#include "brova/network/tcp_conn.h"
#include "brova/network/tcp_errors.h"
#include "testing/child_process.h"

namespace {

using namespace brova::network;
using brova::Bytes;
using brova::Error;
using brova::Is;
using nettest::Capture;
using nettest::Ed;
using nettest::TestMsg;
using nettest::WaitUntil;

using Clock = std::chrono::steady_clock;

// What one router saw: received test messages and error-handler calls.
struct Inbox {
  std::mutex mu;
  std::vector<Envelope> got;
  std::vector<ServerIdentity> died;

  size_t Count() {
    std::lock_guard hold(mu);
    return got.size();
  }
  size_t Died() {
    std::lock_guard hold(mu);
    return died.size();
  }
  std::vector<std::string> Texts() {
    std::lock_guard hold(mu);
    std::vector<std::string> out;
    for (const Envelope& e : got) out.push_back(e.Msg.As<TestMsg>()->Text);
    return out;
  }
};

// A router on `ip` listening on its own address, started on a task of its own.
class Node {
 public:
  explicit Node(const std::string& ip)
      : id_(nettest::MakeIdentity("tcp://" + ip + ":" + std::to_string(nettest::FreePort(ip)))) {
    nettest::TestMsgType();
    auto r = NewTCPRouterWithListenAddr(id_, Ed(), ip);
    if (!r) throw std::runtime_error(r.error().Message());
    router_ = std::move(*r);
    router_->RegisterProcessorFunc(nettest::TestMsgType(), [this](const Envelope& e) {
      std::lock_guard hold(inbox_.mu);
      inbox_.got.push_back(e);
      return Error();
    });
    router_->AddErrorHandler([this](const ServerIdentity& peer) {
      std::lock_guard hold(inbox_.mu);
      inbox_.died.push_back(peer);
    });
    start_ = std::thread([this] { router_->Start(); });
    WaitUntil([this] { return router_->Listening(); });
  }
  ~Node() {
    (void)router_->Stop();  // teardown: the test has checked what it needed
    start_.join();
  }
  Router& R() { return *router_; }
  const ServerIdentity& Id() const { return *id_; }
  Inbox& In() { return inbox_; }
  int Port() const { return std::stoi(id_->Address.Port()); }
  std::string Host() const { return id_->Address.Host(); }

 private:
  std::shared_ptr<ServerIdentity> id_;
  std::unique_ptr<Router> router_;
  std::thread start_;
  Inbox inbox_;
};

Message Msg(const std::string& text) { return ToMessage(TestMsg{text, {}}); }

uint64_t Framed(const Bytes& envelope) { return 4 + envelope.size(); }

class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nettest::TestMsgType(); }
};

TEST_F(RouterTest, MessagesIdentitiesAndCounts) {
  Node a("127.0.0.4"), b("127.0.0.5");
  Capture log(1);
  const Message three[] = {Msg("one"), Msg("two"), Msg("three")};
  Sent sent = a.R().Send(b.Id(), three);
  ASSERT_FALSE(sent.error) << sent.error.Message();
  // A new connection carries the identity first; every count includes the length fields.
  uint64_t want = Framed(nettest::Envelope(a.Id()));
  for (const char* t : {"one", "two", "three"}) want += Framed(nettest::Envelope(TestMsg{t, {}}));
  EXPECT_EQ(sent.bytes, want);
  EXPECT_EQ(a.R().MsgTx(), 1u);  // one call

  ASSERT_TRUE(WaitUntil([&] { return b.In().Count() == 3; }));
  EXPECT_EQ(b.In().Texts(), (std::vector<std::string>{"one", "two", "three"}));
  {
    std::lock_guard hold(b.In().mu);
    const Envelope& e = b.In().got[0];
    ASSERT_NE(e.ServerIdentity, nullptr);
    EXPECT_TRUE(e.ServerIdentity->Equal(a.Id()));
    EXPECT_EQ(e.ServerIdentity->Address, a.Id().Address);
    EXPECT_EQ(e.Size, nettest::Envelope(TestMsg{"one", {}}).size());
  }
  EXPECT_EQ(b.R().MsgRx(), 3u);
  EXPECT_EQ(a.R().Tx(), want);
  EXPECT_TRUE(WaitUntil([&] { return b.R().Rx() == want; }));
  EXPECT_EQ(log->Count("from ServerIdentity not authenticated."), 1);
  EXPECT_EQ(log->Count("Public key " + a.Id().Public->String() + " from ServerIdentity not authenticated."), 1);

  // The existing connection serves the next call: no second identity.
  Sent again = a.R().Send(b.Id(), Msg("four"));
  EXPECT_EQ(again.bytes, Framed(nettest::Envelope(TestMsg{"four", {}})));
  EXPECT_EQ(log->Count("from ServerIdentity not authenticated."), 1);
}

TEST_F(RouterTest, BothDirectionsUseTheirOwnConnections) {
  Node a("127.0.0.4"), b("127.0.0.5");
  ASSERT_FALSE(a.R().Send(b.Id(), Msg("a to b")).error);
  ASSERT_TRUE(WaitUntil([&] { return b.R().GetConn(a.Id()); }));
  ASSERT_FALSE(b.R().Send(a.Id(), Msg("b to a")).error);
  ASSERT_TRUE(WaitUntil([&] { return a.In().Count() == 1 && b.In().Count() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return a.R().GetConnMap()[b.Id().ID].find(',') != std::string::npos; }));
  // Each side lists the connection it dialled and the one it accepted, under one entry.
  for (Node* n : {&a, &b}) {
    Node* other = n == &a ? &b : &a;
    auto map = n->R().GetConnMap();
    ASSERT_EQ(map.size(), 1u);
    const std::string joined = map[other->Id().ID];
    EXPECT_NE(joined.find(other->Host() + ":" + std::to_string(other->Port())), std::string::npos)
        << joined;
    EXPECT_EQ(std::count(joined.begin(), joined.end(), ','), 1) << joined;
  }
}

TEST_F(RouterTest, SendingToItselfDispatchesHere) {
  Node a("127.0.0.4");
  const Message two[] = {Msg("x"), Msg("yy")};
  Sent sent = a.R().Send(a.Id(), two);
  ASSERT_FALSE(sent.error);
  // Encoded sizes only: nothing touched a socket.
  EXPECT_EQ(sent.bytes, nettest::Envelope(TestMsg{"x", {}}).size() +
                            nettest::Envelope(TestMsg{"yy", {}}).size());
  EXPECT_EQ(a.In().Count(), 2u);  // dispatched before Send returned
  EXPECT_TRUE(a.R().GetConnMap().empty());
  EXPECT_EQ(a.R().Tx(), 0u);
  EXPECT_EQ(a.R().MsgTx(), 1u);

  // An unregistered message has no processor here.
  Sent none = a.R().Send(a.Id(), ToMessage(nettest::Unregistered{"u"}));
  EXPECT_EQ(none.error.Message().rfind("Error dispatching: No Processor attached to this message type", 0), 0u)
      << none.error.Message();
}

TEST_F(RouterTest, SendArgumentsAreChecked) {
  Node a("127.0.0.4");
  auto peer = nettest::MakeIdentity("tcp://127.0.0.5:1");
  EXPECT_EQ(a.R().Send(*peer, std::span<const Message>()).error.Message(),
            "need to send at least one message");
  const Message with_missing[] = {Msg("ok"), Message()};
  EXPECT_EQ(a.R().Send(*peer, with_missing).error.Message(), "cannot send nil-packets");
  EXPECT_EQ(a.R().MsgTx(), 0u);

  // Nobody listens there: the dial fails three times.
  Sent s = a.R().Send(*peer, Msg("lost"));
  EXPECT_EQ(s.error.Message().rfind("connecting: connecting: tcp connection: dial: ", 0), 0u)
      << s.error.Message();
  EXPECT_EQ(a.R().MsgTx(), 1u);

  ServerIdentity local = *peer;
  local.Address = Address("local://node:1");
  EXPECT_EQ(a.R().Send(local, Msg("m")).error.Message(),
            "connecting: connecting: TCPHost local://node:1 can't handle this type of connection: local");
  local.Address = Address("tcp://nowhere");
  EXPECT_EQ(a.R().Send(local, Msg("m")).error.Message(),
            "connecting: connecting: This address is not correctly formatted: tcp://nowhere");
}

TEST_F(RouterTest, ValidPeersRefuseBothWays) {
  Node a("127.0.0.4"), b("127.0.0.5");
  auto c = nettest::MakeIdentity("tcp://127.0.0.6:1");
  Capture log(0);
  PeerSetID set{};
  set[0] = 1;
  EXPECT_TRUE(a.R().GetValidPeers(set).empty());
  const ServerIdentity only_c[] = {*c};
  a.R().SetValidPeers(only_c, set);
  EXPECT_EQ(a.R().GetValidPeers(set), std::vector<ServerIdentityID>{c->ID});

  Sent out = a.R().Send(b.Id(), Msg("refused"));
  EXPECT_EQ(out.error.Message(), a.Id().ID.String() + " rejecting send to " + b.Id().ID.String() +
                                     ": invalid peer");
  EXPECT_EQ(a.R().MsgTx(), 0u);

  // b may dial a, but a refuses the connection once it knows who is calling.
  EXPECT_FALSE(b.R().Send(a.Id(), Msg("refused too")).error);
  ASSERT_TRUE(WaitUntil([&] { return log->Count("rejecting incoming connection from") == 1; }));
  EXPECT_EQ(log->Count("invalid peer " + b.Id().ID.String()), 1);
  ASSERT_TRUE(WaitUntil([&] { return b.In().Died() == 1; }));  // b's connection was closed
  EXPECT_EQ(a.In().Count(), 0u);

  // A second set that holds b lets it in; replacing the first set drops c.
  PeerSetID other{};
  other[0] = 2;
  const ServerIdentity only_b[] = {b.Id()};
  a.R().SetValidPeers(only_b, other);
  EXPECT_FALSE(a.R().Send(b.Id(), Msg("now fine")).error);
  ASSERT_TRUE(WaitUntil([&] { return b.In().Count() == 1; }));
  a.R().SetValidPeers(only_b, set);
  EXPECT_EQ(a.R().GetValidPeers(set), std::vector<ServerIdentityID>{b.Id().ID});
}

TEST_F(RouterTest, StopClosesEverythingWithoutErrorHandlers) {
  Node b("127.0.0.5");
  auto a = std::make_unique<Node>("127.0.0.4");
  ASSERT_FALSE(a->R().Send(b.Id(), Msg("a to b")).error);
  ASSERT_FALSE(b.R().Send(a->Id(), Msg("b to a")).error);
  ASSERT_TRUE(WaitUntil([&] { return a->In().Count() == 1 && b.In().Count() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return a->R().Rx() == b.R().Tx() && a->R().Tx() == b.R().Rx(); }));
  const uint64_t tx = a->R().Tx(), rx = a->R().Rx();

  const auto start = Clock::now();
  EXPECT_FALSE(a->R().Stop());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(a->R().Closed());
  EXPECT_FALSE(a->R().Listening());
  EXPECT_EQ(a->In().Died(), 0u);  // no error handler on the stopping side
  EXPECT_TRUE(a->R().GetConnMap().empty());
  EXPECT_EQ(a->R().Tx(), tx);  // ended connections still count
  EXPECT_EQ(a->R().Rx(), rx);

  // The peer's two connections died: its handlers heard of a, once each.
  ASSERT_TRUE(WaitUntil([&] { return b.In().Died() == 2; }));
  {
    std::lock_guard hold(b.In().mu);
    for (const ServerIdentity& d : b.In().died) EXPECT_TRUE(d.Equal(a->Id()));
  }
  // Ended connections leave no entry behind.
  ASSERT_TRUE(WaitUntil([&] { return b.R().GetConnMap().empty(); }));
  EXPECT_FALSE(b.R().GetConn(a->Id()));

  // A stopped router refuses to dial.
  Sent late = a->R().Send(b.Id(), Msg("late"));
  EXPECT_NE(late.error.Message().find("register connection: closing: Connection Closed"),
            std::string::npos)
      << late.error.Message();
  a.reset();
}

TEST_F(RouterTest, PauseEndsConnectionsThatReceiveMeanwhile) {
  Node a("127.0.0.4"), b("127.0.0.5");
  ASSERT_FALSE(b.R().Send(a.Id(), Msg("first")).error);
  ASSERT_TRUE(WaitUntil([&] { return a.In().Count() == 1; }));
  a.R().Pause();
  a.R().Pause();  // twice is once
  ASSERT_FALSE(b.R().Send(a.Id(), Msg("while paused")).error);
  // The connection read it and now waits for the pause to end, without dispatching it.
  ASSERT_TRUE(WaitUntil([&] { return a.R().HeldByPause() == 1; }));
  EXPECT_EQ(a.In().Count(), 1u);
  EXPECT_TRUE(a.R().GetConn(b.Id()));  // held, not yet ended
  a.R().Unpause();
  ASSERT_TRUE(WaitUntil([&] { return !a.R().GetConn(b.Id()); }));
  ASSERT_TRUE(WaitUntil([&] { return b.In().Died() == 1; }));
  EXPECT_EQ(a.In().Died(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return b.R().GetConnMap().empty(); }));
  // The message that arrived while paused was dropped; new traffic flows on a new connection.
  ASSERT_FALSE(b.R().Send(a.Id(), Msg("after")).error);
  ASSERT_TRUE(WaitUntil([&] { return a.In().Count() == 2; }));
  EXPECT_EQ(a.In().Texts(), (std::vector<std::string>{"first", "after"}));
}

// ---- Raw peers ------------------------------------------------------------------------------

class RawPeerTest : public RouterTest {
 protected:
  void SetUp() override {
    VIMO_REQUIRE_TOOL(nettest::RawPeerPython());
  }
};

TEST_F(RawPeerTest, ClosingAtOnceWritesNothing) {
  Node a("127.0.0.4");
  Capture log(5);
  EXPECT_EQ(nettest::RawPeer(a.Host(), a.Port(), {"close"}), "");
  ASSERT_TRUE(WaitUntil([&] { return a.R().IdentityExchanges() == 1; }));
  EXPECT_TRUE(log->Lines().empty()) << log->Lines()[0].second;
}

TEST_F(RawPeerTest, AnotherFirstMessageIsRefused) {
  Node a("127.0.0.4");
  Capture log(0);
  const Bytes msg = nettest::Envelope(TestMsg{"not an identity", {}});
  EXPECT_EQ(nettest::RawPeer(a.Host(), a.Port(), {"frame:" + nettest::Hex(msg), "wait-close:5"}),
            "closed\n");
  ASSERT_TRUE(WaitUntil([&] {
    return log->Count("Received wrong type during negotiation " + nettest::TestMsgType().String()) == 1;
  }));
  EXPECT_EQ(log->Count("receiving server identity from"), 1);
  EXPECT_EQ(a.In().Count(), 0u);
  EXPECT_TRUE(a.R().GetConnMap().empty());
}

TEST_F(RawPeerTest, OversizedFrameEndsTheConnection) {
  Node a("127.0.0.4");
  Capture log(3);
  auto raw = nettest::MakeIdentity("tcp://127.0.0.9:1");
  const Bytes id = nettest::Envelope(*raw);
  EXPECT_EQ(nettest::RawPeer(a.Host(), a.Port(),
                             {"frame:" + nettest::Hex(id), "len:10485761", "raw:00000010",
                              "wait-close:5"}),
            "closed\n");
  ASSERT_TRUE(WaitUntil([&] { return a.In().Died() == 1; }));
  EXPECT_EQ(log->Count(" sends too big packet: 10485761>10485760"), 1);
  std::lock_guard hold(a.In().mu);
  EXPECT_TRUE(a.In().died[0].Equal(*raw));
}

TEST_F(RawPeerTest, ZeroLengthFrameFailsDecodingOnly) {
  Node a("127.0.0.4");
  Capture log(3);
  auto raw = nettest::MakeIdentity("tcp://127.0.0.9:1");
  nettest::RawPeerTask peer(a.Host(), a.Port(),
                            {"frame:" + nettest::Hex(nettest::Envelope(*raw)), "frame:",
                             "frame:" + nettest::Hex(nettest::Envelope(TestMsg{"after", {}})),
                             "hold"});
  ASSERT_TRUE(WaitUntil([&] { return a.In().Count() == 1; }));
  EXPECT_EQ(a.In().Texts()[0], "after");
  EXPECT_EQ(log->Count("Error with connection"), 1);
  EXPECT_EQ(log->Count("=> buffer read: EOF"), 1);
  EXPECT_EQ(a.In().Died(), 0u);
}

TEST_F(RawPeerTest, SilentPeerTimesOutOnce) {
  Node a("127.0.0.4");
  const auto saved = Timeout();
  SetTimeout(std::chrono::milliseconds(300));
  auto raw = nettest::MakeIdentity("tcp://127.0.0.9:1");
  nettest::RawPeerTask peer(a.Host(), a.Port(), {"frame:" + nettest::Hex(nettest::Envelope(*raw)), "hold"});
  const bool died = WaitUntil([&] { return a.In().Died() == 1; });
  SetTimeout(saved);
  ASSERT_TRUE(died);
  // Its task has ended (the connection is unfiled after the handlers ran): no second call.
  ASSERT_TRUE(WaitUntil([&] { return a.R().GetConnMap().empty(); }));
  EXPECT_EQ(a.In().Died(), 1u);
  std::lock_guard hold(a.In().mu);
  EXPECT_TRUE(a.In().died[0].Equal(*raw));
}

TEST_F(RawPeerTest, ClaimedIdentityDoesNotReceiveTraffic) {
  Node a("127.0.0.4"), b("127.0.0.5");
  // The raw peer claims to be a; b files its connection under a's ID.
  nettest::RawPeerTask spoof(b.Host(), b.Port(),
                             {"frame:" + nettest::Hex(nettest::Envelope(a.Id())), "read-frame:1.5"});
  ASSERT_TRUE(WaitUntil([&] { return b.R().GetConn(a.Id()); }));
  // b's traffic for a goes to a's own address, not over the claimed connection.
  ASSERT_FALSE(b.R().Send(a.Id(), Msg("for the real a")).error);
  ASSERT_TRUE(WaitUntil([&] { return a.In().Count() == 1; }));
  EXPECT_EQ(spoof.Output(), "no frame\n");
}

TEST_F(RawPeerTest, StopDoesNotWaitForAnIdentity) {
  auto a = std::make_unique<Node>("127.0.0.4");
  // A peer that would hold its identity back for a minute, and tells when it is cut off.
  nettest::RawPeerTask silent(a->Host(), a->Port(), {"wait-close:60"});
  ASSERT_TRUE(WaitUntil([&] { return a->R().PendingIdentities() == 1; }));
  const auto start = Clock::now();
  a.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // not the peer's minute
  EXPECT_EQ(silent.Output(), "closed\n");
}

// ---- Two processes --------------------------------------------------------------------------

// The peer in a child process; its argument is "own address|parent address|parent key hex".
// Answers every test message with "re: " and its text; on "stats" prints its counts, on
// "quit" stops.
VIMO_CHILD(net_peer) {
  const std::string& peer_args = args.at(0);
  std::istringstream parts(peer_args);
  std::string own, parent_addr, parent_key;
  std::getline(parts, own, '|');
  std::getline(parts, parent_addr, '|');
  std::getline(parts, parent_key, '|');
  nettest::TestMsgType();
  // Standard output carries the conversation with the parent: no debug lines there.
  brova::log::SetDebugVisible(1);
  auto warnings = std::make_shared<nettest::Collector>(0);
  brova::log::RegisterLogger(warnings);

  auto me = nettest::MakeIdentity(own);
  ServerIdentity parent = ServerIdentityToml{parent_key, Address(parent_addr)}.ServerIdentity(*Ed());
  parent.ID = parent.GetID();
  auto made = NewTCPRouterWithListenAddr(me, Ed(), me->Address.Host());
  if (!made) {
    std::cout << "error " << made.error().Message() << std::endl;
    return 1;
  }
  Router& r = **made;
  std::atomic<int> answered{0};
  r.RegisterProcessorFunc(nettest::TestMsgType(), [&](const Envelope& e) {
    Sent s = r.Send(parent, ToMessage(TestMsg{"re: " + e.Msg.As<TestMsg>()->Text, {}}));
    ++answered;
    return s.error;
  });
  std::thread start([&] { r.Start(); });
  WaitUntil([&] { return r.Listening(); });
  std::cout << "ready " << me->Public->String() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      std::cout << "stats msgrx=" << r.MsgRx() << " rx=" << r.Rx() << " tx=" << r.Tx()
                << " warnings=" << warnings->Count("from ServerIdentity not authenticated.")
                << " answered=" << answered << std::endl;
    } else if (line == "quit") {
      break;
    }
  }
  const Error stopped = r.Stop();
  start.join();
  std::cout << (stopped ? "stop failed" : "stopped") << std::endl;
  return 0;
}

TEST_F(RouterTest, TwoProcessesExchangeIdentitiesAndMessages) {
  Node a("127.0.0.2");
  Capture log(0);
  const std::string child_addr = "tcp://127.0.0.3:" + std::to_string(nettest::FreePort("127.0.0.3"));
  testutil::ChildOptions options;
  options.input = true;
  options.errors_apart = true;  // its log lines
  testutil::ChildProcess child(
      "net_peer", {child_addr + "|" + std::string(a.Id().Address) + "|" + a.Id().Public->String()},
      options);
  ASSERT_TRUE(child.started());
  const std::string ready = child.ReadLine().value_or("");
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  ServerIdentity b = ServerIdentityToml{ready.substr(6), Address(child_addr)}.ServerIdentity(*Ed());
  b.ID = b.GetID();
  ASSERT_NE(b.Public, nullptr);

  constexpr int kCount = 20;
  uint64_t a_tx = Framed(nettest::Envelope(a.Id()));
  uint64_t a_rx = Framed(nettest::Envelope(b));  // b's identity as b sends it
  for (int i = 0; i < kCount; ++i) {
    const std::string text = "ping " + std::to_string(i);
    ASSERT_FALSE(a.R().Send(b, Msg(text)).error);
    a_tx += Framed(nettest::Envelope(TestMsg{text, {}}));
    a_rx += Framed(nettest::Envelope(TestMsg{"re: " + text, {}}));
  }
  ASSERT_TRUE(WaitUntil([&] { return a.In().Count() == kCount; }, std::chrono::seconds(20)));
  {
    std::lock_guard hold(a.In().mu);
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(a.In().got[i].Msg.As<TestMsg>()->Text, "re: ping " + std::to_string(i));
      EXPECT_TRUE(a.In().got[i].ServerIdentity->Equal(b));
    }
  }
  EXPECT_EQ(a.R().MsgTx(), uint64_t(kCount));
  EXPECT_EQ(a.R().MsgRx(), uint64_t(kCount));
  EXPECT_EQ(a.R().Tx(), a_tx);
  EXPECT_TRUE(WaitUntil([&] { return a.R().Rx() == a_rx; }));
  // One connection accepted here (b's answers), one warning.
  EXPECT_EQ(log->Count("Public key " + b.Public->String() + " from ServerIdentity not authenticated."), 1);
  EXPECT_EQ(log->Count("from ServerIdentity not authenticated."), 1);
  const std::string joined = a.R().GetConnMap()[b.ID];
  EXPECT_NE(joined.find(b.Address.NetworkAddress()), std::string::npos) << joined;
  EXPECT_NE(joined.find(','), std::string::npos) << joined;

  // The child saw the same bytes the other way round.
  child.Write("stats\n");
  EXPECT_EQ(child.ReadLine(), "stats msgrx=" + std::to_string(kCount) + " rx=" + std::to_string(a_tx) +
                              " tx=" + std::to_string(a_rx) + " warnings=1 answered=" +
                              std::to_string(kCount));
  child.Write("quit\n");
  EXPECT_EQ(child.ReadLine(), "stopped");
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_TRUE(WaitUntil([&] { return a.R().GetConnMap().empty(); }));
  std::lock_guard hold(a.In().mu);
  ASSERT_FALSE(a.In().died.empty());
  for (const ServerIdentity& d : a.In().died) EXPECT_TRUE(d.Equal(b));
}

}  // namespace
