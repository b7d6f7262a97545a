// The pairing: its defining properties, its two halves against their definitions, and GT.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bn256/pairing.h"

namespace bn256 {
namespace {

// Reads big-endian hex, two digits to a byte. An odd digit count gets a leading zero, so the value
// is kept: "abc" becomes 0a bc, not ab 0c. An empty string gives an empty vector.
std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  const std::string h = hex.size() % 2 ? "0" + hex : hex;
  for (size_t i = 0; i < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// High nibble first and in lower case, because the results are compared as text with the
// lower-case constants here.
std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {digits[x >> 4], digits[x & 15]};
  return s;
}

// (p^12 - 1) / r
constexpr char kFinalExponent[] =
    "2f4b6dc97020fddadf107d20bc842d43bf6369b1ff6a1c71015f3f7be2e1e30a73bb94fec0daf154"
    "66b2383a5d3ec3d15ad524d8f70c54efee1bd8c3b21377e563a09a1b705887e72eceaddea3790364"
    "a61f676baaf977870e88d5c6c8fef0781361e443ae77f5b63a2a2264487f2940a8b1ddb3d15062cd"
    "0fb2015dfc6668449aed3cc48a82d0d602d268c7daab6a41294c0cc4ebe5664568dfc50e1648a45a"
    "4a1e3a5195846a3ed011a337a02088ec80e0ebae8755cfe107acf3aafb40494e406f804216bb10cf"
    "430b0f37856b42db8dc5514724ee93dfb10826f0dd4a0364b9580291d2cd65664814fde37ca80bb4"
    "ea44eacc5e641bbadf423f9a2cbf813b8d145da90029baee7ddadda71c7f3811c4105262945bba16"
    "68c3be69a3c230974d83561841d766f9c9d570bb7fbe04c7e8a6c3c760c0de81def35692da361102"
    "b6b9b2b918837fa97896e84abb40a4efb7e54523a486964b64ca86f120"
    ;

// e(G1, G2) in GT's byte form. Matches a separate, naive affine pairing over
// Fp[w]/(w^12 - 18 w^6 + 82) mapped into this tower; pins the coefficient order.
constexpr char kPairingOfGenerators[] =
    "084f330485b09e866bc2f2ea2b897394deaf3f12aa31f28cb0552990967d4704"
    "12c70e90e12b7874510cd1707e8856f71bf7f61d72631e268fca81000db9a1f5"
    "2067586885c3318eeffa1938c754fe3c60224ee5ae15e66af6b5104c47c8c5d8"
    "0e841c2ac18a4003ac9326b9558380e0bc27fdd375e3605f96b819a358d34bde"
    "2b03614464f04dd772d86df88674c270ffc8747ea13e72da95e3594468f222c4"
    "01676555de427abc409c4a394bc5426886302996919d4bf4bdd02236e14b3636"
    "27ed208e7a0b55ae6e710bbfbd2fd922669c026360e37cc5b2ab862411536104"
    "2c53748bcd21a7c038fb30ddc8ac3bf0af25d7859cfbc12c30c866276c565909"
    "279db296f9d479292532c7c493d8e0722b6efae42158387564889c79fc038ee3"
    "1ad9db1937fd72f4ac462173d31d3d6117411fa48dba8d499d762b47edb3b54a"
    "108c19d15f9446f744d0f110405d3856d6cc3bda6c4d537663729f5257628417"
    "0dc26f240656bbe2029bd441d77c221f0ba4c70c94b29b5f17f0f6d08745a069";

// Plain square-and-multiply from the top bit of a big-endian exponent. Leading zero bits only
// square one. For exponent 5, binary 101, acc goes f, f^2, f^5. An empty exponent gives one.
Fp12 Pow(const Fp12& f, const std::vector<uint8_t>& be) {
  Fp12 acc = Fp12::One();
  for (uint8_t byte : be) {
    for (int bit = 7; bit >= 0; --bit) {
      acc = acc.Square();
      if ((byte >> bit) & 1) acc = acc * f;
    }
  }
  return acc;
}

// Draws all twelve Fp coefficients, so the element lies in no particular subgroup. The generator
// is passed by reference and advances, so the seed and the order of calls fix every value.
Fp12 RandomFp12(std::mt19937_64& gen) {
  Fp12 f;
  // The pointers reach into the local f, so writing through them fills the element that is
  // returned.
  Fp* coeffs[12] = {&f.c0.c0.c0, &f.c0.c0.c1, &f.c0.c1.c0, &f.c0.c1.c1, &f.c0.c2.c0, &f.c0.c2.c1,
                    &f.c1.c0.c0, &f.c1.c0.c1, &f.c1.c1.c0, &f.c1.c1.c1, &f.c1.c2.c0, &f.c1.c2.c1};
  for (Fp* c : coeffs) {
    std::array<uint8_t, 32> b;
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    *c = Fp::FromBytesReduced(b);
  }
  return f;
}

// The Miller loop as it was first written (homogeneous steps, every line folded in on its own),
// kept as the oracle for the faster loops.
namespace reference {

// Signed digits, most significant first, with at least one zero between nonzero ones. Each digit
// after the first doubles the running point, then adds Q or -Q. The digits 1, 0, -1 would give Q,
// 2Q, 4Q and then 4Q - Q = 3Q.
constexpr int8_t kLoopNaf[] = {
    1, 0, -1, 0, 1, 0, 0, 0, -1, 0, -1, 0, 0, 0, -1, 0, 1, 0, -1, 0, 0, -1,
    0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1, 0, 0, -1, 0, 0, 0, 0, -1, 0, 1, 0,
    0, 0, -1, 0, -1, 0, 0, 1, 0, 0, 0, -1, 0, 0, -1, 0, 1, 0, 1, 0, 0, 0,
};

// A line through points of the twist, evaluated at P: a carries the factor yp, b the factor xp,
// and c is free of P. MulByLine takes them in this order.
struct Line {
  Fp2 a, b, c;
};
// One pair's progress through the loop. xp, yp, xq and yq are affine and stay fixed; x, y, z is
// the running multiple of Q in homogeneous form, standing for (x/z, y/z), and each step overwrites
// it.
struct PairState {
  Fp xp, yp;
  Fp2 xq, yq;
  Fp2 x, y, z;
};

// Doubles the running point in place and returns the tangent there, scaled to avoid any inversion.
// The constant term e - b comes from the curve equation, which replaces the x^3 term, so the
// running point must be on the curve.
Line DoublingStep(PairState& s) {
  const Fp2 a = (s.x * s.y).Halve();
  const Fp2 b = s.y.Square();
  const Fp2 c = s.z.Square();
  const Fp2 e = internal::G2Curve::kB3 * c;
  const Fp2 f = e.Double() + e;
  const Fp2 g = (b + f).Halve();
  // This is 2yz, got with one squaring: (y + z)^2 - y^2 - z^2.
  const Fp2 h = (s.y + s.z).Square() - (b + c);
  const Fp2 xx = s.x.Square();
  const Fp2 ee = e.Square();
  Line l;
  l.a = -(h * s.yp);
  l.b = (xx.Double() + xx) * s.xp;
  l.c = e - b;
  // Everything the line and the new point need from the old coordinates is already in temporaries,
  // so they can now be overwritten.
  s.x = a * (b - f);
  s.y = g.Square() - (ee.Double() + ee);
  s.z = b * h;
  return l;
}

// Adds the affine point (x2, y2) to the running point and returns the line through both, with
// slope theta / lambda. The two points must have different x: with equal x, lambda is 0 and the
// new z would be 0 as well.
Line AdditionStep(PairState& s, const Fp2& x2, const Fp2& y2) {
  const Fp2 theta = s.y - y2 * s.z;
  const Fp2 lambda = s.x - x2 * s.z;
  const Fp2 c = theta.Square();
  const Fp2 d = lambda.Square();
  const Fp2 e = lambda * d;
  const Fp2 f = s.z * c;
  const Fp2 g = s.x * d;
  const Fp2 h = e + f - g.Double();
  Line l;
  l.a = lambda * s.yp;
  l.b = -(theta * s.xp);
  // Chosen so that the line vanishes at (x2, y2): putting x2 and y2 for xp and yp in a and b gives
  // lambda y2 - theta x2, which this cancels.
  l.c = theta * x2 - lambda * y2;
  s.x = lambda * h;
  // Still needs the old s.y on the right; x was free to change first because g already holds the
  // old x times d.
  s.y = theta * (g - h) - e * s.y;
  s.z = s.z * e;
  return l;
}

// All pairs share one accumulator, so f is squared once per digit however many pairs there are,
// and the result is the product of the separate Miller values. q needs at least as many entries as
// p. With no pairs left after the filter the result is one.
Fp12 MillerLoop(std::span<const G1> p, std::span<const G2> q) {
  std::vector<PairState> pairs;
  for (size_t i = 0; i < p.size(); ++i) {
    PairState s;
    // A pair with infinity on either side contributes a factor of one, so it is dropped; the steps
    // below need affine coordinates.
    if (!p[i].ToAffine(&s.xp, &s.yp) || !q[i].ToAffine(&s.xq, &s.yq)) continue;
    s.x = s.xq, s.y = s.yq, s.z = Fp2::One();
    pairs.push_back(s);
  }
  auto mul = [](const Fp12& f, const Line& l) { return f.MulByLine(l.a, l.b, l.c); };
  Fp12 f = Fp12::One();
  // Starts at the second digit, since setting the running point to Q has already used the leading
  // 1. The first squaring is skipped because f is still one.
  for (size_t i = 1; i < std::size(kLoopNaf); ++i) {
    if (i > 1) f = f.Square();
    // The square must come before this line: going from n to 2n turns f into f^2 times the tangent
    // at nQ.
    for (PairState& s : pairs) f = mul(f, DoublingStep(s));
    if (kLoopNaf[i] == 1) {
      for (PairState& s : pairs) f = mul(f, AdditionStep(s, s.xq, s.yq));
    } else if (kLoopNaf[i] == -1) {
      // Adding -Q only needs y negated, so a digit of -1 costs the same as a 1.
      for (PairState& s : pairs) f = mul(f, AdditionStep(s, s.xq, -s.yq));
    }
  }
  for (PairState& s : pairs) {
    // The two closing additions of the optimal ate pairing: first the Frobenius image of Q, then
    // minus its second image. They must run in this order on the same state, since the second line
    // starts from the point the first one leaves.
    f = mul(f, AdditionStep(s, s.xq.Conjugate() * internal::kPsiX, s.yq.Conjugate() * internal::kPsiY));
    // Conjugating twice cancels out, so x takes just a constant, and the minus sign leaves y as it
    // is.
    f = mul(f, AdditionStep(s, s.xq * internal::kPsi2X, s.yq));
  }
  return f;
}

}  // namespace reference

// Demands the exact exponent. A fixed multiple of it prime to r would still give a bilinear,
// non-degenerate pairing, but other values and so other encoded bytes. Only two samples, as Pow
// takes nearly 2,800 squarings for each.
TEST(PairingTest, FinalExponentiationIsTheExactPower) {
  std::mt19937_64 gen(7);
  const std::vector<uint8_t> e = Unhex(kFinalExponent);
  for (int i = 0; i < 2; ++i) {
    const Fp12 f = RandomFp12(gen);
    EXPECT_EQ(internal::FinalExponentiation(f), Pow(f, e));
  }
}

Scalar RandomScalar(std::mt19937_64& gen) {
  std::array<uint8_t, 32> b;
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return Scalar::FromBytes(b);
}

TEST(PairingTest, Bilinear) {
  std::mt19937_64 gen(11);
  const G1 p = G1::Generator();
  const G2 q = G2::Generator();
  const GT e = Pair(p, q);
  // Small values, then -1, which is r - 1 as a scalar, then two random pairs. For 2 and 3 both
  // sides of the first check are e^6.
  const Scalar cases[][2] = {
      {Scalar::FromUint64(2), Scalar::FromUint64(3)},
      {Scalar::FromUint64(1).Neg(), Scalar::FromUint64(5)},
      {RandomScalar(gen), RandomScalar(gen)},
      {RandomScalar(gen), RandomScalar(gen)},
  };
  for (const auto& [a, b] : cases) {
    EXPECT_EQ(Pair(p.Mul(a), q.Mul(b)), e.Pow(a * b));
    EXPECT_EQ(Pair(p.Mul(a), q), Pair(p, q.Mul(a)));
  }
  // Additive in each argument for unrelated points.
  const G1 p2 = G1::HashToPoint(std::vector<uint8_t>{'x'});
  const G2 q2 = q.Mul(RandomScalar(gen));
  EXPECT_EQ(Pair(p + p2, q), Pair(p, q) * Pair(p2, q));
  EXPECT_EQ(Pair(p, q + q2), Pair(p, q) * Pair(p, q2));
}

// A map that sends everything to one would pass all the bilinearity checks, so the first
// expectation is what rules it out.
TEST(PairingTest, NonDegenerateAndInverses) {
  const G1 p = G1::Generator();
  const G2 q = G2::Generator();
  EXPECT_FALSE(Pair(p, q).IsOne());
  EXPECT_TRUE((Pair(p, q) * Pair(p.Neg(), q)).IsOne());
  EXPECT_TRUE((Pair(p, q) * Pair(p, q.Neg())).IsOne());
  EXPECT_EQ(Pair(p, q).Inverse(), Pair(p.Neg(), q));
  EXPECT_TRUE(Pair(G1::Infinity(), q).IsOne());
  EXPECT_TRUE(Pair(p, G2::Infinity()).IsOne());
}

TEST(PairingTest, MultiPairIsTheProductOfPairings) {
  std::mt19937_64 gen(13);
  std::vector<G1> ps;
  std::vector<G2> qs;
  for (int n = 0; n < 5; ++n) {
    GT product = GT::One();
    for (size_t i = 0; i < ps.size(); ++i) product = product * Pair(ps[i], qs[i]);
    // Compared before the next pair is added, so the sizes run from 0 to 4, starting with the
    // empty product.
    EXPECT_EQ(MultiPair(ps, qs), product) << n << " pairs";
    // Next pair; the third has a point at infinity.
    ps.push_back(n == 2 ? G1::Infinity() : G1::Generator().Mul(RandomScalar(gen)));
    qs.push_back(G2::Generator().Mul(RandomScalar(gen)));
  }
  EXPECT_TRUE(MultiPair({}, {}).IsOne());
}

TEST(PairingTest, PairingCheck) {
  std::mt19937_64 gen(17);
  const Scalar a = RandomScalar(gen), b = RandomScalar(gen);
  const G1 p = G1::Generator();
  const G2 q = G2::Generator();
  // The exponents cancel: e(abP, Q) gives ab and e(-aP, bQ) gives -ab. With a = 2 and b = 3 that
  // is 6 - 6 = 0.
  const G1 ps[] = {p.Mul(a * b), p.Mul(a).Neg()};
  const G2 qs[] = {q, q.Mul(b)};
  EXPECT_TRUE(PairingCheck(ps, qs));
  // Now the exponent is ab - a^2, which is zero only if a is 0 or equals b; for 2 and 3 it is 6 -
  // 4 = 2.
  const G2 wrong[] = {q, q.Mul(a)};
  EXPECT_FALSE(PairingCheck(ps, wrong));
  // A point left without a partner fails the check rather than being dropped.
  const G1 unpaired[] = {p.Mul(a * b), p.Mul(a).Neg(), p};
  EXPECT_FALSE(PairingCheck(unpaired, qs));
}

// Prepared points give the same pairings as plain ones, alone, mixed with infinity on either
// side, and for the generator's shared lines.
TEST(PairingTest, PreparedPointsAgree) {
  std::mt19937_64 gen(29);
  std::vector<G1> ps;
  std::vector<G2> qs;
  for (int i = 0; i < 5; ++i) {
    ps.push_back(i == 1 ? G1::Infinity() : G1::Generator().Mul(RandomScalar(gen)));
    qs.push_back(i == 3 ? G2::Infinity() : G2::Generator().Mul(RandomScalar(gen)));
  }
  qs.push_back(G2::Generator());
  ps.push_back(G1::HashToPoint(std::vector<uint8_t>{'m'}));
  std::vector<G2Prepared> prepared;
  for (const G2& q : qs) prepared.emplace_back(q);
  // The pointers are taken in a second pass, once prepared has stopped growing; a reallocation
  // during emplace_back would leave earlier ones dangling.
  std::vector<const G2Prepared*> refs;
  for (const G2Prepared& q : prepared) refs.push_back(&q);
  EXPECT_TRUE(prepared[3].IsInfinity());
  // Every prefix is tried, so the infinities at indices 1 and 3 turn up both as the last pair and
  // in the middle.
  for (size_t n = 0; n <= ps.size(); ++n) {
    EXPECT_EQ(MultiPairPrepared(std::span(ps).first(n), std::span(refs).first(n)),
              MultiPair(std::span(ps).first(n), std::span(qs).first(n)))
        << n << " pairs";
  }
  const G1 g1 = G1::Generator();
  const G2Prepared* gen2 = &G2Prepared::Generator();
  EXPECT_EQ(Hex(MultiPairPrepared({&g1, 1}, {&gen2, 1}).Encode()), kPairingOfGenerators);
  // A second call must return the same object, not an equal copy, so pointers to it may be kept.
  EXPECT_EQ(&G2Prepared::Generator(), gen2);

  // The check: e(ab P, Q) e(-aP, bQ) = 1; unpaired points fail.
  const Scalar a = RandomScalar(gen), b = RandomScalar(gen);
  const G1 cp[] = {g1.Mul(a * b), g1.Mul(a).Neg()};
  const G2Prepared bq(G2::Generator().Mul(b));
  const G2Prepared* cq[] = {gen2, &bq};
  EXPECT_TRUE(PairingCheckPrepared(cp, cq));
  // Swapping the G2 points gives the exponent ab^2 - a, which is not zero for these scalars.
  const G2Prepared* wrong[] = {&bq, gen2};
  EXPECT_FALSE(PairingCheckPrepared(cp, wrong));
  EXPECT_FALSE(PairingCheckPrepared(std::span(cp).first(1), cq));
}

// The loops with combined lines and with prepared points against the reference loop, for up
// to four pairs (odd and even numbers of lines per step) with infinity on either side.
TEST(PairingTest, FastLoopsMatchTheReference) {
  std::mt19937_64 gen(37);
  std::vector<G1> ps;
  std::vector<G2> qs;
  for (int i = 0; i < 4; ++i) {
    ps.push_back(G1::Generator().Mul(RandomScalar(gen)));
    qs.push_back(i == 2 ? G2::Infinity() : G2::Generator().Mul(RandomScalar(gen)));
  }
  ps.push_back(G1::Infinity());
  qs.push_back(G2::Generator());
  std::vector<G2Prepared> prepared;
  for (const G2& q : qs) prepared.emplace_back(q);
  std::vector<const G2Prepared*> refs;
  for (const G2Prepared& q : prepared) refs.push_back(&q);
  for (size_t n = 1; n <= ps.size(); ++n) {
    const auto p = std::span(ps).first(n);
    // The loops are compared after the final exponentiation, because raw Miller values may differ
    // by line scalings in a subfield, which that power turns into one.
    const GT want = GT::FromFp12(internal::FinalExponentiation(
        reference::MillerLoop(p, std::span(qs).first(n))));
    EXPECT_EQ(MultiPair(p, std::span(qs).first(n)), want) << n;
    EXPECT_EQ(MultiPairPrepared(p, std::span(refs).first(n)), want) << n;
    // The first k pairs plain, the rest prepared.
    for (size_t k = 0; k <= n; ++k) {
      // k = 0 is all prepared and k = n all plain. For n = 3 and k = 1, the first pair goes in
      // plain and pairs two and three prepared.
      EXPECT_EQ(MultiPairMixed(p.first(k), std::span(qs).first(k), p.subspan(k),
                               std::span(refs).subspan(k, n - k)),
                want)
          << n << " pairs, " << k << " plain";
    }
  }
  const G1 g1[] = {G1::Generator(), G1::Generator().Neg()};
  const G2 g2[] = {G2::Generator()};
  const G2Prepared* gp[] = {&G2Prepared::Generator()};
  // e(P, Q) e(-P, Q) = 1 with one factor from each side, so it holds only if both sides feed the
  // same product.
  EXPECT_TRUE(PairingCheckMixed(std::span(g1).first(1), g2, std::span(g1).subspan(1), gp));
  EXPECT_FALSE(PairingCheckMixed(g1, g2, {}, {}));  // unpaired
}

TEST(GTTest, EncodingOfThePairingOfGenerators) {
  EXPECT_EQ(Hex(Pair(G1::Generator(), G2::Generator()).Encode()), kPairingOfGenerators);
  // 63 + 1 + 320 = 384 bytes. The 1 closes the second 32-byte coordinate, so the constant
  // coefficient is not written first.
  EXPECT_EQ(Hex(GT::One().Encode()), 
            std::string(63 * 2, '0') + "01" + std::string(320 * 2, '0'));
}

TEST(GTTest, DecodeRoundTripsAndRefuses) {
  const GT e = Pair(G1::Generator(), G2::Generator()).Pow(Scalar::FromUint64(12345));
  const std::array<uint8_t, 384> bytes = e.Encode();
  std::expected<GT, std::string> back = GT::Decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
  EXPECT_TRUE(GT::Decode(GT::One().Encode()).has_value());

  EXPECT_EQ(GT::Decode(std::span(bytes).first(383)).error(), "bn256: wrong length");
  std::vector<uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  EXPECT_EQ(GT::Decode(longer).error(), "bn256: wrong length");

  std::array<uint8_t, 384> big = bytes;
  // The field prime itself, the smallest value that is not reduced. Accepting it as zero would
  // give one element two encodings. It overwrites the third coordinate, and the error expected
  // shows that the range is checked before the subgroup.
  const std::vector<uint8_t> p =
      Unhex("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
  std::copy(p.begin(), p.end(), big.begin() + 64);
  EXPECT_EQ(GT::Decode(big).error(), "bn256: coordinate not reduced");

  // Elements of Fp12 outside GT: zero, a small integer, a Miller loop value before the final
  // exponentiation, and a cyclotomic element of the wrong order.
  std::array<uint8_t, 384> zero{};
  std::array<uint8_t, 384> two{};
  two[383] = 2;
  const G1 g1s[] = {G1::Generator()};
  const G2 g2s[] = {G2::Generator()};
  std::array<uint8_t, 384> miller;
  internal::MillerLoop(g1s, g2s).ToBytes(miller);
  Fp12 t = internal::MillerLoop(g1s, g2s);
  // The easy part of the final exponentiation: conjugation is the power p^6, so this is t^(p^6 -
  // 1), and the next step raises it to p^2 + 1. The result has order dividing p^4 - p^2 + 1, of
  // which r is just one factor, so a cyclotomic test alone would let it through.
  t = t.Conjugate() * t.Inverse();
  t = t.Frobenius(2) * t;  // cyclotomic, but its order has factors besides r
  std::array<uint8_t, 384> cyclotomic;
  t.ToBytes(cyclotomic);
  for (const auto& bad : {zero, two, miller, cyclotomic}) {
    EXPECT_EQ(GT::Decode(bad).error(), "bn256: element not in subgroup");
  }
}

TEST(GTTest, Powers) {
  std::mt19937_64 gen(19);
  const GT e = Pair(G1::Generator(), G2::Generator());
  const Scalar a = RandomScalar(gen), b = RandomScalar(gen);
  // Scalars add and multiply modulo r, so these identities also show that e has order dividing r.
  EXPECT_EQ(e.Pow(a) * e.Pow(b), e.Pow(a + b));
  EXPECT_EQ(e.Pow(a).Pow(b), e.Pow(a * b));
  EXPECT_TRUE(e.Pow(Scalar()).IsOne());
  EXPECT_EQ(e.Pow(Scalar::FromUint64(1)), e);
  EXPECT_EQ(e.Pow(Scalar::FromUint64(3)), e * e * e);
  // As a scalar -1 is r - 1, and e^(r - 1) is the inverse because e^r is one.
  EXPECT_EQ(e.Pow(Scalar::FromUint64(1).Neg()), e.Inverse());
  EXPECT_TRUE((e * e.Inverse()).IsOne());
}

}  // namespace
}  // namespace bn256
