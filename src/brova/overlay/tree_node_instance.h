// A tree-node instance: one node's share in one run of a tree protocol. The protocol built on
// it registers a channel or a handler per message type it expects; the overlay hands the
// instance its messages, which one reader task per instance dispatches in arrival order,
// holding back aggregating types until every child has answered. The instance also sends
// to parent, children, chosen nodes or the whole tree, and attaches the run's configuration
// to the first message each node gets.
//
//   std::shared_ptr<brova::Channel<brova::Delivered<Announce>>> announces;
//   tni->RegisterChannel(&announces);                     // made with room for 100
//   tni->RegisterHandler([](const std::vector<brova::Delivered<Reply>>& all) -> brova::Error {
//     ...                                                  // one call per full set of children
//   });
//
// Registration happens while the protocol is being built, before any message reaches it, so
// the registration tables carry no lock.
//
// Apart from registration (one owner, before messages flow), an instance is safe for
// concurrent access from multiple threads without any external synchronization: the overlay's
// tasks queue messages while the protocol's tasks send. The reader task's queue has its own
// mutex (DispatchQueue); mtx_ guards the cached node list, instance_mu_ the bound protocol
// and the done callback, config_mut_ the configuration and the nodes it went to; the byte
// counts are atomics; the channel and handler tables belong to the reader task once messages
// flow.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "brova/base/channel.h"
#include "brova/base/error.h"
#include "brova/base/format.h"
#include "brova/base/suite.h"
#include "brova/log/log.h"
#include "brova/network/encoding.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/message_proxy.h"
#include "brova/overlay/overlay_messages.h"
#include "brova/overlay/protocol_instance.h"
#include "brova/overlay/roster.h"
#include "brova/overlay/service.h"
#include "brova/overlay/tree.h"

namespace brova {

class Overlay;
class Server;

// What a channel or handler gets for one message: the sender's node (null when the sender
// is not in the tree) and the message.
template <class T>
struct Delivered {
  std::shared_ptr<::brova::TreeNode> TreeNode;
  T Msg{};
};

// Bit 0 of a message type's flags: its channel or handler takes the list of the children's
// messages.
inline constexpr uint32_t kAggregateMessages = 1;

namespace tni_internal {

// Shapes a channel or handler can take; anything else does not compile.
template <class E>
struct Element;  // E is Delivered<T> or std::vector<Delivered<T>>
template <class T>
struct Element<Delivered<T>> {
  using Msg = T;
  static constexpr bool kAggregate = false;
};
template <class T>
struct Element<std::vector<Delivered<T>>> {
  using Msg = T;
  static constexpr bool kAggregate = true;
};

template <class F>
struct Callable : Callable<decltype(&F::operator())> {};
template <class R, class A>
struct Callable<R (*)(A)> {
  using Result = R;
  using Arg = std::remove_cvref_t<A>;
};
template <class R, class A>
struct Callable<std::function<R(A)>> : Callable<R (*)(A)> {};
template <class C, class R, class A>
struct Callable<R (C::*)(A) const> : Callable<R (*)(A)> {};
template <class C, class R, class A>
struct Callable<R (C::*)(A)> : Callable<R (*)(A)> {};

template <class E>
std::string ElementName() {
  using M = typename Element<E>::Msg;
  std::string name = Element<E>::kAggregate ? "[]" : "";
  return name + "brova.Delivered[" + std::string(M::kRecordName) + "]";
}

// The message's type as the registry knows it.
inline network::MessageTypeID TypeOf(const ProtocolMsg& msg) {
  return network::MessageTypeID(static_cast<const std::array<uint8_t, 16>&>(msg.MsgType));
}

// The reader task's share: the queue and the wake-up, kept apart from the instance so the
// task can wait without keeping the instance alive.
struct DispatchQueue {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<ProtocolMsg> queue;  // guarded by mu
  bool closing = false;           // guarded by mu; set once, never cleared
};

}  // namespace tni_internal

class TreeNodeInstance : public std::enable_shared_from_this<TreeNodeInstance> {
  struct Passkey {};

 public:
  // Capacity of a channel that RegisterChannel makes.
  static constexpr int kDefaultChannelLength = 100;
  // Messages waiting for the reader; peers fill the queue, so it has a bound.
  static constexpr size_t kMaxQueuedMessages = 10000;

  // Starts the reader task.
  static std::shared_ptr<TreeNodeInstance> New(Overlay* overlay, const ::brova::Token& token,
                                               std::shared_ptr<::brova::TreeNode> node,
                                               std::shared_ptr<MessageProxy> proxy);
  TreeNodeInstance(Passkey, Overlay* overlay, const ::brova::Token& token,
                   std::shared_ptr<::brova::TreeNode> node, std::shared_ptr<MessageProxy> proxy);
  // Closes the queue and waits for the reader task, unless the reader itself drops the last
  // reference.
  ~TreeNodeInstance();
  TreeNodeInstance(const TreeNodeInstance&) = delete;
  TreeNodeInstance& operator=(const TreeNodeInstance&) = delete;

  // ---- Registration ----------------------------------------------------------------------
  // A channel is std::shared_ptr<Channel<Delivered<T>>> or, aggregating,
  // std::shared_ptr<Channel<std::vector<Delivered<T>>>>; given as a pointer to a null
  // variable, the channel is made with `length` and stored there.
  template <class C>
  Error RegisterChannel(C channel) {
    Error err = RegisterChannelLength(std::move(channel), kDefaultChannelLength);
    if (err) return Errorf("registering channel length: %v", err);
    return {};
  }
  template <class E>
  Error RegisterChannelLength(std::shared_ptr<Channel<E>>* variable, int length);
  template <class E>
  Error RegisterChannelLength(std::shared_ptr<Channel<E>> channel, int length);
  template <class... C>
  Error RegisterChannels(C... channels) {
    return RegisterChannelsLength(kDefaultChannelLength, std::move(channels)...);
  }
  template <class... C>
  Error RegisterChannelsLength(int length, C... channels);

  // A handler is a callable taking const Delivered<T>& or const std::vector<Delivered<T>>&
  // and returning Error.
  template <class F>
  Error RegisterHandler(F handler);
  template <class... F>
  Error RegisterHandlers(F... handlers);

  // ---- Receiving and closing -------------------------------------------------------------
  // Queues a message for the reader task; dropped once closing.
  void ProcessProtocolMsg(const ProtocolMsg& msg);
  // Closes the instance for good and shuts the bound protocol down.
  Error closeDispatch();
  // Asks the overlay to forget the instance, unless the done callback answers false.
  void Done();
  void OnDoneCallback(std::function<bool()> callback);
  // "Can't set config twice".
  Error SetConfig(const GenericConfig& config);
  // The overlay's way in: the configuration that came with a new run.
  void setConfigDirect(const GenericConfig& config);
  // The overlay binds under its own lock.
  void bindProtocol(std::shared_ptr<::brova::ProtocolInstance> pi);

  // ---- Sending ---------------------------------------------------------------------------
  Error SendTo(const ::brova::TreeNode* node, const network::Message& msg);
  Error SendTo(const std::shared_ptr<::brova::TreeNode>& node, const network::Message& msg) {
    return SendTo(node.get(), msg);
  }
  Error SendToParent(const network::Message& msg);
  Error SendToChildren(const network::Message& msg);
  std::vector<Error> SendToChildrenInParallel(const network::Message& msg);
  std::vector<Error> Broadcast(const network::Message& msg);
  std::vector<Error> Multicast(const network::Message& msg,
                               const std::vector<std::shared_ptr<::brova::TreeNode>>& nodes);
  // The same for any registered record (registered on first use).
  template <Record T>
  Error SendTo(const std::shared_ptr<::brova::TreeNode>& node, const T& msg) {
    return SendTo(node.get(), MessageOf(msg));
  }
  template <Record T>
  Error SendToParent(const T& msg) {
    return SendToParent(MessageOf(msg));
  }
  template <Record T>
  Error SendToChildren(const T& msg) {
    return SendToChildren(MessageOf(msg));
  }
  template <Record T>
  std::vector<Error> SendToChildrenInParallel(const T& msg) {
    return SendToChildrenInParallel(MessageOf(msg));
  }
  template <Record T>
  std::vector<Error> Broadcast(const T& msg) {
    return Broadcast(MessageOf(msg));
  }
  template <Record T>
  std::vector<Error> Multicast(const T& msg,
                               const std::vector<std::shared_ptr<::brova::TreeNode>>& nodes) {
    return Multicast(MessageOf(msg), nodes);
  }
  template <Record T>
  static network::Message MessageOf(const T& msg) {
    return network::Message::Of(network::RegisterMessage<T>(), std::make_shared<T>(msg));
  }

  // ---- Accessors -------------------------------------------------------------------------
  std::shared_ptr<::brova::TreeNode> TreeNode() const { return tree_node_; }
  std::shared_ptr<network::ServerIdentity> ServerIdentity() const;
  std::shared_ptr<::brova::TreeNode> Parent() const;
  std::vector<std::shared_ptr<::brova::TreeNode>> Children() const;
  bool IsRoot() const;
  bool IsLeaf() const;
  int32_t Index() const;
  // The own identity's address.
  std::string Name() const;
  // From the overlay's tree storage; a missing tree stops the process (log::Panic).
  std::shared_ptr<::brova::Tree> Tree() const;
  // The same, null when the tree is no longer stored.
  std::shared_ptr<::brova::Tree> TreeOrNull() const;
  std::shared_ptr<::brova::Roster> Roster() const;
  std::shared_ptr<::brova::TreeNode> Root() const;
  // Pre-order, computed once.
  std::vector<std::shared_ptr<::brova::TreeNode>> List() const;
  ::brova::Token Token() const { return token_; }
  ::brova::TokenID TokenID() const { return token_id_; }
  std::string ProtocolName() const;
  // "<address> (<token id>): <protocol name>".
  std::string Info() const;
  std::shared_ptr<const ::brova::Suite> Suite() const;
  std::shared_ptr<Scalar> Private() const;
  std::shared_ptr<Point> Public() const;
  std::shared_ptr<Point> NodePublic(const network::ServerIdentity& identity) const;
  std::vector<std::shared_ptr<Point>> Publics() const;
  std::shared_ptr<Point> Aggregate() const;
  std::shared_ptr<::brova::ProtocolInstance> ProtocolInstance() const;
  // The instance itself (a member cannot carry the class's name).
  std::shared_ptr<TreeNodeInstance> Self() { return shared_from_this(); }
  Server* Host() const;
  Error CloseHost() const;
  // "creating protocol: %v".
  Result<std::shared_ptr<::brova::ProtocolInstance>> CreateProtocol(
      std::string_view name, std::shared_ptr<::brova::Tree> tree);
  uint64_t Rx() const { return rx_.load(); }
  uint64_t Tx() const { return tx_.load(); }
  // Messages waiting for the reader task.
  size_t Queued() const;
  // Messages the reader task is done with: delivered, held back for aggregation or refused.
  // With Queued() this tells when every message given so far has been dealt with.
  uint64_t Dispatched() const { return dispatched_.load(); }
  // Defaults for a protocol built on the instance.
  Error Dispatch() { return {}; }
  Error Shutdown() { return {}; }

 private:
  // One registered channel or handler, typed at registration.
  struct Sink {
    std::string type_name;  // the channel's or handler's type, for texts
    // Delivers one message or, aggregating, the held list.
    std::function<Error(TreeNodeInstance&, const std::vector<ProtocolMsg>&)> deliver;
  };

  template <class E>
  Error AddChannel(std::shared_ptr<Channel<E>> channel);
  void AddSink(std::map<network::MessageTypeID, Sink>& table, const network::MessageTypeID& id,
               Sink sink, uint32_t flags, bool channel);

  // The sender's node (null when not in the tree), with the identity check.
  Result<std::shared_ptr<::brova::TreeNode>> SenderOf(const ProtocolMsg& msg) const;
  template <class T>
  Result<Delivered<T>> MakeRecord(const ProtocolMsg& msg) const;
  // Puts on the channel, waiting for room until the instance or the channel closes.
  template <class E>
  void Put(Channel<E>& channel, E value) const;
  template <class E>
  Error DeliverToChannel(Channel<E>& channel, const std::string& type_name,
                         const std::vector<ProtocolMsg>& msgs);
  template <class E, class F>
  Error DeliverToHandler(F& handler, const std::string& type_name,
                         const std::vector<ProtocolMsg>& msgs);
  // Whether a channel delivery must drop its record.
  bool Closing() const;
  // Logs a fault caught during a channel delivery.
  void LogChannelFault(const network::MessageTypeID& type, std::string_view what) const;

  static void ReaderTask(std::weak_ptr<TreeNodeInstance> self,
                         std::shared_ptr<tni_internal::DispatchQueue> queue,
                         std::array<uint8_t, 16> round, std::string info);
  Error DispatchMsg(const ProtocolMsg& msg);

  Overlay* const overlay_;
  const ::brova::Token token_;
  const ::brova::TokenID token_id_;
  const std::shared_ptr<::brova::TreeNode> tree_node_;
  const std::shared_ptr<MessageProxy> proto_io_;
  std::string info_;  // Info() when made, for the lines of every message; set by New

  mutable std::mutex mtx_;
  mutable std::optional<std::vector<std::shared_ptr<::brova::TreeNode>>> tree_node_list_;  // mtx_

  // Used by the reader task alone once messages flow.
  std::map<network::MessageTypeID, Sink> channels_;
  std::map<network::MessageTypeID, Sink> handlers_;
  std::map<network::MessageTypeID, uint32_t> message_type_flags_;
  std::map<network::MessageTypeID, std::vector<ProtocolMsg>> msg_queue_;

  mutable std::mutex instance_mu_;
  std::shared_ptr<::brova::ProtocolInstance> instance_;  // guarded by instance_mu_
  std::function<bool()> on_done_callback_;                // guarded by instance_mu_

  const std::shared_ptr<tni_internal::DispatchQueue> dispatch_;
  std::thread reader_;

  std::mutex config_mut_;
  std::optional<GenericConfig> config_;  // guarded by config_mut_
  std::set<TreeNodeID> sent_to_;         // guarded by config_mut_

  std::atomic<uint64_t> tx_{0};
  std::atomic<uint64_t> dispatched_{0};
  std::atomic<uint64_t> rx_{0};
};

// A protocol on an instance: takes the instance's ProcessProtocolMsg and Token and the
// do-nothing Dispatch and Shutdown; a protocol overrides what it needs and adds Start.
class TreeNodeProtocol : public ProtocolInstance {
 public:
  explicit TreeNodeProtocol(std::shared_ptr<TreeNodeInstance> tni) : tni_(std::move(tni)) {}
  Error Dispatch() override { return tni_->Dispatch(); }
  void ProcessProtocolMsg(const ProtocolMsg& msg) override { tni_->ProcessProtocolMsg(msg); }
  Error Shutdown() override { return tni_->Shutdown(); }
  ::brova::Token Token() const override { return tni_->Token(); }
  TreeNodeInstance& Instance() const { return *tni_; }

 protected:
  const std::shared_ptr<TreeNodeInstance> tni_;
};

// ---- Template members ------------------------------------------------------------------

namespace tni_internal {

template <class C>
struct ChannelArg;
template <class E>
struct ChannelArg<std::shared_ptr<Channel<E>>> {
  static std::string Name() { return "chan " + ElementName<E>(); }
};
template <class E>
struct ChannelArg<std::shared_ptr<Channel<E>>*> {
  static std::string Name() { return "*chan " + ElementName<E>(); }
};

template <class F>
std::string HandlerName() {
  return "func(" + ElementName<typename Callable<std::decay_t<F>>::Arg>() + ") error";
}

template <class F>
bool IsEmptyFunction(const F& f) {
  if constexpr (std::is_pointer_v<F> || requires { static_cast<bool>(f); }) {
    return !static_cast<bool>(f);
  } else {
    return false;
  }
}

}  // namespace tni_internal

template <class E>
Error TreeNodeInstance::RegisterChannelLength(std::shared_ptr<Channel<E>>* variable, int length) {
  if (variable == nullptr) return Error::New("Input is not channel");
  *variable = std::make_shared<Channel<E>>(static_cast<size_t>(length < 0 ? 0 : length));
  return AddChannel(*variable);
}

template <class E>
Error TreeNodeInstance::RegisterChannelLength(std::shared_ptr<Channel<E>> channel, int /*length*/) {
  if (channel == nullptr) return Error::New("Can not Register a (value) channel not initialized");
  return AddChannel(std::move(channel));
}

template <class... C>
Error TreeNodeInstance::RegisterChannelsLength(int length, C... channels) {
  Error failed;
  auto one = [&](auto channel) {
    if (failed) return;
    if (Error err = RegisterChannelLength(std::move(channel), length)) {
      failed = Errorf("Error, could not register channel %s: %s",
                      tni_internal::ChannelArg<decltype(channel)>::Name(), err.Message());
    }
  };
  (one(std::move(channels)), ...);
  return failed;
}

template <class E>
Error TreeNodeInstance::AddChannel(std::shared_ptr<Channel<E>> channel) {
  using Shape = tni_internal::Element<E>;
  const network::MessageTypeID id = network::RegisterMessage<typename Shape::Msg>();
  std::string name = tni_internal::ChannelArg<std::shared_ptr<Channel<E>>>::Name();
  Sink sink{name, [channel, name](TreeNodeInstance& self, const std::vector<ProtocolMsg>& msgs) {
              return self.DeliverToChannel(*channel, name, msgs);
            }};
  AddSink(channels_, id, std::move(sink), Shape::kAggregate ? kAggregateMessages : 0, true);
  return {};
}

template <class F>
Error TreeNodeInstance::RegisterHandler(F handler) {
  using Sig = tni_internal::Callable<std::decay_t<F>>;
  static_assert(std::is_same_v<typename Sig::Result, Error>,
                "return-type of message-handler needs to be error");
  using E = typename Sig::Arg;
  using Shape = tni_internal::Element<E>;
  if (tni_internal::IsEmptyFunction(handler)) return Error::New("Input is not function");
  const network::MessageTypeID id = network::RegisterMessage<typename Shape::Msg>();
  std::string name = tni_internal::HandlerName<F>();
  Sink sink{name, [handler = std::move(handler), name](
                      TreeNodeInstance& self, const std::vector<ProtocolMsg>& msgs) mutable {
              return self.DeliverToHandler<E>(handler, name, msgs);
            }};
  AddSink(handlers_, id, std::move(sink), Shape::kAggregate ? kAggregateMessages : 0, false);
  return {};
}

template <class... F>
Error TreeNodeInstance::RegisterHandlers(F... handlers) {
  Error failed;
  auto one = [&](auto handler) {
    if (failed) return;
    if (Error err = RegisterHandler(std::move(handler))) {
      failed = Errorf("Error, could not register handler %s: %s",
                      tni_internal::HandlerName<decltype(handler)>(), err.Message());
    }
  };
  (one(std::move(handlers)), ...);
  return failed;
}

template <class T>
Result<Delivered<T>> TreeNodeInstance::MakeRecord(const ProtocolMsg& msg) const {
  auto sender = SenderOf(msg);
  if (!sender) return Fail(sender.error());
  Delivered<T> record;
  if (*sender == nullptr) return record;  // not in the tree: both fields stay empty
  std::shared_ptr<T> body = msg.Msg.template As<T>();
  if (body == nullptr) {
    return Fail(Errorf("message of type %s does not hold a %s", tni_internal::TypeOf(msg),
                       T::kRecordName));
  }
  record.TreeNode = *sender;
  record.Msg = *body;
  return record;
}

template <class E>
void TreeNodeInstance::Put(Channel<E>& channel, E value) const {
  using namespace std::chrono_literals;
  while (!channel.SendFor(value, 50ms)) {
    if (Closing() || channel.Closed()) return;
  }
}

template <class E>
Error TreeNodeInstance::DeliverToChannel(Channel<E>& channel, const std::string& type_name,
                                         const std::vector<ProtocolMsg>& msgs) {
  using Shape = tni_internal::Element<E>;
  using M = typename Shape::Msg;
  const network::MessageTypeID type = tni_internal::TypeOf(msgs.front());
  try {
    if constexpr (Shape::kAggregate) {
      log::Lvl4("Received aggregated message of type:", type);
      E list;
      for (const ProtocolMsg& msg : msgs) {
        log::Lvl4("Dispatching aggregated to", type_name);
        auto record = MakeRecord<M>(msg);
        if (!record) return Errorf("processing message: %v", record.error());
        log::Lvl4("Adding msg", record->Msg, "to", Name());
        list.push_back(std::move(*record));
      }
      Put(channel, std::move(list));
    } else {
      auto record = MakeRecord<M>(msgs.front());
      if (!record) return Errorf("processing message: %v", record.error());
      log::Lvl4(Name(), "Dispatching msg type", type, " to", type_name, " :", record->Msg);
      if (channel.Len() >= channel.Cap()) {
        return Errorf("channel too small for msg %s in %s: please use RegisterChannelLength()",
                      type, ProtocolName());
      }
      if (Closing()) return {};
      Put(channel, std::move(*record));
    }
  } catch (const std::exception& fault) {
    LogChannelFault(type, fault.what());
  } catch (...) {
    LogChannelFault(type, "unknown fault");
  }
  return {};
}

template <class E, class F>
Error TreeNodeInstance::DeliverToHandler(F& handler, const std::string& type_name,
                                         const std::vector<ProtocolMsg>& msgs) {
  using Shape = tni_internal::Element<E>;
  using M = typename Shape::Msg;
  Error result;
  if constexpr (Shape::kAggregate) {
    E list;
    for (const ProtocolMsg& msg : msgs) {
      auto record = MakeRecord<M>(msg);
      if (!record) return Errorf("processing message: %v", record.error());
      list.push_back(std::move(*record));
    }
    log::Lvl4("Dispatching aggregation to", Name());
    result = handler(list);
  } else {
    log::Lvl4("Dispatching", tni_internal::TypeOf(msgs.front()), "to", Name());
    auto record = MakeRecord<M>(msgs.front());
    if (!record) return Errorf("processing message: %v", record.error());
    result = handler(*record);
  }
  log::Lvlf4("%s Done with handler for %s", Name(), type_name);
  if (result) return Errorf("handler: %v", result);
  return {};
}

}  // namespace brova
