#include "brova/overlay/tree_node_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brova/base/ed25519.h"
#include "brova/network/network_test_util.h"
#include "brova/overlay/message_proxy.h"
#include "brova/overlay/overlay.h"
#include "brova/overlay/server.h"
#include "brova/overlay/tree_storage.h"
#include "server_test_util.h"

namespace {

using brova::Channel;
using brova::Delivered;
using brova::Error;
using brova::ProtocolMsg;
using brova::TreeNodeInstance;
using namespace std::chrono_literals;

struct Announce {
  std::string Text;
  BROVA_RECORD(Announce, "tnitest.Announce", BROVA_FIELD(Text));
};

// Aggregated: a node hears from all its children at once.
struct Reply {
  std::string Text;
  BROVA_RECORD(Reply, "tnitest.Reply", BROVA_FIELD(Text));
};

// Handled by a function; Fail makes the handler fail.
struct Note {
  std::string Text;
  bool Fail = false;
  BROVA_RECORD(Note, "tnitest.Note", BROVA_FIELD(Text), BROVA_FIELD(Fail));
};

// Nothing is registered for it.
struct Stray {
  std::string Text;
  BROVA_RECORD(Stray, "tnitest.Stray", BROVA_FIELD(Text));
};

constexpr std::string_view kProbe = "tni-probe";

// The test protocol: a channel of each shape and a handler.
class Probe : public brova::TreeNodeProtocol {
 public:
  explicit Probe(std::shared_ptr<TreeNodeInstance> tni) : TreeNodeProtocol(std::move(tni)) {
    Error err = tni_->RegisterChannel(&announces);
    if (!err) err = tni_->RegisterChannel(&replies);
    if (!err) {
      err = tni_->RegisterHandler([this](const Delivered<Note>& note) -> Error {
        std::lock_guard hold(mu);
        notes.push_back(note);
        if (note.Msg.Fail) return Error::New("refused " + note.Msg.Text);
        return {};
      });
    }
    if (err) throw std::runtime_error(err.Message());
  }
  Error Start() override { return {}; }
  Error Shutdown() override {
    ++shutdowns;
    return {};
  }
  std::vector<Delivered<Note>> Notes() {
    std::lock_guard hold(mu);
    return notes;
  }

  std::shared_ptr<Channel<Delivered<Announce>>> announces;
  std::shared_ptr<Channel<std::vector<Delivered<Reply>>>> replies;
  std::mutex mu;
  std::vector<Delivered<Note>> notes;  // guarded by mu
  std::atomic<int> shutdowns{0};
};

// The next value of a channel; the limit only bounds a hang.
template <class T>
std::optional<T> Next(Channel<T>& channel) {
  return channel.ReceiveFor(60s);
}

// Waits until the instance's reader is done with `n` messages in all, so that what they were
// to deliver has been delivered.
bool DispatchedAll(const TreeNodeInstance& tni, uint64_t n) {
  return nettest::WaitUntil([&] { return tni.Dispatched() >= n; }, 60s);
}

// Real servers on 127.0.0.1, each with the probe protocol; the probes they build are filed
// by the server's address.
class Nodes : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PELLAN_SERVICE_PATH", folder_.path().c_str(), 1); }
  void TearDown() override {
    for (auto& server : servers_) (void)server->Close();  // teardown
  }

  void Start(int n) {
    for (int i = 0; i < n; ++i) {
      const int port = srvtest::PortPair();
      auto identity = srvtest::NodeIdentity(port, "");
      auto server =
          brova::Server::NewServerTCPWithListenAddr(identity, brova::Ed25519Suite(), "");
      server->SetQuiet(true);
      auto registered = server->ProtocolRegister(
          kProbe, [this](std::shared_ptr<TreeNodeInstance> tni)
                      -> brova::Result<std::shared_ptr<brova::ProtocolInstance>> {
            auto probe = std::make_shared<Probe>(tni);
            std::lock_guard hold(mu_);
            probes_[tni->Name()] = probe;
            return probe;
          });
      ASSERT_TRUE(registered);
      ASSERT_FALSE(server->StartInBackground());
      identities_.push_back(identity);
      servers_.push_back(std::move(server));
    }
  }

  // An identity at a 127.0.0.x port nothing listens on, held until the test ends so that no
  // other test's listener can be given it meanwhile.
  std::shared_ptr<brova::network::ServerIdentity> Unreachable(const std::string& ip) {
    const int port = held_.emplace_back(std::make_unique<nettest::HeldPort>(ip))->port();
    return nettest::MakeIdentity("tcp://" + ip + ":" + std::to_string(port));
  }

  std::shared_ptr<Probe> ProbeAt(size_t i) {
    std::shared_ptr<Probe> found;
    nettest::WaitUntil([&] {
      std::lock_guard hold(mu_);
      auto it = probes_.find(identities_[i]->Address.String());
      if (it != probes_.end()) found = it->second;
      return found != nullptr;
    });
    return found;
  }

  // Runs the probe on `tree` from server 0, its root.
  std::shared_ptr<Probe> Run(const std::shared_ptr<brova::Tree>& tree) {
    auto made = servers_[0]->GetOverlay().CreateProtocol(kProbe, tree, brova::NilServiceID);
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return nullptr;
    }
    return std::dynamic_pointer_cast<Probe>(*made);
  }

  std::shared_ptr<brova::Roster> RosterOf(
      std::vector<std::shared_ptr<brova::network::ServerIdentity>> extra = {}) {
    auto list = identities_;
    list.insert(list.end(), extra.begin(), extra.end());
    return brova::NewRoster(list);
  }

  srvtest::TempDir folder_;
  std::vector<std::shared_ptr<brova::network::ServerIdentity>> identities_;
  std::vector<std::unique_ptr<brova::Server>> servers_;
  std::vector<std::unique_ptr<nettest::HeldPort>> held_;  // the ports of Unreachable
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Probe>> probes_;  // guarded by mu_
};

// The root hears nothing from its first two children and all three answers, in arrival
// order, with the third; a message from the parent is never held back.
TEST_F(Nodes, ChildrenAnswersAreHeldUntilTheLastArrives) {
  Start(4);
  auto tree = RosterOf()->GenerateStar();
  auto root = Run(tree);
  ASSERT_NE(root, nullptr);

  // Reply aggregates, but from the parent it arrives at once, alone.
  ASSERT_FALSE(root->Instance().SendToChildren(Reply{"from root"}));
  for (size_t i = 1; i < 4; ++i) {
    auto probe = ProbeAt(i);
    ASSERT_NE(probe, nullptr);
    auto got = Next(*probe->replies);
    ASSERT_TRUE(got) << "child " << i;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Msg.Text, "from root");
    EXPECT_TRUE((*got)[0].TreeNode->Equal(*tree->Root));
  }

  auto answer = [&](size_t child, const std::string& text) {
    const uint64_t before = root->Instance().Dispatched();
    ASSERT_FALSE(ProbeAt(child)->Instance().SendToParent(Reply{text}));
    ASSERT_TRUE(DispatchedAll(root->Instance(), before + 1));
  };
  // Out of tree order, to see that arrival order is kept.
  answer(2, "b");
  answer(3, "c");
  EXPECT_EQ(root->replies->Len(), 0u);  // both dealt with: held back
  answer(1, "a");
  auto all = Next(*root->replies);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  const std::vector<std::pair<std::string, size_t>> want = {{"b", 2}, {"c", 3}, {"a", 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*all)[i].Msg.Text, want[i].first);
    ASSERT_NE((*all)[i].TreeNode, nullptr);
    EXPECT_TRUE((*all)[i].TreeNode->ServerIdentity->Equal(*identities_[want[i].second]));
  }

  // The held answers were cleared: one more is the first of a new set.
  answer(1, "again");
  EXPECT_EQ(root->replies->Len(), 0u);
}

// Sending: the configuration rides on the first message to each node only, the root has
// no parent to send to and a leaf no children.
TEST_F(Nodes, ConfigurationGoesWithTheFirstMessageToEachNode) {
  Start(3);
  auto tree = RosterOf()->GenerateNaryTree(1);  // a line: 0 -> 1 -> 2
  auto root = Run(tree);
  ASSERT_NE(root, nullptr);
  TreeNodeInstance& tni = root->Instance();

  ASSERT_FALSE(tni.SetConfig(brova::GenericConfig{brova::Bytes(4000, 7)}));
  Error again = tni.SetConfig(brova::GenericConfig{brova::Bytes(1, 1)});
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "Can't set config twice");

  // The root has nobody above: nothing is sent.
  EXPECT_FALSE(tni.SendToParent(Announce{"up"}));
  EXPECT_EQ(tni.Tx(), 0u);

  ASSERT_FALSE(tni.SendToChildren(Announce{"one"}));
  const uint64_t first = tni.Tx();
  ASSERT_FALSE(tni.SendToChildren(Announce{"two"}));
  const uint64_t second = tni.Tx() - first;
  EXPECT_GE(first, second + 4000) << first << " then " << second;

  auto middle = ProbeAt(1);
  ASSERT_NE(middle, nullptr);
  for (const char* text : {"one", "two"}) {
    auto got = Next(*middle->announces);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Msg.Text, text);
  }
  EXPECT_GT(middle->Instance().Rx(), 0u);

  // The leaf: no children, no errors.
  ASSERT_FALSE(middle->Instance().SendToChildren(Announce{"down"}));
  auto leaf = ProbeAt(2);
  ASSERT_NE(leaf, nullptr);
  ASSERT_TRUE(Next(*leaf->announces));
  EXPECT_TRUE(leaf->Instance().IsLeaf());
  EXPECT_TRUE(leaf->Instance().SendToChildrenInParallel(Announce{"x"}).empty());
  EXPECT_EQ(leaf->Instance().Tx(), 0u);
}

// Broadcast reaches every other node; each unreachable one gives one error.
TEST_F(Nodes, BroadcastSkipsItselfAndReportsEachFailedNode) {
  Start(2);
  auto tree = RosterOf({Unreachable("127.0.0.2"), Unreachable("127.0.0.3")})->GenerateStar();
  auto root = Run(tree);
  ASSERT_NE(root, nullptr);

  std::vector<Error> errs = root->Instance().Broadcast(Announce{"all"});
  ASSERT_EQ(errs.size(), 2u);
  for (const Error& err : errs) {
    EXPECT_TRUE(err.Message().starts_with("sending: ")) << err.Message();
  }
  auto peer = ProbeAt(1);
  ASSERT_NE(peer, nullptr);
  auto got = Next(*peer->announces);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Msg.Text, "all");
  // The root never sent to itself: a message it does send itself, which takes the same way,
  // is the first to arrive.
  ASSERT_FALSE(root->Instance().SendTo(tree->Root, Announce{"to itself"}));
  auto own = Next(*root->announces);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Msg.Text, "to itself");
  EXPECT_EQ(root->announces->Len(), 0u);

  // In parallel: the same failures, each named by its child's address.
  errs = root->Instance().SendToChildrenInParallel(Announce{"fan"});
  ASSERT_EQ(errs.size(), 2u);
  for (const Error& err : errs) {
    EXPECT_TRUE(err.Message().starts_with("tcp://127.0.0.")) << err.Message();
  }
}

// Done asks the callback first; closing stops sending and receiving.
TEST_F(Nodes, DoneAndClosing) {
  Start(2);
  auto tree = RosterOf()->GenerateStar();
  auto root = Run(tree);
  ASSERT_NE(root, nullptr);
  TreeNodeInstance& tni = root->Instance();

  bool may_finish = false;
  tni.OnDoneCallback([&] { return may_finish; });
  tni.Done();
  EXPECT_FALSE(tni.SendTo(tni.Children()[0], Announce{"still open"}));
  EXPECT_EQ(root->shutdowns, 0);

  nettest::Capture lines(3);
  may_finish = true;
  tni.Done();
  EXPECT_EQ(root->shutdowns, 1);
  Error closed = tni.SendTo(tni.Children()[0], Announce{"late"});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed.Message(), "is closing");
  tni.ProcessProtocolMsg(ProtocolMsg{});
  EXPECT_EQ(lines->Count("Received message for closed protocol"), 1);
  EXPECT_TRUE(nettest::WaitUntil([&] { return lines->Count("Closing reader") == 1; }));
}

// ---- One instance fed directly ----------------------------------------------------------

// One server, not started: instances are made on the nodes of a tree of its overlay's
// storage and given messages as the overlay would.
class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PELLAN_SERVICE_PATH", folder_.path().c_str(), 1);
    const int port = srvtest::PortPair();
    for (int i = 0; i < 5; ++i) {
      identities_.push_back(nettest::MakeIdentity("tcp://127.0.0.1:" + std::to_string(port + i)));
    }
    server_ = brova::Server::NewServerTCPWithListenAddr(identities_[0], brova::Ed25519Suite(), "");
    // Named in texts only: these instances are made by hand.
    ASSERT_TRUE(server_->ProtocolRegister(kProbe, nullptr));
    // 0 has children 1, 2 and 3; 1 has child 4.
    auto roster = brova::NewRoster(identities_);
    auto root = brova::NewTreeNode(0, identities_[0]);
    for (int i = 1; i < 4; ++i) root->AddChild(brova::NewTreeNode(i, identities_[i]));
    root->Children[0]->AddChild(brova::NewTreeNode(4, identities_[4]));
    tree_ = brova::NewTree(roster, root);
    overlay().treeStorage().Set(tree_);
  }
  void TearDown() override {
    for (auto& tni : made_) (void)tni->closeDispatch();  // teardown
    (void)server_->Close();  // teardown
  }

  brova::Overlay& overlay() { return server_->GetOverlay(); }
  static std::shared_ptr<brova::MessageProxy> Io() {
    return std::make_shared<brova::DefaultProtoIO>(brova::Ed25519Suite());
  }
  brova::Token TokenAt(const brova::TreeNode& node) {
    brova::Token token;
    token.RosterID = tree_->Roster->ID;
    token.TreeID = tree_->ID;
    token.ProtoID = brova::ProtocolIDOf(kProbe);
    token.RoundID = round_;
    token.TreeNodeID = node.ID;
    return token;
  }
  // An instance on `node` with a probe bound.
  std::pair<std::shared_ptr<TreeNodeInstance>, std::shared_ptr<Probe>> At(
      const std::shared_ptr<brova::TreeNode>& node) {
    auto tni = TreeNodeInstance::New(&overlay(), TokenAt(*node), node, Io());
    auto probe = std::make_shared<Probe>(tni);
    tni->bindProtocol(probe);
    made_.push_back(tni);
    return {tni, probe};
  }
  // A message as the overlay hands it on: from `from`'s node, with its identity.
  template <class T>
  ProtocolMsg From(const brova::TreeNode& from, const T& msg) {
    ProtocolMsg m;
    m.From = TokenAt(from);
    m.To = m.From;
    m.ServerIdentity = from.ServerIdentity;
    m.Msg = TreeNodeInstance::MessageOf(msg);
    m.MsgType = m.Msg.TypeID();
    m.Size = 10;
    return m;
  }
  std::shared_ptr<brova::TreeNode> Node(int i) {
    for (const auto& node : tree_->List()) {
      if (node->RosterIndex == i) return node;
    }
    return nullptr;
  }

  srvtest::TempDir folder_;
  std::vector<std::shared_ptr<brova::network::ServerIdentity>> identities_;
  std::unique_ptr<brova::Server> server_;
  std::shared_ptr<brova::Tree> tree_;
  brova::RoundID round_ = brova::NewRoundID();
  std::vector<std::shared_ptr<TreeNodeInstance>> made_;
};

// What a message turns into at the probe: a record, nothing or a logged error.
TEST_F(Instance, DeliveryOfSingleMessages) {
  auto [tni, probe] = At(Node(1));
  nettest::Capture lines(5);

  // The parent's announcement, with the parent's node.
  tni->ProcessProtocolMsg(From(*Node(0), Announce{"hello"}));
  auto got = Next(*probe->announces);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Msg.Text, "hello");
  EXPECT_EQ(got->TreeNode, Node(0));

  // A sender outside the tree: both fields empty.
  ProtocolMsg outsider = From(*Node(2), Announce{"who"});
  outsider.From.TreeNodeID = brova::TreeNodeID{};
  tni->ProcessProtocolMsg(outsider);
  got = Next(*probe->announces);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->TreeNode, nullptr);
  EXPECT_EQ(got->Msg.Text, "");

  // Another identity than the node's: not delivered, logged, and the reader goes on.
  ProtocolMsg forged = From(*Node(2), Note{"forged"});
  forged.ServerIdentity = identities_[3];
  tni->ProcessProtocolMsg(forged);
  tni->ProcessProtocolMsg(From(*Node(2), Stray{"lost"}));
  tni->ProcessProtocolMsg(From(*Node(2), Note{"bad", true}));
  tni->ProcessProtocolMsg(From(*Node(4), Note{"fine"}));
  ASSERT_TRUE(nettest::WaitUntil([&] { return probe->Notes().size() == 2; }));
  EXPECT_EQ(probe->Notes()[0].Msg.Text, "bad");
  EXPECT_EQ(probe->Notes()[1].Msg.Text, "fine");
  EXPECT_EQ(probe->Notes()[1].TreeNode, Node(4));
  EXPECT_EQ(tni->Rx(), 60u);

  const std::string head = identities_[1]->Address.String() + ": error while dispatching message ";
  EXPECT_EQ(lines->Count(head), 3);
  EXPECT_EQ(lines->Count("dispatch: processing message: ServerIdentity in the tree node referenced "
                         "by the message (" + identities_[2]->Address.String() +
                         ") does not match the ServerIdentity of the message originator (" +
                         identities_[3]->Address.String() + ")"),
            1);
  EXPECT_EQ(lines->Count(": message-type not handled by the protocol: "), 1);
  EXPECT_EQ(lines->Count(": dispatch: handler: refused bad"), 1);
}

// Aggregation counts the own children's messages; a leaf never completes a set.
TEST_F(Instance, AggregationAtAChildlessNodeAndAtAFullOne) {
  auto [leaf, leaf_probe] = At(Node(4));
  auto [root, root_probe] = At(Node(0));
  nettest::Capture lines(3);

  leaf->ProcessProtocolMsg(From(*Node(2), Reply{"sideways"}));
  root->ProcessProtocolMsg(From(*Node(1), Reply{"1"}));
  root->ProcessProtocolMsg(From(*Node(1), Reply{"1 again"}));  // messages count, not senders
  ASSERT_TRUE(nettest::WaitUntil([&] { return lines->Count("Not done aggregating") == 3; }));
  EXPECT_EQ(root_probe->replies->Len(), 0u);
  root->ProcessProtocolMsg(From(*Node(3), Reply{"3"}));
  auto all = Next(*root_probe->replies);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].Msg.Text, "1 again");
  EXPECT_EQ((*all)[2].TreeNode, Node(3));
  EXPECT_EQ(leaf_probe->replies->Len(), 0u);
}

// Registration forms and their failures.
TEST_F(Instance, Registration) {
  auto [tni, probe] = At(Node(2));
  EXPECT_EQ(probe->announces->Cap(), 100u);
  EXPECT_EQ(probe->replies->Cap(), 100u);

  std::shared_ptr<Channel<Delivered<Stray>>> sized;
  ASSERT_FALSE(tni->RegisterChannelLength(&sized, 3));
  EXPECT_EQ(sized->Cap(), 3u);

  std::shared_ptr<Channel<Delivered<Stray>>> unmade;
  Error err = tni->RegisterChannel(unmade);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "registering channel length: Can not Register a (value) channel not initialized");
  err = tni->RegisterChannels(&sized, unmade);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "Error, could not register channel chan brova.Delivered[tnitest.Stray]: Can not "
            "Register a (value) channel not initialized");
  err = tni->RegisterHandlers(std::function<Error(const std::vector<Delivered<Stray>>&)>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "Error, could not register handler func([]brova.Delivered[tnitest.Stray]) error: Input "
            "is not function");
}

// A channel made without room refuses every single message; with both a channel and a
// handler for a type, the channel gets it.
TEST_F(Instance, AChannelWithoutRoomAndChannelBeforeHandler) {
  auto [tni, probe] = At(Node(3));
  auto roomless = std::make_shared<Channel<Delivered<Stray>>>();
  ASSERT_FALSE(tni->RegisterChannel(roomless));
  std::atomic<int> handled{0};
  ASSERT_FALSE(tni->RegisterHandler([&](const Delivered<Announce>&) -> Error {
    ++handled;
    return {};
  }));
  nettest::Capture lines(5);
  tni->ProcessProtocolMsg(From(*Node(0), Stray{"x"}));
  tni->ProcessProtocolMsg(From(*Node(0), Announce{"to the channel"}));
  ASSERT_TRUE(Next(*probe->announces));
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(roomless->Len(), 0u);
  EXPECT_EQ(lines->Count("dispatch: channel too small for msg PTID(tnitest.Stray:"), 1);
  EXPECT_EQ(lines->Count(" in tni-probe: please use RegisterChannelLength()"), 1);
}

// A missing tree during a channel delivery is caught and logged; the reader goes on.
TEST_F(Instance, AFaultDuringChannelDeliveryIsCaught) {
  auto node = Node(1);
  brova::Token token = TokenAt(*node);
  token.TreeID = brova::TreeID{};  // no such tree in the storage
  auto tni = TreeNodeInstance::New(&overlay(), token, node, Io());
  made_.push_back(tni);
  auto probe = std::make_shared<Probe>(tni);
  nettest::Capture lines(5);
  tni->ProcessProtocolMsg(From(*Node(0), Announce{"a"}));
  tni->ProcessProtocolMsg(From(*Node(0), Announce{"b"}));
  ASSERT_TRUE(nettest::WaitUntil([&] {
    return lines->Count("Couldn't dispatch protocol-message PTID(tnitest.Announce:") == 2;
  }));
  EXPECT_EQ(lines->Count("tree should never be nil when called during a protocol"), 4);
  EXPECT_EQ(probe->announces->Len(), 0u);

  // Closing without a bound protocol still closes.
  Error err = tni->closeDispatch();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Can't shutdown empty ProtocolInstance");
  EXPECT_TRUE(nettest::WaitUntil([&] { return lines->Count("Closing reader") == 1; }));
}

// An instance whose reader waits for room on a full aggregating channel, or for messages,
// is let go of without hanging once closed or dropped.
TEST_F(Instance, DroppingInstancesDoesNotHang) {
  auto [tni, probe] = At(Node(1));  // one child: every message from it completes a set
  auto narrow = std::make_shared<Channel<std::vector<Delivered<Stray>>>>(1);
  ASSERT_FALSE(tni->RegisterChannel(narrow));
  nettest::Capture lines(3);
  for (const char* text : {"1", "2", "3"}) tni->ProcessProtocolMsg(From(*Node(4), Stray{text}));
  // The reader took "2" and waits for room for it: "3" is all that is queued, and the queue
  // takes only so many more.
  ASSERT_TRUE(nettest::WaitUntil([&] { return narrow->Len() == 1 && tni->Queued() == 1; }, 60s));
  const ProtocolMsg flood = From(*Node(4), Stray{"flood"});
  for (size_t i = 1; i < TreeNodeInstance::kMaxQueuedMessages + 2; ++i) {
    tni->ProcessProtocolMsg(flood);
  }
  EXPECT_EQ(lines->Count("dispatch queue full: dropping message"), 2);
  ASSERT_FALSE(tni->closeDispatch());
  EXPECT_EQ(probe->shutdowns, 1);
  std::weak_ptr<TreeNodeInstance> gone = tni;
  made_.clear();
  tni.reset();
  probe.reset();
  EXPECT_TRUE(nettest::WaitUntil([&] { return gone.expired(); }, 60s));
  // The reader may have let go of the last reference itself; its last line comes after.
  EXPECT_TRUE(nettest::WaitUntil([&] { return lines->Count("done tracing") == 1; }));
  EXPECT_EQ(narrow->Len(), 1u);

  // Never closed, reader waiting: dropping the last reference ends it.
  auto idle = TreeNodeInstance::New(&overlay(), TokenAt(*Node(2)), Node(2), Io());
  // Its own line: the first instance's reader may start late enough to be counted too.
  const std::string started = "Starting node " + idle->Info();
  ASSERT_TRUE(nettest::WaitUntil([&] { return lines->Count(started) == 1; }));
  idle.reset();
  EXPECT_EQ(lines->Count("done tracing"), 2);
}

// The accessors that follow the tree and the token.
TEST_F(Instance, Accessors) {
  auto [tni, probe] = At(Node(1));
  EXPECT_EQ(tni->Parent(), Node(0));
  EXPECT_EQ(tni->Root(), tree_->Root);
  EXPECT_FALSE(tni->IsRoot());
  EXPECT_FALSE(tni->IsLeaf());
  EXPECT_EQ(tni->Index(), 1);
  EXPECT_EQ(tni->List().size(), 5u);
  EXPECT_EQ(tni->Name(), identities_[1]->Address.String());
  EXPECT_EQ(tni->TokenID(), TokenAt(*Node(1)).ID());
  EXPECT_EQ(tni->ProtocolInstance(), probe);
  EXPECT_EQ(tni->Self(), tni);
  EXPECT_EQ(tni->ProtocolName(), kProbe);
  EXPECT_EQ(tni->Info(),
            identities_[1]->Address.String() + " (" + tni->TokenID().String() + "): tni-probe");
  EXPECT_EQ(tni->Publics().size(), 5u);
  EXPECT_TRUE(tni->Public()->Equal(*identities_[0]->Public));  // the own server's key
  EXPECT_TRUE(tni->Aggregate()->Equal(*tree_->Roster->Aggregate));
  EXPECT_EQ(tni->Host(), server_.get());
}

}  // namespace
