#include "bn256/fp12.h"

namespace bn256 {

namespace {

// kFrobenius[k-1][j] = xi^(j (p^k - 1) / 6): the factor by which w^j moves under x -> x^(p^k).
constexpr Fp2 kFrobenius[3][6] = {
    {
        Fp2{Fp::FromCanonical({0x0000000000000001, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000}),
        Fp::FromCanonical({0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000})},
        Fp2{Fp::FromCanonical({0xd60b35dadcc9e470, 0x5c521e08292f2176, 0xe8b99fdd76e68b60, 0x1284b71c2865a7df}),
        Fp::FromCanonical({0xca5cf05f80f362ac, 0x747992778eeec7e5, 0xa6327cfe12150b8e, 0x246996f3b4fae7e6})},
        Fp2{Fp::FromCanonical({0x99e39557176f553d, 0xb78cc310c2c3330c, 0x4c0bec3cf559b143, 0x2fb347984f7911f7}),
        Fp::FromCanonical({0x1665d51c640fcba2, 0x32ae2a1d0b7c9dce, 0x4ba4cc8bd75a0794, 0x16c9e55061ebae20})},
        Fp2{Fp::FromCanonical({0xdc54014671a0135a, 0xdbaae0eda9c95998, 0xdc5ec698b6e2f9b9, 0x063cf305489af5dc}),
        Fp::FromCanonical({0x82d37f632623b0e3, 0x21807dc98fa25bd2, 0x0704b5a7ec796f2b, 0x07c03cbcac41049a})},
        Fp2{Fp::FromCanonical({0x848a1f55921ea762, 0xd33365f7be94ec72, 0x80f3c0b75a181e84, 0x05b54f5e64eea801}),
        Fp::FromCanonical({0xc13b4711cd2b8126, 0x3685d2ea1bdec763, 0x9f3a80b03b0b1c92, 0x2c145edbe7fd8aee})},
        Fp2{Fp::FromCanonical({0x2ea2c810eab7692f, 0x425c459b55aa1bd3, 0xe93a3661a4353ff4, 0x0183c1e74f798649}),
        Fp::FromCanonical({0x24c6b8ee6e0c2c4b, 0xb080cb99678e2ac0, 0xa27fb246c7729f7d, 0x12acf2ca76fd0675})},
    },
    {
        Fp2{Fp::FromCanonical({0x0000000000000001, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000}),
        Fp::FromCanonical({0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000})},
        Fp2{Fp::FromCanonical({0xe4bd44e5607cfd49, 0xc28f069fbb966e3d, 0x5e6dd9e7e0acccb0, 0x30644e72e131a029}),
        Fp::FromCanonical({0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000})},
        Fp2{Fp::FromCanonical({0xe4bd44e5607cfd48, 0xc28f069fbb966e3d, 0x5e6dd9e7e0acccb0, 0x30644e72e131a029}),
        Fp::FromCanonical({0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000})},
        Fp2{Fp::FromCanonical({0x3c208c16d87cfd46, 0x97816a916871ca8d, 0xb85045b68181585d, 0x30644e72e131a029}),
        Fp::FromCanonical({0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000})},
        Fp2{Fp::FromCanonical({0x5763473177fffffe, 0xd4f263f1acdb5c4f, 0x59e26bcea0d48bac, 0x0000000000000000}),
        Fp::FromCanonical({0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000})},
        Fp2{Fp::FromCanonical({0x5763473177ffffff, 0xd4f263f1acdb5c4f, 0x59e26bcea0d48bac, 0x0000000000000000}),
        Fp::FromCanonical({0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000})},
    },
    {
        Fp2{Fp::FromCanonical({0x0000000000000001, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000}),
        Fp::FromCanonical({0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000})},
        Fp2{Fp::FromCanonical({0xe86f7d391ed4a67f, 0x894cb38dbe55d24a, 0xefe9608cd0acaa90, 0x19dc81cfcc82e4bb}),
        Fp::FromCanonical({0x7694aa2bf4c0c101, 0x7f03a5e397d439ec, 0x06cbeee33576139d, 0x00abf8b60be77d73})},
        Fp2{Fp::FromCanonical({0x7b746ee87bdcfb6d, 0x805ffd3d5d6942d3, 0xbaff1c77959f25ac, 0x0856e078b755ef0a}),
        Fp::FromCanonical({0x380cab2baaa586de, 0x0fdf31bf98ff2631, 0xa9f30e6dec26094f, 0x04f1de41b3d1766f})},
        Fp2{Fp::FromCanonical({0x5fcc8ad066dce9ed, 0xbbd689a3bea870f4, 0xdbf17f1dca9e5ea3, 0x2a275b6d9896aa4c}),
        Fp::FromCanonical({0xb94d0cb3b2594c64, 0x7600ecc7d8cf6eba, 0xb14b900e9507e932, 0x28a411b634f09b8f})},
        Fp2{Fp::FromCanonical({0x0e1a92bc3ccbf066, 0xe633094575b06bcb, 0x19bee0f7b5b2444e, 0x0bc58c6611c08dab}),
        Fp::FromCanonical({0x5fe3ed9d730c239f, 0xa44a9e08737f96e5, 0xfeb0f6ef0cd21d04, 0x23d5e999e1910a12})},
        Fp2{Fp::FromCanonical({0xebde847076261b43, 0x2ed68098967c84a5, 0x711699fa3b4d3f69, 0x13c49044952c0905}),
        Fp::FromCanonical({0x1f25041384282499, 0x3e2ddaea20028021, 0x9fb1b2282a48633d, 0x16db366a59b1dd0b})},
    },
};

// Squares x0 + x1 s in Fp4 = Fp2[s]/(s^2 - xi), s = w^3: x0^2 + x1 (xi x1) + 2 x0 x1 s. With
// mulx each Fp coefficient is one sum of products reduced once; else three Fp2 squares.
void Fp4Square(const Fp2& x0, const Fp2& x1, Fp2* re, Fp2* im) {
#if BN256_MULX
  if (internal::kHaveMulx) {
    using namespace internal;
    const Limbs &u0 = x0.c0.mont(), &u1 = x0.c1.mont(), &v0 = x1.c0.mont(), &v1 = x1.c1.mont();
    const Fp2 w = x1.MulByXi();
    const Limbs two_u0 = AddNoReduce(u0, u0), two_u1 = AddNoReduce(u1, u1);
    const Limbs neg_u1 = NegateNoReduce(u1);
    const Limbs two_neg_u1 = AddNoReduce(neg_u1, neg_u1);
    // (u0 + u1)(u0 - u1) + v0 w0 - v1 w1 and 2 u0 u1 + v0 w1 + v1 w0; factors on the left
    // below 2p, p and p (or p - v1 <= p), on the right below p.
    const Limbs re0_x[3] = {AddNoReduce(u0, u1), v0, NegateNoReduce(v1)};
    const Limbs re0_y[3] = {(x0.c0 - x0.c1).mont(), w.c0.mont(), w.c1.mont()};
    const Limbs re1_x[3] = {two_u0, v0, v1};
    const Limbs re1_y[3] = {u1, w.c1.mont(), w.c0.mont()};
    *re = {Fp::FromMont(MontSum3Mulx(re0_x, re0_y)), Fp::FromMont(MontSum3Mulx(re1_x, re1_y))};
    // 2 (u0 v0 - u1 v1) and 2 (u0 v1 + u1 v0).
    *im = {Fp::FromMont(MontMul2Mulx(two_u0, v0, two_neg_u1, v1)),
           Fp::FromMont(MontMul2Mulx(two_u0, v1, two_u1, v0))};
    return;
  }
#endif
  const Fp2 t0 = x0.Square();
  const Fp2 t1 = x1.Square();
  *re = t1.MulByXiPlus(t0);
  *im = (x0 + x1).Square() - t0 - t1;
}

}  // namespace

std::optional<Fp12> Fp12::FromBytes(std::span<const uint8_t, 384> bytes) {
  Fp2* out[6];
  Fp12 f;
  out[0] = &f.c0.c0, out[1] = &f.c0.c1, out[2] = &f.c0.c2;
  out[3] = &f.c1.c0, out[4] = &f.c1.c1, out[5] = &f.c1.c2;
  for (int i = 0; i < 6; ++i) {
    std::optional<Fp2> x = Fp2::FromBytes(bytes.subspan(64 * i).first<64>());
    if (!x) return std::nullopt;
    *out[i] = *x;
  }
  return f;
}

void Fp12::ToBytes(std::span<uint8_t, 384> bytes) const {
  const Fp2* in[6] = {&c0.c0, &c0.c1, &c0.c2, &c1.c0, &c1.c1, &c1.c2};
  for (int i = 0; i < 6; ++i) in[i]->ToBytes(bytes.subspan(64 * i).first<64>());
}

Fp12 Fp12::operator*(const Fp12& b) const {
  const Fp6 aa = c0 * b.c0;
  const Fp6 bb = c1 * b.c1;
  return {aa + bb.MulByV(), (c0 + c1) * (b.c0 + b.c1) - aa - bb};
}

Fp12 Fp12::Square() const {
  // (c0 + c1 w)^2 = (c0 + c1)(c0 + v c1) - (1 + v) c0 c1 + 2 c0 c1 w
  const Fp6 ab = c0 * c1;
  const Fp6 t = (c0 + c1) * (c0 + c1.MulByV());
  return {t - ab - ab.MulByV(), ab.Double()};
}

Fp12 Fp12::MulByLine(const Fp2& a, const Fp2& b, const Fp2& c) const {
  const Fp6 t0 = c0 * a;
  const Fp6 t1 = c1.MulBy01(b, c);
  const Fp6 s = (c0 + c1).MulBy01(a + b, c);
  return {t0 + t1.MulByV(), s - t0 - t1};
}

Fp12 Fp12::MulByLineOne(const Fp2& b, const Fp2& c) const {
  // (c0 + c1 w)(1 + G w) with G = b + c v: c0 + v c1 G + (c1 + c0 G) w.
  return {c0 + c1.MulBy01(b, c).MulByV(), c1 + c0.MulBy01(b, c)};
}

Fp12 Fp12::LineProduct(const Fp2& a1, const Fp2& b1, const Fp2& c1, const Fp2& a2,
                       const Fp2& b2, const Fp2& c2) {
  // (a1 + b1 w + c1 w^3)(a2 + b2 w + c2 w^3), w^6 = xi, w^2 = v:
  // a1 a2 + xi c1 c2 + (a1 b2 + a2 b1) w + b1 b2 w^2 + (a1 c2 + a2 c1) w^3 + (b1 c2 + b2 c1) w^4.
  const Fp2 aa = a1 * a2, bb = b1 * b2, cc = c1 * c2;
  const Fp2 ab = (a1 + b1) * (a2 + b2) - aa - bb;
  const Fp2 ac = (a1 + c1) * (a2 + c2) - aa - cc;
  const Fp2 bc = (b1 + c1) * (b2 + c2) - bb - cc;
  return {{cc.MulByXiPlus(aa), bb, bc}, {ab, ac, Fp2::Zero()}};
}

Fp12 Fp12::MulByLineProduct(const Fp12& g) const {
  const Fp6 aa = c0 * g.c0;
  const Fp6 bb = c1.MulBy01(g.c1.c0, g.c1.c1);
  return {aa + bb.MulByV(), (c0 + c1) * (g.c0 + g.c1) - aa - bb};
}

Fp12 Fp12::Inverse() const {
  // (c0 - c1 w) / (c0^2 - v c1^2)
  const Fp6 t = (c0.Square() - c1.Square().MulByV()).Inverse();
  return {c0 * t, -(c1 * t)};
}

Fp12 Fp12::Frobenius(int k) const {
  const Fp2(&g)[6] = kFrobenius[k - 1];
  const bool conj = (k & 1) != 0;
  auto map = [conj](const Fp2& x, const Fp2& gamma) {
    return (conj ? x.Conjugate() : x) * gamma;
  };
  return {{conj ? c0.c0.Conjugate() : c0.c0, map(c0.c1, g[2]), map(c0.c2, g[4])},
          {map(c1.c0, g[1]), map(c1.c1, g[3]), map(c1.c2, g[5])}};
}

Fp12 Fp12::CyclotomicSquare() const {
  // f = A + B w + C w^2 over Fp4 (w^3 = s), A = g0 + g3 s, B = g1 + g4 s, C = g2 + g5 s:
  // f^2 = (3A^2 - 2 conj A) + (3 s C^2 + 2 conj B) w + (3 B^2 - 2 conj C) w^2.
  Fp2 a_re, a_im, b_re, b_im, c_re, c_im;
  Fp4Square(c0.c0, c1.c1, &a_re, &a_im);
  Fp4Square(c1.c0, c0.c2, &b_re, &b_im);
  Fp4Square(c0.c1, c1.c2, &c_re, &c_im);
  const Fp2 c_im_xi = c_im.MulByXi();
  Fp12 r;
  r.c0.c0 = (a_re - c0.c0).Double() + a_re;
  r.c1.c1 = (a_im + c1.c1).Double() + a_im;
  r.c1.c0 = (c_im_xi + c1.c0).Double() + c_im_xi;
  r.c0.c2 = (c_re - c0.c2).Double() + c_re;
  r.c0.c1 = (b_re - c0.c1).Double() + b_re;
  r.c1.c2 = (b_im + c1.c2).Double() + b_im;
  return r;
}

}  // namespace bn256
