// The shared BN254 vectors (tests/fixtures/bn254/vectors.json), made by an independent
// implementation of the same curve, encodings and hash.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bn256/g1.h"
#include "bn256/g2.h"
#include "bn256/pairing.h"
#include "bn256/scalar.h"

namespace bn256 {
namespace {

// Just enough JSON for the fixture: objects, arrays, strings and booleans.
struct Json {
  std::string str;
  bool boolean = false;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json& operator[](const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) throw std::runtime_error("missing key " + key);
    return it->second;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string text) : s_(std::move(text)) {}

  Json Value() {
    Skip();
    Json v;
    if (Peek('{')) {
      ++pos_;
      while (!Take('}')) {
        Take(',');
        Skip();
        std::string key = String();
        Skip();
        Expect(':');
        v.fields[key] = Value();
        Skip();
      }
    } else if (Peek('[')) {
      ++pos_;
      while (!Take(']')) {
        Take(',');
        v.items.push_back(Value());
        Skip();
      }
    } else if (Peek('"')) {
      v.str = String();
    } else if (s_.compare(pos_, 4, "true") == 0) {
      v.boolean = true, pos_ += 4;
    } else if (s_.compare(pos_, 5, "false") == 0) {
      pos_ += 5;
    } else {
      throw std::runtime_error("unexpected JSON at " + std::to_string(pos_));
    }
    return v;
  }

 private:
  void Skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool Peek(char c) { return pos_ < s_.size() && s_[pos_] == c; }
  bool Take(char c) {
    Skip();
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  void Expect(char c) {
    if (!Take(c)) throw std::runtime_error(std::string("expected ") + c);
  }
  std::string String() {
    Expect('"');
    const size_t end = s_.find('"', pos_);  // the fixture has no escapes
    std::string out = s_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }
  std::string s_;
  size_t pos_ = 0;
};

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

class VectorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(std::string(VIMO_FIXTURES) + "/bn254/vectors.json");
    ASSERT_TRUE(in) << "cannot open the fixture";
    std::stringstream text;
    text << in.rdbuf();
    json_ = std::make_unique<Json>(JsonReader(text.str()).Value());
  }
  static const Json& J() { return *json_; }

  static G1 DecodeG1(const std::string& hex) {
    std::expected<G1, std::string> p = G1::Decode(Unhex(hex));
    EXPECT_TRUE(p.has_value()) << hex;
    return p.value_or(G1());
  }
  static G2 DecodeG2(const std::string& hex) {
    std::expected<G2, std::string> q = G2::Decode(Unhex(hex));
    EXPECT_TRUE(q.has_value()) << hex;
    return q.value_or(G2());
  }

 private:
  static inline std::unique_ptr<Json> json_;
};

TEST_F(VectorsTest, Generators) {
  EXPECT_EQ(Hex(G1::Generator().Encode()), J()["g1"].str);
  EXPECT_EQ(Hex(G2::Generator().Encode()), J()["g2"].str);
  EXPECT_EQ(DecodeG2(J()["g2"].str), G2::Generator());
}

TEST_F(VectorsTest, G1Multiples) {
  ASSERT_FALSE(J()["g1_mul"].items.empty());
  for (const Json& v : J()["g1_mul"].items) {
    const Scalar k = Scalar::FromBytes(Unhex(v["k"].str));
    EXPECT_EQ(Hex(G1::Generator().Mul(k).Encode()), v["kP"].str);
    EXPECT_EQ(Hex(G1::Generator().MulSecret(k).Encode()), v["kP"].str);
    EXPECT_EQ(DecodeG1(v["kP"].str), G1::Generator().Mul(k));
  }
}

TEST_F(VectorsTest, G2Multiples) {
  ASSERT_FALSE(J()["g2_mul"].items.empty());
  for (const Json& v : J()["g2_mul"].items) {
    const Scalar k = Scalar::FromBytes(Unhex(v["k"].str));
    EXPECT_EQ(Hex(G2::Generator().Mul(k).Encode()), v["kQ"].str);
    EXPECT_EQ(Hex(G2::Generator().MulSecret(k).Encode()), v["kQ"].str);
    EXPECT_EQ(DecodeG2(v["kQ"].str), G2::Generator().Mul(k));
  }
}

TEST_F(VectorsTest, HashToG1) {
  ASSERT_FALSE(J()["hash_to_g1"].items.empty());
  for (const Json& v : J()["hash_to_g1"].items) {
    const std::string& msg = v["msg"].str;
    const G1 h = G1::HashToPoint(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    EXPECT_EQ(Hex(h.Encode()), v["H"].str) << "message \"" << msg << "\"";
  }
}

TEST_F(VectorsTest, BlsSignatures) {
  ASSERT_FALSE(J()["bls"].items.empty());
  for (const Json& v : J()["bls"].items) {
    const Scalar sk = Scalar::FromBytes(Unhex(v["sk"].str));
    const std::vector<uint8_t> msg = Unhex(v["msg_hex"].str);
    const G2 did = DecodeG2(v["did"].str);
    const G1 sig = DecodeG1(v["sig"].str);
    EXPECT_EQ(G2::Generator().MulSecret(sk), did);
    const G1 h = G1::HashToPoint(msg);
    EXPECT_EQ(Hex(h.MulSecret(sk).Encode()), v["sig"].str);
    EXPECT_EQ(Pair(sig, G2::Generator()), Pair(h, did));
    const G1 ps[] = {sig, h.Neg()};
    const G2 qs[] = {G2::Generator(), did};
    EXPECT_TRUE(PairingCheck(ps, qs));
    // A signature on another message does not verify.
    const G1 other = G1::HashToPoint(std::vector<uint8_t>{1, 2, 3});
    const G1 bad[] = {sig, other.Neg()};
    EXPECT_FALSE(PairingCheck(bad, qs));
  }
}

TEST_F(VectorsTest, PairingChecks) {
  ASSERT_FALSE(J()["pairing_check"].items.empty());
  for (const Json& v : J()["pairing_check"].items) {
    std::vector<G1> ps;
    std::vector<G2> qs;
    for (const Json& pair : v["pairs"].items) {
      ps.push_back(DecodeG1(pair.items.at(0).str));
      qs.push_back(DecodeG2(pair.items.at(1).str));
    }
    EXPECT_EQ(PairingCheck(ps, qs), v["product_is_one"].boolean);
    GT product = GT::One();
    for (size_t i = 0; i < ps.size(); ++i) product = product * Pair(ps[i], qs[i]);
    EXPECT_EQ(product.IsOne(), v["product_is_one"].boolean);
  }
}

TEST_F(VectorsTest, RefusedAndInfiniteEncodings) {
  std::expected<G1, std::string> off = G1::Decode(Unhex(J()["g1_off_curve"].str));
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error(), "bn256: point not on curve");

  const std::vector<uint8_t> outside = Unhex(J()["g2_not_in_subgroup"].str);
  std::expected<G2, std::string> q = G2::Decode(outside);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error(), "bn256: point not in subgroup");
  // It is on the twist: only the subgroup check stops it.
  EXPECT_TRUE(G2::DecodeOnCurve(outside).has_value());

  std::expected<G1, std::string> inf1 = G1::Decode(Unhex(J()["infinity_g1"].str));
  ASSERT_TRUE(inf1.has_value());
  EXPECT_TRUE(inf1->IsInfinity());
  std::expected<G2, std::string> inf2 = G2::Decode(Unhex(J()["infinity_g2"].str));
  ASSERT_TRUE(inf2.has_value());
  EXPECT_TRUE(inf2->IsInfinity());
}

}  // namespace
}  // namespace bn256
