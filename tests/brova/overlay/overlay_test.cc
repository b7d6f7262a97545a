#include "brova/overlay/overlay.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brova/base/ed25519.h"
#include "brova/log/log.h"
#include "brova/overlay/processor.h"
#include "brova/overlay/server.h"
#include "brova/overlay/tree_node_instance.h"
#include "server_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace log = brova::log;
using brova::Overlay;
using brova::ProtocolInstance;
using brova::Server;
using brova::Token;
using brova::network::Message;

struct Hello {
  int64_t N = 0;
  BROVA_RECORD(Hello, "overlaytest.Hello", BROVA_FIELD(N));
};

Message HelloMsg(int64_t n) {
  return Message::Of(brova::network::RegisterMessage<Hello>(), std::make_shared<Hello>(Hello{n}));
}

// Every line of every level while it lives.
class Capture : public log::Logger {
 public:
  // The debug level is raised so that the debug lines the tests wait for are not filtered out.
  Capture() { info_.DebugLvl = 5, info_.RawMessage = true; }
  void Close() override {}
  log::LoggerInfo& GetLoggerInfo() override { return info_; }
  void Log(int, std::string_view text) override {
    std::lock_guard hold(mu_);
    lines_.emplace_back(text);
  }
  // Counts lines, not occurrences: a line that holds `part` twice counts once. Lines of all the
  // nodes in the process are mixed here, which is why some tests look for an address as well.
  int Count(const std::string& part) {
    std::lock_guard hold(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  // At least `times` lines. The lock is taken anew for each look, so nodes can go on logging in
  // between.
  bool Wait(const std::string& part, int times = 1) {
    return nettest::WaitUntil([&] { return Count(part) >= times; });
  }
  std::string All() {
    std::lock_guard hold(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  log::LoggerInfo info_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// What the test protocol saw.
struct Seen {
  std::mutex mu;
  std::vector<int64_t> values;                    // guarded by mu
  std::vector<std::string> senders;               // guarded by mu
  std::vector<std::string> configs;               // guarded by mu
  int started = 0;                                // guarded by mu
  // Returns a copy made under the lock, so the caller can compare it while instances go on
  // recording.
  std::vector<int64_t> Values() {
    std::lock_guard hold(mu);
    return values;
  }
  std::vector<std::string> Configs() {
    std::lock_guard hold(mu);
    return configs;
  }
};

// Records the messages it gets.
class Recorder : public ProtocolInstance {
 public:
  Recorder(brova::Token token, std::shared_ptr<Seen> seen) : token_(token), seen_(std::move(seen)) {}
  brova::Error Dispatch() override { return {}; }
  void ProcessProtocolMsg(const brova::ProtocolMsg& msg) override {
    std::lock_guard hold(seen_->mu);
    auto hello = msg.Msg.As<Hello>();
    // A message that did not decode to a Hello is noted as -1 and so shows up in the comparison.
    // Value and sender are added under one lock, which keeps the two lists in step.
    seen_->values.push_back(hello != nullptr ? hello->N : -1);
    seen_->senders.push_back(msg.ServerIdentity != nullptr ? std::string(msg.ServerIdentity->Address)
                                                          : std::string());
  }
  brova::Error Shutdown() override { return {}; }
  brova::Error Start() override {
    std::lock_guard hold(seen_->mu);
    ++seen_->started;
    return {};
  }
  // The return type is written in full because inside the class the plain name means this method.
  brova::Token Token() const override { return token_; }

 private:
  const brova::Token token_;
  const std::shared_ptr<Seen> seen_;
};

// The constructor keeps its own share of `seen`, so the record lives as long as a node may still
// build instances with it. Each instance takes over the token of its TreeNodeInstance, by which
// the overlay ties the two together.
brova::NewProtocolFunc RecorderOf(std::shared_ptr<Seen> seen) {
  return [seen](std::shared_ptr<brova::TreeNodeInstance> tni)
             -> brova::Result<std::shared_ptr<ProtocolInstance>> {
    return std::make_shared<Recorder>(tni->Token(), seen);
  };
}

// A service that builds its runs itself and notes the configuration it was handed.
constexpr std::string_view kConfigService = "OverlayConfigService";
// One record for the whole process, as the service is registered once for all tests. Tests must
// count from what it already holds.
std::shared_ptr<Seen> ServiceSeen() {
  static auto seen = std::make_shared<Seen>();
  return seen;
}

class ConfigService : public brova::ServiceProcessor {
 public:
  using ServiceProcessor::ServiceProcessor;
  brova::Result<std::shared_ptr<ProtocolInstance>> NewProtocol(
      const std::shared_ptr<brova::TreeNodeInstance>& tni,
      const brova::GenericConfig* config) override {
    auto seen = ServiceSeen();
    {
      std::lock_guard hold(seen->mu);
      seen->configs.emplace_back(config == nullptr ? "<none>"
                                                   : std::string(config->Data.begin(),
                                                                 config->Data.end()));
    }
    return std::make_shared<Recorder>(tni->Token(), seen);
  }
};

class OverlayTest : public ::testing::Test {
 protected:
  // Runs once, before the first test builds a node.
  static void SetUpTestSuite() {
    auto made = brova::RegisterNewServiceWithSuite(
        kConfigService, nullptr,
        [](std::shared_ptr<brova::Context> ctx) -> brova::Result<std::shared_ptr<brova::Service>> {
          return std::make_shared<ConfigService>(std::move(ctx));
        });
    ASSERT_TRUE(made) << made.error().Message();
  }
  void SetUp() override {
    ::setenv("PELLAN_SERVICE_PATH", folder_.path().c_str(), 1);
    brova::network::RegisterMessage<Hello>();
    // Registered before any node exists, so that lines from a node's start are captured too.
    log_key_ = log::RegisterLogger(capture_);
  }
  void TearDown() override {
    // All nodes are closed first, then destroyed, and the logger goes last, so that what they log
    // while closing still has somewhere to go.
    for (auto& s : servers_) (void)s->Close();  // teardown
    servers_.clear();
    log::UnregisterLogger(log_key_);
  }

  // A started node on 127.0.0.1.
  Server& NewNode() {
    const int port = srvtest::PortPair();
    auto identity = nettest::MakeIdentity("tcp://127.0.0.1:" + std::to_string(port));
    identities_.push_back(identity);
    // The vector holds pointers, so the reference returned here stays valid when further nodes are
    // added.
    servers_.push_back(Server::NewServerTCPWithListenAddr(identity, brova::Ed25519Suite(), ""));
    servers_.back()->SetQuiet(true);
    EXPECT_FALSE(servers_.back()->StartInBackground());
    return *servers_.back();
  }
  static const brova::network::ServerIdentity& Id(Server& s) { return *s.Router().Identity(); }
  static std::shared_ptr<brova::network::ServerIdentity> IdOf(Server& s) {
    // A separate copy of the identity, for use in rosters.
    return std::make_shared<brova::network::ServerIdentity>(Id(s));
  }

  template <class T>
  static void Send(Server& from, Server& to, const brova::network::MessageTypeID& type, T record) {
    auto sent = from.Router().Send(Id(to), Message::Of(type, std::make_shared<T>(record)));
    // A failed assertion leaves this helper, not the test that called it.
    ASSERT_FALSE(sent.error) << sent.error.Message();
  }

  // A run's token on `tree`, at `node`.
  static Token RunToken(const brova::Tree& tree, const brova::TreeNode& node,
                        std::string_view protocol, const brova::ServiceID& service = {}) {
    Token t;
    t.RosterID = tree.Roster->ID;
    t.TreeID = tree.ID;
    t.ProtoID = brova::ProtocolIDOf(protocol);
    t.ServiceID = service;
    // A new round on each call: two tokens for the same tree and protocol stand for two different
    // runs.
    t.RoundID = brova::NewRoundID();
    // The token names one node of the run. The same run at another node has the same fields but
    // for this one, and so another token ID.
    t.TreeNodeID = node.ID;
    return t;
  }

  // From the root (`from`'s node) to its first child.
  static brova::Result<uint64_t> SendHello(Server& from, const Token& root_token,
                                           const brova::Tree& tree, int64_t n,
                                           const brova::GenericConfig* config = nullptr) {
    // The root token says who speaks and the child who is meant. On success the result is the
    // number of bytes sent; a configuration, if given, goes along with the message.
    Overlay& o = from.GetOverlay();
    return o.SendToTreeNode(root_token, *tree.Root->Children[0], HelloMsg(n), *o.ProxyByName(""),
                            config);
  }

  srvtest::TempDir folder_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  int log_key_ = 0;
  std::vector<std::shared_ptr<brova::network::ServerIdentity>> identities_;
  std::vector<std::unique_ptr<Server>> servers_;
};

TEST_F(OverlayTest, PeersGetTreesAndRosters) {
  Server& a = NewNode();
  Server& b = NewNode();
  auto roster = brova::NewRoster({IdOf(a), IdOf(b)});
  auto tree = roster->GenerateBinaryTree();
  b.GetOverlay().RegisterTree(tree);

  // Version 1: the tree with its roster.
  a.GetOverlay().treeStorage().Register(tree->ID);
  Send(a, b, brova::RequestTreeMsgID, brova::RequestTree{tree->ID, 1});
  ASSERT_TRUE(nettest::WaitUntil([&] { return a.GetOverlay().treeStorage().Get(tree->ID) != nullptr; }));
  auto got = a.GetOverlay().treeStorage().Get(tree->ID);
  EXPECT_TRUE(got->Equal(*tree));
  EXPECT_EQ(got->Roster->ID, roster->ID);

  // Version 0: a bare TreeMarshal, whose roster the asker then requests.
  auto roster2 = brova::NewRoster({IdOf(b), IdOf(a)});
  auto tree2 = roster2->GenerateBinaryTree();
  b.GetOverlay().RegisterTree(tree2);
  a.GetOverlay().treeStorage().Register(tree2->ID);
  Send(a, b, brova::RequestTreeMsgID, brova::RequestTree{tree2->ID, 0});
  ASSERT_TRUE(nettest::WaitUntil([&] { return a.GetOverlay().treeStorage().Get(tree2->ID) != nullptr; }))
      << capture_->All();
  EXPECT_EQ(capture_->Count("[DEPRECATION] got an old version of the RequestTree from " +
                            Id(a).Address),
            1);
  // The bare tree arrived before its roster, once; the tree could be built after the roster had
  // been fetched.
  EXPECT_EQ(capture_->Count("unknown roster"), 1);
  EXPECT_TRUE(a.GetOverlay().treeStorage().Get(tree2->ID)->Equal(*tree2));
}

// What a peer sends that ends in a log line and changes nothing.
TEST_F(OverlayTest, RefusedRequestsAndTrees) {
  Server& a = NewNode();
  Server& b = NewNode();
  auto roster = brova::NewRoster({IdOf(a), IdOf(b)});
  auto tree = roster->GenerateBinaryTree();
  brova::TreeID stranger;
  stranger.fill(0x5a);
  auto forged = std::make_shared<brova::TreeMarshal>(tree->MakeTreeMarshal());
  forged->TreeID = stranger;  // a known shape under an ID it does not have
  // Registered so that the forged tree gets past the check for unknown trees and is refused for
  // its ID instead. No tree is stored under it, which is why the first case, asking for this same
  // ID, still finds nothing.
  b.GetOverlay().treeStorage().Register(stranger);
  // A correct tree, but its ID is not registered at `b`, so it counts as one nobody asked for.
  auto real = std::make_shared<brova::TreeMarshal>(tree->MakeTreeMarshal());

  struct Case {
    std::string name;
    std::function<void()> send;
    std::string line;  // the line that ends it
    bool b_sends;      // whether b answers
  };
  const std::vector<Case> cases = {
      {"unknown tree",
       [&] { Send(a, b, brova::RequestTreeMsgID, brova::RequestTree{stranger, 1}); },
       "couldn't find the tree", false},
      {"unknown roster: an empty one comes back",
       [&] { Send(a, b, brova::RequestRosterMsgID, brova::RequestRoster{brova::RosterID{}}); },
       "received an empty roster", true},
      {"tree nobody asked for",
       [&] { Send(a, b, brova::ResponseTreeMsgID, brova::ResponseTree{real, roster}); },
       "ignoring unknown tree", false},
      {"tree whose ID does not match it",
       [&] { Send(a, b, brova::ResponseTreeMsgID, brova::ResponseTree{forged, roster}); },
       "Couldn't create tree: tree ID does not match its nodes", false},
      {"response without a tree",
       [&] { Send(a, b, brova::ResponseTreeMsgID, brova::ResponseTree{nullptr, roster}); },
       "received an empty tree", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before each case. The final line of the roster case is logged by `a` when the answer
    // arrives, so `b` has counted its message by then. In the other cases `b` logs the line itself
    // and sends nothing.
    const uint64_t sent_before = b.Router().MsgTx();
    c.send();
    ASSERT_TRUE(capture_->Wait(c.line)) << capture_->All();
    EXPECT_EQ(b.Router().MsgTx() - sent_before, c.b_sends ? 1u : 0u);
  }
  // Neither the unrequested nor the forged tree was stored.
  EXPECT_EQ(b.GetOverlay().treeStorage().Get(tree->ID), nullptr);
  EXPECT_EQ(b.GetOverlay().treeStorage().Get(stranger), nullptr);
  EXPECT_EQ(capture_->Count("Requested roster that we don't have"), 1);
}

TEST_F(OverlayTest, MessagesWaitForTheirTreeAndArriveInOrder) {
  Server& a = NewNode();
  Server& b = NewNode();
  auto seen = std::make_shared<Seen>();
  // Only `b` needs the constructor: `a` just sends as the root and builds no instance.
  ASSERT_TRUE(b.ProtocolRegister("OverlayEcho", RecorderOf(seen)));
  auto tree = brova::NewRoster({IdOf(a), IdOf(b)})->GenerateBinaryTree();
  // Only `a` knows the tree, so `b` has to hold the messages back and ask the sender for it.
  a.GetOverlay().RegisterTree(tree);
  const Token root = RunToken(*tree, *tree->Root, "OverlayEcho");

  const uint64_t sent_before = b.Router().MsgTx();
  // Both messages belong to one run. They must come out in the order they were sent, although they
  // may have to wait for the tree first.
  ASSERT_TRUE(SendHello(a, root, *tree, 1));
  ASSERT_TRUE(SendHello(a, root, *tree, 2));
  ASSERT_TRUE(nettest::WaitUntil([&] { return seen->Values().size() == 2; })) << capture_->All();
  EXPECT_EQ(seen->Values(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(b.Router().MsgTx() - sent_before, 1u);  // one RequestTree for both
  EXPECT_EQ(b.GetOverlay().PendingMessages(), 0u);
  {
    std::lock_guard hold(seen->mu);
    EXPECT_EQ(seen->senders, (std::vector<std::string>{Id(a).Address, Id(a).Address}));
  }
  ASSERT_TRUE(SendHello(a, root, *tree, 3));  // the tree is here now: delivered at once
  ASSERT_TRUE(nettest::WaitUntil([&] { return seen->Values().size() == 3; }));
  EXPECT_EQ(b.Router().MsgTx() - sent_before, 1u);

  // Closing ends the run's instance; its tree's removal is scheduled.
  const Token at_b = root.ChangeTreeNodeID(tree->Root->Children[0]->ID);
  EXPECT_EQ(b.GetOverlay().LiveInstances(), 1u);
  b.GetOverlay().Close();
  EXPECT_EQ(b.GetOverlay().LiveInstances(), 0u);
  // The token stays marked as closed, so that late messages of the run do not start it again.
  EXPECT_TRUE(b.GetOverlay().IsClosedToken(at_b.ID()));
}

TEST_F(OverlayTest, OnlyTheNodeItselfStartsARunFromIt) {
  Server& a = NewNode();
  Server& b = NewNode();
  Server& c = NewNode();
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(b.ProtocolRegister("OverlayEcho", RecorderOf(seen)));
  auto tree = brova::NewRoster({IdOf(a), IdOf(b)})->GenerateBinaryTree();
  // `b` and `c` both have the tree, so the message is judged at once instead of waiting for it.
  b.GetOverlay().RegisterTree(tree);
  c.GetOverlay().RegisterTree(tree);
  const Token root = RunToken(*tree, *tree->Root, "OverlayEcho");

  // The token names the root, which is `a`'s node, but the message arrives from `c`. The refusal
  // comes before any instance is built, so neither a live run nor a value is left.
  ASSERT_TRUE(SendHello(c, root, *tree, 1));  // c speaks for a's node
  ASSERT_TRUE(capture_->Wait("produced error: the sender is not the tree node it sends from"))
      << capture_->All();
  EXPECT_EQ(b.GetOverlay().LiveInstances(), 0u);
  EXPECT_TRUE(seen->Values().empty());
}

TEST_F(OverlayTest, AFailedTreeRequestKeepsTheMessageAndFreesTheTree) {
  Server& b = NewNode();
  // An identity on a port with no server behind it: the request for the tree has nowhere to go.
  auto dead = nettest::MakeIdentity("tcp://127.0.0.1:" + std::to_string(nettest::FreePort("127.0.0.1")));
  auto tree = brova::NewRoster({dead, IdOf(b)})->GenerateBinaryTree();
  brova::ProtocolMsg pm;
  pm.From = RunToken(*tree, *tree->Root, "OverlayEcho");
  pm.To = pm.From.ChangeTreeNodeID(tree->Root->Children[0]->ID);
  pm.ServerIdentity = dead;
  pm.Msg = HelloMsg(1);
  pm.MsgType = pm.Msg.TypeID();
  // Handed to the overlay directly, since the supposed sender cannot send it.
  brova::Error err = b.GetOverlay().TransmitMsg(pm, b.GetOverlay().ProxyByName(""));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("requesting tree: sending tree request: ")) << err.Message();
  // The message stays queued although the request failed, while the tree's ID is taken out again.
  // Left registered, it would look like a tree whose request is still under way.
  EXPECT_EQ(b.GetOverlay().PendingMessages(), 1u);
  EXPECT_FALSE(b.GetOverlay().treeStorage().IsRegistered(tree->ID));
}

TEST_F(OverlayTest, ARunWithoutConstructorEndsAtItsFirstMessage) {
  Server& a = NewNode();
  Server& b = NewNode();
  auto tree = brova::NewRoster({IdOf(a), IdOf(b)})->GenerateBinaryTree();
  a.GetOverlay().RegisterTree(tree);
  b.GetOverlay().RegisterTree(tree);
  const Token root = RunToken(*tree, *tree->Root, "NobodyBuildsThis");
  const Token at_b = root.ChangeTreeNodeID(tree->Root->Children[0]->ID);

  ASSERT_TRUE(SendHello(a, root, *tree, 1));
  const std::string failure =
      " from " + Id(a).Address + " produced error: creating protocol: No protocol constructor with this ID";
  ASSERT_TRUE(capture_->Wait(failure)) << capture_->All();
  // The failed construction closes the token, so the run is over at this node and not tried again
  // for each message.
  EXPECT_TRUE(b.GetOverlay().IsClosedToken(at_b.ID()));
  EXPECT_EQ(b.GetOverlay().LiveInstances(), 0u);

  ASSERT_TRUE(SendHello(a, root, *tree, 2));
  // Waiting for this line makes sure the second message was handled before the errors are counted;
  // there must still be just the first.
  ASSERT_TRUE(capture_->Wait("Message for TreeNodeInstance that is already finished"));
  EXPECT_EQ(capture_->Count("produced error"), 1);
}

TEST_F(OverlayTest, AConfigurationReachesTheInstanceOfItsRun) {
  Server& a = NewNode();
  Server& b = NewNode();
  auto tree = brova::NewRoster({IdOf(a), IdOf(b)})->GenerateBinaryTree();
  a.GetOverlay().RegisterTree(tree);
  b.GetOverlay().RegisterTree(tree);
  // With a service ID in the token, the run is built by that service's NewProtocol. No constructor
  // is registered for "Configured", so the instance can come from nowhere else.
  const brova::ServiceID service = brova::ServiceFactory().ServiceID(kConfigService);
  auto seen = ServiceSeen();
  // Earlier tests may have left entries in the shared record; the checks below count from here.
  const size_t before = seen->Configs().size();

  // Filed ahead of its run, then handed over and taken out.
  const Token root = RunToken(*tree, *tree->Root, "Configured", service);
  const Token at_b = root.ChangeTreeNodeID(tree->Root->Children[0]->ID);
  // Filed under the token ID of the receiving node, not the root's: that is the ID `b` looks it up
  // by when it builds the instance.
  Send(a, b, brova::ConfigMsgID, brova::ConfigMsg{brova::GenericConfig{{'e', 'a', 'r', 'l', 'y'}}, at_b.ID()});
  // Waits until the configuration is filed; a message that overtook it would start the run without
  // one.
  ASSERT_TRUE(nettest::WaitUntil([&] { return b.GetOverlay().PendingConfigs() == 1; }));
  ASSERT_TRUE(SendHello(a, root, *tree, 1));
  ASSERT_TRUE(nettest::WaitUntil([&] { return seen->Configs().size() == before + 1; }))
      << capture_->All();
  EXPECT_EQ(seen->Configs().back(), "early");
  EXPECT_EQ(b.GetOverlay().PendingConfigs(), 0u);

  // Sent with the run's first message.
  const Token root2 = RunToken(*tree, *tree->Root, "Configured", service);
  const brova::GenericConfig config{{'w', 'i', 't', 'h'}};
  auto bytes = SendHello(a, root2, *tree, 2, &config);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_GT(*bytes, 0u);
  ASSERT_TRUE(nettest::WaitUntil([&] { return seen->Configs().size() == before + 2; }));
  EXPECT_EQ(seen->Configs().back(), "with");
  EXPECT_EQ(b.GetOverlay().PendingConfigs(), 0u);
}

// What peers can fill is capped and forgotten after the tree time-out.
TEST_F(OverlayTest, QueuesAreBoundedAndExpire) {
  Server& a = NewNode();
  brova::TestClock clock;
  Overlay o(&a, 2s, clock);  // takes the router's overlay traffic from here on
  auto tree = brova::NewRoster({IdOf(a)})->GenerateBinaryTree();
  auto message = [&](int64_t n) {
    brova::ProtocolMsg pm;  // no sender: queued, and the request fails at once
    pm.To = RunToken(*tree, *tree->Root, "Queued");
    pm.Msg = HelloMsg(n);
    return pm;
  };
  auto config = [&](size_t i) {
    brova::TokenID dest{};
    // The number is spread over the first two bytes, low byte first, so that numbers above 255
    // stay distinct: 2000 gives 208 and 7, since 7 * 256 + 208 = 2000.
    dest[0] = static_cast<uint8_t>(i);
    dest[1] = static_cast<uint8_t>(i >> 8);
    brova::network::Envelope env;
    env.ServerIdentity = a.Router().Identity();
    env.MsgType = brova::ConfigMsgID;
    env.Msg = Message::Of(brova::ConfigMsgID,
                          std::make_shared<brova::ConfigMsg>(brova::ConfigMsg{{}, dest}));
    o.Process(env);
  };
  const size_t max_msgs = brova::overlay_limits::kMaxPendingMessages;
  // One message more than the queue takes. Each call returns the error of the failed request, yet
  // the messages are queued up to the cap.
  for (size_t i = 0; i <= max_msgs; ++i) {
    EXPECT_TRUE(o.TransmitMsg(message(static_cast<int64_t>(i)), o.ProxyByName("")));
  }
  EXPECT_EQ(o.PendingMessages(), max_msgs);
  const size_t max_configs = brova::overlay_limits::kMaxPendingConfigs;
  for (size_t i = 0; i <= max_configs; ++i) config(i);
  EXPECT_EQ(o.PendingConfigs(), max_configs);
  config(3);  // a destination filed before: replaced in place
  EXPECT_EQ(o.PendingConfigs(), max_configs);
  clock.Advance(1999ms);
  config(2000);  // a new one just within the time-out: nothing has expired, the oldest goes
  EXPECT_EQ(o.PendingConfigs(), max_configs);
  // 1999 ms and 1 ms make exactly the time-out of 2 s, which already counts as expired. The
  // messages queued at the start are gone, and only the new one remains.
  clock.Advance(1ms);
  EXPECT_TRUE(o.TransmitMsg(message(-1), o.ProxyByName("")));
  EXPECT_EQ(o.PendingMessages(), 1u);
  config(7);
  // The entry for 2000 is 1 ms old at this point and stays; the ones filed at the start have
  // reached 2 s.
  EXPECT_EQ(o.PendingConfigs(), 2u);  // 2000's and 7's
}

TEST_F(OverlayTest, LocalRunsBindOnceAndCloseWithTheirNode) {
  Server& a = NewNode();
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(a.ProtocolRegister("LocalEcho", RecorderOf(seen)));
  auto tree = brova::NewRoster({IdOf(a)})->GenerateBinaryTree();
  Overlay& o = a.GetOverlay();

  auto pi = o.StartProtocol("LocalEcho", tree, brova::ServiceID());
  ASSERT_TRUE(pi) << pi.error().Message();
  // StartProtocol may return before the instance's Start has run, so the count is waited for.
  ASSERT_TRUE(nettest::WaitUntil([&] {
    std::lock_guard hold(seen->mu);
    return seen->started == 1;
  }));
  // The instance was bound to its token by StartProtocol; binding it a second time is refused.
  EXPECT_TRUE(o.RegisterProtocolInstance(*pi).Is(brova::ErrProtocolRegistered));
  Token other = (*pi)->Token();
  // Another round, for which the overlay has no TreeNodeInstance, so there is nothing to bind to.
  other.RoundID = brova::NewRoundID();
  EXPECT_TRUE(o.RegisterProtocolInstance(std::make_shared<Recorder>(other, seen))
                  .Is(brova::ErrWrongTreeNodeInstance));
  auto missing = o.StartProtocol("NoSuchProtocol", tree, brova::ServiceID());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "creating protocol: instantiating protocol: No protocol constructor with this ID");

  EXPECT_EQ(o.LiveInstances(), 1u);  // the failed start left nothing behind
  // Ends the run here: the instance goes, its token is marked closed, and the tree is scheduled
  // for removal instead of being dropped at once. `pi` keeps the instance alive, so its token can
  // still be read below.
  o.nodeDone((*pi)->Token());
  EXPECT_EQ(o.LiveInstances(), 0u);
  EXPECT_EQ(o.treeStorage().ScheduledRemovals(), 1u);
  EXPECT_TRUE(o.IsClosedToken((*pi)->Token().ID()));
  // The lookup goes by the tree and node in the token and needs no live run: `other` was never
  // bound. It also shows that a tree scheduled for removal can still be found.
  auto node = o.TreeNodeFromToken(&other);
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)->ID, tree->Root->ID);
  EXPECT_EQ(o.TreeNodeFromToken(nullptr).error().Message(),
            "didn't find tree-node: No token given");
}

}  // namespace
