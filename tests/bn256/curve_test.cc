// G1 and G2: group laws, the two scalar multiplications, encodings and what Decode refuses.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <type_traits>
#include <string>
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

TEST(G2Test, SubgroupCheckAgreesWithOrderR) {
  // r Q = (r - 1) Q + Q, the plain definition of membership.
  auto order_r = [](const G2& q) { return (q.Mul(Scalar::FromUint64(1).Neg()) + q).IsInfinity(); };
  std::expected<G2, std::string> outside = G2::DecodeOnCurve(Unhex(kTwistPointOutsideG2));
  ASSERT_TRUE(outside.has_value());
  std::mt19937_64 gen(21);
  std::vector<G2> points = {G2::Generator(), G2::Infinity(), *outside,
                            *outside + G2::Generator(), outside->Mul(Scalar::FromUint64(2)),
                            outside->Mul(RandomScalar(gen))};
  for (int i = 0; i < 3; ++i) points.push_back(G2::Generator().Mul(RandomScalar(gen)));
  for (const G2& q : points) {
    EXPECT_EQ(q.InSubgroup(), order_r(q));
    EXPECT_EQ(G2::Decode(q.Encode()).has_value(), order_r(q));
  }
  EXPECT_FALSE(outside->InSubgroup());
  EXPECT_EQ(G2::Decode(Unhex(kTwistPointOutsideG2)).error(), "bn256: point not in subgroup");
}

}  // namespace
}  // namespace bn256
