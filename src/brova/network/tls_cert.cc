/*
 * Builds the per-handshake certificates and the text and DER forms of their names. A CertMaker
 * holds one P-256 key and one CommonName taken from the identity's public key; each Get signs the
 * given nonce and the name's DER with the identity key, places that signature in a new certificate
 * and self-signs it with the P-256 key. CommonName and PubFromCN lead back from a certificate to
 * the identity key. The name's DER is part of the signed message, so a change to SubjectDer
 * changes what is signed.
 */
#include "brova/network/tls_cert.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "brova/base/ed25519.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/schnorr.h"
#include "brova/base/utf8.h"

namespace brova::network {
namespace {

// The text of the newest OpenSSL error of this thread, for failures of its calls.
std::string OpenSSLText(std::string_view what) {
  // Takes the newest error, then empties the thread's queue so that a later failure cannot report
  // a stale one.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Sprintf("%s: %s", what, buf);
}

bool PrintableChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero of its string, so a zero byte would pass without the
  // second test.
  return std::strchr(" '()+,-./:=?", c) != nullptr && c != 0;
}

void AppendDerLength(Bytes& out, size_t n) {
  // DER lengths below 128 take one byte; longer ones take 0x80 plus the number of big-endian
  // length bytes that follow. In hex, 65 becomes 41 and 300 becomes 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  Bytes digits;
  for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using NamePtr = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using BasicPtr =
    std::unique_ptr<BASIC_CONSTRAINTS, Freer<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetPtr =
    std::unique_ptr<ASN1_OCTET_STRING, Freer<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Freer<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

// Frees the stack and its elements. The objects from OBJ_nid2obj are static, and ASN1_OBJECT_free
// leaves those alone.
void FreeEku(EXTENDED_KEY_USAGE* eku) { sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free); }
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Freer<EXTENDED_KEY_USAGE, FreeEku>>;

// The subject and issuer: one CommonName. Written as a raw PrintableString, since OpenSSL's
// own text entry refuses the 65 characters of a key's CN form (its bound is 64).
Result<NamePtr> SubjectName(std::string_view cn) {
  NamePtr name(X509_NAME_new());
  if (name == nullptr ||
      !X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_PRINTABLESTRING,
                                  reinterpret_cast<const unsigned char*>(cn.data()),
                                  static_cast<int>(cn.size()), -1, 0)) {
    return Fail(Error::New(OpenSSLText("subject")));
  }
  return name;
}

// Fills and signs the certificate of one handshake.
Error BuildCertificate(X509* x, std::string_view cn, EVP_PKEY* k, ByteView signature) {
  auto fail = [](std::string_view what) { return Error::New(OpenSSLText(what)); };
  if (!X509_set_version(x, X509_VERSION_3)) return fail("version");

  std::array<uint8_t, 16> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return fail("serial number");
  // With the top bit forced the serial is never zero and always 128 bits long; BN_bin2bn reads it
  // as unsigned, so it stays positive.
  serial[0] |= 0x80;
  BnPtr bn(BN_bin2bn(serial.data(), serial.size(), nullptr));
  IntPtr number(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (number == nullptr || !X509_set_serialNumber(x, number.get())) return fail("serial number");

  Result<NamePtr> name = SubjectName(cn);
  if (!name) return name.error();
  // Both calls copy the name, so the smart pointer still frees its own.
  if (!X509_set_subject_name(x, name->get()) || !X509_set_issuer_name(x, name->get())) {
    return fail("subject");
  }
  // Valid from 300 seconds ago to 7200 seconds ahead, so a peer whose clock runs a few minutes
  // behind still finds the certificate in force.
  if (!X509_gmtime_adj(X509_getm_notBefore(x), -5 * 60) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), 2 * 60 * 60)) {
    return fail("validity");
  }
  if (!X509_set_pubkey(x, k)) return fail("public key");

  BasicPtr basic(BASIC_CONSTRAINTS_new());
  if (basic == nullptr) return fail("basic constraints");
  basic->ca = 0;
  basic->pathlen = ASN1_INTEGER_new();
  if (basic->pathlen == nullptr || !ASN1_INTEGER_set(basic->pathlen, 1) ||
      X509_add1_ext_i2d(x, NID_basic_constraints, basic.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return fail("basic constraints");
  }

  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  // The push returns the new element count, so zero means failure. Both usages are listed because
  // the same certificate form serves the dialling and the listening end.
  if (eku == nullptr || !sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) ||
      !sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) ||
      X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail("extended key usage");
  }

  // The 1 accepts only the dotted number form. The std::string copy supplies the terminating zero
  // that a string_view does not promise.
  ObjPtr oid(OBJ_txt2obj(std::string(kSignatureExtensionOID).c_str(), 1));
  OctetPtr value(ASN1_OCTET_STRING_new());
  if (oid == nullptr || value == nullptr ||
      !ASN1_OCTET_STRING_set(value.get(), signature.data(), static_cast<int>(signature.size()))) {
    return fail("signature extension");
  }
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get()));
  if (ext == nullptr || !X509_add_ext(x, ext.get(), -1)) return fail("signature extension");

  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  if (X509_sign(x, k, EVP_sha384()) <= 0) return fail("signing");
  return Error();
}

}  // namespace

std::string PubToCN(const Point& key) { return "Z" + HexEncode(key.MarshalBinary()); }

Result<std::shared_ptr<Point>> PubFromCN(const Suite& suite, std::string_view cn) {
  if (cn.empty()) return Fail(Error::New("commonName is missing a type byte"));
  std::shared_ptr<Point> key = suite.NewPoint();
  // 'Z' is not a hex digit, so the prefixed and the bare form cannot be confused.
  if (cn.front() == 'Z') {
    Result<Bytes> raw = HexDecode(cn.substr(1));
    if (!raw) return Fail(Errorf("decoding key: %v", raw.error()));
    // Only the first point's bytes are read.
    const size_t n = std::min(raw->size(), key->MarshalSize());
    if (Error e = key->UnmarshalBinary(ByteView(raw->data(), n))) {
      return Fail(Errorf("unmarshaling: %v", e));
    }
    return key;
  }
  Result<Bytes> raw = HexDecode(cn);
  if (!raw) return Fail(Errorf("encoding key: %v", raw.error()));
  if (Error e = key->UnmarshalBinary(*raw)) return Fail(Errorf("encoding key: %v", e));
  return key;
}

Nonce MkNonce(const Suite&) {
  auto excluded = [](uint8_t b) { return b == 37 || b == 46 || b == 91 || b == 93; };
  Nonce nonce{};
  // A failing system generator leaves no safe nonce to hand out.
  if (RAND_bytes(nonce.data(), nonce.size()) != 1) std::abort();
  // One excluded byte redraws all 32; XOR with independent random bytes keeps the result uniform
  // over the allowed values. A draw passes with chance (252/256)^32, about 0.6, so fewer than two
  // draws are needed on average.
  while (std::any_of(nonce.begin(), nonce.end(), excluded)) {
    Nonce mix{};
    if (RAND_bytes(mix.data(), mix.size()) != 1) std::abort();
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] ^= mix[i];
  }
  return nonce;
}

Result<Bytes> SubjectDer(std::string_view text) {
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
    return PrintableChar(static_cast<unsigned char>(c));
  });
  // The printable set is pure ASCII, so only other text needs the UTF-8 check.
  if (!printable) {
    for (size_t i = 0; i < text.size();) {
      utf8::Decoded d = utf8::Decode(text, i);
      if (d.Invalid()) return Fail(Error::New("asn1: string not valid UTF-8"));
      i += d.size;
    }
  }
  // A 65-character key name becomes 67 bytes: in hex, tag 13, length 41, then the text. The length
  // counts bytes, not characters.
  Bytes out{static_cast<uint8_t>(printable ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING)};
  AppendDerLength(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::string CommonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return std::string();
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return std::string();
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* text = nullptr;
  // This call allocates the buffer, which must go back through OPENSSL_free. The string is built
  // with an explicit length, so an embedded zero byte does not cut it short.
  const int n = ASN1_STRING_to_UTF8(&text, data);
  if (n < 0) return std::string();
  std::string out(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
  OPENSSL_free(text);
  return out;
}

CertMaker::CertMaker(std::shared_ptr<const Suite> suite, std::shared_ptr<const ServerIdentity> si,
                     std::string subj, Bytes subj_der, std::shared_ptr<EVP_PKEY> k)
    : si_(std::move(si)),
      suite_(std::move(suite)),
      subj_(std::move(subj)),
      subj_der_(std::move(subj_der)),
      k_(std::move(k)) {}

Result<std::shared_ptr<const CertMaker>> CertMaker::New(std::shared_ptr<const Suite> suite,
                                                        std::shared_ptr<const ServerIdentity> si) {
  // One key serves the maker's whole lifetime, so a handshake pays for signatures but not for key
  // generation.
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (raw == nullptr) return Fail(Errorf("key generation: %v", Error::New(OpenSSLText("P-256"))));
  std::shared_ptr<EVP_PKEY> k(raw, EVP_PKEY_free);
  if (si->Public == nullptr) {
    return Fail(Errorf("marshaling: %v", Error::New("identity has no public key")));
  }
  std::string subj = PubToCN(*si->Public);
  Result<Bytes> der = SubjectDer(subj);
  if (!der) return Fail(Errorf("marshaling: %v", der.error()));
  return std::make_shared<const CertMaker>(std::move(suite), std::move(si), std::move(subj),
                                           std::move(*der), std::move(k));
}

Result<TLSCertificate> CertMaker::Get(ByteView nonce) const {
  if (nonce.size() != kNonceSize) return Fail(Error::New("nonce is the wrong size"));
  std::shared_ptr<Scalar> priv = si_->GetPrivate();
  if (priv == nullptr) return Fail(Error::New("private key is not set"));
  // SchnorrSign needs the concrete Ed25519 scalar, so a key of another type ends in an error here.
  const auto* x = dynamic_cast<const Ed25519Scalar*>(priv.get());
  if (x == nullptr) {
    return Fail(Errorf("signature verification: %v",
                       Error::New("the identity key is not an Ed25519 scalar")));
  }
  // The message is the 32 nonce bytes and then the name's DER: 32 + 67 = 99 bytes for a
  // 65-character name. The fixed nonce size checked above leaves no doubt where one part ends and
  // the other begins.
  Bytes message(nonce.begin(), nonce.end());
  message.insert(message.end(), subj_der_.begin(), subj_der_.end());
  Result<Bytes> signature = SchnorrSign(*x, message);
  if (!signature) return Fail(Errorf("signature verification: %v", signature.error()));

  X509Ptr cert(X509_new());
  if (cert == nullptr) return Fail(Errorf("certificate: %v", Error::New(OpenSSLText("X509_new"))));
  if (Error e = BuildCertificate(cert.get(), subj_, k_.get(), *signature)) {
    return Fail(Errorf("certificate: %v", e));
  }
  // A null out makes i2d_X509 allocate the buffer. d2i_X509 advances the pointer it is given,
  // hence the separate p. Parsing the encoding back makes cert and der describe the same bytes.
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.get(), &out);
  if (n <= 0) return Fail(Errorf("certificate: %v", Error::New(OpenSSLText("encoding"))));
  TLSCertificate made;
  made.der.assign(out, out + n);
  OPENSSL_free(out);
  const unsigned char* p = made.der.data();
  made.cert.reset(d2i_X509(nullptr, &p, static_cast<long>(made.der.size())));
  if (made.cert == nullptr)
    return Fail(Errorf("certificate: %v", Error::New(OpenSSLText("parsing"))));
  // Shared, not copied: the key lives as long as any certificate made with it, even past the
  // maker.
  made.key = k_;
  return made;
}

}  // namespace brova::network
