// What the TLS transport reads from a peer before it trusts it: the key form of a
// certificate's CommonName, the DER of a CommonName text, and the peer-certificate check on
// a certificate as the peer sent it.
//
// The first input byte picks a decoder, the rest is its input. A CommonName that reads as a
// key must name that key in its one lower-case form; a CommonName's DER must give back the
// text; no certificate may pass the check, since nothing here can sign the check's fresh
// nonce.
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "brova/base/ed25519.h"
#include "brova/network/server_identity.h"
#include "brova/network/tls_cert.h"
#include "brova/network/tls_verify.h"
#include "harness.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

enum Mode : uint8_t { kCommonName, kSubjectDer, kCertificate, kModes };

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void CommonName(std::string_view cn) {
  auto key = brova::network::PubFromCN(*brova::Ed25519Suite(), cn);
  if (!key) return;
  const std::string form = brova::network::PubToCN(**key);
  // The "Z" form reads the first point and ignores the rest; the bare form is one point.
  const std::string read =
      cn.front() == 'Z' ? "Z" + Lower(cn.substr(1, form.size() - 1)) : "Z" + Lower(cn);
  if (read != form) Wrong("CommonName names another key", std::string(cn) + " -> " + form);
  auto again = brova::network::PubFromCN(*brova::Ed25519Suite(), form);
  if (!again || !(*again)->Equal(**key)) Wrong("key form does not read back", form);
}

void SubjectDer(std::string_view text) {
  auto der = brova::network::SubjectDer(text);
  if (!der) return;
  if (der->size() < 2 || ((*der)[0] != 0x13 && (*der)[0] != 0x0c)) Wrong("string tag", Hex(*der));
  size_t at = 2, n = (*der)[1];
  if (n & 0x80) {
    const size_t count = n & 0x7f;
    n = 0;
    for (size_t i = 0; i < count; ++i) n = n << 8 | (*der)[2 + i];
    at += count;
  }
  if (n != text.size() || der->size() != at + n ||
      std::string_view(reinterpret_cast<const char*>(der->data() + at), n) != text) {
    Wrong("DER does not give back the text", Hex(*der));
  }
}

void Certificate(ByteView der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return;
  brova::network::Verifier check(brova::Ed25519Suite(), nullptr);
  X509* presented[] = {cert};
  const brova::Error e = check.Check(presented);
  X509_free(cert);
  if (!e) Wrong("a certificate passed a check of a nonce it never saw", Hex(der));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds([](vimo_fuzz::SeedWriter& w) {
    auto priv = brova::Ed25519Suite()->RandomScalar();
    auto pub = brova::Ed25519Suite()->BasePoint()->Mul(*priv);
    auto si = std::make_shared<brova::network::ServerIdentity>(
        brova::network::NewServerIdentity(pub, brova::network::Address("tls://127.0.0.1:1")));
    si->SetPrivate(priv);
    const std::string cn = brova::network::PubToCN(*pub);
    auto text = [&](Mode m, std::string_view s) {
      Bytes b{m};
      b.insert(b.end(), s.begin(), s.end());
      return b;
    };
    w.Write("cn_key_form", text(kCommonName, cn));
    w.Write("cn_bare_hex", text(kCommonName, cn.substr(1)));
    w.Write("cn_key_form_with_tail", text(kCommonName, cn + "00"));
    w.Write("cn_only_type", text(kCommonName, "Z"));
    w.Write("subject_printable", text(kSubjectDer, cn));
    w.Write("subject_utf8_long", text(kSubjectDer, std::string(200, 'x') + "\xc3\xa9"));
    auto maker = brova::network::CertMaker::New(brova::Ed25519Suite(), si);
    if (!maker) std::exit(1);
    auto made = (*maker)->Get(Bytes(32, 9));
    if (!made) std::exit(1);
    Bytes cert{kCertificate};
    cert.insert(cert.end(), made->der.begin(), made->der.end());
    w.Write("certificate", cert);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % kModes) {
    case kCommonName:
      if (!text.empty()) CommonName(text);
      break;
    case kSubjectDer:
      SubjectDer(text);
      break;
    case kCertificate:
      Certificate(rest);
      break;
  }
  return 0;
}
