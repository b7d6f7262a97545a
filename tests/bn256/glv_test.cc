// The scalar splits of the endomorphism multiplications: each part small, and the parts
// recombining to k; and the multiplications built on them against the plain ones at the
// digit patterns where signed-window recoding carries.
#include "bn256/glv.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bn256/g1.h"
#include "bn256/g2.h"
#include "brova/base/hex.h"

namespace bn256 {
namespace {

std::vector<uint8_t> Unhex(const std::string& hex) { return *brova::HexDecode(hex); }

// The eigenvalues: phi = lambda on G1, psi = p mod r = 6u^2 on G2.
const Scalar kLambda =
    Scalar::FromBytes(Unhex("0000000000000000b3c4d79d41a917585bfc41088d8daaa78b17ea66b99c90dd"));
const Scalar kPsi =
    Scalar::FromBytes(Unhex("000000000000000000000000000000006f4d8248eeb859fbf83e9682e87cfd46"));

Scalar PartValue(const std::array<uint64_t, 2>& mag, uint64_t neg) {
  std::vector<uint8_t> be(16);
  for (int i = 0; i < 16; ++i) be[15 - i] = static_cast<uint8_t>(mag[i / 8] >> (8 * (i % 8)));
  const Scalar v = Scalar::FromBytes(be);
  return neg ? v.Neg() : v;
}

template <int N>
Scalar Recombine(const internal::SplitScalar<N>& s, const Scalar& eigen) {
  Scalar sum, power = Scalar::FromUint64(1);
  for (int i = 0; i < N; ++i) {
    sum = sum + PartValue(s.mag[i], s.neg[i]) * power;
    power = power * eigen;
  }
  return sum;
}

// Scalars at the edges: zero, small, r - 1, the eigenvalues and their neighbours, values whose
// radix-16 digits are all 8 or all 15 (every window carries), powers of 16, random ones.
std::vector<Scalar> EdgeScalars() {
  std::mt19937_64 gen(31);
  std::vector<Scalar> t = {Scalar(), Scalar::FromUint64(1), Scalar::FromUint64(8),
                           Scalar::FromUint64(1).Neg(), kLambda, kLambda + Scalar::FromUint64(1),
                           kLambda.Neg(), kPsi, kPsi.Neg(), kPsi * kPsi,
                           Scalar::FromBytes(Unhex(std::string(64, '8'))),
                           Scalar::FromBytes(Unhex("0" + std::string(63, '8'))),
                           Scalar::FromBytes(Unhex(std::string(64, 'f'))),
                           Scalar::FromBytes(Unhex("1" + std::string(63, '0')))};
  Scalar sixteen_k = Scalar::FromUint64(1);
  for (int k = 0; k < 64; ++k, sixteen_k = sixteen_k * Scalar::FromUint64(16)) {
    if (k % 7 == 0) t.push_back(sixteen_k);
  }
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 32> b;
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    t.push_back(Scalar::FromBytes(b));
  }
  return t;
}

TEST(GlvTest, EigenvaluesAreTheEndomorphisms) {
  // phi(P) = (beta x, y) = lambda P; psi(Q) = p Q.
  Fp x, y;
  ASSERT_TRUE(G1::Generator().Mul(kLambda).ToAffine(&x, &y));
  EXPECT_EQ(x, internal::G1Curve::kBeta);  // the generator's x is 1
  EXPECT_EQ(y, Fp::FromUint64(2));
  const Scalar one = Scalar::FromUint64(1);
  EXPECT_EQ(kLambda * kLambda + kLambda + one, Scalar());
  EXPECT_EQ(kPsi * kPsi * kPsi * kPsi - kPsi * kPsi + one, Scalar());  // Phi_12(p) = 0 mod r
}

TEST(GlvTest, SplitsRecombineAndStaySmall) {
  for (const Scalar& k : EdgeScalars()) {
    const auto s1 = internal::SplitG1(k.limbs());
    EXPECT_EQ(Recombine(s1, kLambda), k);
    const auto s2 = internal::SplitG2(k.limbs());
    EXPECT_EQ(Recombine(s2, kPsi), k);
    for (int i = 0; i < 4; ++i) EXPECT_LT(s2.mag[i][1], 4u) << "part " << i << " above 2^66";
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(s1.neg[i] == 0 || s1.neg[i] == ~uint64_t{0});
      EXPECT_TRUE(s1.mag[i][0] != 0 || s1.mag[i][1] != 0 || s1.neg[i] == 0) << "minus zero";
    }
  }
}

template <class G>
class EndoMulTest : public ::testing::Test {};
using Groups = ::testing::Types<G1, G2>;
TYPED_TEST_SUITE(EndoMulTest, Groups);

// MulSecret takes the split path for any point but the generator, and the fixed table for
// the generator; both against the variable-time multiplication.
TYPED_TEST(EndoMulTest, MulSecretAtCarryingDigits) {
  using G = TypeParam;
  const G other = G::Generator().Mul(Scalar::FromUint64(0x5deece66d));
  for (const Scalar& k : EdgeScalars()) {
    ASSERT_EQ(other.MulSecret(k), other.Mul(k));
    ASSERT_EQ(G::Generator().MulSecret(k), G::Generator().Mul(k));
  }
  // A generator computed another way is an ordinary point: same result.
  const G g = G::Generator().Mul(Scalar::FromUint64(1)) + G::Infinity();
  const Scalar k = Scalar::FromBytes(Unhex(std::string(64, '8')));
  EXPECT_EQ(g.MulSecret(k), G::Generator().MulSecret(k));
}

}  // namespace
}  // namespace bn256
