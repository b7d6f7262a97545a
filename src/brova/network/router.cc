/*
 * Moves each connection through one life: admit it, learn the peer's identity, file it under an ID
 * derived from the peer's key, read it on its own task, then remove it and keep its byte counts.
 * Accepted connections enter through Accepted and dialled ones through Connect; both end in
 * FileAndLaunch, which starts HandleConn. Send picks a filed connection or dials one. The closed
 * flag, the connection table and the task count change together under mu_, which lets Stop close
 * every filed connection and wait for its task. Blocking calls such as dialling, receiving and
 * dispatching run without mu_.
 */
#include "brova/network/router.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/network/tcp_conn.h"
#include "brova/network/tcp_errors.h"
#include "brova/network/tls_cert.h"

namespace brova::network {

// Members initialise in the order the class declares them, not the order written here. identity_
// must stay declared ahead of identity_message_ and id_, and host_ ahead of address_, because the
// later ones read the earlier ones. The message holds its own copy of the identity.
Router::Router(std::shared_ptr<const ServerIdentity> identity, std::unique_ptr<Host> host)
    : identity_(std::move(identity)),
      identity_message_(Message::Of(ServerIdentityType(),
                                    std::make_shared<ServerIdentity>(*identity_))),
      id_(identity_->GetID()),
      host_(std::move(host)),
      address_(host_->Address()) {}

// The order matters: Stop ends the connection tasks and makes the listener finish, the wait lets
// running Start calls leave this object, and only then is the host destroyed.
Router::~Router() {
  (void)Stop();  // nobody is left to tell; a failed stop still ends the listener
  starts_.Wait();
  // The host's listener waits for the tasks it handed accepted connections to; they use
  // this router until they end.
  host_.reset();
}

// Counted in starts_ for the whole call, since Listen blocks here and the callback captures this;
// the destructor waits for the count to fall.
void Router::Start() {
  starts_.Add();
  if (!quiet_) {
    log::Lvlf3("New router with address %s and public key %s", address_, identity_->Public);
  }
  if (Error e = host_->Listen([this](std::shared_ptr<Conn> conn) { Accepted(std::move(conn)); })) {
    log::Error("Error listening:", e);
  }
  starts_.Done();
}

// Runs on a task of the host, not under handlers_. Every early return leaves the connection closed
// and unfiled.
void Router::Accepted(std::shared_ptr<Conn> conn) {
  // Counted once the exchange has ended and its lines are written, whichever way it went.
  struct CountOnExit {
    std::atomic<uint64_t>& count;
    ~CountOnExit() { ++count; }
  } counted{exchanges_};
  {
    std::lock_guard hold(mu_);
    // The check and the insertion into pending_ share one lock with Stop. Either Stop finds the
    // connection in pending_ and closes it, or this task sees closed_ and refuses it.
    if (closed_) {
      (void)conn->Close();  // refused: the connection is dropped either way
      return;
    }
    // Stop closes it, so that a peer that never sends its identity cannot hold Stop up.
    pending_.insert(conn);
  }
  bool proved = false;
  Result<std::shared_ptr<const ServerIdentity>> peer = ReceiveServerIdentity(*conn, proved);
  {
    std::lock_guard hold(mu_);
    pending_.erase(conn);
  }
  if (!peer) {
    // A peer that hangs up before identifying itself, or a read cut short by Stop, is ordinary and
    // is not logged. The end of stream is recognised by the text of the error.
    if (peer.error().Message().find("EOF") == std::string::npos && !Closed()) {
      log::Errorf("receiving server identity from %#v failed: %+v", conn->Remote().String(),
                  peer.error());
    }
    Error e = conn->Close();
    if (e && !Is(e, ErrClosed)) log::Error("Couldn't close secure connection:", e);
    return;
  }
  // The valid-peer check has to wait until here, because the peer is unknown until its identity
  // has arrived.
  if (!valid_peers_.Valid(**peer)) {
    log::Errorf("rejecting incoming connection from %v: invalid peer %v", conn->Remote(),
                (*peer)->ID);
    if (Error e = conn->Close()) log::Warnf("closing connection: %v", e);
    return;
  }
  // Stop may have run since the connection left pending_; FileAndLaunch checks closed_ again and
  // fails in that case. The value of proved decides whether Send may later use this connection.
  if (Error e = FileAndLaunch(*peer, conn, proved)) {
    log::Lvl3(address_, "does not accept incoming connection from", conn->Remote(),
              "because it's closed");
    (void)conn->Close();  // refused: the connection is dropped either way
  }
}

Result<std::shared_ptr<const ServerIdentity>> Router::ReceiveServerIdentity(Conn& conn,
                                                                           bool& proved) {
  proved = false;
  Result<Envelope> env = conn.Receive();
  if (!env) return Fail(env.error());
  // The first message has to be an identity; anything else ends the exchange, and the caller
  // closes the connection.
  if (env->MsgType != ServerIdentityType()) {
    return Fail(Errorf("Received wrong type during negotiation %s", env->MsgType.String()));
  }
  std::shared_ptr<const ServerIdentity> peer = env->Msg.As<ServerIdentity>();
  if (peer == nullptr) {
    return Fail(Errorf("Received wrong type during negotiation %s", env->MsgType.String()));
  }
  // A connection that is not a TCPConn gives null here and is treated like plain TCP: proved stays
  // false.
  auto* tcp = dynamic_cast<TCPConn*>(&conn);
  if (tcp != nullptr && tcp->IsTLS()) {
    // The handshake proved the key of the client certificate; the identity must be that key.
    X509Ptr cert = tcp->PeerCertificate();
    if (cert == nullptr) return Fail(Error::New("TLS connection with no peer certs?"));
    Result<std::shared_ptr<Point>> key = PubFromCN(*tcp->ConnSuite(), CommonName(cert.get()));
    if (!key) return Fail(Errorf("decoding key: %v", key.error()));
    if (peer->Public == nullptr || !(*key)->Equal(*peer->Public)) {
      return Fail(Error::New("mismatch between certificate CommonName and ServerIdentity.Public"));
    }
    log::Lvl4(address_, "Public key from CommonName and ServerIdentity match:", *key);
    proved = true;
  } else if (!unauth_ok_) {
    // Plain TCP proves nothing about the sender: the identity is filed as sent, but it is
    // not proof of who is at the other end.
    log::Warn("Public key", peer->Public, "from ServerIdentity not authenticated.");
  }
  log::Lvlf3("%s: Identity received si=%v from %s", address_, peer->Public, peer->Address);
  return peer;
}

// Returns the bytes written even on failure, so that Send can count them. The connection is filed
// as sendable because this node chose the address it dialled.
Router::Connected Router::Connect(const ServerIdentity& peer) {
  log::Lvl3(address_, "Connecting to", peer.Address);
  Result<std::shared_ptr<Conn>> conn = host_->Connect(peer);
  if (!conn) {
    log::Lvl3("Could not connect to", peer.Address, conn.error());
    return {nullptr, 0, Errorf("connecting: %v", conn.error())};
  }
  log::Lvl3(address_, "Connected to", peer.Address);
  // The identity must be the first message: the accepting side reads exactly one message in
  // ReceiveServerIdentity before it files the connection.
  Sent sent = (*conn)->Send(identity_message_);
  if (sent.error) {
    (void)(*conn)->Close();  // the dial failed: its error is the one reported
    return {nullptr, sent.bytes, Errorf("sending: %v", sent.error)};
  }
  if (Error e = FileAndLaunch(std::make_shared<const ServerIdentity>(peer), *conn, true)) {
    (void)(*conn)->Close();  // the dial failed: its error is the one reported
    return {nullptr, sent.bytes, Errorf("register connection: %v", e)};
  }
  return {std::move(*conn), sent.bytes, Error()};
}

// The closed check, the filing and handlers_.Add share one lock. Stop sets closed_ under the same
// lock before it waits, so it cannot miss a task that is about to start.
Error Router::FileAndLaunch(std::shared_ptr<const ServerIdentity> peer, std::shared_ptr<Conn> conn,
                            bool sendable) {
  log::Lvl4(address_, "Registers", peer->Address);
  // Taken before peer is moved into the task. It is derived from the public key; the ID field that
  // the peer sent is not used for filing.
  const ServerIdentityID key = peer->GetID();
  std::lock_guard hold(mu_);
  if (closed_) return Errorf("closing: %w", ErrClosed);
  std::vector<Filed>& list = connections_[key];
  if (!list.empty()) {
    log::Lvl5("Connection already registered. Appending new connection to same identity.");
  }
  // The list gets its own reference to the connection before the lambda moves conn away.
  list.push_back({conn, sendable});
  handlers_.Add();
  // The thread is detached, so handlers_ takes the place of a join: Add above, Done as the last
  // step of HandleConn.
  std::thread([this, peer = std::move(peer), key, conn = std::move(conn)]() mutable {
    HandleConn(std::move(peer), key, std::move(conn));
  }).detach();
  return Error();
}

void Router::HandleConn(std::shared_ptr<const ServerIdentity> peer, ServerIdentityID key,
                        std::shared_ptr<Conn> conn) {
  log::Lvl3(address_, "Handling new connection from", conn->Remote());
  for (;;) {
    log::Lvl5("handleConn start");
    Result<Envelope> env = conn->Receive();

    std::shared_ptr<Event> paused;
    {
      std::lock_guard hold(mu_);
      // The local copy keeps the event alive after Unpause has cleared paused_.
      paused = paused_;
    }
    if (paused != nullptr) {
      {
        std::lock_guard hold(mu_);
        ++held_;
      }
      paused->Wait();
      std::lock_guard hold(mu_);
      --held_;
      if (paused_ == paused) paused_ = nullptr;
      // Whatever was received during the pause is dropped undispatched, and the connection ends
      // without a call to the error handlers.
      break;
    }
    // Checked before the error is looked at: Stop closes connections under the reader, and such an
    // end must not reach the error handlers.
    if (Closed()) break;

    if (!env) {
      const Error& e = env.error();
      // Timeout, closed or EOF, and unknown errors end the connection. The handlers run before it
      // is removed, so it is still filed while they run. A handler must not call Stop, which would
      // wait for this very task.
      if (Is(e, ErrTimeout)) {
        log::Lvlf5("%s drops %s connection: timeout: %v", identity_->Address, conn->Remote(), e);
        CallErrorHandlers(*peer);
        break;
      }
      if (Is(e, ErrClosed) || Is(e, ErrEOF)) {
        log::Lvlf5("%s drops %s connection: closed", identity_->Address, conn->Remote());
        CallErrorHandlers(*peer);
        break;
      }
      if (Is(e, ErrUnknown)) {
        log::Lvlf5("%v drops %v connection: unknown", *identity_, conn->Remote());
        CallErrorHandlers(*peer);
        break;
      }
      // A frame that does not decode, or one over the size limit: the connection itself may
      // still be alive (an oversized frame has closed it, and the next read says so).
      log::Lvl3(*identity_, "Error with connection", conn->Remote(), "=>", e);
      continue;
    }
    // Processors see the identity the connection was filed under. The message is counted before
    // dispatch, so it counts even when dispatching fails.
    env->ServerIdentity = peer;
    msg_traffic_.UpdateRx(1);
    log::Lvl5("handleConn processing");
    if (Error e = Dispatch(*env)) log::Lvl3("Error dispatching:", e);
    log::Lvl5("handleConn end");
  }

  if (Error e = conn->Close()) {
    log::Lvl5(address_, "having error closing conn to", conn->Remote(), ":", e);
  }
  // Must come before handlers_.Done, since it still uses the router's table and counters.
  RemoveConnection(key, conn);
  log::Lvl4("brova close", conn->Remote(), "rx", conn->Rx(), "tx", conn->Tx());
  // Last: Stop returns (and the router may go away) once every task has counted down.
  handlers_.Done();
}

void Router::RemoveConnection(const ServerIdentityID& key, const std::shared_ptr<Conn>& conn) {
  std::lock_guard hold(mu_);
  // Counted and removed under one lock, so that Tx and Rx never see the bytes twice.
  traffic_.UpdateRx(conn->Rx());
  traffic_.UpdateTx(conn->Tx());
  auto entry = connections_.find(key);
  if (entry != connections_.end()) {
    std::vector<Filed>& list = entry->second;
    // The last element fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
    // Connection may then pick a different sendable entry first.
    auto found = std::find_if(list.rbegin(), list.rend(),
                              [&](const Filed& f) { return f.conn == conn; });
    if (found != list.rend()) {
      *found = std::move(list.back());
      list.pop_back();
      // An entry without connections is dropped, so the table does not grow with every
      // peer ever seen.
      if (list.empty()) connections_.erase(entry);
      return;
    }
  }
  log::Error("Remove a connection which is not registered !?");
}

// A peer known only through an accepted plain TCP connection yields null here, although GetConn
// reports true for it; Send then dials.
std::shared_ptr<Conn> Router::Connection(const ServerIdentityID& key) const {
  std::lock_guard hold(mu_);
  auto entry = connections_.find(key);
  if (entry == connections_.end()) return nullptr;
  for (const Filed& f : entry->second) {
    if (f.sendable) return f.conn;
  }
  return nullptr;
}

void Router::CallErrorHandlers(const ServerIdentity& peer) {
  // Works on a copy so that handlers run without handlers_mu_ and may themselves add handlers. One
  // added meanwhile is first called for the next failure.
  std::vector<ErrorHandler> handlers;
  {
    std::lock_guard hold(handlers_mu_);
    handlers = error_handlers_;
  }
  for (const ErrorHandler& h : handlers) h(peer);
}

void Router::AddErrorHandler(ErrorHandler handler) {
  std::lock_guard hold(handlers_mu_);
  error_handlers_.push_back(std::move(handler));
}

// All checks come before anything is sent or counted, so one null message rejects the whole batch.
Sent Router::Send(const ServerIdentity& peer, std::span<const Message> messages) {
  if (!valid_peers_.Valid(peer)) {
    return {0, Errorf("%v rejecting send to %v: invalid peer", identity_->ID, peer.ID)};
  }
  for (const Message& m : messages) {
    if (!m) return {0, Error::New("cannot send nil-packets")};
  }
  if (messages.empty()) return {0, Error::New("need to send at least one message")};
  // Counts calls, not messages: a batch of three adds 1.
  msg_traffic_.UpdateTx(1);

  const ServerIdentityID key = peer.GetID();
  if (key == id_) return SendToSelf(peer, messages);

  uint64_t total = 0;
  std::shared_ptr<Conn> conn = Connection(key);
  if (conn == nullptr) {
    Connected c = Connect(peer);
    if (c.error) return {c.bytes, Errorf("connecting: %v", c.error)};
    conn = std::move(c.conn);
    total = c.bytes;
  }
  for (const Message& m : messages) {
    log::Lvlf4("%s sends a msg to %s", address_, peer);
    Sent sent = conn->Send(m);
    // Bytes of a failed attempt count too. If a send fails after 10 bytes, the new connection's
    // identity takes 60 and the resend 100, the total grows by 170.
    total += sent.bytes;
    if (!sent.error) continue;
    log::Lvl2(address_, "Couldn't send to", peer, ":", sent.error, "trying again");
    Connected c = Connect(peer);
    if (c.error) return {total + c.bytes, Errorf("connecting: %v", c.error)};
    Sent again = c.conn->Send(m);
    total += c.bytes + again.bytes;
    if (again.error) return {total, Errorf("connecting: %v", again.error)};
  }
  log::Lvl5("Message sent");
  return {total, Error()};
}

// Dispatches on the caller's thread, so a slow processor holds up Send. On an error, messages
// already dispatched stay dispatched, and total covers those counted before it.
Sent Router::SendToSelf(const ServerIdentity& peer, std::span<const Message> messages) {
  auto self = std::make_shared<const ServerIdentity>(peer);
  uint64_t total = 0;
  for (const Message& m : messages) {
    // The type only: message bodies stay out of the log.
    log::Lvlf4("Sending to ourself (%s) msg: %+v", peer, m.TypeID().String());
    Envelope env;
    env.ServerIdentity = self;
    env.MsgType = detail::LookupType(m.Type());
    env.Msg = m;
    if (Error e = Dispatch(env)) return {total, Errorf("Error dispatching: %s", e.Message())};
    // Encoded only to learn the size; the processor was given the message itself.
    Result<Bytes> encoded = Marshal(m);
    if (!encoded) return {total, Errorf("marshaling: %v", encoded.error())};
    total += encoded->size();
    log::Lvl5("Message sent");
  }
  return {total, Error()};
}

// The host stops first so that no more connections come in, and Unpause wakes the tasks waiting on
// the pause event, which could otherwise never count down. A host error is kept and reported only
// after the rest is shut down.
Error Router::Stop() {
  Error host_error = host_->Stop();
  Unpause();
  {
    std::lock_guard hold(mu_);
    closed_ = true;
    for (auto& [key, list] : connections_) {
      for (Filed& f : list) {
        if (Error e = f.conn->Close()) log::Lvl5{e};
      }
    }
    for (const std::shared_ptr<Conn>& c : pending_) (void)c->Close();  // stopping: nothing to report to
  }
  // Waits without mu_, because each ending task needs that lock in RemoveConnection.
  handlers_.Wait();
  if (host_error) return Errorf("stopping: %v", host_error);
  return Error();
}

bool Router::Closed() const {
  std::lock_guard hold(mu_);
  return closed_;
}

size_t Router::PendingIdentities() const {
  std::lock_guard hold(mu_);
  return pending_.size();
}

size_t Router::HeldByPause() const {
  std::lock_guard hold(mu_);
  return held_;
}

void Router::Pause() {
  std::lock_guard hold(mu_);
  // A second Pause keeps the existing event, so a single Unpause wakes everyone who waits.
  if (paused_ == nullptr) paused_ = std::make_shared<Event>();
}

void Router::Unpause() {
  std::lock_guard hold(mu_);
  if (paused_ == nullptr) return;
  paused_->Set();
  paused_ = nullptr;
}

// Ended connections live on in traffic_, filed ones are asked directly: 500 bytes from ended ones
// plus live ones at 30 and 20 give 550. Holding mu_ keeps a connection from moving between the two
// during the sum.
uint64_t Router::Tx() const {
  std::lock_guard hold(mu_);
  uint64_t total = traffic_.Tx();
  for (const auto& [key, list] : connections_) {
    for (const Filed& f : list) total += f.conn->Tx();
  }
  return total;
}

uint64_t Router::Rx() const {
  std::lock_guard hold(mu_);
  uint64_t total = traffic_.Rx();
  for (const auto& [key, list] : connections_) {
    for (const Filed& f : list) total += f.conn->Rx();
  }
  return total;
}

bool Router::GetConn(const ServerIdentity& peer) const {
  std::lock_guard hold(mu_);
  auto entry = connections_.find(peer.GetID());
  return entry != connections_.end() && !entry->second.empty();
}

// Two connections to one peer with remotes a and b give the single value "a,b", in list order.
std::map<ServerIdentityID, std::string> Router::GetConnMap() const {
  std::lock_guard hold(mu_);
  std::map<ServerIdentityID, std::string> out;
  for (const auto& [key, list] : connections_) {
    std::string joined;
    for (const Filed& f : list) {
      if (!joined.empty()) joined += ",";
      joined += f.conn->Remote();
    }
    out.emplace(key, std::move(joined));
  }
  return out;
}

Result<std::unique_ptr<Router>> NewTCPRouterWithListenAddr(
    std::shared_ptr<const ServerIdentity> identity, std::shared_ptr<const Suite> suite,
    std::string_view listen_address) {
  // The host gets a copy of the identity pointer; it is moved into the router only afterwards.
  Result<std::unique_ptr<TCPHost>> host =
      NewTCPHostWithListenAddr(identity, std::move(suite), listen_address);
  if (!host) return Fail(Errorf("tcp router: %v", host.error()));
  return std::make_unique<Router>(std::move(identity), std::move(*host));
}

}  // namespace brova::network
