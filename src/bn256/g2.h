// G2: the order-r subgroup of the sextic twist E': y^2 = x^3 + 3/xi over Fp2, xi = 9 + i.
//
// Encoding: x || y, each Fp2 written imaginary part first (128 bytes). The point at
// infinity is all zero bytes, and Decode accepts it: callers that must refuse it (keys,
// signatures) check IsInfinity(). The twist's group has a large cofactor
// (10069 * 5864401 * 1875725156269 * a 177-bit prime), so Decode also checks the subgroup,
// through the endomorphism psi (see InSubgroup).
//
// Thread safety: a value type; any number of threads may use its operations at once. The
// generator's table for MulSecret is built once, on first use, under the static-initialisation
// guard, and is immutable afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "bn256/curve.h"
#include "bn256/fp2.h"
#include "bn256/scalar.h"

namespace bn256 {

namespace internal {
// psi(x, y) = (conj(x) xi^((p-1)/3), conj(y) xi^((p-1)/2)): the p-power Frobenius seen
// through the twist.
inline constexpr Fp2 kPsiX = {
    Fp::FromCanonical(
        {0x99e39557176f553d, 0xb78cc310c2c3330c, 0x4c0bec3cf559b143, 0x2fb347984f7911f7}),
    Fp::FromCanonical(
        {0x1665d51c640fcba2, 0x32ae2a1d0b7c9dce, 0x4ba4cc8bd75a0794, 0x16c9e55061ebae20})};
inline constexpr Fp2 kPsiY = {
    Fp::FromCanonical(
        {0xdc54014671a0135a, 0xdbaae0eda9c95998, 0xdc5ec698b6e2f9b9, 0x063cf305489af5dc}),
    Fp::FromCanonical(
        {0x82d37f632623b0e3, 0x21807dc98fa25bd2, 0x0704b5a7ec796f2b, 0x07c03cbcac41049a})};
// psi^2(x, y) = (x xi^((p^2-1)/3), y xi^((p^2-1)/2)); the second factor is -1.
inline constexpr Fp kPsi2X = Fp::FromCanonical(
    {0xe4bd44e5607cfd48, 0xc28f069fbb966e3d, 0x5e6dd9e7e0acccb0, 0x30644e72e131a029});

struct G2Curve {
  using Field = Fp2;
  // 3 / (9 + i)
  static constexpr Fp2 kB = {
      Fp::FromCanonical(
          {0x3267e6dc24a138e5, 0xb5b4c5e559dbefa3, 0x81be18991be06ac3, 0x2b149d40ceb8aaae}),
      Fp::FromCanonical(
          {0xe4a2bd0685c315d2, 0xa74fa084e52d1852, 0xcd2cafadeed8fdf4, 0x009713b03af0fed4})};
  static constexpr Fp2 kB3 = {
      Fp::FromCanonical(
          {0x1ef69c66bce9b021, 0xf21b7c8d3cb039cf, 0x1499be5e509e8f8f, 0x20753adca9c6bfb8}),
      Fp::FromCanonical(
          {0xade8371391494176, 0xf5eee18eaf8748f8, 0x67860f09cc8af9dd, 0x01c53b10b0d2fc7e})};
  static Fp2 MulByB3(const Fp2& x) { return kB3 * x; }
  // psi on any coordinates (conjugation is a field automorphism); on G2 it acts as p.
  static void Endomorphism(Fp2& x, Fp2& y, Fp2& z) {
    x = x.Conjugate() * kPsiX;
    y = y.Conjugate() * kPsiY;
    z = z.Conjugate();
  }
};
using G2Ops = CurveOps<G2Curve>;

}  // namespace internal

class G2 {
 public:
  G2() = default;  // the point at infinity
  static G2 Generator();
  static G2 Infinity() { return G2(); }
  // Refuses a wrong length, a coordinate not below p, a point off the twist and a point
  // outside the order-r subgroup.
  static std::expected<G2, std::string> Decode(std::span<const uint8_t> bytes);
  // Decode without the subgroup check, for testing that check; a point from here may be
  // outside G2, where the group laws of G2 and the pairing do not hold.
  static std::expected<G2, std::string> DecodeOnCurve(std::span<const uint8_t> bytes);
  std::array<uint8_t, 128> Encode() const;

  G2 operator+(const G2& b) const;
  G2 operator-(const G2& b) const;
  G2 Neg() const;
  G2 Mul(const Scalar& k) const;  // variable time, for public scalars
  // Constant time in k: GLS (psi, four parts) with signed windows, or for the generator
  // itself a precomputed table (built on first use).
  G2 MulSecret(const Scalar& k) const;
  bool IsInfinity() const { return internal::G2Ops::IsInfinity(p_); }
  bool operator==(const G2& b) const { return internal::G2Ops::Equal(p_, b.p_); }
  // Whether the point lies in the order-r subgroup (always so outside DecodeOnCurve).
  bool InSubgroup() const;
  // The endomorphism psi (the p-power Frobenius through the twist); on G2 it is [p].
  G2 Psi() const;

  // Affine coordinates; false for the point at infinity.
  bool ToAffine(Fp2* x, Fp2* y) const { return internal::G2Ops::ToAffine(p_, x, y); }
  // The same for a public point, in variable time.
  bool ToAffineVartime(Fp2* x, Fp2* y) const {
    return internal::G2Ops::ToAffineVartime(p_, x, y);
  }
  // Affine coordinates of several public points with one inversion (variable time);
  // finite[i] is false for the point at infinity. All spans have the same length.
  static void ToAffineBatch(std::span<const G2> points, std::span<Fp2> x, std::span<Fp2> y,
                            std::span<bool> finite);

 private:
  // This very representation of the generator (as Generator() builds it).
  bool IsGenerator() const;
  // Multiples of the generator for MulSecret; immutable once built.
  static const internal::G2Ops::FixedBase& GeneratorTable();

  explicit G2(const internal::Jacobian<Fp2>& p) : p_(p) {}
  internal::Jacobian<Fp2> p_;
};

}  // namespace bn256
