/*
 * Runs one node's part in a tree protocol. Incoming messages go into a bounded queue; a single
 * reader thread takes them out in order, gathers the children's answers where a type asks for it,
 * and passes the result to the registered channel or handler. Sends bypass that queue and go
 * straight to the overlay, the first to a node carrying the configuration if one is set. The
 * queue's closing flag ties the two sides together: once set, new messages and new sends are
 * refused and the reader lets go of the protocol. Sinks have to be registered before messages
 * flow, and the configuration set before the first send.
 */
#include "brova/overlay/tree_node_instance.h"

#include "brova/overlay/overlay.h"
#include "brova/overlay/protocol_store.h"
#include "brova/overlay/server.h"
#include "brova/overlay/service_registry.h"
#include "brova/overlay/tree_storage.h"

namespace brova {

namespace {

constexpr std::string_view kTreeNil =
    "tree should never be nil when called during a protocol; it might be that Tree() has been "
    "called after Done() which is wrong or the tree has not correctly been passed.";

}  // namespace

// Construction takes two steps because the reader needs a weak_ptr to the instance, which exists
// only once make_shared has returned.
std::shared_ptr<TreeNodeInstance> TreeNodeInstance::New(Overlay* overlay,
                                                        const ::brova::Token& token,
                                                        std::shared_ptr<::brova::TreeNode> node,
                                                        std::shared_ptr<MessageProxy> proxy) {
  auto tni = std::make_shared<TreeNodeInstance>(Passkey{}, overlay, token, std::move(node),
                                                std::move(proxy));
  // The task holds the instance only while it dispatches, so dropping the last reference
  // elsewhere ends it.
  tni->info_ = tni->Info();
  // The thread starts last, when info_ is set, and gets its own copies of the queue pointer, round
  // and text, so it can wait and log without touching the instance.
  tni->reader_ = std::thread(&TreeNodeInstance::ReaderTask, std::weak_ptr<TreeNodeInstance>(tni),
                             tni->dispatch_, token.RoundID, tni->info_);
  return tni;
}

// The overlay is a plain pointer that is not owned: it must outlive the instance, whose accessors
// use it without a check.
TreeNodeInstance::TreeNodeInstance(Passkey, Overlay* overlay, const ::brova::Token& token,
                                   std::shared_ptr<::brova::TreeNode> node,
                                   std::shared_ptr<MessageProxy> proxy)
    : overlay_(overlay),
      token_(token),
      token_id_(token.ID()),
      tree_node_(std::move(node)),
      proto_io_(std::move(proxy)),
      dispatch_(std::make_shared<tni_internal::DispatchQueue>()) {}

TreeNodeInstance::~TreeNodeInstance() {
  {
    // The flag changes under the mutex so that the reader cannot test it, miss the wake-up and
    // then sleep for good.
    std::lock_guard hold(dispatch_->mu);
    dispatch_->closing = true;
  }
  dispatch_->wake.notify_all();
  // There is no thread to wait for when New failed before starting it.
  if (!reader_.joinable()) return;
  // A thread cannot join itself. This case arises when the reader's temporary reference in
  // ReaderTask turns out to be the last one.
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();  // the reader dropped the last reference and ends right after
  } else {
    reader_.join();
  }
}

// ---- Registration ------------------------------------------------------------------------

void TreeNodeInstance::AddSink(std::map<network::MessageTypeID, Sink>& table,
                               const network::MessageTypeID& id, Sink sink, uint32_t flags,
                               bool channel) {
  // Registering a type again in the same table replaces its earlier sink, and its flags with it.
  table.insert_or_assign(id, std::move(sink));
  message_type_flags_[id] = flags;
  if (channel) {
    log::Lvl4("Registered channel", id, "with flags", flags);
  } else {
    log::Lvl3("Registered handler", id, "with flags", flags);
  }
}

// ---- Receiving ---------------------------------------------------------------------------

void TreeNodeInstance::ProcessProtocolMsg(const ProtocolMsg& msg) {
  log::Lvl4(info_, "Received message");
  {
    std::lock_guard hold(dispatch_->mu);
    if (dispatch_->closing) {
      log::Lvl3("Received message for closed protocol");
      return;
    }
    // With 10000 messages waiting, the next one is logged and dropped; the caller gets no sign of
    // it, as nothing is returned.
    if (dispatch_->queue.size() >= kMaxQueuedMessages) {
      log::Error(info_, "dispatch queue full: dropping message", tni_internal::TypeOf(msg));
      return;
    }
    dispatch_->queue.push_back(msg);
  }
  // The reader is the one thread that waits here, so a single wake-up is enough. It comes after
  // the unlock so that the reader does not wake straight into a held mutex.
  dispatch_->wake.notify_one();
}

size_t TreeNodeInstance::Queued() const {
  std::lock_guard hold(dispatch_->mu);
  return dispatch_->queue.size();
}

// Static, and given a weak reference, so that an idle reader does not keep the instance alive. The
// queue is shared instead, and stays valid even if the instance is destroyed on this very thread.
void TreeNodeInstance::ReaderTask(std::weak_ptr<TreeNodeInstance> self,
                                  std::shared_ptr<tni_internal::DispatchQueue> queue,
                                  std::array<uint8_t, 16> round, std::string info) {
  log::TraceID(round);
  log::Lvl3("Starting node", info);
  std::unique_lock hold(queue->mu);
  // Closing ends the loop even when messages are still queued; those are not dispatched.
  while (!queue->closing) {
    if (queue->queue.empty()) {
      hold.unlock();
      log::Lvl4(info, "Waiting for message");
      hold.lock();
      // The mutex was free during the log call, so a message or the closing may have come in
      // meanwhile; the predicate is tested before sleeping and catches both.
      queue->wake.wait(hold, [&] { return queue->closing || !queue->queue.empty(); });
      continue;
    }
    log::Lvl4(info, "Read message and dispatching it", queue->queue.size());
    ProtocolMsg msg = std::move(queue->queue.front());
    queue->queue.pop_front();
    // Dispatching runs unlocked: senders can go on queueing, and a handler that calls SendTo
    // reaches Closing(), which takes this same non-recursive mutex.
    hold.unlock();
    if (std::shared_ptr<TreeNodeInstance> tni = self.lock()) {
      if (Error err = tni->DispatchMsg(msg)) {
        log::Errorf("%s: error while dispatching message %s: %s", tni->Name(),
                    tni_internal::TypeOf(msg), err.Message());
      }
      // Counted after the dispatch, so a message being worked on shows in neither Queued() nor
      // Dispatched().
      ++tni->dispatched_;
    }
    // Taken again only after tni has gone out of scope: if that was the last reference, the
    // destructor has just run here and needed this mutex.
    hold.lock();
  }
  log::Lvl3("Closing reader");
  // Released first because the block below may drop the last reference, and the destructor locks
  // this mutex.
  hold.unlock();
  // The protocol usually holds this instance and its handlers may point into it: the two
  // are let go of only here, once nothing is dispatched any more.
  if (std::shared_ptr<TreeNodeInstance> tni = self.lock()) {
    // A TreeNodeProtocol holds its instance and the instance holds the protocol; taking the
    // pointer out breaks that cycle, which would otherwise keep both alive.
    std::shared_ptr<::brova::ProtocolInstance> pi;
    {
      std::lock_guard instance_hold(tni->instance_mu_);
      // Moved out under the lock but destroyed after it, so the protocol's destructor may call
      // ProtocolInstance() without blocking on instance_mu_.
      pi = std::move(tni->instance_);
    }
    // The sinks go while pi still keeps the protocol alive, since their callables may refer to it.
    tni->channels_.clear();
    tni->handlers_.clear();
    tni->msg_queue_.clear();
    pi.reset();
  }
  log::Lvl3("done tracing");
}

// Runs on the reader thread alone, which is why the sink tables and msg_queue_ are used without a
// lock. An error returned here is logged by ReaderTask and does not stop the reader.
Error TreeNodeInstance::DispatchMsg(const ProtocolMsg& msg) {
  const network::MessageTypeID type = tni_internal::TypeOf(msg);
  log::Lvl3("Dispatching", type);
  rx_ += msg.Size;

  std::vector<ProtocolMsg> msgs;
  const auto flags = message_type_flags_.find(type);
  const bool aggregate =
      flags != message_type_flags_.end() && (flags->second & kAggregateMessages) != 0;
  const std::shared_ptr<::brova::TreeNode> parent = Parent();
  const bool from_parent = parent != nullptr && msg.From.TreeNodeID == parent->ID;
  // A message from the parent is not an answer to be gathered: even for an aggregating type it
  // goes out at once, as a list of one.
  if (from_parent || !aggregate) {
    msgs.push_back(msg);
  } else {
    std::vector<ProtocolMsg>& held = msg_queue_[type];
    held.push_back(msg);
    const size_t children = tree_node_->Children.size();
    log::Lvl4(Name(), "received", held.size(), "of", children, "messages");
    // With three children, the first and second messages of a type are held and return without
    // error; the third makes the sizes equal and all three are delivered together.
    if (held.size() != children) {
      log::Lvl3(Name(), "Not done aggregating children msgs");
      return {};
    }
    // held refers into the map entry, so the list has to be moved out before the erase. Erasing
    // makes the next round of answers count from zero.
    msgs = std::move(held);
    msg_queue_.erase(type);
  }

  log::Lvlf5("%s->%s: Message is: %+v", msg.From, Name(), type);
  Error err;
  // Channels are looked up first, so a type registered both ways goes to its channel.
  if (auto channel = channels_.find(type); channel != channels_.end()) {
    log::Lvl4(Name(), "Dispatching to channel");
    err = channel->second.deliver(*this, msgs);
  } else if (auto handler = handlers_.find(type); handler != handlers_.end()) {
    log::Lvl4("Dispatching to handler", Name());
    err = handler->second.deliver(*this, msgs);
  } else {
    return Errorf("message-type not handled by the protocol: %s", type);
  }
  if (err) return Errorf("dispatch: %v", err);
  return {};
}

// Tells two cases apart: a sender that is not in the tree gives a null node and no error, which
// MakeRecord turns into an empty record, while a sender whose identity differs from the tree's
// gives an error and the delivery is given up.
Result<std::shared_ptr<::brova::TreeNode>> TreeNodeInstance::SenderOf(
    const ProtocolMsg& msg) const {
  std::shared_ptr<::brova::TreeNode> node = Tree()->Search(msg.From.TreeNodeID);
  if (node == nullptr) return node;
  // The tree says who that node is; the connection says who sent it: they must agree.
  if (msg.ServerIdentity != nullptr &&
      (node->ServerIdentity == nullptr || !node->ServerIdentity->Equal(*msg.ServerIdentity))) {
    return Fail(Errorf(
        "ServerIdentity in the tree node referenced by the message (%v) does not match the "
        "ServerIdentity of the message originator (%v)",
        node->ServerIdentity, msg.ServerIdentity));
  }
  return node;
}

// Locks the queue's mutex, so it must not be called with that mutex held. Put asks it after each
// 50 ms wait for room, which lets a delivery to a full channel end once the instance closes.
bool TreeNodeInstance::Closing() const {
  std::lock_guard hold(dispatch_->mu);
  return dispatch_->closing;
}

// DeliverToChannel returns success after a caught exception, so these log lines are its only
// trace.
void TreeNodeInstance::LogChannelFault(const network::MessageTypeID& type,
                                       std::string_view what) const {
  log::Errorf("Couldn't dispatch protocol-message %s in %s: %v", type, Info(), what);
  log::Error{log::Stack()};
}

// ---- Closing -----------------------------------------------------------------------------

Error TreeNodeInstance::closeDispatch() {
  // An exception thrown in here is logged and the call still reports success; an error that
  // Shutdown returns is passed on.
  try {
    log::Lvl3("Closing node", Info());
    // Taken first: the reader lets go of the protocol as soon as it sees the closing.
    std::shared_ptr<::brova::ProtocolInstance> pi = ProtocolInstance();
    {
      std::lock_guard hold(dispatch_->mu);
      dispatch_->closing = true;
    }
    dispatch_->wake.notify_all();
    log::Lvl3("Closed node", Info());
    // Checked after the flag is set, so an instance without a protocol is closed all the same. A
    // second call can end here too, once the reader has let go of the protocol.
    if (pi == nullptr) return Error::New("Can't shutdown empty ProtocolInstance");
    // Runs on the caller's thread without waiting for the reader, which may still be dispatching
    // its last message.
    if (Error err = pi->Shutdown()) return Errorf("shutdown: %v", err);
  } catch (const std::exception& fault) {
    log::Errorf("Recovered panic while closing protocol: %v", std::string_view(fault.what()));
    log::Error{log::Stack()};
  } catch (...) {
    log::Errorf("Recovered panic while closing protocol: %v", std::string_view("unknown fault"));
    log::Error{log::Stack()};
  }
  return {};
}

// The callback is copied out and called without the lock, so it may itself call OnDoneCallback or
// ProtocolInstance(). With no callback set, the instance is given up at once.
void TreeNodeInstance::Done() {
  std::function<bool()> callback;
  {
    std::lock_guard hold(instance_mu_);
    callback = on_done_callback_;
  }
  if (callback && !callback()) return;
  log::Lvl3(Info(), "has finished. Deleting its resources");
  overlay_->nodeDone(token_);
}

void TreeNodeInstance::OnDoneCallback(std::function<bool()> callback) {
  std::lock_guard hold(instance_mu_);
  on_done_callback_ = std::move(callback);
}

// Has to come before the first send to a node: SendTo marks the node even when no configuration is
// set, so one set later would not reach it.
Error TreeNodeInstance::SetConfig(const GenericConfig& config) {
  std::lock_guard hold(config_mut_);
  if (config_) return Error::New("Can't set config twice");
  config_ = config;
  return {};
}

// Overwrites without a check, unlike SetConfig. A SetConfig after this one fails, so a run keeps
// the configuration it came with.
void TreeNodeInstance::setConfigDirect(const GenericConfig& config) {
  std::lock_guard hold(config_mut_);
  config_ = config;
}

void TreeNodeInstance::bindProtocol(std::shared_ptr<::brova::ProtocolInstance> pi) {
  std::lock_guard hold(instance_mu_);
  instance_ = std::move(pi);
}

// Hands out a shared reference, so the protocol stays alive for the caller even if the reader
// drops instance_ in the meantime.
std::shared_ptr<::brova::ProtocolInstance> TreeNodeInstance::ProtocolInstance() const {
  std::lock_guard hold(instance_mu_);
  return instance_;
}

// ---- Sending -----------------------------------------------------------------------------

Error TreeNodeInstance::SendTo(const ::brova::TreeNode* node, const network::Message& msg) {
  if (node == nullptr) return Error::New("Sent to a nil TreeNode");
  if (Closing()) return Error::New("is closing");
  // A local copy lets the mutex go before the send. As marking and copying happen under one lock,
  // just one of several parallel sends to the same node carries the configuration.
  std::optional<GenericConfig> config;
  {
    std::lock_guard hold(config_mut_);
    // Marked even when the send fails: a node never gets the configuration twice.
    if (sent_to_.insert(node->ID).second) config = config_;
  }
  Result<uint64_t> sent =
      overlay_->SendToTreeNode(token_, *node, msg, *proto_io_, config ? &*config : nullptr);
  if (!sent) return Errorf("sending: %v", sent.error());
  // Counts the size the overlay reports, and only for sends that succeeded.
  tx_ += *sent;
  return {};
}

Error TreeNodeInstance::SendToParent(const network::Message& msg) {
  std::shared_ptr<::brova::TreeNode> parent = Parent();
  // At the root there is nobody to send to, and that counts as success, so protocols need no
  // special case.
  if (parent == nullptr) return {};
  if (Error err = SendTo(parent.get(), msg)) return Errorf("sending: %v", err);
  return {};
}

// Stops at the first failure, leaving the later children without the message; Multicast and
// SendToChildrenInParallel try every node instead.
Error TreeNodeInstance::SendToChildren(const network::Message& msg) {
  for (const auto& child : Children()) {
    if (Error err = SendTo(child.get(), msg)) return Errorf("sending: %v", err);
  }
  return {};
}

// An empty result means that all sends succeeded. The errors do not say which node failed.
std::vector<Error> TreeNodeInstance::Multicast(
    const network::Message& msg, const std::vector<std::shared_ptr<::brova::TreeNode>>& nodes) {
  std::vector<Error> errs;
  for (const auto& node : nodes) {
    if (Error err = SendTo(node.get(), msg)) errs.push_back(Errorf("sending: %v", err));
  }
  return errs;
}

// Sends one after another to the cached node list, leaving out this node, and carries on after a
// failure.
std::vector<Error> TreeNodeInstance::Broadcast(const network::Message& msg) {
  std::vector<Error> errs;
  for (const auto& node : List()) {
    if (node->Equal(*tree_node_)) continue;
    if (Error err = SendTo(node.get(), msg)) errs.push_back(Errorf("sending: %v", err));
  }
  return errs;
}

// Starts one thread per child and returns when all have finished, so the slowest send sets the
// duration. Errors come in order of completion, which is why the child's name is put in front.
std::vector<Error> TreeNodeInstance::SendToChildrenInParallel(const network::Message& msg) {
  log::TraceID(token_.RoundID);
  std::vector<Error> errs;
  if (IsLeaf()) return errs;
  std::mutex errs_mu;
  std::vector<std::thread> tasks;
  for (const auto& child : Children()) {
    // child is captured by value because the vector behind the loop is gone before the threads are
    // joined. The other captures are references to things that outlive the join.
    tasks.emplace_back([&, child] {
      log::TraceID(token_.RoundID);
      if (Error err = SendTo(child.get(), msg)) {
        std::lock_guard hold(errs_mu);
        errs.push_back(Errorf("%s: %v", child->Name(), err));
      }
    });
  }
  for (std::thread& task : tasks) task.join();
  return errs;
}

// ---- Accessors ---------------------------------------------------------------------------

std::shared_ptr<network::ServerIdentity> TreeNodeInstance::ServerIdentity() const {
  return tree_node_->ServerIdentity;
}

std::shared_ptr<::brova::TreeNode> TreeNodeInstance::Parent() const {
  return tree_node_->Parent();
}

// Returns a copy of the list, so changing it leaves the tree as it is.
std::vector<std::shared_ptr<::brova::TreeNode>> TreeNodeInstance::Children() const {
  return tree_node_->Children;
}

bool TreeNodeInstance::IsRoot() const { return tree_node_->IsRoot(); }

bool TreeNodeInstance::IsLeaf() const { return tree_node_->IsLeaf(); }

int32_t TreeNodeInstance::Index() const { return tree_node_->RosterIndex; }

std::string TreeNodeInstance::Name() const {
  return tree_node_->ServerIdentity != nullptr ? tree_node_->ServerIdentity->Address.String()
                                               : std::string();
}

// Asks the storage on each call and keeps no tree of its own, so the answer can turn null during
// the instance's life.
std::shared_ptr<::brova::Tree> TreeNodeInstance::TreeOrNull() const {
  return overlay_->treeStorage().Get(token_.TreeID);
}

std::shared_ptr<::brova::Tree> TreeNodeInstance::Tree() const {
  std::shared_ptr<::brova::Tree> tree = TreeOrNull();
  if (tree == nullptr) log::Panic{kTreeNil};
  return tree;
}

std::shared_ptr<::brova::Roster> TreeNodeInstance::Roster() const { return Tree()->Roster; }

std::shared_ptr<::brova::TreeNode> TreeNodeInstance::Root() const { return Tree()->Root; }

// The first call needs the tree to be stored; later ones use the cached list and work even after
// its removal. Callers get a copy, so they can loop over it without mtx_.
std::vector<std::shared_ptr<::brova::TreeNode>> TreeNodeInstance::List() const {
  std::lock_guard hold(mtx_);
  if (!tree_node_list_) tree_node_list_ = Tree()->List();
  return *tree_node_list_;
}

std::string TreeNodeInstance::ProtocolName() const {
  Server* server = Host();
  return server != nullptr ? server->ProtocolIDToName(token_.ProtoID) : std::string();
}

// Tries the global protocol names first and then those of the server; the name stays empty if
// neither knows the protocol.
std::string TreeNodeInstance::Info() const {
  std::string name = GlobalProtocols().ProtocolIDToName(token_.ProtoID);
  if (name.empty()) name = ProtocolName();
  return Sprintf("%s (%s): %s", Name(), token_id_.String(), name);
}

// The suite of the token's service comes before the server's own; null when there is neither.
std::shared_ptr<const ::brova::Suite> TreeNodeInstance::Suite() const {
  if (auto suite = ServiceFactory().SuiteByID(token_.ServiceID)) return suite;
  Server* server = Host();
  return server != nullptr ? server->Suite() : nullptr;
}

// Private() and Public() look up the same service name on the same identity. Change them together,
// or the two keys no longer form a pair.
std::shared_ptr<Scalar> TreeNodeInstance::Private() const {
  return overlay_->ServerIdentity().ServicePrivate(ServiceFactory().Name(token_.ServiceID));
}

std::shared_ptr<Point> TreeNodeInstance::Public() const {
  return NodePublic(overlay_->ServerIdentity());
}

std::shared_ptr<Point> TreeNodeInstance::NodePublic(const network::ServerIdentity& identity) const {
  return identity.ServicePublic(ServiceFactory().Name(token_.ServiceID));
}

// Follows the order of the roster, so the key at position i belongs to member i of its list.
std::vector<std::shared_ptr<Point>> TreeNodeInstance::Publics() const {
  std::vector<std::shared_ptr<Point>> keys;
  for (const auto& member : Roster()->List) keys.push_back(NodePublic(*member));
  return keys;
}

// Falls back to the roster's general aggregate when it has none for this service.
std::shared_ptr<Point> TreeNodeInstance::Aggregate() const {
  std::shared_ptr<::brova::Roster> roster = Roster();
  auto aggregate = roster->ServiceAggregate(ServiceFactory().Name(token_.ServiceID));
  return aggregate ? *aggregate : roster->Aggregate;
}

Server* TreeNodeInstance::Host() const { return overlay_->GetServer(); }

Error TreeNodeInstance::CloseHost() const {
  Server* server = Host();
  return server != nullptr ? server->Close() : Error();
}

// The new protocol gets this instance's service ID, so it runs under the same service.
Result<std::shared_ptr<::brova::ProtocolInstance>> TreeNodeInstance::CreateProtocol(
    std::string_view name, std::shared_ptr<::brova::Tree> tree) {
  auto made = overlay_->CreateProtocol(name, std::move(tree), token_.ServiceID);
  if (!made) return Fail(Errorf("creating protocol: %v", made.error()));
  return made;
}

}  // namespace brova
