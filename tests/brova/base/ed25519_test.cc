/*
 * Checks the Ed25519 suite through its Suite, Point and Scalar interfaces: lookup by name, fixed
 * encodings, group laws, strict decoding and independent clones. Ed fetches the suite and Small
 * builds little scalars by decoding bytes, so the arithmetic checks that use Small also depend on
 * decoding.
 */
#include "brova/base/ed25519.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brova {
namespace {

std::shared_ptr<const Suite> Ed() { return Ed25519Suite(); }

// Scalars are little-endian, so the value goes into the first byte: Small(3) is 03 followed by 31
// zero bytes. It uses EXPECT because the ASSERT macros cannot be used in a function that returns a
// value.
std::shared_ptr<Scalar> Small(uint8_t v) {
  Bytes b(32, 0);
  b[0] = v;
  auto s = Ed()->ZeroScalar();
  EXPECT_TRUE(s->UnmarshalBinary(b).ok());
  return s;
}

TEST(Ed25519, SuiteIsRegisteredByName) {
  auto s = SuiteByName("Ed25519");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Name(), "Ed25519");
  // Compares addresses: lookup must hand out the same suite object, not an equal one.
  EXPECT_EQ(s.get(), Ed().get());
  EXPECT_EQ(SuiteByName("Ed448"), nullptr);
}

TEST(Ed25519, BasePointAndNeutralEncodings) {
  EXPECT_EQ(Ed()->BasePoint()->String(),
            "5866666666666666666666666666666666666666666666666666666666666666");
  auto null = Ed()->NullPoint();
  EXPECT_TRUE(null->IsNull());
  // The neutral element is (0, 1), and y = 1 in little-endian is 01 followed by zeros.
  EXPECT_EQ(null->String(),
            "0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(null->MarshalID(), "ed.point");
  EXPECT_EQ(Ed()->ZeroScalar()->MarshalID(), "ed.scala");
  EXPECT_EQ(null->MarshalSize(), 32u);
  EXPECT_EQ(Ed()->ZeroScalar()->MarshalSize(), 32u);
}

TEST(Ed25519, GroupLaws) {
  auto g = Ed()->BasePoint();
  auto a = Ed()->RandomScalar();
  auto b = Ed()->RandomScalar();
  // (a + b)G = aG + bG
  EXPECT_TRUE(g->Mul(*a->Add(*b))->Equal(*g->Mul(*a)->Add(*g->Mul(*b))));
  // a(bG) = (ab)G
  EXPECT_TRUE(g->Mul(*b)->Mul(*a)->Equal(*g->Mul(*a->Mul(*b))));
  // 2G = G + G, and P - P is neutral
  EXPECT_TRUE(g->Mul(*Small(2))->Equal(*g->Add(*g)));
  EXPECT_TRUE(g->Add(*g->Neg())->IsNull());
  EXPECT_TRUE(g->Add(*Ed()->NullPoint())->Equal(*g));
  // Zero and the neutral element
  EXPECT_TRUE(g->Mul(*Ed()->ZeroScalar())->IsNull());
  EXPECT_TRUE(Ed()->NullPoint()->Mul(*a)->IsNull());
  EXPECT_TRUE(Ed()->NullPoint()->Neg()->IsNull());
  // Scalars
  EXPECT_TRUE(a->Sub(*a)->IsZero());
  EXPECT_TRUE(a->Add(*a->Neg())->IsZero());
  EXPECT_TRUE(a->Mul(*Small(1))->Equal(*a));
  EXPECT_FALSE(a->Equal(*b));
  // G and -G share their y coordinate and differ in the sign of x, so an Equal that ignored the
  // sign would fail here.
  EXPECT_FALSE(g->Equal(*g->Neg()));
}

TEST(Ed25519, BinaryFormsRoundTripAndRefuseBadInput) {
  auto s = Ed()->RandomScalar();
  auto p = Ed()->BasePoint()->Mul(*s);
  auto s2 = Ed()->NewScalar();
  auto p2 = Ed()->NewPoint();
  ASSERT_TRUE(s2->UnmarshalBinary(s->MarshalBinary()).ok());
  ASSERT_TRUE(p2->UnmarshalBinary(p->MarshalBinary()).ok());
  EXPECT_TRUE(s2->Equal(*s));
  EXPECT_TRUE(p2->Equal(*p));
  // The neutral element is a valid encoding. It also leaves p2 null, which the last check of this
  // test relies on.
  EXPECT_TRUE(p2->UnmarshalBinary(Ed()->NullPoint()->MarshalBinary()).ok());
  EXPECT_TRUE(p2->IsNull());

  // The group order L is not a reduced scalar; L - 1 is.
  Bytes order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  EXPECT_FALSE(s2->UnmarshalBinary(order).ok());
  // Lowers the least significant byte from 0xed to 0xec, giving L - 1, the largest accepted
  // scalar. Adding 1 to it must wrap to zero.
  order[0] = 0xec;
  EXPECT_TRUE(s2->UnmarshalBinary(order).ok());
  EXPECT_TRUE(s2->Add(*Small(1))->IsZero());
  EXPECT_FALSE(s2->UnmarshalBinary(Bytes(31, 0)).ok());

  EXPECT_FALSE(p2->UnmarshalBinary(Bytes(31, 0)).ok());
  // y = 0 is a point of order 4; y = 2 is not on the curve.
  EXPECT_FALSE(p2->UnmarshalBinary(Bytes(32, 0)).ok());
  Bytes off(32, 0);
  off[0] = 2;
  EXPECT_FALSE(p2->UnmarshalBinary(off).ok());
  // A failed decode leaves the value as it was.
  EXPECT_TRUE(p2->IsNull());
}

TEST(Ed25519, ClonesAreIndependentAndRandomScalarsDiffer) {
  auto s = Ed()->RandomScalar();
  auto clone = std::dynamic_pointer_cast<Scalar>(s->CloneValue());
  ASSERT_NE(clone, nullptr);
  EXPECT_TRUE(clone->Equal(*s));
  // Overwrites the clone in place. If it shared storage with s, both would now be 3 and still
  // compare equal.
  ASSERT_TRUE(clone->UnmarshalBinary(Small(3)->MarshalBinary()).ok());
  EXPECT_FALSE(clone->Equal(*s));
  auto p = std::dynamic_pointer_cast<Point>(Ed()->BasePoint()->CloneValue());
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Equal(*Ed()->BasePoint()));

  std::set<std::string> seen;
  // The set drops duplicates, so a repeated scalar would leave fewer than 100 entries.
  for (int i = 0; i < 100; ++i) seen.insert(Ed()->RandomScalar()->String());
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace brova
