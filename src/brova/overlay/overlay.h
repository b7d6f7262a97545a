// The overlay routes the messages of protocol runs between tree-node instances and keeps
// the trees those runs use. It hands each received protocol message to the instance of its
// token, creating the instance on a run's first message; queues messages whose tree this
// node lacks and asks the sender for it; answers peers' tree and roster requests; sends the
// messages of local instances; and closes instances when their protocol is done.
//
// One overlay belongs to each server, made and closed with it. It is the router's processor
// for the overlay records (see overlay_messages.h).
//
// Locks: transmit_mu_ (one protocol message at a time reaches the instances) is taken
// before instances_mu_, never after it; the other locks guard one table each and are held
// only for that table.
//
// Safe for concurrent access from multiple threads without any external synchronization: the
// router's tasks, the instances' tasks and the services call it at once. The destructor must
// not run beside another call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/network/dispatcher.h"
#include "brova/network/encoding.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/message_proxy.h"
#include "brova/overlay/overlay_limits.h"
#include "brova/overlay/overlay_messages.h"
#include "brova/overlay/protocol_instance.h"
#include "brova/overlay/roster.h"
#include "brova/overlay/tree.h"
#include "brova/overlay/tree_storage.h"

namespace brova {

class Server;
class TreeNodeInstance;

// "This TreeNodeInstance doesn't exist"
extern const Error ErrWrongTreeNodeInstance;
// "a ProtocolInstance already has been registered using this TreeNodeInstance"
extern const Error ErrProtocolRegistered;

class Overlay {
 public:
  // Registers with the server's router for the overlay records; the tree storage keeps
  // unused trees for `tree_timeout` of the clock's monotonic time, and queued entries
  // expire with it.
  explicit Overlay(Server* server, Duration tree_timeout = overlay_limits::kTreeStorageTimeout,
                   const Clock& clock = SystemClock());
  // Closes; the router's processor entry then drops whatever still arrives.
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // The processor entry for the overlay records.
  void Process(const network::Envelope& envelope);
  // Delivers one protocol message, creating its instance on a run's first message.
  Error TransmitMsg(const ProtocolMsg& msg, std::shared_ptr<MessageProxy> proxy);

  // Sends `msg` from the instance of `from` to `to`; "wrapping message: %v" or
  // "sending: %v". With a configuration, a ConfigMsg goes first in the same call.
  Result<uint64_t> SendToTreeNode(const Token& from, const TreeNode& to,
                                  const network::Message& msg, MessageProxy& proxy,
                                  const GenericConfig* config);

  // Starts a run on the tree's root: "instantiating protocol: %v" or "registering protocol
  // instance: %v". Its Dispatch runs on a task of its own.
  Result<std::shared_ptr<ProtocolInstance>> CreateProtocol(std::string_view name,
                                                           std::shared_ptr<Tree> tree,
                                                           const ServiceID& sid);
  // CreateProtocol ("creating protocol: %v"), then Start on a task of its own.
  Result<std::shared_ptr<ProtocolInstance>> StartProtocol(std::string_view name,
                                                          std::shared_ptr<Tree> tree,
                                                          const ServiceID& sid);

  std::shared_ptr<TreeNodeInstance> NewTreeNodeInstanceFromProtoName(std::shared_ptr<Tree> tree,
                                                                     std::string_view name);
  std::shared_ptr<TreeNodeInstance> NewTreeNodeInstanceFromProtocol(
      std::shared_ptr<Tree> tree, std::shared_ptr<TreeNode> node, const ProtocolID& protocol,
      std::shared_ptr<MessageProxy> proxy);
  std::shared_ptr<TreeNodeInstance> NewTreeNodeInstanceFromService(
      std::shared_ptr<Tree> tree, std::shared_ptr<TreeNode> node, const ProtocolID& protocol,
      const ServiceID& sid, std::shared_ptr<MessageProxy> proxy);
  // ErrWrongTreeNodeInstance or ErrProtocolRegistered.
  Error RegisterProtocolInstance(std::shared_ptr<ProtocolInstance> pi);

  // Stores the tree, then delivers the messages waiting for it on a task of its own.
  void RegisterTree(std::shared_ptr<Tree> tree);
  void RegisterMessageProxy(std::shared_ptr<MessageProxy> proxy);
  // The proxy for a protocol name (the default one when none is registered).
  std::shared_ptr<MessageProxy> ProxyByName(std::string_view name) const;

  // "didn't find treenode".
  Result<std::shared_ptr<TreeNode>> TreeNodeFromTree(const Tree& tree, const TreeNodeID& id) const;
  // "didn't find tree-node: No token given", "didn't find tree" or "didn't find treenode".
  Result<std::shared_ptr<TreeNode>> TreeNodeFromToken(const Token* token) const;

  network::ServerIdentity ServerIdentity() const;
  uint64_t Rx() const;
  uint64_t Tx() const;

  // Closes every instance and the tree storage. Idempotent.
  void Close();
  bool Closed() const { return closed_; }
  Server* GetServer() const { return server_; }

  // Used by the tree-node instances.
  void nodeDone(const Token& token);
  TreeStorage& treeStorage() { return tree_storage_; }

  // For checks: the number of entries in each table.
  size_t PendingMessages() const;
  size_t PendingConfigs() const;
  size_t LiveInstances() const;
  bool IsClosedToken(const TokenID& id) const;

 private:
  class Entry;  // the router's handle: outlives the overlay, forwards while it lives
  struct PendingMsg {
    ProtocolMsg msg;
    std::shared_ptr<MessageProxy> proxy;
    MonoTime queued;
  };
  struct PendingConfig {
    GenericConfig config;
    MonoTime filed;
  };
  struct PendingTrees {
    std::vector<TreeMarshal> trees;
    MonoTime filed;
  };
  // Tasks of their own, counted so that the overlay's end can wait for them.
  struct Tasks {
    std::mutex mu;
    std::condition_variable done;
    int running = 0;  // guarded by mu
    // Without a limit, until none runs.
    void Wait(std::optional<std::chrono::milliseconds> limit);
  };

  // Steps of Process.
  void HandleConfigMessage(const network::Envelope& envelope);
  void HandleRequestTree(const network::ServerIdentity& from, const RequestTree& req,
                         MessageProxy& io);
  void HandleSendTree(const network::ServerIdentity& from, const ResponseTree& resp);
  void HandleSendTreeMarshal(const network::ServerIdentity& from, const TreeMarshal& tm,
                             MessageProxy& io);
  void HandleRequestRoster(const network::ServerIdentity& from, const RequestRoster& req,
                           MessageProxy& io);
  void HandleSendRoster(const Roster& roster);

  // Queues the message and asks its sender for the tree, once per tree.
  Error RequestTreeFor(const ProtocolMsg& msg, std::shared_ptr<MessageProxy> io);
  // Messages that waited longer than the tree storage keeps a tree; pending_msg_mu_ held.
  void DropExpiredMessagesLocked(MonoTime now);
  // Delivers the messages waiting for the tree, on a task of its own.
  void CheckPendingMessages(const TreeID& id);
  // Builds and binds the protocol of a run's first message (null: dropped); transmit_mu_
  // is held.
  Result<std::shared_ptr<ProtocolInstance>> CreateInstanceFor(
      const ProtocolMsg& msg, const Tree& tree, const std::shared_ptr<MessageProxy>& io);
  std::shared_ptr<TreeNodeInstance> FileInstance(const Token& token,
                                                 std::shared_ptr<TreeNode> node,
                                                 std::shared_ptr<MessageProxy> io);
  std::optional<GenericConfig> TakePendingConfig(const TokenID& id);
  // Forgets the token's instance and marks it closed; instances_mu_ is held. The caller
  // closes the returned instance after releasing the lock.
  std::shared_ptr<TreeNodeInstance> nodeDeleteLocked(const Token& token);
  void CloseInstance(const std::shared_ptr<TreeNodeInstance>& tni);
  void MarkClosedLocked(const TokenID& id);
  bool IsClosedLocked(const TokenID& id) const;
  Error SendWire(const network::ServerIdentity& to, std::span<const network::Message> msgs,
                 uint64_t* bytes = nullptr);
  std::string Address() const;
  static void Spawn(const std::shared_ptr<Tasks>& tasks, std::function<void()> job);

  Server* const server_;
  const std::shared_ptr<Entry> entry_;
  TreeStorage tree_storage_;
  std::unique_ptr<MessageProxyStore> proto_io_;

  mutable std::mutex instances_mu_;
  std::map<TokenID, std::shared_ptr<TreeNodeInstance>> instances_;           // instances_mu_
  std::map<TokenID, std::shared_ptr<ProtocolInstance>> protocol_instances_;  // instances_mu_
  // Closed tokens, most recently closed first (bounded), with their place in the list.
  std::list<TokenID> closed_order_;                                  // instances_mu_
  std::map<TokenID, std::list<TokenID>::iterator> closed_tokens_;    // instances_mu_

  mutable std::mutex pending_tree_mu_;
  std::map<RosterID, PendingTrees> pending_tree_marshal_;  // pending_tree_mu_

  mutable std::mutex pending_msg_mu_;
  std::deque<PendingMsg> pending_msg_;  // pending_msg_mu_, in arrival order

  std::mutex transmit_mu_;

  mutable std::mutex pending_configs_mu_;
  std::map<TokenID, PendingConfig> pending_configs_;  // pending_configs_mu_

  // Delivery jobs use the overlay: its end waits for them. Protocol tasks (Dispatch,
  // Start) hold only their instance and get a bounded wait.
  const std::shared_ptr<Tasks> jobs_ = std::make_shared<Tasks>();
  const std::shared_ptr<Tasks> protocol_tasks_ = std::make_shared<Tasks>();
  std::atomic<bool> closed_{false};
};

}  // namespace brova
