/*
 * Opens connections and builds the listening side for plain TCP and TLS addresses, choosing by the
 * connection type in the address. The factory creates one I/O pool and shares it between the
 * listener and the host, which passes it on to each connection it dials.
 */
#include "brova/network/host.h"

#include <utility>

#include "brova/base/format.h"
#include "brova/network/tcp_conn.h"
#include "brova/network/tls.h"

namespace brova::network {

TCPHost::TCPHost(std::shared_ptr<const Suite> suite, std::shared_ptr<const ServerIdentity> sid,
                 std::shared_ptr<IoPool> pool, std::unique_ptr<TCPListener> listener)
    : suite_(std::move(suite)),
      sid_(std::move(sid)),
      pool_(std::move(pool)),
      listener_(std::move(listener)) {}

// Only the TLS path passes sid_, the host's own identity, along with the peer's; plain TCP needs
// just the address.
Result<std::shared_ptr<Conn>> TCPHost::Connect(const ServerIdentity& peer) {
  const ConnType type = peer.Address.ConnType();
  if (type == kPlainTCP) {
    Result<std::shared_ptr<TCPConn>> conn = NewTCPConn(peer.Address, suite_, pool_);
    if (!conn) return Fail(Errorf("tcp connection: %v", conn.error()));
    return std::shared_ptr<Conn>(std::move(*conn));
  }
  if (type == kTLS) {
    Result<std::shared_ptr<TCPConn>> conn = NewTLSConn(sid_, peer, suite_, pool_);
    if (!conn) return Fail(Errorf("tcp connection: %v", conn.error()));
    return std::shared_ptr<Conn>(std::move(*conn));
  }
  // Separates an address that does not parse from one whose valid type this host does not handle.
  if (type == kInvalidConnType) {
    return Fail(Error::New("This address is not correctly formatted: " + peer.Address));
  }
  return Fail(Errorf("TCPHost %s can't handle this type of connection: %s", peer.Address, type));
}

Result<std::unique_ptr<TCPHost>> NewTCPHostWithListenAddr(
    std::shared_ptr<const ServerIdentity> identity, std::shared_ptr<const Suite> suite,
    std::string_view listen_address) {
  // The pool must exist before the listener, which takes a reference to it. Identity, suite and
  // pool are passed to the listener as they are and moved only into the host at the end, since
  // they are still needed until then.
  auto pool = std::make_shared<IoPool>(2);
  Result<std::unique_ptr<TCPListener>> listener =
      identity->Address.ConnType() == kTLS
          ? NewTLSListenerWithListenAddr(identity, suite, listen_address, pool)
          : NewTCPListenerWithListenAddr(identity->Address, suite, listen_address, pool);
  if (!listener) return Fail(Errorf("tcp host: %v", listener.error()));
  return std::make_unique<TCPHost>(std::move(suite), std::move(identity), std::move(pool),
                                   std::move(*listener));
}

}  // namespace brova::network
