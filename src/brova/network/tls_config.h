// The TLS configuration of one end: an OpenSSL context whose certificate callbacks hand out
// a fresh certificate per handshake from one certificate maker, and whose peer check is the
// Verifier's alone (OpenSSL's chain and host-name checks are off). Sessions are never
// resumed, so every handshake proves both keys afresh.
//
// Nothing changes after construction: safe for concurrent access from multiple threads
// without any external synchronization (OpenSSL's SSL_CTX allows sessions made at once).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "brova/base/error.h"
#include "brova/base/suite.h"
#include "brova/network/server_identity.h"
#include "brova/network/tls_cert.h"
#include "brova/network/tls_stream.h"
#include "brova/network/tls_verify.h"

namespace brova::network {

class TLSConfig {
 public:
  enum class Role { kDial, kListen };

  // "certificate: %v" when the certificate maker cannot be made.
  static Result<std::shared_ptr<TLSConfig>> New(std::shared_ptr<const Suite> suite,
                                                std::shared_ptr<const ServerIdentity> identity,
                                                Role role);
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  // A session over a connected socket. The dialler gives its verifier, whose nonce becomes
  // the server name (as hex); the listener makes one per client hello.
  std::unique_ptr<TLSStream> NewStream(int fd, std::optional<Verifier> verifier,
                                       std::string remote) const;

  const std::shared_ptr<const CertMaker>& Maker() const { return maker_; }

  TLSConfig(SSL_CTX* ctx, Role role, std::shared_ptr<const Suite> suite,
            std::shared_ptr<const CertMaker> maker);

 private:
  SSL_CTX* const ctx_;
  const Role role_;
  const std::shared_ptr<const Suite> suite_;
  const std::shared_ptr<const CertMaker> maker_;
};

}  // namespace brova::network
