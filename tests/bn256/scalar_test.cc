// Scalars mod r: reduction of byte strings of any length, and the field operations.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "bn256/scalar.h"

namespace bn256 {
namespace {

std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {digits[x >> 4], digits[x & 15]};
  return s;
}

constexpr char kR[] = "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001";
constexpr char kRMinus1[] = "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000000";

TEST(ScalarTest, FromBytesReduces) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", std::string(64, '0')},
      {"07", std::string(62, '0') + "07"},
      {"0000000000000000000000000000000000000000000000000000000000000000000102",
       std::string(60, '0') + "0102"},
      {kR, std::string(64, '0')},
      {kRMinus1, kRMinus1},
      {"30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000002",
       std::string(63, '0') + "1"},
      // 2^512 - 1 mod r
      {std::string(128, 'f'), "0216d0b17f4e44a58c49833d53bb808553fe3ab1e35c59e31bb8e645ae216da6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Scalar::FromBytes(Unhex(c.in)).ToBytes()), c.out) << c.in;
  }
  EXPECT_EQ(Scalar::FromBytes(Unhex(kRMinus1)), Scalar::FromUint64(1).Neg());
  EXPECT_EQ(Scalar::FromUint64(0x0102), Scalar::FromBytes(Unhex("0102")));
}

TEST(ScalarTest, FieldLaws) {
  std::mt19937_64 gen(1);
  auto random = [&gen] {
    std::array<uint8_t, 32> b;
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return Scalar::FromBytes(b);
  };
  const Scalar one = Scalar::FromUint64(1);
  for (int i = 0; i < 100; ++i) {
    const Scalar a = random(), b = random(), c = random();
    EXPECT_EQ((a + b) * c, a * c + b * c);
    EXPECT_EQ(a - b + b, a);
    EXPECT_TRUE((a + a.Neg()).IsZero());
    EXPECT_EQ(a * one, a);
    if (!a.IsZero()) {
      EXPECT_EQ(a * a.Inverse(), one);
    }
    EXPECT_EQ(Scalar::FromBytes(a.ToBytes()), a);
  }
  EXPECT_EQ(one.Neg() * one.Neg(), one);
  EXPECT_TRUE(Scalar().Inverse().IsZero());
  EXPECT_TRUE(Scalar().Neg().IsZero());
  EXPECT_EQ(Scalar::FromUint64(2).Inverse() * Scalar::FromUint64(2), one);
  EXPECT_EQ(Hex(one.Neg().ToBytes()), kRMinus1);
}

TEST(ScalarTest, RandomIsReducedAndVaries) {
  std::set<std::array<uint8_t, 32>> seen;
  for (int i = 0; i < 64; ++i) {
    const Scalar s = Scalar::Random();
    const std::array<uint8_t, 32> b = s.ToBytes();
    EXPECT_EQ(Scalar::FromBytes(b), s);
    EXPECT_LT(Hex(b), kR);  // same length hex: string order is numeric order
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace bn256
