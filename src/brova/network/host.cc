#include "brova/network/host.h"

#include <utility>

#include "brova/format.h"
#include "brova/network/tcp_conn.h"

namespace brova::network {
namespace {

// The TLS transport authenticates both ends with their identity keys; until it is built,
// "tls" addresses are refused rather than served in plain text.
const char kNoTLS[] = "the TLS transport is not part of this build";

}  // namespace

TCPHost::TCPHost(std::shared_ptr<const Suite> suite, std::shared_ptr<const ServerIdentity> sid,
                 std::shared_ptr<IoPool> pool, std::unique_ptr<TCPListener> listener)
    : suite_(std::move(suite)),
      sid_(std::move(sid)),
      pool_(std::move(pool)),
      listener_(std::move(listener)) {}

Result<std::shared_ptr<Conn>> TCPHost::Connect(const ServerIdentity& peer) {
  const ConnType type = peer.Address.ConnType();
  if (type == kPlainTCP) {
    Result<std::shared_ptr<TCPConn>> conn = NewTCPConn(peer.Address, suite_, pool_);
    if (!conn) return Fail(Errorf("tcp connection: %v", conn.error()));
    return std::shared_ptr<Conn>(std::move(*conn));
  }
  if (type == kTLS) return Fail(Errorf("tcp connection: %v", Error::New(kNoTLS)));
  if (type == kInvalidConnType) {
    return Fail(Error::New("This address is not correctly formatted: " + peer.Address));
  }
  return Fail(Errorf("TCPHost %s can't handle this type of connection: %s", peer.Address, type));
}

Result<std::unique_ptr<TCPHost>> NewTCPHostWithListenAddr(
    std::shared_ptr<const ServerIdentity> identity, std::shared_ptr<const Suite> suite,
    std::string_view listen_address) {
  if (identity->Address.ConnType() == kTLS) {
    return Fail(Errorf("tcp host: %v", Errorf("tls listener: %v", Error::New(kNoTLS))));
  }
  auto pool = std::make_shared<IoPool>(2);
  Result<std::unique_ptr<TCPListener>> listener =
      NewTCPListenerWithListenAddr(identity->Address, suite, listen_address, pool);
  if (!listener) return Fail(Errorf("tcp host: %v", listener.error()));
  return std::make_unique<TCPHost>(std::move(suite), std::move(identity), std::move(pool),
                                   std::move(*listener));
}

}  // namespace brova::network
