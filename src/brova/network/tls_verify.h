// The peer-certificate check of one TLS handshake. OpenSSL's own chain and host-name checks
// are off: a peer is proved by a self-signed certificate that is valid now and whose
// extension signs this check's nonce with the key the CommonName names.
#pragma once

#include <memory>
#include <span>

#include <openssl/x509.h>

#include "brova/base/error.h"
#include "brova/base/suite.h"
#include "brova/network/tls_cert.h"

namespace brova::network {

class Verifier {
 public:
  // A fresh nonce; with `expected` null any key that proves itself passes.
  Verifier(std::shared_ptr<const Suite> suite, std::shared_ptr<const Point> expected);

  const Nonce& nonce() const { return nonce_; }
  // The certificates the peer presented, its own first.
  Error Check(std::span<X509* const> presented) const;

 private:
  Error Judge(std::span<X509* const> presented, std::string& cn) const;

  std::shared_ptr<const Suite> suite_;
  std::shared_ptr<const Point> expected_;
  Nonce nonce_;
};

// A nonce and the check that goes with it.
inline Verifier MakeVerifier(std::shared_ptr<const Suite> suite,
                             std::shared_ptr<const Point> expected) {
  return Verifier(std::move(suite), std::move(expected));
}

}  // namespace brova::network
