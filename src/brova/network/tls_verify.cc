/*
 * Decides whether a peer's certificate proves its key for this handshake. Check calls Judge and
 * logs the outcome; Judge goes from form to proof: exactly one certificate, valid now, the
 * expected name if one was given, then a Schnorr signature over this Verifier's nonce and the
 * subject. The first step that fails returns its Error, and an empty Error means the peer passed.
 * A check changes no member, so the nonce stays the one made at construction.
 */
#include "brova/network/tls_verify.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "brova/base/ed25519.h"
#include "brova/base/format.h"
#include "brova/base/schnorr.h"
#include "brova/log/log.h"

namespace brova::network {
namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A chain whose only trusted root is the certificate itself, now, for server use.
Error SelfVerify(X509* cert) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  // With the certificate as its own trust anchor, what is left to check is mainly its dates and
  // its fitness for server use. This says nothing about who holds the key; the signature step in
  // Judge does that. Both ends verify this way, so a dialler's certificate must allow server use
  // too.
  if (store == nullptr || ctx == nullptr || !X509_STORE_add_cert(store.get(), cert) ||
      !X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) ||
      !X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER)) {
    return Error::New("cannot set up the check");
  }
  if (X509_verify_cert(ctx.get()) == 1) return Error();
  return Error::New(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

// The value of the first signature extension, or null.
const ASN1_OCTET_STRING* SignatureExtension(const X509* cert) {
  static const ASN1_OBJECT* const oid = OBJ_txt2obj(std::string(kSignatureExtensionOID).c_str(), 1);
  if (oid == nullptr) return nullptr;
  const int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    // The data belongs to the certificate and must not be freed or used after it.
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), oid) == 0) return X509_EXTENSION_get_data(ext);
  }
  return nullptr;
}

}  // namespace

// The nonce is made from suite_, which must therefore be non-null and be declared before nonce_.
Verifier::Verifier(std::shared_ptr<const Suite> suite, std::shared_ptr<const Point> expected)
    : suite_(std::move(suite)), expected_(std::move(expected)), nonce_(MkNonce(*suite_)) {}

Error Verifier::Check(std::span<X509* const> presented) const {
  std::string cn;
  Error e = Judge(presented, cn);
  if (e) {
    log::Lvl3("verify cert ->", e);
  } else {
    log::Lvl3("verify cert ->", cn);
  }
  return e;
}

Error Verifier::Judge(std::span<X509* const> presented, std::string& cn) const {
  if (presented.size() != 1 || presented[0] == nullptr) {
    return Error::New("expected exactly one certificate");
  }
  X509* cert = presented[0];
  if (Error e = SelfVerify(cert)) return Errorf("certificate verification: %v", e);
  cn = CommonName(cert);
  if (expected_ != nullptr) {
    const std::string want = PubToCN(*expected_);
    // Letter case is ignored, so "AB" matches "ab"; any other difference is refused.
    if (!SameLetters(cn, want)) {
      return Errorf("certificate verification: %v",
                    Error::New(Sprintf("certificate names %q, expected %q", cn, want)));
    }
  }
  const ASN1_OCTET_STRING* sig = SignatureExtension(cert);
  if (sig == nullptr) return Error::New("KORMEL signature not found");
  Result<std::shared_ptr<Point>> key = PubFromCN(*suite_, cn);
  if (!key) return Errorf("decoding key: %v", key.error());
  Result<Bytes> der = SubjectDer(cn);
  if (!der) return Errorf("marshaling: %v", der.error());
  // The signed bytes are the nonce followed by the DER subject rebuilt from cn, in that order. A
  // signature made for another nonce fails here, so a certificate from an earlier handshake does
  // not pass.
  Bytes message(nonce_.begin(), nonce_.end());
  message.insert(message.end(), der->begin(), der->end());
  const auto* point = dynamic_cast<const Ed25519Point*>(key->get());
  if (point == nullptr) {
    return Errorf("certificate verification: %v", Error::New("the key is not an Ed25519 point"));
  }
  const ByteView value(ASN1_STRING_get0_data(sig), static_cast<size_t>(ASN1_STRING_length(sig)));
  if (Error e = SchnorrVerify(*point, message, value))
    return Errorf("certificate verification: %v", e);
  return Error();
}

}  // namespace brova::network
