/*
 * Decodes a curve point, multiplies it by 8 and encodes it again, with its own field arithmetic
 * modulo p = 2^255 - 19. TimesCofactor drives the rest: FromBytes and ToBytes move between bytes
 * and limbs, one exponentiation recovers x from y, three doublings give the multiple, and Invert
 * brings it back to affine form. The field operations take limbs below 2^52 and return such limbs,
 * which keeps their sums and products in range.
 */
#include "api/ed25519_cofactor.h"

namespace api {
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr u64 kMask = (u64{1} << 51) - 1;

// An element of GF(2^255 - 19) in five limbs of 51 bits (each kept below 2^52).
struct Fe {
  u64 v[5];
};

// One pass of carries. What leaves limb 4 has weight 2^255, which is 19 modulo p, so it re-enters
// limb 0 times 19; limb 0 is not masked again and may end slightly above 2^51.
inline Fe Carry(Fe f) {
  f.v[1] += f.v[0] >> 51;
  f.v[0] &= kMask;
  f.v[2] += f.v[1] >> 51;
  f.v[1] &= kMask;
  f.v[3] += f.v[2] >> 51;
  f.v[2] &= kMask;
  f.v[4] += f.v[3] >> 51;
  f.v[3] &= kMask;
  f.v[0] += 19 * (f.v[4] >> 51);
  f.v[4] &= kMask;
  return f;
}

inline Fe Add(const Fe& a, const Fe& b) {
  return Carry(Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}});
}

// a - b + 4p keeps every limb positive for limbs below 2^52.
inline Fe Sub(const Fe& a, const Fe& b) {
  // These are the limbs of 4p: 2^53 - 76 = 4(2^51 - 19) and 2^53 - 4 = 4(2^51 - 1). A multiple of
  // p leaves the residue unchanged; without it, 0 - 1 would wrap the unsigned limb.
  constexpr u64 k0 = 0x1FFFFFFFFFFFB4, k = 0x1FFFFFFFFFFFFC;
  return Carry(Fe{{a.v[0] + k0 - b.v[0], a.v[1] + k - b.v[1], a.v[2] + k - b.v[2], a.v[3] + k - b.v[3],
                   a.v[4] + k - b.v[4]}});
}

// The 128-bit column sums folded into limbs below 2^51 (limb 0 just above at most).
inline Fe Reduce(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  // With input limbs below 2^52 a column stays under 2^111, so what remains after the shift by 51
  // fits in 64 bits.
  r1 += static_cast<u64>(r0 >> 51);
  r2 += static_cast<u64>(r1 >> 51);
  r3 += static_cast<u64>(r2 >> 51);
  r4 += static_cast<u64>(r3 >> 51);
  Fe f{{static_cast<u64>(r0) & kMask, static_cast<u64>(r1) & kMask, static_cast<u64>(r2) & kMask,
        static_cast<u64>(r3) & kMask, static_cast<u64>(r4) & kMask}};
  f.v[0] += 19 * static_cast<u64>(r4 >> 51);
  // The folded carry can push limb 0 far past 2^51, so one more step moves the excess into limb 1,
  // which stays under 2^52.
  f.v[1] += f.v[0] >> 51;
  f.v[0] &= kMask;
  return f;
}

inline Fe Mul(const Fe& a, const Fe& b) {
  // The product of limbs i and j has weight 2^(51(i + j)), and from i + j = 5 upwards it wraps
  // with the factor 19: x[1]·y[4] lands in column 0 as x[1]·b4.
  const u64 b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  const u64* x = a.v;
  const u64* y = b.v;
  return Reduce(u128{x[0]} * y[0] + u128{x[1]} * b4 + u128{x[2]} * b3 + u128{x[3]} * b2 + u128{x[4]} * b1,
                u128{x[0]} * y[1] + u128{x[1]} * y[0] + u128{x[2]} * b4 + u128{x[3]} * b3 + u128{x[4]} * b2,
                u128{x[0]} * y[2] + u128{x[1]} * y[1] + u128{x[2]} * y[0] + u128{x[3]} * b4 + u128{x[4]} * b3,
                u128{x[0]} * y[3] + u128{x[1]} * y[2] + u128{x[2]} * y[1] + u128{x[3]} * y[0] + u128{x[4]} * b4,
                u128{x[0]} * y[4] + u128{x[1]} * y[3] + u128{x[2]} * y[2] + u128{x[3]} * y[1] + u128{x[4]} * y[0]);
}

inline Fe Sq(const Fe& a) {
  const u64 x0 = a.v[0], x1 = a.v[1], x2 = a.v[2], x3 = a.v[3], x4 = a.v[4];
  // Equal cross products are joined: x1·x4 and x4·x1 both land in column 0 with the factor 19,
  // hence 38.
  const u64 x0_2 = 2 * x0, x1_2 = 2 * x1, x1_38 = 38 * x1, x2_38 = 38 * x2, x3_19 = 19 * x3,
            x3_38 = 38 * x3, x4_19 = 19 * x4;
  return Reduce(u128{x0} * x0 + u128{x1_38} * x4 + u128{x2_38} * x3,
                u128{x0_2} * x1 + u128{x2_38} * x4 + u128{x3_19} * x3,
                u128{x0_2} * x2 + u128{x1} * x1 + u128{x3_38} * x4,
                u128{x0_2} * x3 + u128{x1_2} * x2 + u128{x4_19} * x4,
                u128{x0_2} * x4 + u128{x1_2} * x3 + u128{x2} * x2);
}

Fe SqTimes(Fe a, int n) {
  while (n-- > 0) a = Sq(a);
  return a;
}

Fe FromBytes(const EdEncoding& s) {
  u64 w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int k = 7; k >= 0; --k) w[i] = (w[i] << 8) | s[8 * i + k];
  }
  w[3] &= ~(u64{1} << 63);  // the sign bit is not part of y
  // Limb i starts at bit 51i: limb 1 takes the top 13 bits of w[0] and the low 38 of w[1]. A value
  // of p or more is not refused here; TimesCofactor finds it by encoding again.
  return Fe{{w[0] & kMask, ((w[0] >> 51) | (w[1] << 13)) & kMask, ((w[1] >> 38) | (w[2] << 26)) & kMask,
             ((w[2] >> 25) | (w[3] << 39)) & kMask, w[3] >> 12}};
}

// The canonical bytes: fully reduced below p.
EdEncoding ToBytes(Fe f) {
  // Two passes, since the first can leave limb 0 above 51 bits.
  f = Carry(Carry(f));
  // q is 1 exactly when f >= p.
  u64 q = (f.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (f.v[i] + q) >> 51;
  // Adding 19 and dropping bit 255 subtracts p: for f = p the sum is 2^255, whose top carry the
  // last mask discards, leaving 0.
  f.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kMask;
  }
  f.v[4] &= kMask;
  const u64 w[4] = {f.v[0] | (f.v[1] << 51), (f.v[1] >> 13) | (f.v[2] << 38), (f.v[2] >> 26) | (f.v[3] << 25),
                    (f.v[3] >> 39) | (f.v[4] << 12)};
  EdEncoding out;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 8; ++k) out[8 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
  }
  return out;
}

// Zero has more than one limb form, 0 and p among them, so the test goes through the canonical
// bytes.
bool IsZero(const Fe& f) {
  for (uint8_t b : ToBytes(f)) {
    if (b != 0) return false;
  }
  return true;
}

bool IsOdd(const Fe& f) { return (ToBytes(f)[0] & 1) != 0; }

Fe Small(u64 n) { return Fe{{n, 0, 0, 0, 0}}; }

// z^(2^250 - 1) and z^11, the common head of both exponentiations.
Fe Pow2250m1(const Fe& z, Fe* z11) {
  const Fe z2 = Sq(z);
  const Fe z9 = Mul(SqTimes(z2, 2), z);
  *z11 = Mul(z9, z2);
  const Fe z5 = Mul(Sq(*z11), z9);  // 2^5 - 1
  // Squaring z^(2^n - 1) n times and multiplying by it again doubles the run of one bits in the
  // exponent: 2^5 - 1 becomes 2^10 - 1.
  const Fe z10 = Mul(SqTimes(z5, 5), z5);
  const Fe z20 = Mul(SqTimes(z10, 10), z10);
  const Fe z40 = Mul(SqTimes(z20, 20), z20);
  const Fe z50 = Mul(SqTimes(z40, 10), z10);
  const Fe z100 = Mul(SqTimes(z50, 50), z50);
  const Fe z200 = Mul(SqTimes(z100, 100), z100);
  return Mul(SqTimes(z200, 50), z50);
}

// z^(p - 2) = z^(2^255 - 21).
Fe Invert(const Fe& z) {
  Fe z11;
  const Fe t = Pow2250m1(z, &z11);
  // 32(2^250 - 1) + 11 = 2^255 - 21. Zero has no inverse and comes out as zero.
  return Mul(SqTimes(t, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
Fe Pow22523(const Fe& z) {
  Fe z11;
  const Fe t = Pow2250m1(z, &z11);
  return Mul(SqTimes(t, 2), z);
}

Fe Neg(const Fe& f) { return Sub(Small(0), f); }

struct Constants {
  Fe d;        // -121665 / 121666
  Fe sqrt_m1;  // 2^((p - 1) / 4), a root of -1
};

const Constants& K() {
  static const Constants k = [] {
    Constants c;
    c.d = Neg(Mul(Small(121665), Invert(Small(121666))));
    // 2^((p-1)/4) = 2^(2^253 - 5) = (2^(2^252 - 3))^2 * 2 ... from the chain: x^(2^253-5) =
    // (x^(2^252-3))^2 * x  with x = 2, since 2(2^252 - 3) + 1 = 2^253 - 5.
    c.sqrt_m1 = Mul(Sq(Pow22523(Small(2))), Small(2));
    return c;
  }();
  return k;
}

// Extended coordinates: the affine point is (x/z, y/z), and t is xy/z. Double fills t but does not
// read it.
struct Point {
  Fe x, y, z, t;
};

// Doubling in extended coordinates for a = -1 (dbl-2008-hwcd).
Point Double(const Point& p) {
  const Fe a = Sq(p.x), b = Sq(p.y), c = Add(Sq(p.z), Sq(p.z));
  const Fe d = Neg(a);
  const Fe e = Sub(Sub(Sq(Add(p.x, p.y)), a), b);
  // For the neutral point (0, 1, 1), b = 1, c = 2 and e = 0, so g = 1 and f = h = -1: y and z both
  // become -1, the same point again.
  const Fe g = Add(d, b), f = Sub(g, c), h = Sub(d, b);
  return Point{Mul(e, f), Mul(g, h), Mul(f, g), Mul(e, h)};
}

}  // namespace

bool TimesCofactor(const EdEncoding& encoded, EdEncoding& out) {
  const bool sign = (encoded[31] >> 7) != 0;
  const Fe y = FromBytes(encoded);
  EdEncoding canonical = encoded;
  canonical[31] &= 0x7f;
  if (ToBytes(y) != canonical) return false;  // y >= p

  const Constants& k = K();
  const Fe y2 = Sq(y);
  // The curve equation -x² + y² = 1 + d·x²·y² gives x² = u/v; the root is then found with a single
  // exponentiation and no separate division.
  const Fe u = Sub(y2, Small(1));
  const Fe v = Add(Mul(k.d, y2), Small(1));
  const Fe v3 = Mul(Sq(v), v);
  const Fe v7 = Mul(Sq(v3), v);
  Fe x = Mul(Mul(u, v3), Pow22523(Mul(u, v7)));
  // If u/v has a root, v·x² is now u or -u; in the second case a factor of sqrt(-1) turns x into
  // the root.
  const Fe vx2 = Mul(v, Sq(x));
  if (!IsZero(Sub(vx2, u))) {
    if (!IsZero(Add(vx2, u))) return false;  // no root
    x = Mul(x, k.sqrt_m1);
  }
  // With y = 1, u and x are 0: the neutral point is accepted with a clear sign bit and refused
  // with a set one.
  if (IsZero(x) && sign) return false;
  if (IsOdd(x) != sign) x = Neg(x);

  Point p{x, y, Small(1), Mul(x, y)};
  for (int i = 0; i < 3; ++i) p = Double(p);
  const Fe zinv = Invert(p.z);
  out = ToBytes(Mul(p.y, zinv));
  // ToBytes leaves bit 255 clear, as its value is below p, so the sign of x fits there.
  if (IsOdd(Mul(p.x, zinv))) out[31] |= 0x80;
  return true;
}

}  // namespace api
