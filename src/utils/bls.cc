/*
 * Implements BLS signatures over bn256, with signatures in G1 and public keys in G2, and
 * public-key encryption to the same keys. A DID is the hexadecimal text of a public key; readers
 * turn it into a prepared key through a shared cache, and single, aggregate and batch verification
 * all end in one pairing check. Encryption multiplies the recipient's key by a fresh scalar and
 * derives an AES-GCM key and nonce from the product; decryption reaches the same point with the
 * private key. The shared state here is the key cache, the fetched KDF and an atomic pairing
 * counter.
 */
#include "utils/bls.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "bn256/pairing.h"
#include "brova/base/hex.h"
#include "utils/did_cache.h"

namespace utils {
namespace {

// Counts pairings for the benchmarks; an atomic word, no lock needed.
std::atomic<uint64_t> pairingsDone{0};

// Sizes for AES-256-GCM: a 32-byte key and the 12-byte nonce that OpenSSL's GCM expects by
// default. Both come from one 44-byte derivation, key first.
constexpr size_t kKeyLength = 32;
constexpr size_t kNonceLength = 12;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wipes a secret buffer when it goes out of scope.
template <size_t N>
struct SecretBytes {
  std::array<uint8_t, N> b{};
  // OPENSSL_cleanse is used because a plain memset on a dying buffer may be optimised away. Early
  // returns are covered too, since the destructor runs on each of them.
  ~SecretBytes() { OPENSSL_cleanse(b.data(), b.size()); }
};

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once: an EVP_KDF is immutable and may be shared between threads.
EVP_KDF* Hkdf() {
  // Initialising a function-local static is thread-safe, so concurrent first callers fetch once.
  // The object is kept for the life of the process and not freed.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// AES key and GCM nonce from the shared point: HKDF-SHA256 over its 128-byte encoding, no
// salt, no info.
Error DeriveKeyAndNonce(const bn256::G2& shared, SecretBytes<kKeyLength + kNonceLength>& out) {
  SecretBytes<128> ikm;
  ikm.b = shared.Encode();
  KdfCtx ctx(Hkdf() != nullptr ? EVP_KDF_CTX_new(Hkdf()) : nullptr);
  if (!ctx) return Error::New("ecies: hkdf-derived key too short");
  char digest[] = "SHA256";
  // The parameters only point at digest and ikm, so both must live until EVP_KDF_derive returns.
  // Length 0 tells OpenSSL to measure the string itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.b.data(), ikm.b.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.b.data(), out.b.size(), params) != 1) {
    return Error::New("ecies: hkdf-derived key too short");
  }
  return Error();
}

// Output layout: the encoded R, the ciphertext, then the tag. GCM does not pad, so the ciphertext
// is exactly as long as the message and the tag starts at body + message.size().
Result<Bytes> Seal(const SecretBytes<kKeyLength + kNonceLength>& kn, const bn256::G2& R,
                   ByteView message) {
  const auto r = R.Encode();
  Bytes out(r.size() + message.size() + kTagLength);
  std::copy(r.begin(), r.end(), out.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  uint8_t* body = out.data() + r.size();
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kn.b.data(),
                         kn.b.data() + kKeyLength) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, message.data(), static_cast<int>(message.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength,
                          body + message.size()) != 1) {
    return brova::Fail(Error::New("ecies: encryption failed"));
  }
  return out;
}

// Takes what follows the ephemeral key: ciphertext, then tag. The input must hold at least
// kTagLength bytes or the subtraction wraps round; Decrypt checks this before calling.
Result<Bytes> Open(const SecretBytes<kKeyLength + kNonceLength>& kn, ByteView sealed) {
  const size_t n = sealed.size() - kTagLength;
  Bytes out(n);
  std::array<uint8_t, kTagLength> tag;
  std::copy(sealed.begin() + n, sealed.end(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kn.b.data(),
                         kn.b.data() + kKeyLength) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    // GCM decryption writes plaintext before the tag has been checked, so on failure those
    // unauthenticated bytes are wiped and not handed out.
    OPENSSL_cleanse(out.data(), out.size());
    return brova::Fail(Error::New("ecies: message authentication failed"));
  }
  return out;
}

// e(-sig, G2) · Π e(h_i, X_i) == 1, with one final exponentiation: the generator's side and
// the keys with prepared lines from those lines, the other keys from their points.
bool CheckPairs(const bn256::G1& sig, std::span<const bn256::G1> hashes,
                std::span<const PreparedKey* const> keys) {
  std::vector<bn256::G1> pp = {sig.Neg()}, p;
  std::vector<const bn256::G2Prepared*> qp = {&bn256::G2Prepared::Generator()};
  std::vector<bn256::G2> q;
  // One pairing for the signature and one for each key, so a single verification counts 2.
  pairingsDone.fetch_add(1 + keys.size(), std::memory_order_relaxed);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i]->lines) {
      pp.push_back(hashes[i]);
      qp.push_back(keys[i]->lines.get());
    } else {
      p.push_back(hashes[i]);
      q.push_back(keys[i]->point);
    }
  }
  return bn256::PairingCheckMixed(p, q, pp, qp);
}

// The single-signature case of the pairing check: one hash point and one key, passed as spans of
// length 1 over locals.
Error VerifyWith(const PreparedKey& key, ByteView message, ByteView signature) {
  auto sig = ReadSignature(signature);
  if (!sig) return sig.error();
  const bn256::G1 h = bn256::G1::HashToPoint(message);
  const PreparedKey* k = &key;
  if (!CheckPairs(*sig, {&h, 1}, {&k, 1})) return Error::New("bls: invalid signature");
  return Error();
}

// The DID reading rule up to the point decoding: the first 256 characters as hexadecimal.
Result<DidCache::Raw> DidBytes(std::string_view did) {
  if (did.size() < kDidLength) return brova::Fail(Error::New("didn't get enough bytes from stream"));
  DidCache::Raw raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Two characters make one byte: "1f" gives hi = 1 and lo = 15, hence 1 << 4 | 15 = 31.
    // Characters after the first kDidLength are not looked at.
    const int hi = HexValue(did[2 * i]), lo = HexValue(did[2 * i + 1]);
    if (hi < 0 || lo < 0) return brova::Fail(Error::New("bls: DID is not hexadecimal"));
    raw[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return raw;
}

// A DID's key through the process-wide cache.
Result<std::shared_ptr<const PreparedKey>> ReadKey(std::string_view did) {
  auto raw = DidBytes(did);
  if (!raw) return brova::Fail(raw.error());
  return DidCache::Shared().Get(*raw);
}

Result<bn256::G2> ReadEphemeral(ByteView encrypted) {
  // The length is clamped because asking a span for more bytes than it has is undefined behaviour.
  auto R = bn256::G2::Decode(encrypted.first(std::min(encrypted.size(), kEphemeralLength)));
  if (!R) return brova::Fail(Error::New(R.error()));
  // x·O = O for every x: the "shared" key would be public.
  if (R->IsInfinity()) return brova::Fail(Error::New("ecies: ephemeral key is the point at infinity"));
  return *R;
}

}  // namespace

Result<bn256::G2> ReadDID(std::string_view did) {
  auto key = ReadKey(did);
  if (!key) return brova::Fail(key.error());
  return (*key)->point;
}

// Returns one spelling for each accepted DID: cut to kDidLength and with A-F lowered. The key is
// read first, so text that does not decode to a key gives an error and no string.
Result<std::string> CanonicalDID(std::string_view did) {
  auto X = ReadDID(did);
  if (!X) return brova::Fail(X.error());
  std::string out(did.substr(0, kDidLength));
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string DidOf(const bn256::G2& public_key) { return brova::HexEncode(public_key.Encode()); }

Result<bn256::G1> ReadSignature(ByteView signature) {
  auto sig = bn256::G1::Decode(signature);
  if (!sig) return brova::Fail(Error::New(sig.error()));
  // The point at infinity is refused here, so single, aggregate and batch verification and
  // AggregateSigs all share this rule.
  if (sig->IsInfinity()) return brova::Fail(Error::New("bls: signature is the point at infinity"));
  return *sig;
}

brova::Bn256KeyPair NewBlsKeyPair() { return brova::Bn256()->NewKeyPair(); }

// did_ and own_ are computed from kp_, so kp_ must stay declared before them: members are
// initialised in declaration order. The pairing lines of the own key are prepared once here, so
// Verify needs neither the DID cache nor the slower path from the point.
BlsSign::BlsSign(brova::Bn256KeyPair kp)
    : suite_(brova::Bn256()),
      kp_(std::move(kp)),
      did_(DidOf(kp_.Public->value())),
      own_(std::make_shared<const PreparedKey>(PreparedKey{
          kp_.Public->value(), std::make_shared<const bn256::G2Prepared>(kp_.Public->value())})) {}

Result<Bytes> BlsSign::Sign(ByteView message) const {
  // The signature is the hash point times the private scalar. MulSecret is used for secret scalars
  // here, while VerifyBatch uses plain Mul for its weights.
  const auto sig = bn256::G1::HashToPoint(message).MulSecret(kp_.Private->value()).Encode();
  return Bytes(sig.begin(), sig.end());
}

Error BlsSign::Verify(ByteView message, ByteView signature) const {
  return VerifyWith(*own_, message, signature);
}

Error BlsSign::VerifyStrofPublic(std::string_view did, ByteView message,
                                 ByteView signature) const {
  // The utils:: qualifier is needed: the bare name would find this member again and recurse
  // without end.
  return utils::VerifyStrofPublic(did, message, signature);
}

Result<Bytes> BlsSign::Decrypt(ByteView encrypted) const {
  auto R = ReadEphemeral(encrypted);
  if (!R) return brova::Fail(R.error());
  // With this length known, the ciphertext and tag can be split off below; an empty message leaves
  // exactly kEphemeralLength + kTagLength bytes.
  if (encrypted.size() < kEphemeralLength + kTagLength) {
    return brova::Fail(Error::New("ecies: ciphertext too short"));
  }
  SecretBytes<kKeyLength + kNonceLength> kn;
  // R is r·G, so x·R equals r·X, the point from which EncryptTo derived its key and nonce.
  if (Error err = DeriveKeyAndNonce(R->MulSecret(kp_.Private->value()), kn)) {
    return brova::Fail(err);
  }
  return Open(kn, encrypted.subspan(kEphemeralLength));
}

Error VerifyStrofPublic(std::string_view did, ByteView message, ByteView signature) {
  auto key = ReadKey(did);
  if (!key) return key.error();
  return VerifyWith(**key, message, signature);
}

Result<Bytes> EncryptTo(std::string_view did, ByteView message) {
  auto key = ReadKey(did);
  if (!key) return brova::Fail(key.error());
  // A fresh r for each message gives each its own key and nonce, which GCM depends on. Zero is
  // redrawn, since it would make both R and the shared point infinity.
  bn256::Scalar r = bn256::Scalar::Random();
  while (r.IsZero()) r = bn256::Scalar::Random();
  const bn256::G2 R = bn256::G2::Generator().MulSecret(r);
  SecretBytes<kKeyLength + kNonceLength> kn;
  if (Error err = DeriveKeyAndNonce((*key)->point.MulSecret(r), kn)) return brova::Fail(err);
  return Seal(kn, R, message);
}

// Adds the signatures as points without checking them against any message. An empty list gives
// empty bytes, the form VerifyAggregate accepts for no messages; one unreadable signature fails
// the whole sum.
Result<Bytes> AggregateSigs(std::span<const Bytes> signatures) {
  if (signatures.empty()) return Bytes{};
  bn256::G1 sum = bn256::G1::Infinity();
  for (const Bytes& s : signatures) {
    auto sig = ReadSignature(s);
    if (!sig) return brova::Fail(sig.error());
    sum = sum + *sig;
  }
  const auto out = sum.Encode();
  return Bytes(out.begin(), out.end());
}

namespace {

// Below this many messages one thread hashes them all; above it each thread takes at least
// half of it, so that starting a thread pays for itself.
constexpr size_t kParallelHashes = 256;
constexpr size_t kMaxHashThreads = 12;

// Each slot's sum of the hash points of its messages (slots[i] is message i's). Hashing and
// adding are pure functions of public data, so each thread sums its own share and the shares
// are added after; every thread is joined before this returns.
std::vector<bn256::G1> HashSums(std::span<const Bytes> messages, std::span<const size_t> slots,
                                size_t nslots) {
  const auto sum = [&](size_t lo, size_t hi, std::vector<bn256::G1>& out) {
    out.assign(nslots, bn256::G1::Infinity());
    for (size_t i = lo; i < hi; ++i) {
      out[slots[i]] = out[slots[i]] + bn256::G1::HashToPoint(messages[i]);
    }
  };
  // hardware_concurrency may return 0 when the count is unknown, so at least one core is assumed.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t n = std::min({cores, kMaxHashThreads, messages.size() / (kParallelHashes / 2)});
  std::vector<bn256::G1> sums;
  if (messages.size() < kParallelHashes || n <= 1) {
    sum(0, messages.size(), sums);
    return sums;
  }
  // Rounded up so that the shares cover every message. With 1000 messages and 8 cores, n = min(8,
  // 12, 1000 / 128 = 7) = 7 and chunk = 143: six shares of 143 and a last one of 142.
  const size_t chunk = (messages.size() + n - 1) / n;
  std::vector<std::vector<bn256::G1>> shares((messages.size() + chunk - 1) / chunk);
  {
    std::vector<std::jthread> workers;
    // Share 0 is summed by the calling thread, so one worker fewer than there are shares is
    // needed.
    workers.reserve(shares.size() - 1);
    for (size_t k = 1; k < shares.size(); ++k) {
      const size_t lo = k * chunk;
      const size_t hi = std::min(messages.size(), lo + chunk);
      try {
        workers.emplace_back(sum, lo, hi, std::ref(shares[k]));
      } catch (const std::system_error&) {
        sum(lo, hi, shares[k]);  // no thread to be had: this one does the share
      }
    }
    sum(0, chunk, shares[0]);
  }  // joins the workers
  sums = std::move(shares[0]);
  for (size_t k = 1; k < shares.size(); ++k) {
    for (size_t j = 0; j < nslots; ++j) sums[j] = sums[j] + shares[k][j];
  }
  return sums;
}

}  // namespace

// Checks one aggregate signature over dids[i] having signed messages[i]. Cheap refusals come
// first, then the hashing, then reading the keys and the signature, and last the pairings: one per
// distinct DID text and one for the signature.
Error VerifyAggregate(std::span<const std::string> dids, std::span<const Bytes> messages,
                      ByteView signature) {
  if (dids.size() != messages.size()) {
    return Error::New("aggregate: publics and messages differ in number");
  }
  if (messages.empty()) {
    if (!signature.empty()) return Error::New("aggregate: a signature over nothing");
    return Error();
  }
  // Distinct messages keep a rogue sum from cancelling out; each DID's hashes add up so that
  // a DID costs one pairing however many messages it signed.
  std::set<std::array<uint8_t, SHA256_DIGEST_LENGTH>> seen;
  // The keys are views into dids, which the caller keeps alive for the whole call, so no DID is
  // copied.
  std::unordered_map<std::string_view, size_t> slot;
  std::vector<std::string_view> order;
  std::vector<size_t> slots;
  slots.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    std::array<uint8_t, SHA256_DIGEST_LENGTH> digest;
    SHA256(messages[i].data(), messages[i].size(), digest.data());
    if (!seen.insert(digest).second) return Error::New("aggregate: messages must be distinct");
    // A new DID gets the next free slot and a repeated one keeps its own: DIDs A, B, A give slots
    // 0, 1, 0 and order A, B, so the check costs three pairings.
    const auto [it, fresh] = slot.try_emplace(dids[i], order.size());
    if (fresh) order.push_back(dids[i]);
    slots.push_back(it->second);
  }
  const std::vector<bn256::G1> sums = HashSums(messages, slots, order.size());
  std::vector<std::shared_ptr<const PreparedKey>> keys;  // held while they are used
  std::vector<const PreparedKey*> refs;
  keys.reserve(order.size());
  refs.reserve(order.size());
  for (std::string_view did : order) {
    auto key = ReadKey(did);
    if (!key) return key.error();
    keys.push_back(*key);
    refs.push_back(keys.back().get());
  }
  auto sig = ReadSignature(signature);
  if (!sig) return sig.error();
  if (!CheckPairs(*sig, sums, refs)) {
    return Error::New("aggregate: invalid signature");
  }
  return Error();
}

// Returns the first failing check in list order, or nullopt when all pass, including for an empty
// list. The combined check only speeds up the good case; whatever stops it leads to checking one
// by one, which finds the index and the exact error. For 100 checks by 3 DIDs it takes 4 pairings
// where one by one takes 200.
std::optional<BatchFault> VerifyBatch(std::span<const SigCheck> checks) {
  const auto oneByOne = [&]() -> std::optional<BatchFault> {
    for (size_t i = 0; i < checks.size(); ++i) {
      if (Error err = VerifyStrofPublic(checks[i].did, checks[i].message, checks[i].signature)) {
        return BatchFault{i, std::move(err)};
      }
    }
    return std::nullopt;
  };
  if (checks.size() <= 1) return oneByOne();

  std::unordered_map<std::string_view, size_t> slot;
  std::vector<std::shared_ptr<const PreparedKey>> keys;  // held while they are used
  std::vector<const PreparedKey*> refs;
  std::vector<bn256::G1> sums;
  bn256::G1 sigSum = bn256::G1::Infinity();
  for (const SigCheck& c : checks) {
    auto sig = ReadSignature(c.signature);
    if (!sig) return oneByOne();
    auto [it, fresh] = slot.try_emplace(c.did, refs.size());
    if (fresh) {
      auto key = ReadKey(c.did);
      if (!key) return oneByOne();
      keys.push_back(*key);
      refs.push_back(keys.back().get());
      sums.push_back(bn256::G1::Infinity());
    }
    std::array<uint8_t, 32> coef{};
    // Each check gets its own random weight. Without weights, signatures s1 + d and s2 - d would
    // add up to the right sum though both are wrong; with them (r1 - r2)·d is left over unless the
    // weights are equal. If no random bytes can be had, the checks run one by one.
    if (RAND_bytes(coef.data() + 16, 16) != 1) return oneByOne();
    coef[16] |= 0x80;  // never zero, and a full 128 bits
    const bn256::Scalar r = bn256::Scalar::FromBytes(coef);
    sigSum = sigSum + sig->Mul(r);
    // The hash takes the same weight as its signature, so a valid pair still cancels; checks that
    // share a DID add into one slot and share one pairing.
    sums[it->second] = sums[it->second] + bn256::G1::HashToPoint(c.message).Mul(r);
  }
  if (CheckPairs(sigSum, sums, refs)) return std::nullopt;
  return oneByOne();
}

// A relaxed read is enough for a plain count that orders no other memory.
uint64_t PairingsDone() { return pairingsDone.load(std::memory_order_relaxed); }

}  // namespace utils
