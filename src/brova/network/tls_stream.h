// An OpenSSL session over the non-blocking socket of a TCPConn. Every call is one step that
// never blocks: on "would block" it says which readiness to wait for, and the connection
// waits under its own deadlines, as it does for a plain socket.
//
// Safe for concurrent access from multiple threads without any external synchronization (the
// connection reads and writes at once): mu_ is held for each OpenSSL call only.
#pragma once

#include <poll.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "brova/base/suite.h"
#include "brova/network/tls_cert.h"
#include "brova/network/tls_verify.h"

namespace brova::network {

// What the certificate callbacks of one handshake read and write.
struct HandshakeState {
  std::shared_ptr<const CertMaker> maker;
  std::shared_ptr<const Suite> suite;
  // The dialler's is made before the first attempt; the listener's at each client hello.
  std::optional<Verifier> verifier;
  std::string remote;  // for log lines
  // The first failure of our callbacks; it names the cause better than OpenSSL's alert.
  std::string failure;
};

// The category of TLS protocol failures (bad records, alerts): mapped onto ErrUnknown.
const boost::system::error_category& TLSCategory();

class TLSStream {
 public:
  struct Step {
    size_t n = 0;
    boost::system::error_code ec;  // would_block: wait for `events`
    short events = 0;
    std::string text;  // for a failed handshake: what went wrong
  };

  // Takes `ssl`, which must have no BIO yet; reads and writes `fd`.
  TLSStream(SSL* ssl, int fd, std::unique_ptr<HandshakeState> state);
  ~TLSStream();
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  Step Handshake();
  Step Read(uint8_t* dst, size_t n);
  Step Write(const uint8_t* src, size_t n);
  // One attempt at a close_notify; never waits.
  void Shutdown();
  // The peer's certificate, once the handshake passed.
  X509Ptr PeerCertificate() const;

  struct Socket {
    int fd = -1;
    bool eof = false;
  };

 private:
  Step Failed(int ret, bool handshake);

  // OpenSSL allows one call on a session at a time; held only for the call, never while
  // waiting, so that a read and a write can wait at the same time.
  mutable std::mutex mu_;
  SSL* const ssl_;
  Socket socket_;  // the BIO's state, at a fixed address for the session's life
  std::unique_ptr<HandshakeState> state_;
};

// The slot of an SSL that holds its HandshakeState.
int HandshakeStateIndex();
inline HandshakeState* StateOf(const SSL* ssl) {
  return static_cast<HandshakeState*>(SSL_get_ex_data(ssl, HandshakeStateIndex()));
}

}  // namespace brova::network
