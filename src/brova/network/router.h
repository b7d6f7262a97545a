// The switchboard between this node and its peers. It owns the host (the listener of the
// node's address), files every live connection under the identity of the peer at its other
// end, runs the identity exchange on each new connection, dials a peer when a message is to
// be sent to it, hands every received message to its dispatcher, counts traffic, can be
// restricted to sets of valid peers, tells handlers when a connection to a peer dies, and
// can be paused and stopped.
//
// Identity exchange: the dialling side sends its own ServerIdentity as the first message;
// the accepting side files the connection under the identity it carries. Over TLS the
// handshake proved the key of the client certificate, and the identity must name that key.
// Over plain TCP nothing proves the identity, so the accepting side warns once per
// connection, and Send never uses an accepted plain-TCP connection: traffic for a peer goes
// over a connection this node dialled to the peer's own address, or one whose key was
// proved.
//
// Tasks: Start runs the accept loop on the caller's task; every filed connection is read by
// a task of its own, which also runs the (blocking) dispatcher, so the messages of one
// connection are processed one after the other.
//
// Safe for concurrent access from multiple threads without any external synchronization; the
// router must outlive every call, and its destructor must not run beside one. mu_ guards the
// filed and pending connections, the closed flag and the pause; handlers_mu_ the error
// handlers; the counters and valid-peer sets carry their own locks; the unauthenticated and
// quiet flags and the count of identity exchanges are atomics. Lock()/Unlock() lend mu_ to the server for its started flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/suite.h"
#include "brova/network/conn.h"
#include "brova/network/counter.h"
#include "brova/network/dispatcher.h"
#include "brova/network/host.h"
#include "brova/network/server_identity.h"
#include "brova/network/sync.h"
#include "brova/network/valid_peers.h"

namespace brova::network {

using ErrorHandler = std::function<void(const ServerIdentity& peer)>;

class Router : public Dispatcher {
 public:
  // A router for `identity` on `host`, with a new blocking dispatcher.
  Router(std::shared_ptr<const ServerIdentity> identity, std::unique_ptr<Host> host);
  // Stops the router when that was not done.
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Accepts connections until the host stops; blocks.
  void Start();
  // Stops the host, closes every connection (no error handler is called) and returns after
  // every connection's task ended. A stopped router is not restarted.
  Error Stop();

  // Sends the messages to `peer`, dialling it when no connection to it exists; a failed
  // message is retried once over a fresh connection. The count includes length prefixes
  // (and the identity message of a new connection); to this node itself, the messages are
  // dispatched here and counted by their encoded sizes.
  Sent Send(const ServerIdentity& peer, std::span<const Message> messages);
  Sent Send(const ServerIdentity& peer, const Message& message) {
    return Send(peer, std::span<const Message>(&message, 1));
  }

  bool Closed() const;
  bool Listening() const { return host_->Listening(); }
  // While paused, a connection that receives a message ends when the router is unpaused;
  // new connections are still accepted and dialled.
  void Pause();
  void Unpause();

  // Where incoming connections stand, for checks that something did not happen: those
  // accepted whose identity has not come yet, those whose identity exchange has ended (taken
  // or refused, its lines written), and filed ones that received while paused and wait for
  // Unpause.
  size_t PendingIdentities() const;
  uint64_t IdentityExchanges() const { return exchanges_.load(); }
  size_t HeldByPause() const;

  // Bytes of every filed connection plus those of ended ones.
  uint64_t Tx() const;
  uint64_t Rx() const;
  // Accepted Send calls, and received messages.
  uint64_t MsgTx() const { return msg_traffic_.Tx(); }
  uint64_t MsgRx() const { return msg_traffic_.Rx(); }

  // Called (in order, on the dying connection's task) with the peer whose connection died.
  void AddErrorHandler(ErrorHandler handler);

  // True when some connection is filed under the peer's derived ID.
  bool GetConn(const ServerIdentity& peer) const;
  // For every peer with a filed connection, the remote addresses of its connections joined
  // by ",".
  std::map<ServerIdentityID, std::string> GetConnMap() const;

  void SetValidPeers(std::span<const ServerIdentity> peers, const PeerSetID& id) {
    valid_peers_.Set(peers, id);
  }
  std::vector<ServerIdentityID> GetValidPeers(const PeerSetID& id) const {
    return valid_peers_.Get(id);
  }

  // The dispatcher of received messages.
  Error Dispatch(const Envelope& envelope) override { return dispatcher_.Dispatch(envelope); }
  void RegisterProcessor(std::shared_ptr<Processor> processor,
                         std::span<const MessageTypeID> ids) override {
    dispatcher_.RegisterProcessor(std::move(processor), ids);
  }
  void RegisterProcessorFunc(const MessageTypeID& id, ProcessorFunc fn) override {
    dispatcher_.RegisterProcessorFunc(id, std::move(fn));
  }
  using Dispatcher::RegisterProcessor;

  // The router's lock, for the server's started flag. Never call the router while holding it.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  const std::shared_ptr<const ServerIdentity>& Identity() const { return identity_; }
  // The host's address as the host reports it (type and bound socket address).
  const network::Address& Address() const { return address_; }
  // No warning about unauthenticated identities.
  void SetUnauthOk(bool on) { unauth_ok_ = on; }
  // No start line.
  void SetQuiet(bool on) { quiet_ = on; }

 private:
  struct Filed {
    std::shared_ptr<Conn> conn;
    // Dialled by this node (so it reaches the address this node chose) or accepted over
    // TLS (the peer proved its key), rather than accepted with an identity nobody proved.
    bool sendable = false;
  };
  struct Connected {
    std::shared_ptr<Conn> conn;
    uint64_t bytes = 0;
    Error error;
  };

  void Accepted(std::shared_ptr<Conn> conn);
  // `proved` tells whether a TLS handshake proved the identity's key.
  Result<std::shared_ptr<const ServerIdentity>> ReceiveServerIdentity(Conn& conn, bool& proved);
  Connected Connect(const ServerIdentity& peer);
  // Files the connection and starts its reading task, or fails when the router is closed.
  Error FileAndLaunch(std::shared_ptr<const ServerIdentity> peer, std::shared_ptr<Conn> conn,
                      bool sendable);
  void HandleConn(std::shared_ptr<const ServerIdentity> peer, ServerIdentityID key,
                  std::shared_ptr<Conn> conn);
  void RemoveConnection(const ServerIdentityID& key, const std::shared_ptr<Conn>& conn);
  // The first sendable connection to that peer, or null.
  std::shared_ptr<Conn> Connection(const ServerIdentityID& key) const;
  void CallErrorHandlers(const ServerIdentity& peer);
  Sent SendToSelf(const ServerIdentity& peer, std::span<const Message> messages);

  const std::shared_ptr<const ServerIdentity> identity_;
  const Message identity_message_;  // identity_ as the first message of a dialled connection
  const ServerIdentityID id_;       // derived from identity_'s key
  std::unique_ptr<Host> host_;
  const network::Address address_;
  BlockingDispatcher dispatcher_;

  mutable std::mutex mu_;
  std::map<ServerIdentityID, std::vector<Filed>> connections_;  // guarded by mu_
  std::set<std::shared_ptr<Conn>> pending_;  // guarded by mu_: accepted, identity not yet in
  bool closed_ = false;                      // guarded by mu_
  std::shared_ptr<Event> paused_;            // guarded by mu_: present while paused
  size_t held_ = 0;                          // guarded by mu_: connections waiting on paused_
  std::atomic<uint64_t> exchanges_{0};       // identity exchanges ended

  WaitGroup handlers_;  // running connection tasks
  WaitGroup starts_;    // running Start calls

  std::mutex handlers_mu_;
  std::vector<ErrorHandler> error_handlers_;  // guarded by handlers_mu_

  CounterSafe traffic_;      // bytes of ended connections
  CounterSafe msg_traffic_;  // tx: Send calls, rx: received messages
  ValidPeers valid_peers_;
  std::atomic<bool> unauth_ok_{false};
  std::atomic<bool> quiet_{false};
};

// A router whose host listens for `identity`'s address on
// GetListenAddress(address, listen_address).
Result<std::unique_ptr<Router>> NewTCPRouterWithListenAddr(
    std::shared_ptr<const ServerIdentity> identity, std::shared_ptr<const Suite> suite,
    std::string_view listen_address);

}  // namespace brova::network
