#include "brova/base/schnorr.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace brova {
namespace {

using Raw = std::array<uint8_t, 32>;

// h = SHA-512(R ‖ P ‖ message), read little-endian and reduced mod the group order.
Raw Challenge(const Raw& r, const Raw& p, ByteView message) {
  std::array<uint8_t, SHA512_DIGEST_LENGTH> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
  EVP_DigestUpdate(ctx, r.data(), r.size());
  EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestUpdate(ctx, message.data(), message.size());
  EVP_DigestFinal_ex(ctx, digest.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  Raw h{};
  crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
  return h;
}

// A scalar is canonical when it is already reduced mod the group order.
bool CanonicalScalar(const uint8_t* s) {
  std::array<uint8_t, 64> wide{};
  std::copy(s, s + 32, wide.begin());
  Raw reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  return std::equal(reduced.begin(), reduced.end(), s);
}

}  // namespace

Result<Bytes> SchnorrSign(const Ed25519Scalar& x, ByteView message) {
  if (sodium_init() < 0) return Fail(Error::New("schnorr: libsodium unavailable"));
  Raw r{}, big_r{}, p{};
  do {
    crypto_core_ed25519_scalar_random(r.data());
  } while (sodium_is_zero(r.data(), r.size()));
  if (crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data()) != 0 ||
      crypto_scalarmult_ed25519_base_noclamp(p.data(), x.raw().data()) != 0) {
    sodium_memzero(r.data(), r.size());
    return Fail(Error::New("schnorr: private key is zero"));
  }
  const Raw h = Challenge(big_r, p, message);
  Raw hx{}, s{};
  crypto_core_ed25519_scalar_mul(hx.data(), h.data(), x.raw().data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), hx.data());
  sodium_memzero(r.data(), r.size());
  sodium_memzero(hx.data(), hx.size());
  Bytes sig(big_r.begin(), big_r.end());
  sig.insert(sig.end(), s.begin(), s.end());
  return sig;
}

Error SchnorrVerify(const Ed25519Point& public_key, ByteView message, ByteView signature) {
  if (sodium_init() < 0) return Error::New("schnorr: libsodium unavailable");
  if (signature.size() != kSchnorrSize) return Error::New("schnorr: signature of wrong length");
  Raw big_r{};
  std::copy_n(signature.begin(), 32, big_r.begin());
  const uint8_t* s = signature.data() + 32;
  const Raw& p = public_key.raw();
  // is_valid_point refuses non-canonical encodings, points off the main subgroup and the
  // small-order points, the neutral element among them.
  if (!crypto_core_ed25519_is_valid_point(big_r.data())) return Error::New("schnorr: bad R");
  if (!crypto_core_ed25519_is_valid_point(p.data())) return Error::New("schnorr: bad public key");
  if (!CanonicalScalar(s)) return Error::New("schnorr: s is not canonical");

  const Raw h = Challenge(big_r, p, message);
  Raw sb{}, hp{}, rhs{};
  // s·B; s = 0 gives the neutral element, which can never equal R + h·P for a valid R below.
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) sb = Ed25519Point().raw();
  if (crypto_scalarmult_ed25519_noclamp(hp.data(), h.data(), p.data()) != 0) hp = Ed25519Point().raw();
  crypto_core_ed25519_add(rhs.data(), big_r.data(), hp.data());
  if (sodium_memcmp(sb.data(), rhs.data(), sb.size()) != 0) {
    return Error::New("schnorr: invalid signature");
  }
  return Error();
}

}  // namespace brova
