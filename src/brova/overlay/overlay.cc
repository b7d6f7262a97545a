/*
 * Matches messages from the router to protocol runs on this server, and starts, feeds and closes
 * those runs. Process unwraps an envelope and either serves tree, roster and config traffic or
 * passes a protocol message to TransmitMsg, which finds or makes the instance for its token. A
 * message whose tree is not held waits in pending_msg_ while the tree is requested; RegisterTree
 * later sends it through TransmitMsg again. Runs begun here go through CreateProtocol and
 * StartProtocol. The instance maps and the closed tokens share instances_mu_, and instances are
 * shut down outside it.
 */
#include "brova/overlay/overlay.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/overlay/server.h"
#include "brova/overlay/service_manager.h"
#include "brova/overlay/service_registry.h"
#include "brova/overlay/tree_node_instance.h"

namespace brova {

const Error ErrWrongTreeNodeInstance = Error::New("This TreeNodeInstance doesn't exist");
const Error ErrProtocolRegistered =
    Error::New("a ProtocolInstance already has been registered using this TreeNodeInstance");

namespace {

using overlay_limits::kMaxClosedTokens;
using overlay_limits::kMaxPendingConfigs;
using overlay_limits::kMaxPendingMessages;
using overlay_limits::kMaxPendingTreeRosters;
using overlay_limits::kMaxPendingTreesPerRoster;

// How long the overlay's end waits for protocol tasks (Dispatch, Start) that do not return.
constexpr auto kProtocolTaskWait = std::chrono::seconds(5);

// Rethrowing is the way to get at the type behind an exception_ptr. Anything not derived from
// std::exception gets a fixed text. The pointer must not be null.
std::string WhatOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A tree a peer sent must be what its IDs say: the roster's ID must come from its members
// and the tree's ID from its shape, or a peer could pass off its own tree under a known ID.
Error CheckTreeIDs(const Tree& tree) {
  auto roster_id = tree.Roster->GetID();
  if (!roster_id) return roster_id.error();
  if (*roster_id != tree.Roster->ID) return Error::New("roster ID does not match its members");
  // NewTree computes the ID afresh from the roster and the root, so a changed node or shape shows
  // up as a different ID. The tree must have a roster, since it is dereferenced above.
  auto rebuilt = NewTree(tree.Roster, tree.Root);
  if (rebuilt == nullptr || rebuilt->ID != tree.ID) {
    return Error::New("tree ID does not match its nodes");
  }
  return {};
}

}  // namespace

// The router keeps its processors for its whole life, which may be longer than the
// overlay's: this handle forwards only while the overlay lives.
class Overlay::Entry : public network::Processor {
 public:
  explicit Entry(Overlay* overlay) : overlay_(overlay) {}
  void Process(const network::Envelope& envelope) override {
    // A shared lock lets several envelopes be processed at once while still holding off Detach. It
    // stays held for the whole call, so the overlay must not be destroyed from inside Process:
    // Detach would wait for its own thread.
    std::shared_lock hold(mu_);
    if (overlay_ != nullptr) overlay_->Process(envelope);
  }
  // Waits for a Process that runs.
  void Detach() {
    std::unique_lock hold(mu_);
    overlay_ = nullptr;
  }

 private:
  std::shared_mutex mu_;
  Overlay* overlay_;  // guarded by mu_
};

// Without a limit this blocks until the count is zero. With one it gives up after that time and
// logs how many tasks are left; those keep running.
void Overlay::Tasks::Wait(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock hold(mu);
  auto none = [&] { return running == 0; };
  if (limit) {
    if (!done.wait_for(hold, *limit, none)) {
      log::Warn("overlay closed with", running, "protocol tasks still running");
    }
  } else {
    done.wait(hold, none);
  }
}

Overlay::Overlay(Server* server, Duration tree_timeout, const Clock& clock)
    : server_(server),
      entry_(std::make_shared<Entry>(this)),
      tree_storage_(tree_timeout, overlay_limits::kMaxTreeReservations, clock) {
  // The message types are registered and the proxy store is made before the overlay's own types
  // are hooked to the router, because Process uses both as soon as a message arrives.
  RegisterOverlayMessages();
  proto_io_ = std::make_unique<MessageProxyStore>(server_->Suite(), server_->Router(), entry_);
  server_->Router().RegisterProcessor(
      entry_, {ProtocolMsgID, RequestTreeMsgID, ResponseTreeMsgID, RequestRosterMsgID,
               SendRosterMsgID, SendTreeMsgID, ConfigMsgID});
}

Overlay::~Overlay() {
  // Detaching first means no Process call is running or can begin while the rest is taken down.
  // The jobs use the overlay itself, so they are awaited without limit. Protocol tasks hold what
  // they need by value, so their wait can be cut off after kProtocolTaskWait.
  entry_->Detach();
  Close();
  jobs_->Wait(std::nullopt);
  protocol_tasks_->Wait(kProtocolTaskWait);
}

void Overlay::Spawn(const std::shared_ptr<Tasks>& tasks, std::function<void()> job) {
  {
    std::lock_guard hold(tasks->mu);
    // Counted on the caller's thread, before the new one exists, so a Wait that follows Spawn
    // cannot miss the task.
    ++tasks->running;
  }
  // The thread is detached and holds its own reference to the counter, which therefore outlives
  // the overlay if a task does. An exception that leaves the job would end the process, which is
  // why the protocol tasks catch everything themselves.
  std::thread([tasks, job = std::move(job)] {
    job();
    std::lock_guard hold(tasks->mu);
    if (--tasks->running == 0) tasks->done.notify_all();
  }).detach();
}

network::ServerIdentity Overlay::ServerIdentity() const { return *server_->Router().Identity(); }
uint64_t Overlay::Rx() const { return server_->Router().Rx(); }
uint64_t Overlay::Tx() const { return server_->Router().Tx(); }

std::string Overlay::Address() const { return server_->Router().Identity()->Address; }

// ---- Receiving.

void Overlay::Process(const network::Envelope& envelope) {
  if (closed_ || envelope.ServerIdentity == nullptr) return;
  // Config messages carry no token pair and need no proxy, so they are filed before the proxy
  // lookup.
  if (envelope.MsgType == ConfigMsgID) {
    HandleConfigMessage(envelope);
    return;
  }
  std::shared_ptr<MessageProxy> io = proto_io_->getByPacketType(envelope.MsgType);
  auto unwrapped = io->Unwrap(envelope.Msg);
  if (!unwrapped) {
    log::Errorf("unwrapping: %v", unwrapped.error());
    return;
  }
  const network::ServerIdentity& from = *envelope.ServerIdentity;
  const OverlayMsg& om = unwrapped->Overlay;
  // The first record set decides the handler. Only when none of the five is present is the message
  // taken as one for a protocol, which then needs a token pair.
  if (om.RequestTree) return HandleRequestTree(from, *om.RequestTree, *io);
  if (om.ResponseTree) return HandleSendTree(from, *om.ResponseTree);
  if (om.TreeMarshal) return HandleSendTreeMarshal(from, *om.TreeMarshal, *io);
  if (om.RequestRoster) return HandleRequestRoster(from, *om.RequestRoster, *io);
  if (om.Roster) return HandleSendRoster(*om.Roster);

  if (!om.TreeNodeInfo) {
    log::Error("received a protocol message without a destination token");
    return;
  }
  ProtocolMsg pm;
  pm.From = om.TreeNodeInfo->From;
  pm.To = om.TreeNodeInfo->To;
  // The sender is taken from the envelope, not from the message's content. CreateInstanceFor
  // compares it with the tree node the message says it comes from.
  pm.ServerIdentity = std::make_shared<network::ServerIdentity>(from);
  pm.Msg = unwrapped->Msg;
  pm.MsgType = pm.Msg.TypeID();
  pm.Size = envelope.Size;
  if (Error err = TransmitMsg(pm, io)) {
    log::Errorf("Msg %s from %s produced error: %+v", pm.MsgType, from, err);
  }
}

// A message ends in one of four ways: dropped because the overlay or its token is closed, queued
// until its tree arrives, handed to a bound instance, or handed to an instance made for it now.
// Dropping and queuing count as success.
Error Overlay::TransmitMsg(const ProtocolMsg& msg, std::shared_ptr<MessageProxy> io) {
  if (closed_) return {};  // the server's parts may be going away
  if (!msg.From.RoundID.IsNil()) log::TraceID(msg.From.RoundID);
  log::Lvl3("got new message of type:", msg.MsgType);
  std::shared_ptr<Tree> tree = tree_storage_.getAndRefresh(msg.To.TreeID);
  if (tree == nullptr) {
    if (Error err = RequestTreeFor(msg, std::move(io))) return Errorf("requesting tree: %v", err);
    return {};
  }

  // Covers lookup, creation and delivery together. Without it, two first messages for one token
  // could both find no instance and create two. It also means that messages are handed to
  // protocols one at a time.
  std::lock_guard transmit(transmit_mu_);
  const TokenID id = msg.To.ID();
  std::shared_ptr<ProtocolInstance> pi;
  bool closed = false;
  {
    // Both answers are read under one lock, so they describe the same moment even if nodeDone runs
    // alongside.
    std::lock_guard hold(instances_mu_);
    if (auto it = protocol_instances_.find(id); it != protocol_instances_.end()) pi = it->second;
    closed = IsClosedLocked(id);
  }
  if (closed) {
    log::Lvl5("Message for TreeNodeInstance that is already finished");
    return {};
  }
  if (pi == nullptr) {
    auto made = CreateInstanceFor(msg, *tree, io);
    if (!made) return made.error();
    // The service made no instance and gave no error, so the message is dropped without one.
    if (*made == nullptr) return {};
    pi = *made;
  }
  log::Lvl4("starting procprotomsg");
  pi->ProcessProtocolMsg(msg);
  log::Lvl4("done with procprotomsg");
  return {};
}

Result<std::shared_ptr<ProtocolInstance>> Overlay::CreateInstanceFor(
    const ProtocolMsg& msg, const Tree& tree, const std::shared_ptr<MessageProxy>& io) {
  const TokenID id = msg.To.ID();
  log::Lvlf4("Creating TreeNodeInstance at %s %x", ServerIdentity(), id);
  // The tree is known by now, but the node in the token may still not belong to it.
  std::shared_ptr<TreeNode> node = tree.Search(msg.To.TreeNodeID);
  if (node == nullptr) return Fail(Error::New("No TreeNode defined in this tree here"));
  // Only a member of the tree, speaking for its own node, starts a run here: anyone else
  // could make instances at will.
  if (msg.ServerIdentity != nullptr) {
    std::shared_ptr<TreeNode> sender = tree.Search(msg.From.TreeNodeID);
    if (sender == nullptr || sender->ServerIdentity == nullptr ||
        !sender->ServerIdentity->Equal(*msg.ServerIdentity)) {
      return Fail(Error::New("the sender is not the tree node it sends from"));
    }
  }
  // Filed before the service is asked, because the service receives this instance and
  // RegisterProtocolInstance later looks it up by token.
  std::shared_ptr<TreeNodeInstance> tni = FileInstance(msg.To, std::move(node), io);

  // A config sent ahead as a ConfigMsg takes precedence over one inside the message. Taking it
  // removes it, so it serves a single run. Process sets no Config, so for messages from the router
  // this is the source.
  std::optional<GenericConfig> config = TakePendingConfig(id);
  // An empty configuration is none: nothing came with the run.
  if (!config && !msg.Config.Data.empty()) config = msg.Config;
  if (config) tni->setConfigDirect(*config);

  auto made = server_->GetServiceManager().NewProtocol(tni, config ? &*config : nullptr,
                                                       msg.To.ServiceID, msg.To.ProtoID);
  // Both an error and a null instance undo the filing. nodeDeleteLocked also marks the token
  // closed, so later messages for it are dropped in TransmitMsg and the service is not asked
  // again.
  if (!made || *made == nullptr) {
    std::shared_ptr<TreeNodeInstance> gone;
    {
      std::lock_guard hold(instances_mu_);
      gone = nodeDeleteLocked(msg.To);
    }
    // The lock has been released by now, as CloseInstance requires.
    CloseInstance(gone);
    if (!made) return Fail(Errorf("creating protocol: %v", made.error()));
    return std::shared_ptr<ProtocolInstance>();
  }
  std::shared_ptr<ProtocolInstance> pi = *made;

  // Everything the task logs is taken now: it may outlive the overlay.
  const std::string service = ServiceFactory().Name(msg.To.ServiceID);
  const std::string protocol = server_->ProtocolIDToName(msg.To.ProtoID);
  const std::string own = ServerIdentity().String();
  const RoundID round = msg.From.RoundID;
  Spawn(protocol_tasks_, [pi, service, protocol, own, round] {
    if (!round.IsNil()) log::TraceID(round);
    try {
      if (Error err = pi->Dispatch()) {
        log::Errorf("%v %s.Dispatch() returned error %+v", own, service, err);
      }
    } catch (...) {
      log::Errorf("Panic in call to protocol <%s>.Dispatch() from service <%s> at address %s: %v",
                  protocol, service, own, WhatOf(std::current_exception()));
      log::Error{log::Stack()};
    }
  });
  if (Error err = RegisterProtocolInstance(pi)) {
    return Fail(Error::New("Error Binding TreeNodeInstance and ProtocolInstance:" + err.Message()));
  }
  log::Lvl4(Address(), "Overlay created new ProtocolInstace msg => ", Sprintf("%+v", msg.To));
  return pi;
}

// ---- Waiting for trees.

Error Overlay::RequestTreeFor(const ProtocolMsg& msg, std::shared_ptr<MessageProxy> io) {
  const auto now = tree_storage_.clock().Mono();
  {
    // Expired messages go first, and only a list that is still full loses its oldest entry. The
    // message is queued before the request is sent, so a quick answer finds it waiting.
    std::lock_guard hold(pending_msg_mu_);
    DropExpiredMessagesLocked(now);
    if (pending_msg_.size() >= kMaxPendingMessages) {
      log::Lvl2("too many messages waiting for their tree: dropping the oldest");
      pending_msg_.pop_front();
    }
    pending_msg_.push_back(PendingMsg{msg, io, now});
  }
  OverlayMsg om;
  // Version 1 asks for the tree together with its roster. HandleRequestTree answers version 0 with
  // the tree alone, which may cost a second exchange for the roster.
  om.RequestTree = std::make_shared<RequestTree>(RequestTree{msg.To.TreeID, 1});
  auto wire = io->Wrap(nullptr, om);
  if (!wire) return Errorf("wrapping message: %v", wire.error());
  // Reserve lets one request per tree go out: of ten messages waiting for the same tree, the first
  // sends the request and the other nine only queue. The reservation is also what lets
  // HandleSendTree accept the answer.
  if (!tree_storage_.Reserve(msg.To.TreeID)) return {};  // asked already, or held
  Error err = msg.ServerIdentity == nullptr ? Error::New("the message has no sender")
                                             : SendWire(*msg.ServerIdentity, {&*wire, 1});
  if (err) {
    // Giving the reservation back lets the next message for this tree ask again. The queued
    // message stays until the tree arrives or its time runs out.
    tree_storage_.Unregister(msg.To.TreeID);
    return Errorf("sending tree request: %v", err);
  }
  return {};
}

void Overlay::DropExpiredMessagesLocked(MonoTime now) {
  const auto timeout = tree_storage_.Timeout();
  // An entry whose age equals the timeout is dropped too: with a timeout of 60 seconds, one queued
  // exactly 60 seconds ago goes. The caller holds pending_msg_mu_.
  std::erase_if(pending_msg_, [&](const PendingMsg& p) { return now - p.queued >= timeout; });
}

void Overlay::RegisterTree(std::shared_ptr<Tree> tree) {
  if (tree == nullptr) return;
  // The ID is copied out first, since the tree is moved into the storage on the next line.
  const TreeID id = tree->ID;
  tree_storage_.Set(std::move(tree));
  CheckPendingMessages(id);
}

void Overlay::CheckPendingMessages(const TreeID& id) {
  if (closed_) return;
  // Runs as a job because callers may hold locks: HandleSendRoster registers trees under
  // pending_tree_mu_, and TransmitMsg runs protocol code and takes transmit_mu_.
  Spawn(jobs_, [this, id] {
    // Matching messages are moved out under the lock and sent after it is released. TransmitMsg
    // may queue a message again, which takes the same lock.
    std::vector<PendingMsg> taken;
    {
      std::lock_guard hold(pending_msg_mu_);
      DropExpiredMessagesLocked(tree_storage_.clock().Mono());
      for (auto it = pending_msg_.begin(); it != pending_msg_.end();) {
        if (it->msg.To.TreeID == id) {
          taken.push_back(std::move(*it));
          it = pending_msg_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (PendingMsg& p : taken) {
      if (Error err = TransmitMsg(p.msg, p.proxy)) log::Error("TransmitMsg failed:", err);
    }
  });
}

// ---- Trees and rosters for peers.

void Overlay::HandleRequestTree(const network::ServerIdentity& from, const RequestTree& req,
                                MessageProxy& io) {
  std::shared_ptr<Tree> tree = tree_storage_.Get(req.TreeID);
  if (tree == nullptr) {
    log::Error("couldn't find the tree");
    return;
  }
  auto tm = std::make_shared<TreeMarshal>(tree->MakeTreeMarshal());
  OverlayMsg om;
  // Any version but 0 gets tree and roster in one answer. Version 0 gets the bare TreeMarshal, and
  // the peer has to find the roster itself.
  if (req.Version != 0) {
    om.ResponseTree = std::make_shared<ResponseTree>(ResponseTree{tm, tree->Roster});
    auto wire = io.Wrap(nullptr, om);
    if (!wire) {
      log::Error("couldn't wrap ResponseTree:", wire.error());
      return;
    }
    if (Error err = SendWire(from, {&*wire, 1})) log::Error("Couldn't send tree:", err);
    return;
  }
  log::Warnf("[DEPRECATION] got an old version of the RequestTree from %s", from);
  om.TreeMarshal = tm;
  auto wire = io.Wrap(nullptr, om);
  if (!wire) {
    log::Errorf("couldn't wrap TreeMarshal: %v", wire.error());
    return;
  }
  if (Error err = SendWire(from, {&*wire, 1})) log::Errorf("couldn't send tree: %v", err);
}

void Overlay::HandleSendTree(const network::ServerIdentity& /*from*/, const ResponseTree& resp) {
  if (resp.TreeMarshal == nullptr || resp.TreeMarshal->TreeID.IsNil()) {
    log::Error("received an empty tree");
    return;
  }
  if (resp.Roster == nullptr) {
    log::Error("received an empty roster");
    return;
  }
  // Only a tree this overlay has reserved or holds is accepted, so a tree nobody asked for is not
  // stored.
  if (!tree_storage_.IsRegistered(resp.TreeMarshal->TreeID)) {
    log::Error("ignoring unknown tree");
    return;
  }
  // A tree held here stays as it is: the roster's ID covers its keys, not its addresses.
  if (std::shared_ptr<Tree> held = tree_storage_.Get(resp.TreeMarshal->TreeID)) {
    // Registering the held tree again changes nothing in it but releases the messages that wait
    // for it.
    RegisterTree(std::move(held));
    return;
  }
  auto tree = resp.TreeMarshal->MakeTree(resp.Roster);
  Error err = tree ? CheckTreeIDs(**tree) : tree.error();
  if (err) {
    log::Error("Couldn't create tree:", err);
    return;
  }
  log::Lvl4("Received new tree");
  RegisterTree(*tree);
}

void Overlay::HandleSendTreeMarshal(const network::ServerIdentity& from, const TreeMarshal& tm,
                                    MessageProxy& io) {
  if (tm.TreeID.IsNil()) {
    log::Error("received en empty tree");
    return;
  }
  if (!tree_storage_.IsRegistered(tm.TreeID)) {
    log::Error("ignoring unknown tree");
    return;
  }
  std::shared_ptr<Roster> roster;
  {
    std::lock_guard hold(instances_mu_);
    // Looks for the roster among the trees of running instances, which saves asking the peer for
    // it. The search is linear and stops at the first match.
    for (const auto& [id, tni] : instances_) {
      std::shared_ptr<Tree> tree = tni->TreeOrNull();
      if (tree != nullptr && tree->Roster != nullptr && tree->Roster->ID == tm.RosterID) {
        roster = tree->Roster;
        break;
      }
    }
  }
  if (roster != nullptr) {
    HandleSendTree(from, ResponseTree{std::make_shared<TreeMarshal>(tm), roster});
    return;
  }
  log::Lvl1("unknown roster");
  OverlayMsg om;
  om.RequestRoster = std::make_shared<RequestRoster>(RequestRoster{tm.RosterID});
  if (auto wire = io.Wrap(nullptr, om); !wire) {
    log::Error("could not wrap RequestRoster:", wire.error());
  } else if (Error err = SendWire(from, {&*wire, 1})) {
    log::Error("Requesting Roster in SendTree failed", err);
  }

  std::lock_guard hold(pending_tree_mu_);
  const auto now = tree_storage_.clock().Mono();
  const auto timeout = tree_storage_.Timeout();
  // An entry's age counts from the first tree filed under its roster; trees added later do not
  // renew it.
  std::erase_if(pending_tree_marshal_,
                [&](const auto& kv) { return now - kv.second.filed >= timeout; });
  auto it = pending_tree_marshal_.find(tm.RosterID);
  if (it == pending_tree_marshal_.end()) {
    // Two limits bound the list: a new roster pushes out the one filed earliest, and a new tree
    // under a full roster pushes out that roster's first tree.
    if (pending_tree_marshal_.size() >= kMaxPendingTreeRosters) {
      auto oldest = std::min_element(
          pending_tree_marshal_.begin(), pending_tree_marshal_.end(),
          [](const auto& a, const auto& b) { return a.second.filed < b.second.filed; });
      pending_tree_marshal_.erase(oldest);
    }
    it = pending_tree_marshal_.emplace(tm.RosterID, PendingTrees{{}, now}).first;
  }
  std::vector<TreeMarshal>& trees = it->second.trees;
  if (trees.size() >= kMaxPendingTreesPerRoster) trees.erase(trees.begin());
  trees.push_back(tm);
}

void Overlay::HandleRequestRoster(const network::ServerIdentity& from, const RequestRoster& req,
                                  MessageProxy& io) {
  std::shared_ptr<Roster> roster = tree_storage_.GetRoster(req.RosterID);
  if (roster == nullptr) {
    log::Lvl2("Requested roster that we don't have");
    // An unknown roster is answered with a blank one instead of silence. The receiving side drops
    // a roster whose ID is the default value.
    roster = std::make_shared<Roster>();
  }
  OverlayMsg om;
  om.Roster = roster;
  auto wire = io.Wrap(nullptr, om);
  if (!wire) {
    log::Errorf("error wraping up roster: %v", wire.error());
    return;
  }
  if (Error err = SendWire(from, {&*wire, 1})) {
    log::Error("Couldn't send roster from host:", Address(), err);
  }
}

void Overlay::HandleSendRoster(const Roster& received) {
  // A default ID is how a peer says it does not have the roster, so there is nothing to build
  // from.
  if (received.ID == RosterID()) {
    log::Error("received an empty roster");
    return;
  }
  auto roster = std::make_shared<Roster>(received);
  std::lock_guard hold(pending_tree_mu_);
  auto it = pending_tree_marshal_.find(roster->ID);
  // No tree waits for this roster, so it is ignored without an error.
  if (it == pending_tree_marshal_.end()) return;
  // The list stays: a later roster of the same ID builds its trees again.
  for (const TreeMarshal& tm : it->second.trees) {
    if (std::shared_ptr<Tree> held = tree_storage_.Get(tm.TreeID)) {
      RegisterTree(std::move(held));  // kept as it is, as in HandleSendTree
      continue;
    }
    auto tree = tm.MakeTree(roster);
    Error err = tree ? CheckTreeIDs(**tree) : tree.error();
    if (err) {
      log::Error("Tree from Roster failed", err);
      // One tree that fails does not stop the others that wait for the same roster.
      continue;
    }
    RegisterTree(*tree);
  }
}

void Overlay::HandleConfigMessage(const network::Envelope& envelope) {
  std::shared_ptr<ConfigMsg> cm = envelope.Msg.As<ConfigMsg>();
  if (cm == nullptr) {
    log::Error(Address(), "Wrong config type, most likely invalid packet got through.");
    return;
  }
  const auto now = tree_storage_.clock().Mono();
  const auto timeout = tree_storage_.Timeout();
  std::lock_guard hold(pending_configs_mu_);
  std::erase_if(pending_configs_, [&](const auto& kv) { return now - kv.second.filed >= timeout; });
  // Room is made only for a new destination. A second config for the same one replaces the first
  // and restarts its age, so the size stays the same.
  if (!pending_configs_.contains(cm->Dest) && pending_configs_.size() >= kMaxPendingConfigs) {
    auto oldest = std::min_element(
        pending_configs_.begin(), pending_configs_.end(),
        [](const auto& a, const auto& b) { return a.second.filed < b.second.filed; });
    pending_configs_.erase(oldest);
  }
  pending_configs_[cm->Dest] = PendingConfig{cm->Config, now};
}

std::optional<GenericConfig> Overlay::TakePendingConfig(const TokenID& id) {
  std::lock_guard hold(pending_configs_mu_);
  auto it = pending_configs_.find(id);
  if (it == pending_configs_.end()) return std::nullopt;
  const bool fresh = tree_storage_.clock().Mono() - it->second.filed < tree_storage_.Timeout();
  GenericConfig config = std::move(it->second.config);
  // Removed whether it is fresh or not; a stale one is then reported as absent. Its age is read
  // before this, while the entry still exists.
  pending_configs_.erase(it);
  if (!fresh) return std::nullopt;
  return config;
}

// ---- Sending.

Error Overlay::SendWire(const network::ServerIdentity& to, std::span<const network::Message> msgs,
                        uint64_t* bytes) {
  // The span goes to the router in one call. The byte count is written even if the send failed, so
  // callers check the error first.
  network::Sent sent = server_->Router().Send(to, msgs);
  if (bytes != nullptr) *bytes = sent.bytes;
  return sent.error;
}

Result<uint64_t> Overlay::SendToTreeNode(const Token& from, const TreeNode& to,
                                         const network::Message& msg, MessageProxy& proxy,
                                         const GenericConfig* config) {
  // The destination differs from the sender's token only in the tree node, so round, tree,
  // protocol and service stay the same across the run.
  const Token dest = from.ChangeTreeNodeID(to.ID);
  OverlayMsg om;
  om.TreeNodeInfo = TreeNodeInfo{dest, from};
  if (config != nullptr) om.Config = std::make_shared<GenericConfig>(*config);
  auto wire = proxy.Wrap(&msg, om);
  if (!wire) return Fail(Errorf("wrapping message: %v", wire.error()));
  if (to.ServerIdentity == nullptr) {
    return Fail(Errorf("sending: %v", Error::New("the tree node has no identity")));
  }
  std::vector<network::Message> msgs;
  if (config != nullptr) {
    // Filed under the destination's token ID, the key TakePendingConfig looks up at the other end.
    // It stands ahead of the protocol message so that the config is there when that message
    // creates the instance.
    auto cm = std::make_shared<ConfigMsg>(ConfigMsg{GenericConfig{config->Data}, dest.ID()});
    msgs.push_back(network::Message::Of(ConfigMsgID, cm));
  }
  msgs.push_back(std::move(*wire));
  uint64_t bytes = 0;
  if (Error err = SendWire(*to.ServerIdentity, msgs, &bytes)) {
    return Fail(Errorf("sending: %v", err));
  }
  return bytes;
}

// ---- Starting runs here.

Result<std::shared_ptr<ProtocolInstance>> Overlay::CreateProtocol(std::string_view name,
                                                                  std::shared_ptr<Tree> tree,
                                                                  const ServiceID& sid) {
  // Checked here because the calls below dereference both the tree and its root.
  if (tree == nullptr || tree->Root == nullptr) {
    return Fail(Errorf("instantiating protocol: %v", Error::New("no tree given")));
  }
  std::shared_ptr<MessageProxy> io = proto_io_->getByName(name);
  std::shared_ptr<TreeNodeInstance> tni =
      NewTreeNodeInstanceFromService(tree, tree->Root, ProtocolIDOf(name), sid, io);
  // A run that cannot start leaves no instance behind.
  auto made = server_->ProtocolInstantiate(tni->Token().ProtoID, tni);
  if (!made || *made == nullptr) {
    // The tree-node instance was filed a few lines up, so nodeDone takes it out again and releases
    // the tree if no other instance uses it.
    nodeDone(tni->Token());
    if (!made) return Fail(Errorf("instantiating protocol: %v", made.error()));
    return Fail(Errorf("instantiating protocol: %v", Error::New("no instance")));
  }
  std::shared_ptr<ProtocolInstance> pi = *made;
  if (Error err = RegisterProtocolInstance(pi)) {
    nodeDone(tni->Token());
    return Fail(Errorf("registering protocol instance: %v", err));
  }
  const std::string service = ServiceFactory().Name(sid);
  // The task holds the instance and copies of the names, and nothing of the overlay, because it
  // may still run when the overlay is gone.
  Spawn(protocol_tasks_, [pi, service, protocol = std::string(name)] {
    try {
      if (Error err = pi->Dispatch()) {
        log::Errorf("%s.Dispatch() created in service %s returned error %s", protocol, service,
                    err);
      }
    } catch (...) {
      log::Errorf("Panic in %s.Dispatch(): %v", protocol, WhatOf(std::current_exception()));
      log::Error{log::Stack()};
    }
  });
  return pi;
}

// Returns without waiting for Start. Dispatch and Start run on separate tasks with no order
// between them, and an error or exception from Start is logged but does not reach the caller.
Result<std::shared_ptr<ProtocolInstance>> Overlay::StartProtocol(std::string_view name,
                                                                 std::shared_ptr<Tree> tree,
                                                                 const ServiceID& sid) {
  auto pi = CreateProtocol(name, std::move(tree), sid);
  if (!pi) return Fail(Errorf("creating protocol: %v", pi.error()));
  Spawn(protocol_tasks_, [pi = *pi, protocol = std::string(name)] {
    try {
      if (Error err = pi->Start()) log::Error("Error while starting:", err);
    } catch (...) {
      log::Errorf("Panic in %s.Start(): %v", protocol, WhatOf(std::current_exception()));
      log::Error{log::Stack()};
    }
  });
  return pi;
}

// ---- Tree-node instances.

std::shared_ptr<TreeNodeInstance> Overlay::FileInstance(const Token& token,
                                                        std::shared_ptr<TreeNode> node,
                                                        std::shared_ptr<MessageProxy> io) {
  std::shared_ptr<TreeNodeInstance> tni =
      TreeNodeInstance::New(this, token, std::move(node), std::move(io));
  std::lock_guard hold(instances_mu_);
  // An instance already filed under the same token ID is replaced.
  instances_[token.ID()] = tni;
  return tni;
}

std::shared_ptr<TreeNodeInstance> Overlay::NewTreeNodeInstanceFromService(
    std::shared_ptr<Tree> tree, std::shared_ptr<TreeNode> node, const ProtocolID& protocol,
    const ServiceID& sid, std::shared_ptr<MessageProxy> proxy) {
  Token token;
  token.RosterID = tree->Roster != nullptr ? tree->Roster->ID : RosterID();
  token.TreeID = tree->ID;
  token.ProtoID = protocol;
  token.ServiceID = sid;
  // A fresh round ID makes the token unique, so repeated runs of one protocol over the same tree
  // do not share an entry.
  token.RoundID = NewRoundID();
  token.TreeNodeID = node->ID;
  // The instance is filed before its tree is registered. In the other order, closing the last
  // other run on that tree could remove it in between, as nodeDeleteLocked keeps a tree only while
  // a filed instance uses it.
  std::shared_ptr<TreeNodeInstance> tni = FileInstance(token, std::move(node), std::move(proxy));
  RegisterTree(std::move(tree));
  return tni;
}

std::shared_ptr<TreeNodeInstance> Overlay::NewTreeNodeInstanceFromProtocol(
    std::shared_ptr<Tree> tree, std::shared_ptr<TreeNode> node, const ProtocolID& protocol,
    std::shared_ptr<MessageProxy> proxy) {
  // The default service ID marks a run that belongs to no service.
  return NewTreeNodeInstanceFromService(std::move(tree), std::move(node), protocol, ServiceID(),
                                        std::move(proxy));
}

std::shared_ptr<TreeNodeInstance> Overlay::NewTreeNodeInstanceFromProtoName(
    std::shared_ptr<Tree> tree, std::string_view name) {
  // Copied out first, because the tree is moved in the call below and the order in which arguments
  // are evaluated is not fixed.
  std::shared_ptr<TreeNode> root = tree->Root;
  return NewTreeNodeInstanceFromProtocol(std::move(tree), std::move(root), ProtocolIDOf(name),
                                         proto_io_->getByName(name));
}

Error Overlay::RegisterProtocolInstance(std::shared_ptr<ProtocolInstance> pi) {
  if (pi == nullptr) return ErrWrongTreeNodeInstance;
  const TokenID id = pi->Token().ID();
  {
    // The lookup, the check for an earlier binding and the binding itself share one lock, so of
    // two threads binding the same token just one succeeds. A token whose instance is already
    // closed gets ErrWrongTreeNodeInstance.
    std::lock_guard hold(instances_mu_);
    auto it = instances_.find(id);
    if (it == instances_.end()) return ErrWrongTreeNodeInstance;
    if (it->second->ProtocolInstance() != nullptr) return ErrProtocolRegistered;
    it->second->bindProtocol(pi);
    protocol_instances_[id] = std::move(pi);
  }
  log::Lvlf4("%s registered ProtocolInstance %x", Address(), id);
  return {};
}

void Overlay::RegisterMessageProxy(std::shared_ptr<MessageProxy> proxy) {
  proto_io_->RegisterMessageProxy(std::move(proxy));
}

std::shared_ptr<MessageProxy> Overlay::ProxyByName(std::string_view name) const {
  return proto_io_->getByName(name);
}

Result<std::shared_ptr<TreeNode>> Overlay::TreeNodeFromTree(const Tree& tree,
                                                            const TreeNodeID& id) const {
  std::shared_ptr<TreeNode> node = tree.Search(id);
  if (node == nullptr) return Fail(Error::New("didn't find treenode"));
  return node;
}

Result<std::shared_ptr<TreeNode>> Overlay::TreeNodeFromToken(const Token* token) const {
  if (token == nullptr) return Fail(Error::New("didn't find tree-node: No token given"));
  std::shared_ptr<Tree> tree = tree_storage_.Get(token->TreeID);
  if (tree == nullptr) return Fail(Error::New("didn't find tree"));
  return TreeNodeFromTree(*tree, token->TreeNodeID);
}

// ---- Closing.

bool Overlay::IsClosedLocked(const TokenID& id) const { return closed_tokens_.contains(id); }

// Keeps a bounded list, latest closed first, with a map from each token to its place in it. With a
// limit of three, closing A, B, C, then A again and then D leaves D, A, C and forgets B. The
// caller holds instances_mu_.
void Overlay::MarkClosedLocked(const TokenID& id) {
  if (auto it = closed_tokens_.find(id); it != closed_tokens_.end()) {
    // Splicing moves the node without invalidating its iterator, so the map entry stays right.
    closed_order_.splice(closed_order_.begin(), closed_order_, it->second);
    return;
  }
  closed_order_.push_front(id);
  closed_tokens_.emplace(id, closed_order_.begin());
  if (closed_order_.size() > kMaxClosedTokens) {
    // The map entry goes first, because its key is read from the list node that the next line
    // destroys.
    closed_tokens_.erase(closed_order_.back());
    closed_order_.pop_back();
  }
}

// Takes the instance out of both maps and hands it to the caller, who closes it after releasing
// instances_mu_. A token that is not filed gives null, so a second nodeDone for the same run does
// nothing.
std::shared_ptr<TreeNodeInstance> Overlay::nodeDeleteLocked(const Token& token) {
  const TokenID id = token.ID();
  auto it = instances_.find(id);
  if (it == instances_.end()) {
    log::Lvlf2("Node %s already gone", id);
    return nullptr;
  }
  log::Lvl4("Closing node", id);
  std::shared_ptr<TreeNodeInstance> tni = std::move(it->second);
  instances_.erase(it);
  protocol_instances_.erase(id);
  // The instance is already erased, so only others count. With two runs on one tree, the first to
  // end leaves the tree in place and the second removes it.
  const bool tree_used = std::any_of(instances_.begin(), instances_.end(), [&](const auto& kv) {
    return kv.second->Token().TreeID == token.TreeID;
  });
  if (!tree_used) tree_storage_.Remove(token.TreeID);
  // From here on TransmitMsg drops messages for this token; without the mark, a late one would
  // start the finished run anew.
  MarkClosedLocked(id);
  return tni;
}

void Overlay::CloseInstance(const std::shared_ptr<TreeNodeInstance>& tni) {
  // Outside instances_mu_: the protocol's shutdown may call back into the overlay.
  if (tni == nullptr) return;
  if (Error err = tni->closeDispatch()) log::Error("Error while closing node:", err);
}

void Overlay::nodeDone(const Token& token) {
  std::shared_ptr<TreeNodeInstance> gone;
  {
    std::lock_guard hold(instances_mu_);
    gone = nodeDeleteLocked(token);
  }
  CloseInstance(gone);
}

void Overlay::Close() {
  // Set before the wait, so that incoming messages are dropped and CheckPendingMessages starts no
  // further jobs while the running ones finish.
  closed_ = true;
  jobs_->Wait(std::nullopt);
  std::vector<std::shared_ptr<TreeNodeInstance>> gone;
  {
    std::lock_guard hold(instances_mu_);
    // The tokens are collected first, because nodeDeleteLocked erases from instances_ and would
    // invalidate the loop's iterator.
    std::vector<Token> tokens;
    for (const auto& [id, tni] : instances_) {
      log::Lvl4(Address(), "Closing TNI", id);
      tokens.push_back(tni->Token());
    }
    for (const Token& token : tokens) gone.push_back(nodeDeleteLocked(token));
  }
  for (const auto& tni : gone) CloseInstance(tni);
  // Comes after the instances are gone, since removing them still calls into the tree storage.
  tree_storage_.Close();
}

// May include messages past their timeout: those are swept out only when another is queued or a
// tree is registered.
size_t Overlay::PendingMessages() const {
  std::lock_guard hold(pending_msg_mu_);
  return pending_msg_.size();
}

// Expired configs count too, until the next config message arrives or their own token is taken.
size_t Overlay::PendingConfigs() const {
  std::lock_guard hold(pending_configs_mu_);
  return pending_configs_.size();
}

size_t Overlay::LiveInstances() const {
  std::lock_guard hold(instances_mu_);
  return instances_.size();
}

bool Overlay::IsClosedToken(const TokenID& id) const {
  std::lock_guard hold(instances_mu_);
  return IsClosedLocked(id);
}

}  // namespace brova
