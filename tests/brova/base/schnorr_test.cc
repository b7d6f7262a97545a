/*
 * Signs and verifies with random key pairs, then gives SchnorrVerify wrong messages, wrong keys
 * and altered signatures. An Error that tests true means refusal, so EXPECT_FALSE on SchnorrVerify
 * is the success case. In the 64 signature bytes, R takes the first 32 and s the last 32.
 */
#include "brova/base/schnorr.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace brova {
namespace {

// Borrows the string's bytes without a copy, so the string must outlive the view.
ByteView Text(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

struct KeyPair {
  // x must stay declared before p: members are initialized in declaration order, and p is computed
  // from *x.
  std::shared_ptr<Ed25519Scalar> x = Ed25519Scalar::Random();
  std::shared_ptr<Point> p = Ed25519Point::Base()->Mul(*x);
  const Ed25519Point& pub() const { return static_cast<const Ed25519Point&>(*p); }
};

TEST(Schnorr, SignsAndVerifies) {
  KeyPair k;
  const std::string msg = "nonce and subject";
  auto sig = SchnorrSign(*k.x, Text(msg));
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  EXPECT_EQ(sig->size(), kSchnorrSize);
  EXPECT_FALSE(SchnorrVerify(k.pub(), Text(msg), *sig)) << SchnorrVerify(k.pub(), Text(msg), *sig).Message();
  // Fresh nonces: two signatures of one message differ and both verify.
  auto again = SchnorrSign(*k.x, Text(msg));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*sig, *again);
  EXPECT_FALSE(SchnorrVerify(k.pub(), Text(msg), *again));
}

TEST(Schnorr, RefusesWhatIsNotTheSignature) {
  KeyPair k, other;
  const std::string msg = "m";
  Bytes sig = *SchnorrSign(*k.x, Text(msg));

  // s + l: the same value mod l, but not canonical.
  Bytes high = sig;
  static const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds l to s in place, lowest byte first. If the first byte of s is 0x20, 0x20 + 0xed = 0x10d
  // stores 0x0d and carries 1.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = high[32 + i] + kOrder[i] + carry;
    high[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  Bytes neutral_r = sig;
  std::fill(neutral_r.begin(), neutral_r.begin() + 32, 0);
  neutral_r[0] = 1;  // the neutral element's encoding: small order

  struct Case {
    const char* name;
    const Ed25519Point& key;
    std::string message;
    Bytes signature;
    const char* error;
  };
  Bytes flipped = sig;
  // Byte 40 is byte 8 of s, so R stays as signed.
  flipped[40] ^= 1;
  Bytes short_sig(sig.begin(), sig.end() - 1);
  const Case cases[] = {
      {"other message", k.pub(), "n", sig, "schnorr: invalid signature"},
      {"other key", other.pub(), msg, sig, "schnorr: invalid signature"},
      {"flipped s byte", k.pub(), msg, flipped, "schnorr: invalid signature"},
      {"63 bytes", k.pub(), msg, short_sig, "schnorr: signature of wrong length"},
      {"s not canonical", k.pub(), msg, high, "schnorr: s is not canonical"},
      {"R of small order", k.pub(), msg, neutral_r, "schnorr: bad R"},
      {"neutral public key", Ed25519Point(), msg, sig, "schnorr: bad public key"},
  };
  for (const Case& c : cases) {
    Error err = SchnorrVerify(c.key, Text(c.message), c.signature);
    ASSERT_TRUE(err) << c.name;
    // The exact text shows which check refused: 63 bytes must fail on the length, not as a merely
    // invalid signature.
    EXPECT_EQ(err.Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace brova
