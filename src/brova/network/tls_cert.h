// The certificates of the TLS transport. Each end presents a fresh self-signed P-256
// certificate whose subject CommonName is its identity key ("Z" + hex) and which carries, in
// a non-critical extension, a Schnorr signature by the identity key over the nonce the other
// end chose for this handshake followed by the DER of the CommonName.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/base/suite.h"
#include "brova/network/server_identity.h"

namespace brova::network {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The signature extension's identifier, in the private-enterprise arc; every node uses it.
inline constexpr std::string_view kSignatureExtensionOID = "1.3.6.1.4.1.56197.1.1";

inline constexpr size_t kNonceSize = 32;
using Nonce = std::array<uint8_t, kNonceSize>;

// "Z" and the lower-case hex of the key's encoding.
std::string PubToCN(const Point& key);
// The key a CommonName names: "Z" + hex, or the bare hex of one point.
Result<std::shared_ptr<Point>> PubFromCN(const Suite& suite, std::string_view cn);

// 32 random bytes, none of them '%', '.', '[' or ']'.
Nonce MkNonce(const Suite& suite);

// DER of a text as an ASN.1 string value: PrintableString when every character allows it,
// else UTF8String.
Result<Bytes> SubjectDer(std::string_view text);

// The first subject CommonName of a certificate ("" when it has none).
std::string CommonName(const X509* cert);

// One handshake's certificate: the DER (the whole chain), the parsed certificate and the
// key that signed it.
struct TLSCertificate {
  Bytes der;
  X509Ptr cert;
  std::shared_ptr<EVP_PKEY> key;
};

// Makes the certificates of one identity, all with one P-256 key. Read-only once made, so
// one maker serves concurrent handshakes.
class CertMaker {
 public:
  static Result<std::shared_ptr<const CertMaker>> New(std::shared_ptr<const Suite> suite,
                                                      std::shared_ptr<const ServerIdentity> si);

  // A certificate whose extension signs nonce || SubjectDer.
  Result<TLSCertificate> Get(ByteView nonce) const;

  const std::string& Subject() const { return subj_; }
  const Bytes& SubjectDerBytes() const { return subj_der_; }

  CertMaker(std::shared_ptr<const Suite> suite, std::shared_ptr<const ServerIdentity> si,
            std::string subj, Bytes subj_der, std::shared_ptr<EVP_PKEY> k);

 private:
  const std::shared_ptr<const ServerIdentity> si_;
  const std::shared_ptr<const Suite> suite_;
  const std::string subj_;
  const Bytes subj_der_;
  const std::shared_ptr<EVP_PKEY> k_;
};

}  // namespace brova::network
