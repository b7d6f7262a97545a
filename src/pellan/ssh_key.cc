#include "pellan/ssh_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <vector>

#include "api/unicode_space.h"
#include "brova/base/json_reader.h"
#include "brova/base/json_writer.h"
#include "pellan/ssh_wire.h"

namespace pellan {
namespace {

using brova::ByteView;
using brova::Bytes;
using brova::Error;
using brova::Fail;
using brova::Result;
using Algo = SshSigner::Algo;

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kEd25519Type = "ssh-ed25519";
constexpr std::string_view kRsaType = "ssh-rsa";

struct Curve {
  Algo algo;
  int nid;
  const char* group;        // OpenSSL's name
  std::string_view ssh_id;  // the curve identifier inside blobs
  std::string_view type;
  size_t field_bytes;
  const EVP_MD* (*md)();
};
const std::array<Curve, 3> kCurves = {{
    {Algo::kEcdsaP256, NID_X9_62_prime256v1, "prime256v1", "nistp256", "ecdsa-sha2-nistp256", 32, EVP_sha256},
    {Algo::kEcdsaP384, NID_secp384r1, "secp384r1", "nistp384", "ecdsa-sha2-nistp384", 48, EVP_sha384},
    {Algo::kEcdsaP521, NID_secp521r1, "secp521r1", "nistp521", "ecdsa-sha2-nistp521", 66, EVP_sha512},
}};

const Curve* CurveOf(Algo a) {
  for (const Curve& c : kCurves) {
    if (c.algo == a) return &c;
  }
  return nullptr;
}

Error NotAKey(std::string_view why) { return Error::New("ssh: " + std::string(why)); }

ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) {
  return k == nullptr ? nullptr : std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn BnOf(ByteView magnitude) { return Bn(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr)); }

Bytes BnBytes(const BIGNUM* b, size_t width = 0) {
  const size_t n = std::max<size_t>(width, static_cast<size_t>(BN_num_bytes(b)));
  Bytes out(n);
  BN_bn2binpad(b, out.data(), static_cast<int>(n));
  return out;
}

Result<Bytes> BnParam(const EVP_PKEY* k, const char* name, size_t width = 0) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) {
    ERR_clear_error();
    return Fail(NotAKey("the key lacks a part"));
  }
  Bn b(raw);
  return BnBytes(b.get(), width);
}

// Wipes a byte buffer that held private key parts.
struct Wiped {
  Bytes b;
  ~Wiped() { OPENSSL_cleanse(b.data(), b.size()); }
};

std::optional<Algo> AlgoOf(const EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_ED25519:
      return Algo::kEd25519;
    case EVP_PKEY_RSA:
      return Algo::kRsa;
    case EVP_PKEY_EC: {
      char name[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
        ERR_clear_error();
        return std::nullopt;
      }
      int nid = OBJ_txt2nid(name);
      if (nid == NID_undef) nid = EC_curve_nist2nid(name);
      for (const Curve& c : kCurves) {
        if (c.nid == nid) return c.algo;
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// The uncompressed point 04 || x || y of an EC key.
Result<Bytes> EcPoint(const EVP_PKEY* k, const Curve& c) {
  Result<Bytes> x = BnParam(k, OSSL_PKEY_PARAM_EC_PUB_X, c.field_bytes);
  Result<Bytes> y = BnParam(k, OSSL_PKEY_PARAM_EC_PUB_Y, c.field_bytes);
  if (!x || !y) return Fail(NotAKey("the key lacks its public point"));
  Bytes q{4};
  q.insert(q.end(), x->begin(), x->end());
  q.insert(q.end(), y->begin(), y->end());
  return q;
}

Result<Bytes> PublicBlobOf(const EVP_PKEY* k, Algo algo) {
  SshWriter w;
  if (algo == Algo::kEd25519) {
    std::array<uint8_t, 32> pub;
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1 || len != pub.size()) {
      ERR_clear_error();
      return Fail(NotAKey("no Ed25519 public key"));
    }
    w.String(kEd25519Type);
    w.String(pub);
  } else if (algo == Algo::kRsa) {
    Result<Bytes> e = BnParam(k, OSSL_PKEY_PARAM_RSA_E);
    Result<Bytes> n = BnParam(k, OSSL_PKEY_PARAM_RSA_N);
    if (!e || !n) return Fail(NotAKey("the RSA key lacks its public part"));
    w.String(kRsaType);
    w.Mpint(*e);
    w.Mpint(*n);
  } else {
    const Curve& c = *CurveOf(algo);
    Result<Bytes> q = EcPoint(k, c);
    if (!q) return Fail(q.error());
    w.String(c.type);
    w.String(c.ssh_id);
    w.String(*q);
  }
  return w.Take();
}

// Only a key whose private half matches its public half is taken.
bool PairwiseOK(EVP_PKEY* k) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_pairwise_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

std::shared_ptr<EVP_PKEY> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* k = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_KEYPAIR, params) != 1) {
    k = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  ERR_clear_error();
  return Own(k);
}

Result<std::shared_ptr<EVP_PKEY>> EcKey(const Curve& c, ByteView q, ByteView d) {
  if (q.size() != 1 + 2 * c.field_bytes || q[0] != 4) return Fail(NotAKey("bad ECDSA public point"));
  Bn priv = BnOf(d);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::shared_ptr<EVP_PKEY> k;
  if (bld != nullptr && priv &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c.group, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1) {
    k = FromParams("EC", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  if (!k || !PairwiseOK(k.get())) return Fail(NotAKey("bad ECDSA key"));
  return k;
}

Result<std::shared_ptr<EVP_PKEY>> RsaKey(ByteView n_b, ByteView e_b, ByteView d_b, ByteView p_b,
                                         ByteView q_b) {
  Bn n = BnOf(n_b), e = BnOf(e_b), d = BnOf(d_b), p = BnOf(p_b), q = BnOf(q_b);
  Bn dp(BN_new()), dq(BN_new()), qinv(BN_new()), pm1(BN_new()), qm1(BN_new());
  BN_CTX* bn = BN_CTX_new();
  bool ok = bn != nullptr && n && e && d && p && q && dp && dq && qinv && pm1 && qm1 &&
            !BN_is_zero(p.get()) && !BN_is_zero(q.get()) &&
            BN_sub(pm1.get(), p.get(), BN_value_one()) == 1 &&
            BN_sub(qm1.get(), q.get(), BN_value_one()) == 1 &&
            BN_mod(dp.get(), d.get(), pm1.get(), bn) == 1 && BN_mod(dq.get(), d.get(), qm1.get(), bn) == 1 &&
            BN_mod_inverse(qinv.get(), q.get(), p.get(), bn) != nullptr;
  BN_CTX_free(bn);
  std::shared_ptr<EVP_PKEY> k;
  OSSL_PARAM_BLD* bld = ok ? OSSL_PARAM_BLD_new() : nullptr;
  if (bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) == 1) {
    k = FromParams("RSA", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  ERR_clear_error();
  if (!k || !PairwiseOK(k.get())) return Fail(NotAKey("bad RSA key"));
  return k;
}

// The private section of an unencrypted "openssh-key-v1" file.
Result<SshSigner> ParseOpenSSH(ByteView data) {
  if (data.size() < kMagic.size() || AsText(data.first(kMagic.size())) != kMagic) {
    return Fail(NotAKey("invalid openssh private key format"));
  }
  SshReader r(data.subspan(kMagic.size()));
  std::string_view cipher, kdf;
  ByteView kdf_options, public_blob, section;
  uint32_t count = 0;
  if (!r.Text(cipher) || !r.Text(kdf) || !r.String(kdf_options) || !r.U32(count)) {
    return Fail(NotAKey("truncated openssh private key"));
  }
  if (cipher != "none" || kdf != "none") return Fail(ErrKeyHasPassphrase());
  if (count != 1) return Fail(NotAKey("multi-key files are not supported"));
  if (!r.String(public_blob) || !r.String(section)) return Fail(NotAKey("truncated openssh private key"));

  SshReader p(section);
  uint32_t check1 = 0, check2 = 0;
  std::string_view type;
  if (!p.U32(check1) || !p.U32(check2) || check1 != check2 || !p.Text(type)) {
    return Fail(NotAKey("malformed private section"));
  }
  std::shared_ptr<EVP_PKEY> key;
  if (type == kEd25519Type) {
    ByteView pub, priv;
    if (!p.String(pub) || !p.String(priv) || pub.size() != 32 || priv.size() != 64 ||
        !std::equal(pub.begin(), pub.end(), priv.begin() + 32)) {
      return Fail(NotAKey("bad Ed25519 key"));
    }
    key = Own(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), 32));
    ERR_clear_error();
    if (!key) return Fail(NotAKey("bad Ed25519 key"));
  } else if (type == kRsaType) {
    ByteView n, e, d, iqmp, pp, q;
    if (!p.Mpint(n) || !p.Mpint(e) || !p.Mpint(d) || !p.Mpint(iqmp) || !p.Mpint(pp) || !p.Mpint(q)) {
      return Fail(NotAKey("bad RSA key"));
    }
    Result<std::shared_ptr<EVP_PKEY>> k = RsaKey(n, e, d, pp, q);
    if (!k) return Fail(k.error());
    key = *k;
  } else {
    const Curve* curve = nullptr;
    for (const Curve& c : kCurves) {
      if (c.type == type) curve = &c;
    }
    if (curve == nullptr) return Fail(NotAKey("unsupported key type " + std::string(type)));
    std::string_view id;
    ByteView q, d;
    if (!p.Text(id) || id != curve->ssh_id || !p.String(q) || !p.Mpint(d)) {
      return Fail(NotAKey("bad ECDSA key"));
    }
    Result<std::shared_ptr<EVP_PKEY>> k = EcKey(*curve, q, d);
    if (!k) return Fail(k.error());
    key = *k;
  }
  std::string_view comment;
  if (!p.Text(comment)) return Fail(NotAKey("malformed private section"));
  const ByteView pad = p.Rest();
  for (size_t i = 0; i < pad.size(); ++i) {
    if (pad[i] != static_cast<uint8_t>(i + 1)) return Fail(NotAKey("padding not as expected"));
  }
  Result<SshSigner> signer = SshSigner::FromKey(key);
  if (!signer) return signer;
  if (!std::equal(public_blob.begin(), public_blob.end(), signer->PublicBlob().begin(),
                  signer->PublicBlob().end())) {
    return Fail(NotAKey("public and private key do not match"));
  }
  return signer;
}

struct PemBlock {
  std::string label;
  bool encrypted_header = false;
  std::string body;        // base64 without white space
  std::string_view whole;  // from BEGIN to the end of END
};

std::optional<PemBlock> FirstPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t label_start = begin + kBegin.size();
  const size_t label_end = text.find("-----", label_start);
  if (label_end == std::string_view::npos) return std::nullopt;
  PemBlock block;
  block.label = std::string(text.substr(label_start, label_end - label_start));
  if (block.label.find('\n') != std::string::npos) return std::nullopt;
  const std::string end_mark = "-----END " + block.label + "-----";
  const size_t body_start = label_end + 5;
  const size_t end = text.find(end_mark, body_start);
  if (end == std::string_view::npos) return std::nullopt;
  block.whole = text.substr(begin, end + end_mark.size() - begin);

  std::string_view inner = text.substr(body_start, end - body_start);
  // The rest of the BEGIN line, then headers ("Proc-Type: ...") up to the first other line.
  const size_t first_nl = inner.find('\n');
  inner = first_nl == std::string_view::npos ? std::string_view() : inner.substr(first_nl + 1);
  bool in_headers = true;
  while (!inner.empty()) {
    const size_t nl = inner.find('\n');
    const std::string_view line = api::TrimSpace(inner.substr(0, nl));
    inner = nl == std::string_view::npos ? std::string_view() : inner.substr(nl + 1);
    if (in_headers && line.find(':') != std::string_view::npos) {
      if (line.starts_with("Proc-Type:") && line.find("ENCRYPTED") != std::string_view::npos) {
        block.encrypted_header = true;
      }
      continue;
    }
    in_headers = false;
    for (std::string_view piece : api::Fields(line)) block.body += piece;
  }
  return block;
}

int NoPassphrase(char*, int, int, void*) { return 0; }

Result<SshSigner> ParsePkcsPem(const PemBlock& block) {
  BIO* bio = BIO_new_mem_buf(block.whole.data(), static_cast<int>(block.whole.size()));
  EVP_PKEY* k = bio == nullptr ? nullptr : PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  std::shared_ptr<EVP_PKEY> key = Own(k);
  if (!key) return Fail(NotAKey("the PEM key does not read"));
  return SshSigner::FromKey(key);
}

Result<SshSigner> Generate(const char* type, const char* curve, size_t bits) {
  EVP_PKEY* k = nullptr;
  if (curve != nullptr) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve);
  } else if (bits > 0) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, bits);
  } else {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  }
  ERR_clear_error();
  std::shared_ptr<EVP_PKEY> key = Own(k);
  if (!key) return Fail(Error::New(std::string("generating a ") + type + " key failed"));
  return SshSigner::FromKey(key);
}

const std::array<SshKind, 6> kKinds = {{
    {"ed25519", [] { return Generate("ED25519", nullptr, 0); }},
    {"ecdsa-p256", [] { return Generate("EC", "P-256", 0); }},
    {"ecdsa-p384", [] { return Generate("EC", "P-384", 0); }},
    {"ecdsa-p521", [] { return Generate("EC", "P-521", 0); }},
    {"rsa-3072", [] { return Generate("RSA", nullptr, 3072); }},
    {"rsa-4096", [] { return Generate("RSA", nullptr, 4096); }},
}};

}  // namespace

std::string_view SshSigner::Type() const {
  if (algo_ == Algo::kEd25519) return kEd25519Type;
  if (algo_ == Algo::kRsa) return kRsaType;
  return CurveOf(algo_)->type;
}

std::string SshSigner::AuthorizedLine() const {
  return std::string(Type()) + " " + brova::json::EncodeBase64(blob_);
}

Result<SshSigner> SshSigner::FromKey(std::shared_ptr<EVP_PKEY> key) {
  if (!key) return Fail(NotAKey("no key"));
  std::optional<Algo> algo = AlgoOf(key.get());
  if (!algo) return Fail(NotAKey("unsupported key type"));
  Result<Bytes> blob = PublicBlobOf(key.get(), *algo);
  if (!blob) return Fail(blob.error());
  return SshSigner(std::move(key), *algo, std::move(*blob));
}

Result<Bytes> SshSigner::Sign(ByteView data, std::string_view rsa_algorithm) const {
  std::string_view format = Type();
  const EVP_MD* md = nullptr;
  if (algo_ == Algo::kRsa) {
    format = rsa_algorithm.empty() ? "rsa-sha2-256" : rsa_algorithm;
    if (format == "rsa-sha2-256") {
      md = EVP_sha256();
    } else if (format == "rsa-sha2-512") {
      md = EVP_sha512();
    } else {
      return Fail(Error::New("ssh: unsupported RSA signature algorithm " + std::string(format)));
    }
  } else if (algo_ != Algo::kEd25519) {
    md = CurveOf(algo_)->md();
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  Bytes sig;
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return Fail(Error::New("ssh: signing failed"));

  if (algo_ != Algo::kEd25519 && algo_ != Algo::kRsa) {
    // DER (r, s) becomes the two mpints SSH carries.
    const uint8_t* p = sig.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (es == nullptr) return Fail(Error::New("ssh: signing failed"));
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(es, &r, &s);
    SshWriter inner;
    inner.Mpint(BnBytes(r));
    inner.Mpint(BnBytes(s));
    ECDSA_SIG_free(es);
    sig = inner.Take();
  }
  SshWriter w;
  w.String(format);
  w.String(sig);
  return w.Take();
}

Result<std::string> SshSigner::OpenSSHPrivateText(std::string_view comment) const {
  SshWriter priv;
  Bytes check(4);
  if (RAND_bytes(check.data(), 4) != 1) return Fail(Error::New("the secure random source failed"));
  priv.Raw(check);
  priv.Raw(check);
  priv.String(Type());
  Wiped parts;
  if (algo_ == Algo::kEd25519) {
    std::array<uint8_t, 32> seed;
    size_t len = seed.size();
    if (EVP_PKEY_get_raw_private_key(key_.get(), seed.data(), &len) != 1 || len != seed.size()) {
      ERR_clear_error();
      return Fail(NotAKey("no Ed25519 private key"));
    }
    SshReader blob(blob_);
    std::string_view type;
    ByteView pub;
    blob.Text(type);
    blob.String(pub);
    priv.String(pub);
    parts.b.assign(seed.begin(), seed.end());
    parts.b.insert(parts.b.end(), pub.begin(), pub.end());
    priv.String(parts.b);
    OPENSSL_cleanse(seed.data(), seed.size());
  } else if (algo_ == Algo::kRsa) {
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,            OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,            OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,      OSSL_PKEY_PARAM_RSA_FACTOR2};
    for (const char* name : names) {
      Result<Bytes> v = BnParam(key_.get(), name);
      if (!v) return Fail(v.error());
      Wiped part{std::move(*v)};
      priv.Mpint(part.b);
    }
  } else {
    const Curve& c = *CurveOf(algo_);
    Result<Bytes> q = EcPoint(key_.get(), c);
    Result<Bytes> d = BnParam(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    if (!q || !d) return Fail(NotAKey("the ECDSA key lacks a part"));
    parts.b = std::move(*d);
    priv.String(c.ssh_id);
    priv.String(*q);
    priv.Mpint(parts.b);
  }
  priv.String(comment);
  for (uint8_t i = 1; priv.size() % 8 != 0; ++i) priv.Byte(i);

  SshWriter file;
  file.Raw(AsBytes(kMagic));
  file.String("none");
  file.String("none");
  file.String("");
  file.U32(1);
  file.String(blob_);
  Wiped section{priv.Take()};
  file.String(section.b);
  Wiped raw{file.Take()};

  std::string b64 = brova::json::EncodeBase64(raw.b);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

std::span<const SshKind> SshKinds() { return kKinds; }

const SshKind* FindSshKind(std::string_view name) {
  for (const SshKind& k : kKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

const Error& ErrKeyHasPassphrase() {
  static const Error err = Error::New("ssh: this private key is passphrase protected");
  return err;
}

Result<SshSigner> ParseSshPrivateKey(std::string_view text) {
  std::optional<PemBlock> block = FirstPem(text);
  if (!block) return Fail(NotAKey("no key found"));
  if (block->encrypted_header || block->label == "ENCRYPTED PRIVATE KEY") {
    return Fail(ErrKeyHasPassphrase());
  }
  if (block->label == "OPENSSH PRIVATE KEY") {
    Result<Bytes> raw = brova::json::DecodeBase64(block->body);
    if (!raw) return Fail(NotAKey("the key's base64 does not read"));
    Wiped held{std::move(*raw)};
    return ParseOpenSSH(held.b);
  }
  if (block->label == "RSA PRIVATE KEY" || block->label == "EC PRIVATE KEY" ||
      block->label == "PRIVATE KEY") {
    return ParsePkcsPem(*block);
  }
  return Fail(NotAKey("unsupported key type " + block->label));
}

namespace {

// The public key types this store reads, with their blob's shape checked.
bool ValidBlob(ByteView blob, std::string& type_out) {
  SshReader r(blob);
  std::string_view type;
  if (!r.Text(type)) return false;
  if (type == kEd25519Type) {
    ByteView pub;
    if (!r.String(pub) || pub.size() != 32) return false;
  } else if (type == kRsaType) {
    ByteView e, n;
    if (!r.Mpint(e) || !r.Mpint(n) || e.empty() || n.empty()) return false;
  } else {
    const Curve* curve = nullptr;
    for (const Curve& c : kCurves) {
      if (c.type == type) curve = &c;
    }
    std::string_view id;
    ByteView q;
    if (curve == nullptr || !r.Text(id) || id != curve->ssh_id || !r.String(q) ||
        q.size() != 1 + 2 * curve->field_bytes || q[0] != 4) {
      return false;
    }
  }
  if (!r.Empty()) return false;
  type_out = std::string(type);
  return true;
}

}  // namespace

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = api::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    // "type base64 comment": the type field is the blob's to tell, as SSH tools read it.
    const size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    const std::string_view rest = api::TrimSpace(line.substr(sp));
    const size_t end = rest.find_first_of(" \t");
    Result<Bytes> blob = brova::json::DecodeBase64(rest.substr(0, end));
    if (!blob) continue;
    AuthorizedKey key;
    if (!ValidBlob(*blob, key.type)) continue;
    key.blob = std::move(*blob);
    if (end != std::string_view::npos) key.comment = std::string(api::TrimSpace(rest.substr(end)));
    return key;
  }
  return Fail(NotAKey("no key found"));
}

}  // namespace pellan
