// G1 and G2: group laws, the two scalar multiplications, encodings and what Decode refuses.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "bn256/g1.h"
#include "bn256/g2.h"

namespace bn256 {
namespace {

std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

constexpr char kP[] = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47";

// A point of the twist outside G2: x = 1.
constexpr char kTwistPointOutsideG2[] =
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000001"
    "0d1271953ed9ea0836846e70a1934187998c7f790cb4d7511b7f8da82de048a4"
    "2869111d5381f072f8e2728fdb825a51aadd70e52c9830e9ab4b871c0531f1bb";

Scalar RandomScalar(std::mt19937_64& gen) {
  std::array<uint8_t, 32> b;
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return Scalar::FromBytes(b);
}

// Scalars where windowed and NAF code has its edges.
std::vector<Scalar> ScalarTable() {
  std::mt19937_64 gen(3);
  std::vector<Scalar> t = {Scalar(),
                           Scalar::FromUint64(1),
                           Scalar::FromUint64(2),
                           Scalar::FromUint64(15),
                           Scalar::FromUint64(16),
                           Scalar::FromUint64(17),
                           Scalar::FromUint64(31),
                           Scalar::FromUint64(0xffffffffffffffff),
                           Scalar::FromUint64(1).Neg(),  // r - 1
                           Scalar::FromUint64(2).Neg()};
  for (int i = 0; i < 6; ++i) t.push_back(RandomScalar(gen));
  return t;
}

// The same tests for both groups.
template <class G>
class GroupTest : public ::testing::Test {};
using Groups = ::testing::Types<G1, G2>;
TYPED_TEST_SUITE(GroupTest, Groups);

TYPED_TEST(GroupTest, GroupLaws) {
  using G = TypeParam;
  const G g = G::Generator();
  const G o = G::Infinity();
  EXPECT_TRUE(o.IsInfinity());
  EXPECT_FALSE(g.IsInfinity());
  EXPECT_EQ(g + o, g);
  EXPECT_EQ(o + g, g);
  EXPECT_TRUE((g - g).IsInfinity());
  EXPECT_TRUE((g + g.Neg()).IsInfinity());
  EXPECT_EQ(g + g, g.Mul(Scalar::FromUint64(2)));
  EXPECT_EQ(g + g + g, g.Mul(Scalar::FromUint64(3)));
  EXPECT_NE(g + g, g);
  std::mt19937_64 gen(5);
  for (int i = 0; i < 4; ++i) {
    const Scalar a = RandomScalar(gen), b = RandomScalar(gen);
    EXPECT_EQ(g.Mul(a) + g.Mul(b), g.Mul(a + b));
    EXPECT_EQ(g.Mul(a).Mul(b), g.Mul(a * b));
    EXPECT_EQ(g.Mul(a) - g.Mul(b), g.Mul(a - b));
    // Addition of equal points (not through the doubling call) and of a point and its negation.
    const G x = g.Mul(a);
    EXPECT_EQ(x + g.Mul(a), g.Mul(a + a));
    EXPECT_TRUE((x + g.Mul(a.Neg())).IsInfinity());
  }
  // The order is r.
  EXPECT_EQ(g.Mul(Scalar::FromUint64(1).Neg()), g.Neg());
}

TYPED_TEST(GroupTest, MulSecretEqualsMul) {
  using G = TypeParam;
  std::mt19937_64 gen(9);
  const G bases[] = {G::Generator(), G::Generator().Mul(RandomScalar(gen)), G::Infinity()};
  for (const G& base : bases) {
    for (const Scalar& k : ScalarTable()) {
      EXPECT_EQ(base.MulSecret(k), base.Mul(k));
      EXPECT_EQ(base.MulSecret(k).Encode(), base.Mul(k).Encode());
    }
  }
  EXPECT_TRUE(G::Generator().MulSecret(Scalar()).IsInfinity());
}

TYPED_TEST(GroupTest, EncodeDecodeRoundTrip) {
  using G = TypeParam;
  for (const Scalar& k : ScalarTable()) {
    const G x = G::Generator().Mul(k);
    const auto bytes = x.Encode();
    std::expected<G, std::string> back = G::Decode(bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, x);
    EXPECT_EQ(back->Encode(), bytes);
  }
  const auto zero = G::Infinity().Encode();
  EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](uint8_t b) { return b == 0; }));
  std::expected<G, std::string> inf = G::Decode(zero);
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(inf->IsInfinity());
}

TYPED_TEST(GroupTest, DecodeRefuses) {
  using G = TypeParam;
  const auto good = G::Generator().Encode();
  const size_t n = good.size();
  std::vector<uint8_t> bytes(good.begin(), good.end());

  EXPECT_EQ(G::Decode(std::span(bytes).first(n - 1)).error(), "bn256: wrong length");
  bytes.push_back(0);
  EXPECT_EQ(G::Decode(bytes).error(), "bn256: wrong length");
  EXPECT_EQ(G::Decode({}).error(), "bn256: wrong length");
  bytes.pop_back();

  // Each 32-byte coordinate in turn set to p, and to p + the original value mod 2^256 where
  // that still fits: both are refused, not reduced.
  const std::vector<uint8_t> p = Unhex(kP);
  for (size_t at = 0; at < n; at += 32) {
    std::vector<uint8_t> b = bytes;
    std::copy(p.begin(), p.end(), b.begin() + at);
    EXPECT_EQ(G::Decode(b).error(), "bn256: coordinate not reduced") << "at " << at;
    std::fill(b.begin() + at, b.begin() + at + 32, 0xff);
    EXPECT_EQ(G::Decode(b).error(), "bn256: coordinate not reduced") << "at " << at;
  }
  // Off the curve: y changed by one.
  std::vector<uint8_t> off = bytes;
  off[n - 1] ^= 1;
  EXPECT_EQ(G::Decode(off).error(), "bn256: point not on curve");
  // Only one coordinate zero is not the point at infinity.
  std::vector<uint8_t> half = bytes;
  std::fill(half.begin() + n / 2, half.end(), 0);
  EXPECT_FALSE(G::Decode(half).has_value());
}

TYPED_TEST(GroupTest, ToAffineBatchMatchesToAffine) {
  using G = TypeParam;
  std::mt19937_64 gen(23);
  // Projective points with z != 1 (sums), the generator (z = 1) and the point at infinity.
  std::vector<G> points = {G::Generator(), G::Infinity(),
                           G::Generator().Mul(RandomScalar(gen)) + G::Generator(),
                           G::Generator().Mul(RandomScalar(gen)), G::Infinity()};
  using F = std::conditional_t<std::is_same_v<G, G1>, Fp, Fp2>;
  std::vector<F> x(points.size()), y(points.size());
  auto finite = std::make_unique<bool[]>(points.size());
  G::ToAffineBatch(points, x, y, std::span<bool>(finite.get(), points.size()));
  for (size_t i = 0; i < points.size(); ++i) {
    F ax, ay;
    const bool ok = points[i].ToAffine(&ax, &ay);
    EXPECT_EQ(finite[i], ok) << i;
    if (ok) {
      EXPECT_EQ(x[i], ax) << i;
      EXPECT_EQ(y[i], ay) << i;
    }
  }
  G::ToAffineBatch({}, {}, {}, {});
}

TEST(G1Test, GeneratorAndHash) {
  const auto g = G1::Generator().Encode();
  EXPECT_EQ(g[31], 1);
  EXPECT_EQ(g[63], 2);
  const std::vector<uint8_t> m = {'a', 'b', 'c'};
  const G1 h = G1::HashToPoint(m);
  EXPECT_EQ(h, G1::HashToPoint(m));
  EXPECT_NE(h, G1::HashToPoint(std::vector<uint8_t>{'a', 'b', 'd'}));
  EXPECT_TRUE(G1::Decode(h.Encode()).has_value());  // on the curve
}

// The hash as it was first written: a root tried on each candidate x = SHA-256(m), x + 1, ...
// Peers must keep finding the very same points.
G1 ReferenceHash(std::span<const uint8_t> m) {
  uint8_t digest[32];
  SHA256(m.data(), m.size(), digest);
  Fp x = Fp::FromBytesReduced(std::span<const uint8_t, 32>(digest, 32));
  for (;;) {
    const Fp rhs = x.Square() * x + internal::G1Curve::kB;
    if (std::optional<Fp> y = rhs.Sqrt()) {
      std::array<uint8_t, 64> enc;
      x.ToBytes(std::span<uint8_t, 64>(enc).first<32>());
      y->ToBytes(std::span<uint8_t, 64>(enc).subspan<32, 32>());
      return *G1::Decode(enc);
    }
    x += Fp::One();
  }
}

TEST(G1Test, HashFindsTheSamePointsAsBefore) {
  std::mt19937_64 gen(7);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> m(gen() % 80);
    for (uint8_t& b : m) b = static_cast<uint8_t>(gen());
    ASSERT_EQ(G1::HashToPoint(m).Encode(), ReferenceHash(m).Encode()) << i;
  }
  // Stored encodings, as the trial roots found them.
  struct Case {
    std::string message, encoding;
  };
  const Case table[] = {
      {"",
       "221f8a7714359b6db9baddee936a57adc9a8979ec2d46917b41368c0165ec33a"
       "2a05536f2b20da52c6ae18e4a02e2aec0a7f35497cfd27b9084ef5c0147b1442"},
      {"abc",
       "294b2b66eb6cef6d18506fbad92a190ae97f21ef5cc21af4ffaf5b1d68891dd8"
       "2b224bd4a48a537d3efd9570565c896fc795b3a8ee352d9abc453eb1b026097e"},
  };
  for (const Case& c : table) {
    const std::vector<uint8_t> m(c.message.begin(), c.message.end());
    const auto enc = G1::HashToPoint(m).Encode();
    EXPECT_EQ(enc, ReferenceHash(m).Encode()) << c.message;
    std::string hex;
    for (uint8_t b : enc) hex += {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
    EXPECT_EQ(hex, c.encoding) << c.message;
  }
}

// Points of each small prime order of the twist's cofactor 10069 * 5864401 * 1875725156269 *
// (a 177-bit prime), each (N / q) times the point with x = 1 for the group order N.
constexpr const char* kSmallOrderPoints[] = {
    "0f0a87c117963381ad55ab9b17e3c4f9533ef81d16b752be905d1a444b98251925d0b2ba5c369c1dbbfed41ccb191fe4"
    "df508cf88faf370494b4867a332815ec01961c59a0d89a4d27fe2b87137614a142c3ad7ada8b3fb5580462e2a5a99847"
    "2e4585f85183195d71c90a2d1d38655cb0ff30b352fdf58d6a36d8fbb3ee84a1",
    "04c0bc1439e9c27f2b24350ab6b24fc772a89925068eec87a9661ff29f7064f52da528bc66ffd99ba99250159b3db2bd"
    "6a2faf8f78b5f453f36c5dc1ab3e1e270c5532a193b14f6ea35f1aafeb9e33684794470e4919e7941947eb752ba75796"
    "26c185cde0d1f020378cba3bc799810f2d24b2a211ea6f4023176f4f3216800e",
    "0ac87d1f510193f8ac32c63f9be71fb595796f1885ea8b4c73bfa62a1db2497a11d12649badae47b77ee7b134da694df"
    "5a469fd30ea2ac044bac10c82d4441b6200412d99ad0fe748d1052473888fcd1c3de14f7ae293fc9ddf714809b66a6ce"
    "03a49be7c75f6ed3c654e8844f61ea7835dc882ff37181057d2af3f46a157b40",
    "19c4bade9b7f609c7f36fa3c073de11eb3ad403ca29bfdfad930a67dda16a13d0be4b6d3d11471e53d9211b786c1525b"
    "cc2d3c7545065c84830456941eb064bf0a68b5001287088f535d9bc83eeaafb60045136c4a2b0ac972a9397e16a2b6bb"
    "017cd2fcf0d1c96e015f356a7771083c7e0c98d36b089c60d75e7dc056faed6b",
};

// The affine-base multiplications (windowed on a common z, and plain NAF; mixed additions)
// against the Jacobian windowed one, over the edge scalars, u, r itself and the largest
// four-limb value, on both curves; and the mixed addition's own cases: the accumulator at
// infinity, equal to the point, and its negation.
template <class Ops>
void CheckAffineMultiplication(const typename Ops::P& base) {
  using F = typename Ops::F;
  F x, y;
  ASSERT_TRUE(Ops::ToAffineVartime(base, &x, &y));
  std::vector<internal::Limbs> ks;
  for (const Scalar& k : ScalarTable()) ks.push_back(k.limbs());
  ks.push_back({0x44e992b44a6909f1, 0, 0, 0});  // u, the subgroup check's scalar
  ks.push_back({0x43e1f593f0000001, 0x2833e84879b97091, 0xb85045b68181585d,
                0x30644e72e131a029});  // r
  ks.push_back({~0ull, ~0ull, ~0ull, ~0ull});
  const typename Ops::P a = Ops::FromAffine(x, y);
  for (const internal::Limbs& k : ks) {
    std::ostringstream scalar;
    scalar << std::hex << k[3] << " " << k[2] << " " << k[1] << " " << k[0];
    SCOPED_TRACE(scalar.str());
    const typename Ops::P want = Ops::MulVartime(a, k);
    EXPECT_TRUE(Ops::Equal(Ops::MulAffineVartime(x, y, k), want));
    EXPECT_TRUE(Ops::Equal(Ops::MulAffineNafVartime(x, y, k), want));
  }
  const typename Ops::P three = Ops::MulVartime(a, {3, 0, 0, 0});
  EXPECT_TRUE(Ops::Equal(Ops::AddAffine(typename Ops::P{}, x, y), a));
  EXPECT_TRUE(Ops::Equal(Ops::AddAffine(a, x, y), Ops::Double(a)));
  EXPECT_TRUE(Ops::Equal(Ops::AddAffine(three, x, y), Ops::MulVartime(a, {4, 0, 0, 0})));
  EXPECT_TRUE(Ops::IsInfinity(Ops::AddAffine(Ops::Neg(a), x, y)));
  // A Jacobian accumulator with z != 1 (three is one).
  EXPECT_TRUE(Ops::Equal(Ops::AddAffine(Ops::Neg(three), x, y), Ops::Neg(Ops::Double(a))));
}

TEST(CurveOpsTest, AffineMultiplicationAgreesWithWindowed) {
  std::mt19937_64 gen(5);
  const Scalar k = RandomScalar(gen);
  G1 g1 = G1::Generator().Mul(k);
  G2 g2 = G2::Generator().Mul(k);
  Fp x1, y1;
  Fp2 x2, y2;
  ASSERT_TRUE(g1.ToAffine(&x1, &y1));
  ASSERT_TRUE(g2.ToAffine(&x2, &y2));
  CheckAffineMultiplication<internal::G1Ops>(internal::G1Ops::FromAffine(x1, y1));
  CheckAffineMultiplication<internal::G2Ops>(internal::G2Ops::FromAffine(x2, y2));
  // A point of the twist outside G2, where u Q is not in G2 either.
  std::expected<G2, std::string> outside = G2::DecodeOnCurve(Unhex(kTwistPointOutsideG2));
  ASSERT_TRUE(outside.has_value());
  ASSERT_TRUE(outside->ToAffine(&x2, &y2));
  CheckAffineMultiplication<internal::G2Ops>(internal::G2Ops::FromAffine(x2, y2));
}

// The subgroup check against two oracles: the plain definition r Q = O and the earlier test
// psi(Q) = [6u^2]Q, on points of G2, the point at infinity, random points of the twist, points
// of each small order of the cofactor, and their sums with points of G2.
TEST(G2Test, SubgroupCheckAgreesWithOrderR) {
  auto order_r = [](const G2& q) { return (q.Mul(Scalar::FromUint64(1).Neg()) + q).IsInfinity(); };
  const Scalar six_u2 =
      Scalar::FromBytes(Unhex("000000000000000000000000000000006f4d8248eeb859fbf83e9682e87cfd46"));
  auto psi_test = [&six_u2](const G2& q) { return q.Psi() == q.Mul(six_u2); };
  std::expected<G2, std::string> outside = G2::DecodeOnCurve(Unhex(kTwistPointOutsideG2));
  ASSERT_TRUE(outside.has_value());
  std::mt19937_64 gen(21);
  std::vector<G2> points = {G2::Generator(), G2::Infinity(), *outside,
                            *outside + G2::Generator(), outside->Mul(Scalar::FromUint64(2)),
                            outside->Mul(RandomScalar(gen))};
  for (int i = 0; i < 3; ++i) points.push_back(G2::Generator().Mul(RandomScalar(gen)));
  for (int i = 0; i < 8; ++i) {
    points.push_back(outside->Mul(RandomScalar(gen)) + G2::Generator().Mul(RandomScalar(gen)));
  }
  for (const char* hex : kSmallOrderPoints) {
    std::expected<G2, std::string> small = G2::DecodeOnCurve(Unhex(hex));
    ASSERT_TRUE(small.has_value()) << hex;
    EXPECT_FALSE(small->IsInfinity());
    points.push_back(*small);
    points.push_back(*small + G2::Generator().Mul(RandomScalar(gen)));
    EXPECT_EQ(G2::Decode(Unhex(hex)).error(), "bn256: point not in subgroup");
  }
  for (const G2& q : points) {
    EXPECT_EQ(q.InSubgroup(), order_r(q));
    EXPECT_EQ(q.InSubgroup(), psi_test(q));
    EXPECT_EQ(G2::Decode(q.Encode()).has_value(), order_r(q));
  }
  EXPECT_FALSE(outside->InSubgroup());
  EXPECT_EQ(G2::Decode(Unhex(kTwistPointOutsideG2)).error(), "bn256: point not in subgroup");
}

// Neither curve has a point with x = 0: b = 3 is not a square mod p and b = 3/xi is not one in
// Fp2 (its norm is not a square in Fp), so such encodings are off the curve whatever y is.
TEST(G2Test, NoPointsWithXZero) {
  EXPECT_FALSE(internal::G1Curve::kB.Sqrt().has_value());
  const Fp2& b = internal::G2Curve::kB;
  EXPECT_FALSE((b.c0.Square() + b.c1.Square()).Sqrt().has_value());
  for (uint64_t y : {1, 2, 3}) {
    std::vector<uint8_t> g1(64, 0), g2(128, 0);
    g1[63] = static_cast<uint8_t>(y);
    g2[127] = static_cast<uint8_t>(y);
    EXPECT_EQ(G1::Decode(g1).error(), "bn256: point not on curve");
    EXPECT_EQ(G2::Decode(g2).error(), "bn256: point not on curve");
  }
}

}  // namespace
}  // namespace bn256
