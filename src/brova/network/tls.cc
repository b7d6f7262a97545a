/*
 * Joins the TCP transport to TLS sessions. Dialling opens a plain socket through HookDial, lays a
 * TLS stream over its handle and returns the connection only after the handshake has succeeded.
 * Listening builds the ordinary TCP listener and gives it a TLS configuration, so its handshakes
 * happen later, outside these functions.
 */
#include "brova/network/tls.h"

#include <chrono>
#include <thread>
#include <utility>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/network/tls_config.h"
#include "brova/network/tls_stream.h"
#include "brova/network/tls_verify.h"

namespace brova::network {

Result<std::shared_ptr<TCPConn>> NewTLSConn(std::shared_ptr<const ServerIdentity> own,
                                            const ServerIdentity& peer,
                                            std::shared_ptr<const Suite> suite,
                                            std::shared_ptr<IoPool> pool) {
  log::Lvl2("NewTLSConn to:", peer);
  if (peer.Address.ConnType() != kTLS) return Fail(Error::New("not a tls server"));
  if (own->GetPrivate() == nullptr) return Fail(Error::New("private key is not set"));
  // Without a key to hold the peer to, any key that proves itself would pass.
  if (peer.Public == nullptr) return Fail(Error::New("peer identity has no public key"));
  // Made once, before the loop, so that all attempts share it. The function gives up own here but
  // copies suite, which each attempt needs again.
  Result<std::shared_ptr<TLSConfig>> config =
      TLSConfig::New(suite, std::move(own), TLSConfig::Role::kDial);
  if (!config) return Fail(Errorf("tls config: %v", config.error()));
  const Verifier verifier = MakeVerifier(suite, peer.Public);

  const std::string hostport = peer.Address.NetworkAddress();
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The dial and the handshake share one attempt's time.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDialTimeout);
    // The dial may use up all of kDialTimeout; the handshake gets only what then remains until
    // deadline.
    Result<Socket> socket = HookDial(*pool, kPlainTCP, hostport, kDialTimeout);
    if (!socket) {
      last = Errorf("dial: %v", socket.error());
      continue;
    }
    // The stream is built on the raw handle while socket still owns it; the TCPConn below takes
    // over both. If this fails, socket closes as it goes out of scope.
    std::unique_ptr<TLSStream> stream =
        (*config)->NewStream(socket->native_handle(), verifier, hostport);
    if (stream == nullptr) {
      last = Errorf("dial: %v", Error::New("cannot make a TLS session"));
      continue;
    }
    auto conn = std::make_shared<TCPConn>(pool, std::move(*socket), suite, std::move(stream));
    if (Error e = conn->Handshake(deadline)) {
      (void)conn->Close();  // the handshake's error is the one reported
      last = Errorf("dial: %v", e);
      continue;
    }
    return conn;
  }
  // Errors of earlier attempts are overwritten; the caller sees the last one.
  return Fail(last);
}

Result<std::unique_ptr<TCPListener>> NewTLSListenerWithListenAddr(
    std::shared_ptr<const ServerIdentity> identity, std::shared_ptr<const Suite> suite,
    std::string_view listen_address, std::shared_ptr<IoPool> pool) {
  Result<std::unique_ptr<TCPListener>> listener =
      NewTCPListenerWithListenAddr(identity->Address, suite, listen_address, std::move(pool));
  if (!listener) return Fail(Errorf("tls listener: %v", listener.error()));
  // The listener is already bound, but no caller has it yet, so no accept can run before SetTLS.
  // If this step fails, the listener's destructor closes the socket.
  Result<std::shared_ptr<TLSConfig>> config =
      TLSConfig::New(std::move(suite), std::move(identity), TLSConfig::Role::kListen);
  if (!config) return Fail(Errorf("tls config: %v", config.error()));
  (*listener)->SetTLS(std::move(*config));
  return listener;
}

}  // namespace brova::network
