/*
 * Puts the BN256 suite's points and scalars through group identities, binary round trips, refused
 * encodings, key pairs and the message envelope. Helpers supply the operands: S makes a scalar
 * from an integer, G1Base and GTBase give generators, and the suite's own BasePoint serves as the
 * G2 generator. The tests mostly work through the Point and Scalar interfaces, so one loop can
 * cover three groups. Known bad encodings come from a JSON file under VIMO_FIXTURES, which Fixture
 * reads again at each call. The envelope test registers the kinds and its record before it
 * marshals anything.
 */
#include "brova/base/bn256_suite.h"
#include "brova/base/hex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bn256/pairing.h"
#include "brova/network/encoding.h"

namespace brova {
namespace {

// Scans for text instead of parsing JSON: it finds the quoted key, the next colon, then takes what
// lies between the next two quotes. For `"g2": "ab"` it returns ab. The quotes in the search keep
// g2 from matching g2_not_in_subgroup. The value must be a string without escaped quotes. A
// missing key, or a file that cannot be opened, gives an empty string.
std::string Fixture(const std::string& key) {
  std::ifstream in(std::string(VIMO_FIXTURES) + "/bn254/vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  const size_t open = text.find('"', text.find(':', at));
  return text.substr(open + 1, text.find('"', open + 1) - open - 1);
}

// The decoded result is unwrapped without a check, so the text passed in must be well-formed hex.
Bytes FromHex(std::string_view hex) { return HexDecode(hex).value(); }

std::shared_ptr<Scalar> S(uint64_t v) {
  return std::make_shared<Bn256Scalar>(bn256::Scalar::FromUint64(v));
}

std::shared_ptr<Point> G1Base() { return std::make_shared<Bn256G1Point>(bn256::G1::Generator()); }
// Pairing the two generators gives an element of GT that is not neutral, so multiples of it can be
// told apart.
std::shared_ptr<Point> GTBase() {
  return std::make_shared<Bn256GTPoint>(bn256::Pair(bn256::G1::Generator(), bn256::G2::Generator()));
}

TEST(Bn256SuiteTest, KindTagsAndSizes) {
  struct Case {
    std::shared_ptr<BinaryMarshaler> v;
    std::string_view tag;
    size_t size;
  };
  // The values are default-constructed, so their encodings must have full size even before
  // anything is assigned. The trailing space in "mod.int " pads seven characters to the eight that
  // a tag must have.
  const Case cases[] = {
      {std::make_shared<Bn256G1Point>(), "bn256.g1", 64},
      {std::make_shared<Bn256G2Point>(), "bn256.g2", 128},
      {std::make_shared<Bn256GTPoint>(), "bn256.gt", 384},
      {std::make_shared<Bn256Scalar>(), "mod.int ", 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v->MarshalID(), c.tag);
    EXPECT_EQ(c.v->MarshalID().size(), 8u);
    EXPECT_EQ(c.v->MarshalBinary().size(), c.size) << c.tag;
  }
  EXPECT_EQ(Bn256()->Name(), "BN256");
}

// (a + b)·P == a·P + b·P, P + (−P) is neutral, and a value survives its encoding, in each
// group.
TEST(Bn256SuiteTest, GroupLawsAndRoundTrips) {
  const std::shared_ptr<Point> bases[] = {G1Base(), Bn256()->BasePoint(), GTBase()};
  const auto a = S(123456789), b = S(987654321);
  for (const auto& base : bases) {
    SCOPED_TRACE(std::string(base->MarshalID()));
    EXPECT_FALSE(base->IsNull());
    // The scalars add up to 1111111110. The same base is used again below, so Mul and Add must
    // return new values and leave their operands alone.
    const auto lhs = base->Mul(*a->Add(*b));
    const auto rhs = base->Mul(*a)->Add(*base->Mul(*b));
    EXPECT_TRUE(lhs->Equal(*rhs));
    // Guards against an Equal that accepts any pair.
    EXPECT_FALSE(lhs->Equal(*base));
    EXPECT_TRUE(base->Add(*base->Neg())->IsNull());
    EXPECT_TRUE(base->Mul(*S(0))->IsNull());

    auto fresh = std::dynamic_pointer_cast<Point>(base->CloneValue());
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->Equal(*base));
    // Starts from a copy of lhs, then decodes the neutral element and lhs again into the same
    // object, which shows that decoding replaces the old value in both directions.
    auto decoded = std::dynamic_pointer_cast<Point>(lhs->CloneValue());
    const auto neutral = base->Add(*base->Neg());
    ASSERT_EQ(decoded->UnmarshalBinary(neutral->MarshalBinary()).Message(), "");
    EXPECT_TRUE(decoded->IsNull());
    ASSERT_EQ(decoded->UnmarshalBinary(lhs->MarshalBinary()).Message(), "");
    EXPECT_TRUE(decoded->Equal(*lhs));
    // Three bytes match none of the encoding sizes of the groups.
    EXPECT_NE(decoded->UnmarshalBinary(Bytes(3, 1)).Message(), "");
  }
  // Points of different groups are never equal.
  EXPECT_FALSE(G1Base()->Equal(*Bn256()->BasePoint()));
}

TEST(Bn256SuiteTest, Scalars) {
  const auto x = S(5), y = S(7);
  EXPECT_TRUE(x->Add(*y)->Equal(*S(12)));
  EXPECT_TRUE(y->Sub(*x)->Equal(*S(2)));
  EXPECT_TRUE(x->Mul(*y)->Equal(*S(35)));
  EXPECT_TRUE(x->Add(*x->Neg())->IsZero());
  EXPECT_TRUE(Bn256()->ZeroScalar()->IsZero());
  // Two random draws from a range of about 2^254 values coincide with negligible probability.
  EXPECT_FALSE(Bn256()->RandomScalar()->Equal(*Bn256()->RandomScalar()));

  Bn256Scalar s;
  ASSERT_EQ(s.UnmarshalBinary(x->Mul(*y)->MarshalBinary()).Message(), "");
  EXPECT_TRUE(s.Equal(*S(35)));
  EXPECT_NE(s.String().find("Scalar"), std::string::npos);
  // 35 is 0x23, so a hex dump of the scalar would contain these digits.
  EXPECT_EQ(s.String().find("23"), std::string::npos) << "a scalar's text must not show it";
  // The group order itself and anything above it would alias a smaller value.
  const Bytes order = FromHex("30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001");
  EXPECT_EQ(s.UnmarshalBinary(order).Message(), "bn256: scalar not reduced");
  EXPECT_EQ(s.UnmarshalBinary(Bytes(32, 0xff)).Message(), "bn256: scalar not reduced");
  EXPECT_EQ(s.UnmarshalBinary(Bytes(31, 0)).Message(), "bn256: scalar must be 32 bytes");
  EXPECT_TRUE(s.Equal(*S(35))) << "a refused decoding keeps the old value";
}

TEST(Bn256SuiteTest, RefusedEncodings) {
  Bn256G2Point q;
  const Error outside = q.UnmarshalBinary(FromHex(Fixture("g2_not_in_subgroup")));
  // The text is checked, not just the failure, so that a refusal for another reason, such as a
  // wrong length, does not pass.
  EXPECT_NE(outside.Message().find("subgroup"), std::string::npos) << outside.Message();
  Bn256G1Point p;
  EXPECT_NE(p.UnmarshalBinary(FromHex(Fixture("g1_off_curve"))).Message(), "");
}

TEST(Bn256SuiteTest, KeyPairs) {
  const Bn256KeyPair kp = Bn256()->NewKeyPair();
  EXPECT_FALSE(kp.Private->IsZero());
  EXPECT_TRUE(Bn256()->BasePoint()->Mul(*kp.Private)->Equal(*kp.Public));
  const Bn256KeyPair fixed = Bn256()->KeyPairOf(bn256::Scalar::FromUint64(1));
  // With private key 1 the public key is the base point itself, which ties the String form to a
  // fixed fixture value.
  EXPECT_TRUE(fixed.Public->Equal(*Bn256()->BasePoint()));
  EXPECT_EQ(fixed.Public->String(), Fixture("g2"));
}

// A record as other parts hold keys and group values: interface fields.
struct Holder {
  std::shared_ptr<Point> InG1;
  std::shared_ptr<Point> InG2;
  std::shared_ptr<Point> InGT;
  std::shared_ptr<Scalar> Secret;
  // Stays null in the test, to show that a missing value comes back as null.
  std::shared_ptr<Point> Absent;
  BROVA_RECORD(Holder, "brovatest.Bn256Holder", BROVA_FIELD(InG1), BROVA_FIELD(InG2),
               BROVA_FIELD(InGT), BROVA_FIELD(Secret), BROVA_FIELD(Absent));
};

TEST(Bn256SuiteTest, KindsRoundTripThroughTheEnvelope) {
  RegisterBn256Kinds();
  network::RegisterMessage<Holder>();
  Holder h;
  h.InG1 = G1Base()->Mul(*S(77));
  h.InG2 = Bn256()->BasePoint()->Mul(*S(99));
  h.InGT = GTBase()->Mul(*S(3));
  h.Secret = S(424242);
  auto env = network::Marshal(h);
  ASSERT_TRUE(env) << env.error().Message();
  for (std::string_view tag : {"bn256.g1", "bn256.g2", "bn256.gt", "mod.int "}) {
    // The tags stand as plain bytes in the envelope, which is what lets the decoder choose a type
    // for an interface field.
    EXPECT_NE(std::string(env->begin(), env->end()).find(tag), std::string::npos) << tag;
  }

  // Decoded by kind tag: no suite is needed to tell the groups apart.
  auto msg = network::Unmarshal(*env, nullptr);
  ASSERT_TRUE(msg) << msg.error().Message();
  auto back = msg->As<Holder>();
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->InG1 && back->InG2 && back->InGT && back->Secret);
  EXPECT_EQ(back->InG1->MarshalID(), "bn256.g1");
  EXPECT_EQ(back->InGT->MarshalID(), "bn256.gt");
  EXPECT_TRUE(back->InG1->Equal(*h.InG1));
  EXPECT_TRUE(back->InG2->Equal(*h.InG2));
  EXPECT_TRUE(back->InGT->Equal(*h.InGT));
  EXPECT_TRUE(back->Secret->Equal(*h.Secret));
  EXPECT_FALSE(back->Absent);

  // A G2 value outside the subgroup does not get in through the envelope either.
  Holder bad;
  // A default G2 point encodes as 128 zero bytes, which makes its place in the envelope easy to
  // find. The replacement is also 128 bytes long, so the surrounding layout stays intact and the
  // point itself is what gets refused.
  bad.InG2 = std::make_shared<Bn256G2Point>();
  auto bad_env = network::Marshal(bad);
  ASSERT_TRUE(bad_env);
  const Bytes outside = FromHex(Fixture("g2_not_in_subgroup"));
  const Bytes zeros(128, 0);
  auto pos = std::search(bad_env->begin(), bad_env->end(), zeros.begin(), zeros.end());
  ASSERT_NE(pos, bad_env->end());
  std::copy(outside.begin(), outside.end(), pos);
  EXPECT_FALSE(network::Unmarshal(*bad_env, nullptr));
}

}  // namespace
}  // namespace brova
