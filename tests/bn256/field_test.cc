// The tower Fp < Fp2 < Fp6 < Fp12: each fast operation against a plain definition of it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bn256/fp.h"
#include "bn256/fp12.h"
#include "bn256/fp2.h"
#include "bn256/fp6.h"
#include "bn256/inverse.h"
#include "bn256/wide.h"

namespace bn256 {
namespace {

std::array<uint8_t, 32> Hex32(const std::string& hex) {
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {digits[x >> 4], digits[x & 15]};
  return s;
}

constexpr char kPHex[] = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47";
constexpr char kPMinus1Hex[] = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46";

Fp FpHex(const std::string& hex) { return *Fp::FromBytes(Hex32(hex)); }

// Random elements, with the edges of the range mixed in: the reductions go wrong there.
class Rng {
 public:
  Fp NextFp() {
    const uint64_t pick = gen_() % 8;
    if (pick == 0) return -Fp::One();
    if (pick == 1) return Fp::Zero();
    if (pick == 2) return -Fp::FromUint64(gen_() % 4 + 2);
    std::array<uint8_t, 32> b;
    for (auto& x : b) x = static_cast<uint8_t>(gen_());
    return Fp::FromBytesReduced(b);
  }
  Fp2 NextFp2() { return {NextFp(), NextFp()}; }
  Fp6 NextFp6() { return {NextFp2(), NextFp2(), NextFp2()}; }
  Fp12 NextFp12() { return {NextFp6(), NextFp6()}; }

 private:
  std::mt19937_64 gen_{20240611};
};

// a * b by double-and-add, which uses nothing but modular addition.
Fp SlowMul(const Fp& a, const Fp& b) {
  const internal::Limbs k = b.ToCanonical();
  Fp acc;
  for (int i = 255; i >= 0; --i) {
    acc = acc + acc;
    if ((k[i / 64] >> (i % 64)) & 1) acc = acc + a;
  }
  return acc;
}

Fp2 SchoolMul(const Fp2& a, const Fp2& b) {
  return {a.c0 * b.c0 - a.c1 * b.c1, a.c0 * b.c1 + a.c1 * b.c0};
}

Fp6 SchoolMul(const Fp6& a, const Fp6& b) {
  const Fp2 x[3] = {a.c0, a.c1, a.c2};
  const Fp2 y[3] = {b.c0, b.c1, b.c2};
  Fp2 r[5];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i + j] += x[i] * y[j];
  const Fp2 xi = {Fp::FromUint64(9), Fp::One()};
  return {r[0] + r[3] * xi, r[1] + r[4] * xi, r[2]};
}

Fp12 SchoolMul(const Fp12& a, const Fp12& b) {
  const Fp6 v = {Fp2::Zero(), Fp2::One(), Fp2::Zero()};
  return {SchoolMul(a.c0, b.c0) + SchoolMul(SchoolMul(a.c1, b.c1), v),
          SchoolMul(a.c0, b.c1) + SchoolMul(a.c1, b.c0)};
}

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

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string h = hex.size() % 2 ? "0" + hex : hex;
  for (size_t i = 0; i < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(FpTest, BytesRoundTripAndRange) {
  EXPECT_FALSE(Fp::FromBytes(Hex32(kPHex)).has_value());
  EXPECT_FALSE(Fp::FromBytes(Hex32(std::string(64, 'f'))).has_value());
  std::optional<Fp> top = Fp::FromBytes(Hex32(kPMinus1Hex));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, -Fp::One());
  std::array<uint8_t, 32> out;
  top->ToBytes(out);
  EXPECT_EQ(Hex(out), kPMinus1Hex);
  // 2^256 - 1 mod p
  Fp::FromBytesReduced(Hex32(std::string(64, 'f'))).ToBytes(out);
  EXPECT_EQ(Hex(out), "0e0a77c19a07df2f666ea36f7879462c0a78eb28f5c70b3dd35d438dc58f0d9c");
  Fp::FromBytesReduced(Hex32(kPHex)).ToBytes(out);
  EXPECT_EQ(Hex(out), std::string(64, '0'));
}

TEST(FpTest, MulKnownAnswer) {
  const Fp a = FpHex("1234567890abcdef1234567890abcdef1234567890abcdef1234567890abcdef");
  const Fp b = FpHex("2fedcba0987654321fedcba0987654321fedcba0987654321fedcba098765432");
  std::array<uint8_t, 32> out;
  (a * b).ToBytes(out);
  EXPECT_EQ(Hex(out), "0fd2208cebf916d38657e1b97d38a7feeca06a4628f515307a303e239a184a40");
  EXPECT_EQ((-Fp::One()) * (-Fp::One()), Fp::One());
}

TEST(FpTest, ArithmeticAgainstDefinitions) {
  Rng rng;
  for (int i = 0; i < 200; ++i) {
    const Fp a = rng.NextFp(), b = rng.NextFp(), c = rng.NextFp();
    ASSERT_EQ(a * b, SlowMul(a, b));
    EXPECT_EQ(a * b, b * a);
    EXPECT_EQ((a + b) * c, a * c + b * c);
    EXPECT_EQ(a - b + b, a);
    EXPECT_EQ(a + (-a), Fp::Zero());
    EXPECT_EQ(a.Halve().Double(), a);
    EXPECT_EQ(a.Square(), a * a);
    EXPECT_EQ(Fp::MulPlusMul(a, b, c, a), SlowMul(a, b) + SlowMul(c, a));
    EXPECT_EQ(Fp::MulMinusMul(a, b, c, a), SlowMul(a, b) - SlowMul(c, a));
    if (!a.IsZero()) {
      EXPECT_EQ(a * a.Inverse(), Fp::One());
    }
    const Fp sq = a.Square();
    std::optional<Fp> root = sq.Sqrt();
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(*root == a || *root == -a);
  }
  // Squares where every cross product and carry runs full.
  const Fp full = Fp::FromCanonical({~0ull, ~0ull, ~0ull, 0x30644e72e131a028});
  for (const Fp& a : {-Fp::One(), full, Fp::Zero(), Fp::One()}) {
    EXPECT_EQ(a.Square(), SlowMul(a, a));
  }
  // Two products with one reduction, where the sums run highest (p - 1 everywhere) and where
  // the subtrahend is zero (its negation is p itself).
  const Fp b = -Fp::One(), d = full;
  for (const Fp& a : {-Fp::One(), full, Fp::Zero(), Fp::One()}) {
    for (const Fp& c : {-Fp::One(), full, Fp::Zero(), Fp::One()}) {
      EXPECT_EQ(Fp::MulPlusMul(a, b, c, d), SlowMul(a, b) + SlowMul(c, d));
      EXPECT_EQ(Fp::MulMinusMul(a, b, c, d), SlowMul(a, b) - SlowMul(c, d));
    }
  }
  EXPECT_TRUE(Fp::Zero().Inverse().IsZero());
  // -1 is not a square mod p (p = 3 mod 4).
  EXPECT_FALSE((-Fp::One()).Sqrt().has_value());
}

// The binary symbol against Euler's criterion: the edges, small values (2 is a square as
// p = 7 mod 8, -1 is not), squares, non-squares (their products with -1) and random values.
TEST(FpTest, LegendreAgreesWithEuler) {
  const Fp full = Fp::FromCanonical({~0ull, ~0ull, ~0ull, 0x30644e72e131a028});
  struct Case {
    Fp x;
    int want;
  };
  const Case table[] = {
      {Fp::Zero(), 0},       {Fp::One(), 1},          {-Fp::One(), -1},
      {Fp::FromUint64(2), 1}, {-Fp::FromUint64(2), -1}, {Fp::FromUint64(4), 1},
      {-Fp::FromUint64(4), -1}, {FpHex(kPMinus1Hex) * FpHex(kPMinus1Hex), 1},
  };
  for (const Case& c : table) {
    EXPECT_EQ(c.x.LegendreVartime(), c.want) << Hex(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(c.x.ToCanonical().data()), 32));
    EXPECT_EQ(c.x.LegendreByPow(), c.want);
  }
  EXPECT_EQ(full.LegendreVartime(), full.LegendreByPow());
  Rng rng;
  int squares = 0, others = 0;
  for (int i = 0; i < 3000; ++i) {
    const Fp a = rng.NextFp();
    const int want = a.LegendreByPow();
    ASSERT_EQ(a.LegendreVartime(), want) << Hex(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(a.ToCanonical().data()), 32));
    (want == 1 ? squares : others)++;
    if (a.IsZero()) continue;
    EXPECT_EQ(a.Square().LegendreVartime(), 1);
    EXPECT_EQ((-a.Square()).LegendreVartime(), -1);
  }
  EXPECT_GT(squares, 0);
  EXPECT_GT(others, 0);
}

// Sums and differences at the edges of the range (where the conditional subtraction and
// the borrow's correction decide), against the same on plain 256-bit integers.
TEST(FpTest, AdditionAtTheEdges) {
  using internal::Limbs;
  const Limbs& p = internal::kFpModulus.m;
  auto add = [](const Limbs& a, const Limbs& b, Limbs* out) {  // returns the carry
    unsigned __int128 c = 0;
    for (int i = 0; i < 4; ++i) {
      c += static_cast<unsigned __int128>(a[i]) + b[i];
      (*out)[i] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    return static_cast<uint64_t>(c);
  };
  auto sub = [](const Limbs& a, const Limbs& b, Limbs* out) {  // returns the borrow
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned __int128 d = static_cast<unsigned __int128>(a[i]) - b[i] - borrow;
      (*out)[i] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    return borrow;
  };
  auto mod_add = [&](const Limbs& a, const Limbs& b) {
    Limbs s, t;
    add(a, b, &s);
    return sub(s, p, &t) ? s : t;
  };
  auto mod_sub = [&](const Limbs& a, const Limbs& b) {
    Limbs d, t;
    if (!sub(a, b, &d)) return d;
    add(d, p, &t);
    return t;
  };
  const Limbs half = (-Fp::One()).Halve().mont();  // (p - 1) / 2 as a value
  std::vector<Limbs> edges = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, half,
                              mod_add(half, {1, 0, 0, 0})};
  edges.push_back(mod_sub({0, 0, 0, 0}, {1, 0, 0, 0}));  // p - 1
  edges.push_back(mod_sub({0, 0, 0, 0}, {2, 0, 0, 0}));  // p - 2
  for (const Limbs& a : edges) {
    for (const Limbs& b : edges) {
      EXPECT_EQ((Fp::FromMont(a) + Fp::FromMont(b)).mont(), mod_add(a, b));
      EXPECT_EQ((Fp::FromMont(a) - Fp::FromMont(b)).mont(), mod_sub(a, b));
    }
    EXPECT_EQ((-Fp::FromMont(a)).mont(), mod_sub({0, 0, 0, 0}, a));
    EXPECT_EQ(Fp::FromMont(a).Double().mont(), mod_add(a, a));
  }
}

// Both inversions (safegcd, constant and variable time) against Fermat's a^(p-2), on random
// values and on values where the gcd steps take unusual paths: small ones, powers of two
// (long runs of halvings), p - 1, (p - 1) / 2 and values next to 2^254.
TEST(FpTest, InversesAgreeWithFermat) {
  const internal::Limbs p_minus_2 = {0x3c208c16d87cfd45, 0x97816a916871ca8d,
                                     0xb85045b68181585d, 0x30644e72e131a029};
  std::vector<Fp> values = {Fp::One(), Fp::FromUint64(2), Fp::FromUint64(3), -Fp::One(),
                            -Fp::FromUint64(2), (-Fp::One()).Halve(), Fp::One().Halve()};
  Fp two_k = Fp::One();
  for (int k = 0; k < 256; ++k, two_k = two_k.Double()) values.push_back(two_k);
  // 2^254 - 1 - j, taken mod p.
  for (uint64_t j = 0; j < 4; ++j) {
    std::array<uint8_t, 32> b;
    b.fill(0xff);
    b[0] = 0x3f;
    b[31] = static_cast<uint8_t>(0xff - j);
    values.push_back(Fp::FromBytesReduced(b));
  }
  Rng rng;
  for (int i = 0; i < 2000; ++i) values.push_back(rng.NextFp());
  for (const Fp& a : values) {
    const Fp want = a.Pow(p_minus_2);
    ASSERT_EQ(a.Inverse(), want);
    ASSERT_EQ(a.InverseVartime(), want);
  }
  EXPECT_TRUE(Fp::Zero().Inverse().IsZero());
  EXPECT_TRUE(Fp::Zero().InverseVartime().IsZero());
}

TEST(FpTest, BatchInverse) {
  Rng rng;
  for (size_t n : {0, 1, 2, 7}) {
    std::vector<Fp> xs;
    for (size_t i = 0; i < n; ++i) xs.push_back(i == 3 ? Fp::Zero() : rng.NextFp());
    std::vector<Fp> inv = xs;
    internal::BatchInverseVartime<Fp>(inv);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(inv[i], xs[i].Inverse()) << n << " " << i;
  }
  std::vector<Fp2> ys = {{Fp::FromUint64(3), Fp::FromUint64(4)}, Fp2::Zero(), Fp2::One()};
  std::vector<Fp2> inv = ys;
  internal::BatchInverseVartime<Fp2>(inv);
  for (size_t i = 0; i < ys.size(); ++i) {
    EXPECT_EQ(inv[i], ys[i].Inverse());
    EXPECT_EQ(inv[i], ys[i].InverseVartime());
  }
}

// The portable multiplication and the mulx one (taken at run time where the processor has
// it) agree, including at the top of their input ranges where the carries run furthest.
TEST(FpTest, BothMultipliersAgree) {
  using internal::kFpModulus;
  Rng rng;
  const internal::Limbs p_minus_1 = (-Fp::One()).mont();
  for (int i = 0; i < 500; ++i) {
    const internal::Limbs a = i == 0 ? p_minus_1 : rng.NextFp().mont();
    const internal::Limbs b = i < 2 ? p_minus_1 : rng.NextFp().mont();
    const internal::Limbs portable = internal::MontMul<kFpModulus>(a, b);
    ASSERT_EQ(portable, internal::MontReduce<kFpModulus>(internal::MulWide(a, b)));
    ASSERT_EQ(portable, internal::MontMulFast<kFpModulus>(a, b));
    ASSERT_EQ(Fp::FromMont(portable), SlowMul(Fp::FromMont(a), Fp::FromMont(b)));
    // Unreduced factors below 2^255, as Fp2 passes them.
    const internal::Limbs sa = internal::AddNoReduce(a, a), sb = internal::AddNoReduce(b, a);
    ASSERT_EQ(internal::MulWide(sa, sb), internal::MulWideFast(sa, sb));
  }
  // Wide inputs up to p * 2^256 - 1, the largest the reduction takes; that one is
  // -1 / 2^256 mod p, which MontMul finds as (p - 1) * 1 / 2^256.
  const internal::Limbs pm1 = {kFpModulus.m[0] - 1, kFpModulus.m[1], kFpModulus.m[2],
                               kFpModulus.m[3]};
  internal::Wide top;
  for (int i = 0; i < 4; ++i) top[i] = ~uint64_t{0}, top[i + 4] = pm1[i];
  const internal::Limbs expected = internal::MontMul<kFpModulus>(pm1, {1, 0, 0, 0});
  EXPECT_EQ(internal::MontReduce<kFpModulus>(top), expected);
  EXPECT_EQ(internal::MontReduceFast<kFpModulus>(top), expected);
  const internal::Wide zero{};
  EXPECT_EQ(internal::MontReduceFast<kFpModulus>(zero), internal::Limbs{});
}

#if BN256_MULX  // builds without the mulx code have no such products
// The one-pass products of the mulx code against the double-width product and its
// reduction, over the whole of their input ranges' ends: factors up to 2p - 1, and in sums
// of two products the second factors up to p (where p - x for x = 0 lands).
TEST(FpTest, OnePassProductsAgree) {
  if (!internal::kHaveMulx) GTEST_SKIP() << "the processor has no mulx";
  using internal::kFpModulus;
  using internal::Limbs;
  const Limbs p = kFpModulus.m;
  const Limbs two_p = internal::AddNoReduce(p, p);
  auto minus_one = [](Limbs x) {
    for (auto& w : x) {
      if (w-- != 0) break;
    }
    return x;
  };
  Rng rng;
  std::vector<Limbs> narrow = {{}, {1, 0, 0, 0}, minus_one(p), p};
  std::vector<Limbs> wide = {{}, {1, 0, 0, 0}, minus_one(p), p, minus_one(two_p)};
  for (int i = 0; i < 12; ++i) {
    const Limbs x = rng.NextFp().mont(), y = rng.NextFp().mont();
    narrow.push_back(x);
    wide.push_back(internal::AddNoReduce(x, y));
  }
  auto reduce = [](const internal::Wide& t) {
    return internal::MontReduce<kFpModulus>(t);
  };
  for (const Limbs& a : wide) {
    for (const Limbs& b : wide) {
      ASSERT_EQ(internal::MontMulMulx(a, b), reduce(internal::MulWide(a, b)));
    }
    for (const Limbs& b : narrow) {
      for (const Limbs& c : wide) {
        for (const Limbs& d : narrow) {
          const internal::Wide sum = internal::WideAdd(internal::MulWide(a, b), internal::MulWide(c, d));
          ASSERT_EQ(internal::MontMul2Mulx(a, b, c, d), reduce(sum));
        }
      }
    }
  }
}
#endif

// Values below 16p reduced from their top bits: at every multiple of p up to 16p, one below
// it, and at the top of the range.
TEST(FpTest, SmallReductionCoversItsRange) {
  using internal::Limbs5;
  const internal::Limbs& p = internal::kFpModulus.m;
  auto times = [&p](uint64_t k, uint64_t minus) {
    Limbs5 r{};
    unsigned __int128 c = 0;
    for (int i = 0; i < 4; ++i) {
      c += static_cast<unsigned __int128>(k) * p[i];
      r[i] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    r[4] = static_cast<uint64_t>(c);
    for (auto& w : r) {  // r - minus, minus < 2^64
      const uint64_t before = w;
      w -= minus;
      minus = before < minus ? 1 : 0;
    }
    return r;
  };
  Rng rng;
  for (uint64_t k = 0; k <= 16; ++k) {
    for (uint64_t minus : {0, 1, 2}) {
      if (k == 0 && minus != 0) continue;
      if (k == 16 && minus == 0) continue;
      const Limbs5 x = times(k, minus);
      // x = k p - minus = -minus mod p
      EXPECT_EQ(Fp::FromMont(internal::ReduceSmall(x)), -Fp::FromMont({minus, 0, 0, 0}))
          << k << " " << minus;
    }
    // k p plus an element: the element itself.
    const Fp e = rng.NextFp();
    if (k < 15) {
      const Limbs5 x = internal::Plus(times(k, 0), e.mont());
      EXPECT_EQ(Fp::FromMont(internal::ReduceSmall(x)), e) << k;
    }
  }
}

// t / 2^256 mod p the long way: t = hi 2^256 + lo gives hi + lo / 2^256, with hi taken mod p
// by subtraction and lo reduced where the plain reduction takes it.
Fp ReduceByHalves(const internal::Wide& t) {
  internal::Limbs hi = {t[4], t[5], t[6], t[7]};
  for (int i = 0; i < 5; ++i) hi = internal::ReduceOnce<internal::kFpModulus>(hi);
  const internal::Wide lo = {t[0], t[1], t[2], t[3], 0, 0, 0, 0};
  return Fp::FromMont(hi) + Fp::FromMont(internal::MontReduce<internal::kFpModulus>(lo));
}

internal::Wide MinusOne(internal::Wide t) {
  for (int i = 0; i < 8; ++i) {
    if (t[i]-- != 0) break;
  }
  return t;
}

// The reductions with more final subtractions take inputs up to 15 p^2 and 22 p^2; both
// multipliers agree with a reduction done another way, at the top of each range too.
TEST(FpTest, LongerReductionsCoverTheirRange) {
  using internal::kFpModulus;
  using internal::kP2Multiples;
  std::mt19937_64 gen(99);
  std::vector<internal::Wide> inputs = {MinusOne(kP2Multiples[5]), MinusOne(kP2Multiples[15]),
                                        MinusOne(kP2Multiples[22]), kP2Multiples[22 - 1],
                                        internal::Wide{}};
  for (int i = 0; i < 200; ++i) {
    internal::Wide t;
    for (auto& w : t) w = gen();
    t[7] %= kP2Multiples[22][7];  // below 22 p^2
    inputs.push_back(t);
  }
  for (const internal::Wide& t : inputs) {
    const Fp want = ReduceByHalves(t);
    EXPECT_EQ(Fp::FromMont(internal::MontReduce<kFpModulus, 3>(t)), want);
    EXPECT_EQ(Fp::FromMont(internal::MontReduceFast<kFpModulus, 3>(t)), want);
    if (t[7] < kP2Multiples[15][7]) {
      EXPECT_EQ(Fp::FromMont(internal::MontReduce<kFpModulus, 2>(t)), want);
      EXPECT_EQ(Fp::FromMont(internal::MontReduceFast<kFpModulus, 2>(t)), want);
    }
  }
}

// The masked correction of a double-width difference: the mulx form against the portable
// one, on both signs of the difference and at its ends.
TEST(FpTest, DoubleWidthSubtraction) {
  using internal::kP2Multiples;
  std::mt19937_64 gen(101);
  auto below = [&gen](int k) {
    internal::Wide t;
    for (auto& w : t) w = gen();
    t[7] %= kP2Multiples[k][7];
    return t;
  };
  const internal::Wide zero{};
  const internal::Wide top = MinusOne(kP2Multiples[4]);
  std::vector<std::pair<internal::Wide, internal::Wide>> cases = {
      {zero, zero}, {zero, top}, {top, zero}, {top, top}};
  for (int i = 0; i < 200; ++i) cases.push_back({below(4), below(4)});
  for (const auto& [a, b] : cases) {
    const internal::Wide got = internal::WideSubFix<4>(a, b);
    EXPECT_EQ(got, internal::WideSubFixPortable<4>(a, b));
    // Same residue: a - b = got - (0 or 4 p^2).
    EXPECT_EQ(ReduceByHalves(got) - ReduceByHalves(a) + ReduceByHalves(b), Fp::Zero());
  }
}

TEST(Fp2Test, ArithmeticAgainstDefinitions) {
  Rng rng;
  const Fp2 xi = {Fp::FromUint64(9), Fp::One()};
  for (int i = 0; i < 200; ++i) {
    const Fp2 a = rng.NextFp2(), b = rng.NextFp2();
    ASSERT_EQ(a * b, SchoolMul(a, b));
    EXPECT_EQ(a.Square(), SchoolMul(a, a));
    EXPECT_EQ(a.MulByXi(), SchoolMul(a, xi));
    EXPECT_EQ(a.MulByXiPlus(b), SchoolMul(a, xi) + b);
    EXPECT_EQ(a * b.c0, SchoolMul(a, {b.c0, Fp::Zero()}));
    const Fp2 c = rng.NextFp2(), d = rng.NextFp2();
    EXPECT_EQ(Fp2::MulPlusMul(a, b, c, d), SchoolMul(a, b) + SchoolMul(c, d));
    EXPECT_EQ(Fp2::MulMinusMul(a, b, c, d), SchoolMul(a, b) - SchoolMul(c, d));
    if (!a.IsZero()) {
      EXPECT_EQ(a * a.Inverse(), Fp2::One());
    }
  }
  const Fp2 i = {Fp::Zero(), Fp::One()};
  EXPECT_EQ(i.Square(), -Fp2::One());
  // Times xi with the largest and smallest parts, where its five-limb sums run highest
  // (9 (p - 1) + p - 0 + p - 1) and where p - 0 enters unreduced.
  const Fp top = -Fp::One();
  for (const Fp2& a : {Fp2{top, top}, Fp2{top, Fp::Zero()}, Fp2{Fp::Zero(), top}, Fp2::Zero()}) {
    for (const Fp2& b : {Fp2{top, top}, Fp2::Zero(), Fp2{Fp::Zero(), top}}) {
      EXPECT_EQ(a.MulByXi(), SchoolMul(a, xi));
      EXPECT_EQ(a.MulByXiPlus(b), SchoolMul(a, xi) + b);
      // Four products in one reduction: all factors p - 1, and zeros whose negation is p.
      EXPECT_EQ(Fp2::MulPlusMul(a, b, b, a), SchoolMul(a, b) + SchoolMul(b, a));
      const Fp2 all_top = {top, top};
      EXPECT_EQ(Fp2::MulMinusMul(a, b, b, all_top), SchoolMul(a, b) - SchoolMul(b, all_top));
    }
  }
}

TEST(Fp2Test, BytesPutImaginaryPartFirst) {
  const Fp2 a = {Fp::FromUint64(1), Fp::FromUint64(2)};
  std::array<uint8_t, 64> out;
  a.ToBytes(out);
  EXPECT_EQ(Hex(out), std::string(63, '0') + "2" + std::string(63, '0') + "1");
  EXPECT_EQ(Fp2::FromBytes(out), a);
  std::array<uint8_t, 64> bad = out;
  std::copy_n(Hex32(kPHex).begin(), 32, bad.begin());
  EXPECT_FALSE(Fp2::FromBytes(bad).has_value());
}

TEST(Fp6Test, ArithmeticAgainstDefinitions) {
  Rng rng;
  const Fp6 v = {Fp2::Zero(), Fp2::One(), Fp2::Zero()};
  for (int i = 0; i < 100; ++i) {
    const Fp6 a = rng.NextFp6(), b = rng.NextFp6();
    ASSERT_EQ(a * b, SchoolMul(a, b));
    EXPECT_EQ(a.Square(), SchoolMul(a, a));
    EXPECT_EQ(a.MulByV(), SchoolMul(a, v));
    EXPECT_EQ(a.MulBy01(b.c0, b.c1), SchoolMul(a, {b.c0, b.c1, Fp2::Zero()}));
    if (!a.IsZero()) {
      EXPECT_EQ(a * a.Inverse(), Fp6::One());
    }
  }
  EXPECT_EQ(SchoolMul(SchoolMul(v, v), v), (Fp6{{Fp::FromUint64(9), Fp::One()}, {}, {}}));
}

TEST(Fp12Test, ArithmeticAgainstDefinitions) {
  Rng rng;
  for (int i = 0; i < 50; ++i) {
    const Fp12 a = rng.NextFp12(), b = rng.NextFp12();
    ASSERT_EQ(a * b, SchoolMul(a, b));
    EXPECT_EQ(a.Square(), SchoolMul(a, a));
    const Fp12 line = {{b.c0.c0, {}, {}}, {b.c1.c0, b.c1.c1, {}}};
    EXPECT_EQ(a.MulByLine(b.c0.c0, b.c1.c0, b.c1.c1), SchoolMul(a, line));
    const Fp12 line_one = {{Fp2::One(), {}, {}}, {b.c1.c0, b.c1.c1, {}}};
    EXPECT_EQ(a.MulByLineOne(b.c1.c0, b.c1.c1), SchoolMul(a, line_one));
    const Fp12 other = {{a.c0.c1, {}, {}}, {b.c0.c2, a.c1.c2, {}}};
    const Fp12 product =
        Fp12::LineProduct(b.c0.c0, b.c1.c0, b.c1.c1, a.c0.c1, b.c0.c2, a.c1.c2);
    EXPECT_EQ(product, SchoolMul(line, other));
    EXPECT_EQ(a.MulByLineProduct(product), SchoolMul(a, product));
    if (!a.IsZero()) {
      EXPECT_EQ(a * a.Inverse(), Fp12::One());
    }
  }
}

TEST(Fp12Test, FrobeniusIsThePowerP) {
  Rng rng;
  const std::vector<uint8_t> p = Bytes(kPHex);
  for (int i = 0; i < 3; ++i) {
    const Fp12 a = rng.NextFp12();
    const Fp12 ap = Pow(a, p);
    EXPECT_EQ(a.Frobenius(1), ap);
    EXPECT_EQ(a.Frobenius(2), ap.Frobenius(1));
    EXPECT_EQ(a.Frobenius(3), ap.Frobenius(2));
    // p^6 is the conjugation.
    EXPECT_EQ(a.Frobenius(3).Frobenius(3), a.Conjugate());
  }
}

TEST(Fp12Test, CyclotomicSquareMatchesSquareInTheSubgroup) {
  Rng rng;
  for (int i = 0; i < 20; ++i) {
    const Fp12 a = rng.NextFp12();
    Fp12 t = a.Conjugate() * a.Inverse();
    t = t.Frobenius(2) * t;  // now of order dividing p^4 - p^2 + 1
    EXPECT_EQ(t.CyclotomicSquare(), t.Square());
    EXPECT_EQ(t * t.Conjugate(), Fp12::One());
  }
  // Outside the subgroup the shortcut does not hold, which is why GT checks membership.
  const Fp12 two = {{{Fp::FromUint64(2), {}}, {}, {}}, {}};
  EXPECT_NE(two.CyclotomicSquare(), two.Square());
}

TEST(Fp12Test, BytesRoundTrip) {
  Rng rng;
  const Fp12 a = rng.NextFp12();
  std::array<uint8_t, 384> out;
  a.ToBytes(out);
  EXPECT_EQ(Fp12::FromBytes(out), a);
  // The coefficient order: c0.c0 first, c1.c2 last, imaginary part first within each.
  Fp12 unit;
  unit.c1.c2.c0 = Fp::One();
  unit.ToBytes(out);
  EXPECT_EQ(out[383], 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 383);
  std::copy_n(Hex32(kPHex).begin(), 32, out.begin() + 352);
  EXPECT_FALSE(Fp12::FromBytes(out).has_value());
}

}  // namespace
}  // namespace bn256
