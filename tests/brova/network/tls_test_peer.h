// An outside TLS peer for the transport tests, written straight on OpenSSL with blocking
// sockets: it builds its certificates here (good ones and the faulty kinds the checks must
// refuse), so that the transport is judged against certificates it did not make.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "brova/base/kinds.h"
#include "brova/network/server_identity.h"

namespace tlstest {

enum class Fault {
  kNone,
  kWrongNonce,   // the extension signs another nonce
  kExpired,      // valid from 3 h ago to 1 h ago
  kTwoCerts,     // a second certificate follows in the chain
  kNoExtension,  // no signature extension
  kNoCANames,    // (server) asks for a client certificate but names no authority
};

// A certificate as the transport makes them, for `signer` and `nonce`, with `fault`.
struct Made {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  X509* extra = nullptr;  // kTwoCerts: the second certificate
  Made() = default;
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made();
};
std::unique_ptr<Made> MakeCert(const brova::network::ServerIdentity& signer, brova::ByteView nonce,
                               Fault fault);

// Accepts TLS on 127.0.0.1 and answers each handshake with a certificate for the server
// name's nonce (hex), made with `fault`. Counts the connections it accepted.
class Server {
 public:
  Server(std::shared_ptr<brova::network::ServerIdentity> signer, Fault fault);
  ~Server();
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  void Serve(int fd);

  std::shared_ptr<brova::network::ServerIdentity> signer_;
  Fault fault_;
  int listen_fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
};

// Dials 127.0.0.1:port, answers the certificate request with a certificate for the first
// acceptable authority's CommonName (hex nonce), made with `fault`, and reads until the
// other side ends. Returns what OpenSSL said ("handshake ok" when the handshake passed).
std::string Dial(int port, const brova::network::ServerIdentity& signer, Fault fault);

}  // namespace tlstest
