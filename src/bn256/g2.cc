#include "bn256/g2.h"

#include <vector>

namespace bn256 {

using internal::G2Ops;

namespace {

constexpr internal::Limbs kU = {0x44e992b44a6909f1, 0, 0, 0};

internal::Jacobian<Fp2> PsiOf(const internal::Jacobian<Fp2>& q) {
  return {q.x.Conjugate() * internal::kPsiX, q.y.Conjugate() * internal::kPsiY,
          q.z.Conjugate()};
}

// psi^2 = (x omega, -y) with omega in Fp: the two conjugations cancel.
internal::Jacobian<Fp2> Psi2(const internal::Jacobian<Fp2>& q) {
  return {q.x * internal::kPsi2X, -q.y, q.z};
}

}  // namespace

G2 G2::Generator() {
  const Fp2 x = {Fp::FromCanonical({0x46debd5cd992f6ed, 0x674322d4f75edadd,
                                    0x426a00665e5c4479, 0x1800deef121f1e76}),
                 Fp::FromCanonical({0x97e485b7aef312c2, 0xf1aa493335a9e712,
                                    0x7260bfb731fb5d25, 0x198e9393920d483a})};
  const Fp2 y = {Fp::FromCanonical({0x4ce6cc0166fa7daa, 0xe3d1e7690c43d37b,
                                    0x4aab71808dcb408f, 0x12c85ea5db8c6deb}),
                 Fp::FromCanonical({0x55acdadcd122975b, 0xbc4b313370b38ef3,
                                    0xec9e99ad690c3395, 0x090689d0585ff075})};
  return G2(G2Ops::FromAffine(x, y));
}

std::expected<G2, std::string> G2::DecodeOnCurve(std::span<const uint8_t> bytes) {
  if (bytes.size() != 128) return std::unexpected("bn256: wrong length");
  std::optional<Fp2> x = Fp2::FromBytes(bytes.first<64>());
  std::optional<Fp2> y = Fp2::FromBytes(bytes.subspan<64, 64>());
  if (!x || !y) return std::unexpected("bn256: coordinate not reduced");
  if (x->IsZero() && y->IsZero()) return G2();
  if (!G2Ops::OnCurve(*x, *y)) return std::unexpected("bn256: point not on curve");
  return G2(G2Ops::FromAffine(*x, *y));
}

std::expected<G2, std::string> G2::Decode(std::span<const uint8_t> bytes) {
  std::expected<G2, std::string> q = DecodeOnCurve(bytes);
  if (q && !q->InSubgroup()) return std::unexpected("bn256: point not in subgroup");
  return q;
}

// Dai, Lin, Zhao and Zhou, "Fast subgroup membership testings for G1, G2 and GT on
// pairing-friendly curves" (2022): on a BN curve, Q lies in G2 exactly when
// [u + 1]Q + psi([u]Q) + psi^2([u]Q) = psi^3([2u]Q), one multiplication by the 63-bit u
// instead of the 127-bit 6u^2 of psi(Q) = [6u^2]Q.
// A decoded point is affine (z = 1), and then the additions of Q are mixed ones.
bool G2::InSubgroup() const {
  const bool affine = p_.z == Fp2::One();
  const internal::Jacobian<Fp2> uq =
      affine ? G2Ops::MulAffineVartime(p_.x, p_.y, kU) : G2Ops::MulVartime(p_, kU);
  const internal::Jacobian<Fp2> uq_q = affine ? G2Ops::AddAffine(uq, p_.x, p_.y) : G2Ops::Add(uq, p_);
  const internal::Jacobian<Fp2> psi2_uq = Psi2(uq);
  const internal::Jacobian<Fp2> lhs = G2Ops::Add(G2Ops::Add(uq_q, PsiOf(uq)), psi2_uq);
  const internal::Jacobian<Fp2> rhs = PsiOf(Psi2(G2Ops::Double(uq)));
  return G2Ops::Equal(lhs, rhs);
}

G2 G2::Psi() const { return G2(PsiOf(p_)); }

std::array<uint8_t, 128> G2::Encode() const {
  std::array<uint8_t, 128> out{};
  Fp2 x, y;
  if (!ToAffine(&x, &y)) return out;
  std::span<uint8_t, 128> s(out);
  x.ToBytes(s.first<64>());
  y.ToBytes(s.subspan<64, 64>());
  return out;
}

G2 G2::operator+(const G2& b) const { return G2(G2Ops::Add(p_, b.p_)); }
G2 G2::operator-(const G2& b) const { return G2(G2Ops::Add(p_, G2Ops::Neg(b.p_))); }
G2 G2::Neg() const { return G2(G2Ops::Neg(p_)); }
G2 G2::Mul(const Scalar& k) const { return G2(G2Ops::MulVartime(p_, k.limbs())); }
const G2Ops::FixedBase& G2::GeneratorTable() {
  static const G2Ops::FixedBase table = G2Ops::MakeFixedBase(Generator().p_);
  return table;
}

bool G2::IsGenerator() const {
  const internal::Jacobian<Fp2> g = Generator().p_;
  return p_.x == g.x && p_.y == g.y && p_.z == g.z;
}

G2 G2::MulSecret(const Scalar& k) const {
  // Which table serves depends on the point, never on k.
  if (IsGenerator()) return G2(G2Ops::MulFixedBase(GeneratorTable(), k.limbs()));
  return G2(G2Ops::MulSplit<4, 68>(p_, internal::SplitG2(k.limbs())));
}

void G2::ToAffineBatch(std::span<const G2> points, std::span<Fp2> x, std::span<Fp2> y,
                       std::span<bool> finite) {
  std::vector<internal::Jacobian<Fp2>> in;
  in.reserve(points.size());
  for (const G2& q : points) in.push_back(q.p_);
  G2Ops::BatchToAffineVartime(in, x, y, finite);
}

}  // namespace bn256
