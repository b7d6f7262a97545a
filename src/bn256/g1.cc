/*
 * Wraps the Jacobian arithmetic of G1Ops in the G1 value type. Points enter through Decode,
 * HashToPoint or the generator, stay projective through the group operations, and return to affine
 * form in Encode and ToAffineBatch. Mul takes the variable-time path, while MulSecret chooses
 * between a fixed-base table and a split scalar.
 */
#include "bn256/g1.h"

#include <openssl/sha.h>

#include <vector>

namespace bn256 {

using internal::G1Ops;

G1 G1::Generator() { return G1(G1Ops::FromAffine(Fp::FromUint64(1), Fp::FromUint64(2))); }

std::expected<G1, std::string> G1::Decode(std::span<const uint8_t> bytes) {
  if (bytes.size() != 64) return std::unexpected("bn256: wrong length");
  std::optional<Fp> x = Fp::FromBytes(bytes.first<32>());
  std::optional<Fp> y = Fp::FromBytes(bytes.subspan<32, 32>());
  if (!x || !y) return std::unexpected("bn256: coordinate not reduced");
  // Must come before the curve test: (0, 0) does not satisfy y^2 = x^3 + 3 (0 against 3), so it
  // can stand for infinity without clashing with a point.
  if (x->IsZero() && y->IsZero()) return G1();
  if (!G1Ops::OnCurve(*x, *y)) return std::unexpected("bn256: point not on curve");
  return G1(G1Ops::FromAffine(*x, *y));
}

G1 G1::HashToPoint(std::span<const uint8_t> message) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(message.data(), message.size(), digest);
  Fp x = Fp::FromBytesReduced(std::span<const uint8_t, 32>(digest, 32));
  for (;;) {
    const Fp rhs = x.Square() * x + internal::G1Curve::kB;
    // The message is public, so a variable-time symbol picks the candidate; only a square
    // pays for the root, rhs^((p+1)/4) as p = 3 mod 4.
    if (rhs.LegendreVartime() >= 0) {
      if (std::optional<Fp> y = rhs.Sqrt()) return G1(G1Ops::FromAffine(x, *y));
    }
    // Reached when rhs is not a square; the next candidate is x + 1, with rhs computed afresh.
    x += Fp::One();
  }
}

std::array<uint8_t, 64> G1::Encode() const {
  std::array<uint8_t, 64> out{};
  Fp x, y;
  // Infinity has no affine form, so the zero-filled buffer goes out as it is, and Decode turns it
  // back into G1().
  if (!ToAffine(&x, &y)) return out;
  std::span<uint8_t, 64> s(out);
  x.ToBytes(s.first<32>());
  y.ToBytes(s.subspan<32, 32>());
  return out;
}

G1 G1::operator+(const G1& b) const { return G1(G1Ops::Add(p_, b.p_)); }
G1 G1::operator-(const G1& b) const { return G1(G1Ops::Add(p_, G1Ops::Neg(b.p_))); }
G1 G1::Neg() const { return G1(G1Ops::Neg(p_)); }
G1 G1::Mul(const Scalar& k) const { return G1(G1Ops::MulVartime(p_, k.limbs())); }
const G1Ops::FixedBase& G1::GeneratorTable() {
  static const G1Ops::FixedBase table = G1Ops::MakeFixedBase(Generator().p_);
  return table;
}

// Compares raw Jacobian coordinates, not points: the generator reached with another z gives false,
// and MulSecret then takes the general path to the same product.
bool G1::IsGenerator() const {
  const internal::Jacobian<Fp> g = Generator().p_;
  return p_.x == g.x && p_.y == g.y && p_.z == g.z;
}

G1 G1::MulSecret(const Scalar& k) const {
  // Which table serves depends on the point, never on k.
  if (IsGenerator()) return G1(G1Ops::MulFixedBase(GeneratorTable(), k.limbs()));
  return G1(G1Ops::MulSplit<2, 128>(p_, internal::SplitG1(k.limbs())));
}

void G1::ToAffineBatch(std::span<const G1> points, std::span<Fp> x, std::span<Fp> y,
                       std::span<bool> finite) {
  std::vector<internal::Jacobian<Fp>> in;
  in.reserve(points.size());
  for (const G1& q : points) in.push_back(q.p_);
  G1Ops::BatchToAffineVartime(in, x, y, finite);
}

}  // namespace bn256
