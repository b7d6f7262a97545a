/*
 * Checks api::TimesCofactor, which multiplies an encoded Ed25519 point by 8, against libsodium.
 * Rfc8032Refuses picks out the encodings that libsodium's addition would let pass and
 * TimesCofactor must refuse, SodiumTimesEight gives the expected result for the rest, and a second
 * test fixes the edge values by hand.
 */
#include "api/ed25519_cofactor.h"

#include <sodium.h>

#include <random>

#include <gtest/gtest.h>

namespace {

using api::EdEncoding;

// RFC 8032's two refusals that libsodium's addition does not make.
bool Rfc8032Refuses(const EdEncoding& b) {
  EdEncoding y = b;
  y[31] &= 0x7f;
  // The field prime 2^255 - 19 in little-endian bytes: ED, thirty times FF, 7F.
  EdEncoding p{0xed};
  for (int i = 1; i < 31; ++i) p[i] = 0xff;
  p[31] = 0x7f;
  auto at_least = [](const EdEncoding& a, const EdEncoding& c) {
    for (int i = 31; i >= 0; --i) {
      if (a[i] != c[i]) return a[i] > c[i];
    }
    return true;
  };
  if (at_least(y, p)) return true;
  EdEncoding one{1}, minus_one = p;
  minus_one[0] = 0xec;
  // At y = 1 and y = -1 x is 0, which has no negative, so a set sign bit is refused.
  return (b[31] & 0x80) && (y == one || y == minus_one);
}

// Three doublings by libsodium's unchecked addition.
bool SodiumTimesEight(const EdEncoding& in, EdEncoding& out) {
  EdEncoding acc = in;
  for (int i = 0; i < 3; ++i) {
    // Gives 2P, 4P, then 8P; a nonzero return means that the input is no point of the curve.
    if (crypto_core_ed25519_add(out.data(), acc.data(), acc.data()) != 0) return false;
    acc = out;
  }
  return true;
}

TEST(TimesCofactor, AgreesWithLibsodiumsAddition) {
  ASSERT_GE(sodium_init(), 0);
  // The seed is fixed, so the encodings from rng repeat from run to run; those from
  // crypto_core_ed25519_random do not.
  std::mt19937_64 rng(7);
  int points = 0;
  for (int n = 0; n < 3000; ++n) {
    EdEncoding b;
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    if (n % 3 == 0) crypto_core_ed25519_random(b.data());  // points of the subgroup too
    if (n % 5 == 0) b[31] |= 0x80;
    EdEncoding ours{}, theirs{};
    const bool ok = api::TimesCofactor(b, ours);
    if (Rfc8032Refuses(b)) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_EQ(ok, SodiumTimesEight(b, theirs)) << n;
    if (!ok) continue;
    ++points;
    EXPECT_EQ(ours, theirs) << n;
    // crypto_core_ed25519_is_valid_point turns down points of small order, so the neutral element
    // is let through separately.
    EXPECT_TRUE(ours == EdEncoding{1} || crypto_core_ed25519_is_valid_point(ours.data()) == 1) << n;
  }
  // The subgroup points alone make 1000, one in three of 3000, so passing needs random encodings
  // that decode as well.
  EXPECT_GT(points, 1000);
}

TEST(TimesCofactor, Edges) {
  EdEncoding p{0xed};
  for (int i = 1; i < 31; ++i) p[i] = 0xff;
  p[31] = 0x7f;
  EdEncoding minus_one = p, one{1}, out{};
  minus_one[0] = 0xec;
  EXPECT_FALSE(api::TimesCofactor(p, out));  // y = p
  EdEncoding p_plus_one = p;
  p_plus_one[0] = 0xee;
  EXPECT_FALSE(api::TimesCofactor(p_plus_one, out));  // y = 1 written past p
  EdEncoding signed_one = one;
  signed_one[31] |= 0x80;
  EXPECT_FALSE(api::TimesCofactor(signed_one, out));  // x = 0 with its sign bit
  EdEncoding signed_minus_one = minus_one;
  signed_minus_one[31] |= 0x80;
  EXPECT_FALSE(api::TimesCofactor(signed_minus_one, out));
  // The neutral element and (0, -1), of order 2, give the neutral element.
  ASSERT_TRUE(api::TimesCofactor(one, out));
  EXPECT_EQ(out, one);
  ASSERT_TRUE(api::TimesCofactor(minus_one, out));
  EXPECT_EQ(out, one);
  // The base point times 8.
  EdEncoding base{}, want{};
  base[0] = 0x58;
  for (int i = 1; i < 32; ++i) base[i] = 0x66;
  ASSERT_TRUE(api::TimesCofactor(base, out));
  unsigned char eight[32] = {8};
  // Without clamping, which would set a high bit and make the scalar something other than 8.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(want.data(), eight), 0);
  EXPECT_EQ(out, want);
}

}  // namespace
