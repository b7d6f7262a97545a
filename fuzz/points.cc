// The decoders of group values that arrive from outside: BN256 points of G1, G2 and GT, DIDs
// and signatures, and the Ed25519 point and scalar forms.
//
// The first input byte picks a decoder, the rest is its input. Whatever a decoder accepts
// must encode back to exactly the bytes it came from: one encoding per value is what lets
// hashes and signatures over encoded keys mean anything. Random bytes almost never lie on a
// curve, so some modes build a valid value from the input (a multiple of the base point, a
// hashed point) and check that the decoder takes its encoding back unchanged.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bn256/g1.h"
#include "bn256/g2.h"
#include "bn256/gt.h"
#include "bn256/pairing.h"
#include "bn256/scalar.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/ed25519.h"
#include "harness.h"
#include "utils/bls.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

enum Mode : uint8_t {
  kG1,
  kG2,
  kGT,
  kDID,
  kSignature,
  kEdPoint,
  kEdScalar,
  kBnScalar,
  kSuiteG1,
  kSuiteG2,
  kSuiteGT,
  kHashedG1,
  kMultipleG1,
  kMultipleG2,
  kPowerGT,
  kMultipleEd,
  kModes,
};

template <size_t N>
void SameBytes(std::string_view what, const std::array<uint8_t, N>& got, ByteView want) {
  if (want.size() != N || !std::equal(got.begin(), got.end(), want.begin())) {
    Wrong(what, "in:  " + Hex(want) + "\nout: " + Hex(got));
  }
}

void SameBytes(std::string_view what, const Bytes& got, ByteView want) {
  if (!std::equal(got.begin(), got.end(), want.begin(), want.end())) {
    Wrong(what, "in:  " + Hex(want) + "\nout: " + Hex(got));
  }
}

// Every accepted form re-encodes to its input.
template <class V>
void BinaryRoundTrip(std::string_view what, ByteView in) {
  V v;
  if (v.UnmarshalBinary(in)) return;
  SameBytes(what, v.MarshalBinary(), in);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `key`: the DID is that of a valid key and must read. Each reading starts from an empty DID
// cache, so that both decode the text themselves: the second reading of a cached DID would
// prepare its pairing lines (a third of a pairing, which nothing here pairs with), and the
// check compares two readings rather than a reading with its cached copy.
void CheckDID(std::string_view did, bool key = false) {
  utils::DidCache& cache = utils::DidCache::Shared();
  cache.Clear();
  auto X = utils::ReadDID(did);
  cache.Clear();
  auto canonical = utils::CanonicalDID(did);
  cache.Clear();
  if (X.has_value() != canonical.has_value()) Wrong("ReadDID and CanonicalDID disagree", did);
  if (!X && key) Wrong("the DID of a key does not read", X.error().Message() + "\n" + std::string(did));
  if (!X) return;
  if (X->IsInfinity()) Wrong("ReadDID accepted the point at infinity", did);
  const std::string want = Lower(did.substr(0, utils::kDidLength));
  if (utils::DidOf(*X) != want) Wrong("DID does not re-encode to its text", did);
  if (*canonical != want) Wrong("CanonicalDID is not the lower-case DID", did);
}

// `valid`: the bytes are those of a valid signature and must read.
void CheckSignature(ByteView in, bool valid = false) {
  auto sig = utils::ReadSignature(in);
  if (!sig && valid) Wrong("a valid signature does not read", sig.error().Message() + "\n" + Hex(in));
  if (!sig) return;
  if (sig->IsInfinity()) Wrong("ReadSignature accepted the point at infinity", Hex(in));
  SameBytes("signature does not re-encode to its bytes", sig->Encode(), in);
}

template <class G>
void DecodeRoundTrip(std::string_view what, ByteView in) {
  auto p = G::Decode(in);
  if (!p) return;
  SameBytes(what, p->Encode(), in);
}

// A value built from the input must come back from its own encoding.
template <class G>
void Reread(std::string_view what, const G& v) {
  const auto bytes = v.Encode();
  auto back = G::Decode(bytes);
  if (!back) Wrong(what, "refused: " + back.error() + "\n" + Hex(bytes));
  if (!(*back == v)) Wrong(what, "decoded to another value: " + Hex(bytes));
  SameBytes(what, back->Encode(), bytes);
}

// The texts under every "key": "..." of the fixture file; none when the file is missing.
std::vector<std::string> FixtureValues(std::string_view key) {
  std::ifstream in(std::string(VIMO_FIXTURES) + "/bn254/vectors.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string mark = "\"" + std::string(key) + "\": \"";
  std::vector<std::string> out;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    at += mark.size();
    const size_t end = text.find('"', at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

const bn256::GT& PairingBase() {
  static const bn256::GT base = bn256::Pair(bn256::G1::Generator(), bn256::G2::Generator());
  return base;
}

// k times a fixed base from a table made once (row j: d 2^(kBits j) base for every kBits-bit
// digit d): one group operation per digit of k, where a multiplication from the base alone
// repeats the same 256 doublings or squarings of that base for every input.
template <class V, int kBits>
class FixedMultiples {
 public:
  // `op` is the group operation, `zero` its neutral element.
  FixedMultiples(V base, V zero, V (*op)(const V&, const V&)) : rows_(256 / kBits), op_(op) {
    for (auto& row : rows_) {
      row[0] = zero;
      for (size_t d = 1; d < row.size(); ++d) row[d] = op(row[d - 1], base);
      base = op(row.back(), base);  // 2^(kBits (j+1)) base
    }
  }
  V Of(const bn256::Scalar& k) const {
    const std::array<uint8_t, 32> be = k.ToBytes();
    V acc = digitEntry(be, 0);
    for (size_t j = 1; j < rows_.size(); ++j) acc = op_(acc, digitEntry(be, j));
    return acc;
  }

 private:
  static constexpr unsigned kMask = (1u << kBits) - 1;
  // Row j's entry for the j-th digit of k (least significant first).
  const V& digitEntry(const std::array<uint8_t, 32>& be, size_t j) const {
    const size_t bit = j * kBits;
    return rows_[j][(be[31 - bit / 8] >> (bit % 8)) & kMask];
  }

  std::vector<std::array<V, (1u << kBits)>> rows_;
  V (*op_)(const V&, const V&);
};

bn256::G1 AddG1(const bn256::G1& a, const bn256::G1& b) { return a + b; }
bn256::G2 AddG2(const bn256::G2& a, const bn256::G2& b) { return a + b; }
bn256::GT MulGT(const bn256::GT& a, const bn256::GT& b) { return a * b; }

// Bytes for G1 and G2 (0.8 and 1.5 MB); nibbles for GT, whose elements are twice as large.
const FixedMultiples<bn256::G1, 8>& G1Multiples() {
  static const FixedMultiples<bn256::G1, 8> t(bn256::G1::Generator(), bn256::G1::Infinity(), AddG1);
  return t;
}
const FixedMultiples<bn256::G2, 8>& G2Multiples() {
  static const FixedMultiples<bn256::G2, 8> t(bn256::G2::Generator(), bn256::G2::Infinity(), AddG2);
  return t;
}
const FixedMultiples<bn256::GT, 4>& PairingBasePowers() {
  static const FixedMultiples<bn256::GT, 4> t(PairingBase(), bn256::GT::One(), MulGT);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The tables are made before the first input, not inside its time.
  if (std::getenv("VIMO_WRITE_SEEDS") == nullptr) {
    G1Multiples();
    G2Multiples();
    PairingBasePowers();
  }
  vimo_fuzz::MaybeWriteSeeds([](vimo_fuzz::SeedWriter& w) {
    const auto seed = [&](const std::string& name, Mode mode, ByteView body) {
      Bytes b{static_cast<uint8_t>(mode)};
      b.insert(b.end(), body.begin(), body.end());
      w.Write(name, b);
    };
    const bn256::Scalar k = bn256::Scalar::FromUint64(0x1234567);
    const auto g1 = bn256::G1::Generator().Mul(k).Encode();
    const auto g2 = bn256::G2::Generator().Mul(k).Encode();
    const auto gt = PairingBase().Pow(k).Encode();
    const auto g1_gen = bn256::G1::Generator().Encode();
    const auto g2_gen = bn256::G2::Generator().Encode();
    const std::array<uint8_t, 64> g1_zero{};
    const std::array<uint8_t, 128> g2_zero{};
    seed("g1", kG1, g1);
    seed("g1_generator", kG1, g1_gen);
    seed("g1_infinity", kG1, g1_zero);
    seed("g2", kG2, g2);
    seed("g2_generator", kG2, g2_gen);
    seed("g2_infinity", kG2, g2_zero);
    seed("gt", kGT, gt);
    seed("gt_one", kGT, bn256::GT::One().Encode());
    const std::string did = utils::DidOf(bn256::G2::Generator().Mul(k));
    seed("did", kDID, vimo_fuzz::AsBytes(did));
    std::string upper = did;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    seed("did_upper_with_tail", kDID, vimo_fuzz::AsBytes(upper + "\n# rest"));
    seed("signature", kSignature, g1);
    seed("signature_infinity", kSignature, g1_zero);
    const auto ed = brova::Ed25519Point::Base()->MarshalBinary();
    seed("ed_point", kEdPoint, ed);
    seed("ed_identity", kEdPoint, brova::Ed25519Point().MarshalBinary());
    seed("ed_scalar", kEdScalar, brova::Ed25519Scalar::FromWide(ed)->MarshalBinary());
    seed("bn_scalar", kBnScalar, k.ToBytes());
    seed("suite_g1", kSuiteG1, g1);
    seed("suite_g2", kSuiteG2, g2);
    seed("suite_gt", kSuiteGT, gt);
    seed("hashed_g1", kHashedG1, vimo_fuzz::AsBytes("message"));
    seed("multiple_g1", kMultipleG1, k.ToBytes());
    seed("multiple_g2", kMultipleG2, k.ToBytes());
    seed("power_gt", kPowerGT, k.ToBytes());
    seed("multiple_ed", kMultipleEd, k.ToBytes());
    // The pairing code's test vectors: points from another implementation, a point off the
    // curve, one outside the subgroup, DIDs and signatures.
    const auto fixture = [&](const std::string& name, Mode mode, std::string_view key, bool hex) {
      int i = 0;
      for (const std::string& v : FixtureValues(key)) {
        seed(name + "_" + std::to_string(i++), mode,
             hex ? FromHex(v) : Bytes(v.begin(), v.end()));
      }
    };
    fixture("vector_g1", kG1, "kP", true);
    fixture("vector_g2", kG2, "kQ", true);
    fixture("vector_g1_off_curve", kG1, "g1_off_curve", true);
    fixture("vector_g2_not_in_subgroup", kG2, "g2_not_in_subgroup", true);
    fixture("vector_did", kDID, "did", false);
    fixture("vector_signature", kSignature, "sig", true);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Mode mode = static_cast<Mode>(data[0] % kModes);
  const ByteView in(data + 1, size - 1);
  switch (mode) {
    case kG1:
      DecodeRoundTrip<bn256::G1>("G1 does not re-encode to its bytes", in);
      break;
    case kG2: {
      // Decode is DecodeOnCurve and the subgroup check, nothing more and nothing less.
      auto q = bn256::G2::Decode(in);
      auto on_curve = bn256::G2::DecodeOnCurve(in);
      if (q.has_value() != (on_curve && on_curve->InSubgroup())) {
        Wrong("G2::Decode and its two checks disagree", Hex(in));
      }
      if (q) SameBytes("G2 does not re-encode to its bytes", q->Encode(), in);
      if (on_curve) SameBytes("a G2 point on the twist does not re-encode", on_curve->Encode(), in);
      break;
    }
    case kGT:
      DecodeRoundTrip<bn256::GT>("GT does not re-encode to its bytes", in);
      break;
    case kDID:
      CheckDID(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      break;
    case kSignature:
      CheckSignature(in);
      break;
    case kEdPoint:
      BinaryRoundTrip<brova::Ed25519Point>("Ed25519 point does not re-encode", in);
      break;
    case kEdScalar:
      BinaryRoundTrip<brova::Ed25519Scalar>("Ed25519 scalar does not re-encode", in);
      break;
    case kBnScalar:
      BinaryRoundTrip<brova::Bn256Scalar>("BN256 scalar does not re-encode", in);
      break;
    case kSuiteG1:
      BinaryRoundTrip<brova::Bn256G1Point>("suite G1 point does not re-encode", in);
      break;
    case kSuiteG2:
      BinaryRoundTrip<brova::Bn256G2Point>("suite G2 point does not re-encode", in);
      break;
    case kSuiteGT:
      BinaryRoundTrip<brova::Bn256GTPoint>("suite GT value does not re-encode", in);
      break;
    case kHashedG1: {
      const bn256::G1 p = bn256::G1::HashToPoint(in);
      Reread("hashed G1 point", p);
      Reread("negated hashed G1 point", p.Neg());
      break;
    }
    case kMultipleG1: {
      const bn256::G1 p = G1Multiples().Of(bn256::Scalar::FromBytes(in));
      Reread("multiple of the G1 generator", p);
      CheckSignature(p.Encode(), !p.IsInfinity());
      break;
    }
    case kMultipleG2: {
      const bn256::G2 q = G2Multiples().Of(bn256::Scalar::FromBytes(in));
      Reread("multiple of the G2 generator", q);
      CheckDID(utils::DidOf(q), !q.IsInfinity());
      break;
    }
    case kPowerGT:
      Reread("power of the pairing base", PairingBasePowers().Of(bn256::Scalar::FromBytes(in)));
      break;
    case kMultipleEd: {
      const auto s = brova::Ed25519Scalar::FromWide(in.first(std::min<size_t>(in.size(), 64)));
      BinaryRoundTrip<brova::Ed25519Scalar>("reduced Ed25519 scalar", s->MarshalBinary());
      const auto p = brova::Ed25519Point::Base()->Mul(*s);
      const Bytes bytes = p->MarshalBinary();
      brova::Ed25519Point back;
      if (brova::Error err = back.UnmarshalBinary(bytes)) {
        Wrong("multiple of the Ed25519 base refused", err.Message() + "\n" + Hex(bytes));
      }
      if (!back.Equal(*p)) Wrong("multiple of the Ed25519 base decoded to another point");
      SameBytes("multiple of the Ed25519 base does not re-encode", back.MarshalBinary(), bytes);
      break;
    }
    case kModes:
      break;
  }
  return 0;
}
