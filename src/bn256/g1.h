// G1: the points of E: y^2 = x^3 + 3 over Fp, a group of prime order r with generator (1, 2).
//
// Encoding: x || y, 32 bytes big-endian each (64 bytes). The point at infinity is all zero
// bytes, and Decode accepts it: callers that must refuse it (keys, signatures) check
// IsInfinity().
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
#include "bn256/fp.h"
#include "bn256/scalar.h"

namespace bn256 {

namespace internal {
struct G1Curve {
  using Field = Fp;
  static constexpr Fp kB = Fp::FromUint64(3);
  // 3b x = 9x by one small reduction instead of a full product.
  static Fp MulByB3(const Fp& x) {
#if BN256_MULX
    if (kHaveMulx) return Fp::FromMont(Times9PlusReduceMulx(x.mont(), Limbs{}));
#endif
    return Fp::FromMont(ReduceSmall(Times9Plus(x.mont(), Limbs{})));
  }
  // A cube root of unity: (x, y) -> (beta x, y) acts on G1 as the lambda of glv.h.
  static constexpr Fp kBeta = Fp::FromCanonical(
      {0x5763473177fffffe, 0xd4f263f1acdb5c4f, 0x59e26bcea0d48bac, 0x0000000000000000});
  static void Endomorphism(Fp& x, Fp&, Fp&) { x = x * kBeta; }
};
using G1Ops = CurveOps<G1Curve>;
}  // namespace internal

class G1 {
 public:
  G1() = default;  // the point at infinity
  static G1 Generator();
  static G1 Infinity() { return G1(); }
  // Refuses a wrong length, a coordinate not below p and a point off the curve (every point
  // on the curve is in G1: the cofactor is one).
  static std::expected<G1, std::string> Decode(std::span<const uint8_t> bytes);
  // x = SHA-256(message) mod p, stepped by one until x^3 + 3 is a square; then
  // y = (x^3 + 3)^((p+1)/4).
  static G1 HashToPoint(std::span<const uint8_t> message);
  std::array<uint8_t, 64> Encode() const;

  G1 operator+(const G1& b) const;
  G1 operator-(const G1& b) const;
  G1 Neg() const;
  G1 Mul(const Scalar& k) const;  // variable time, for public scalars
  // Constant time in k: GLV with signed windows, or for the generator itself a precomputed
  // table (built on first use).
  G1 MulSecret(const Scalar& k) const;
  bool IsInfinity() const { return internal::G1Ops::IsInfinity(p_); }
  bool operator==(const G1& b) const { return internal::G1Ops::Equal(p_, b.p_); }

  // Affine coordinates; false for the point at infinity.
  bool ToAffine(Fp* x, Fp* y) const { return internal::G1Ops::ToAffine(p_, x, y); }
  // The same for a public point, in variable time.
  bool ToAffineVartime(Fp* x, Fp* y) const {
    return internal::G1Ops::ToAffineVartime(p_, x, y);
  }
  // Affine coordinates of several public points with one inversion (variable time);
  // finite[i] is false for the point at infinity. All spans have the same length.
  static void ToAffineBatch(std::span<const G1> points, std::span<Fp> x, std::span<Fp> y,
                            std::span<bool> finite);

 private:
  // This very representation of the generator (as Generator() builds it).
  bool IsGenerator() const;
  // Multiples of the generator for MulSecret; immutable once built.
  static const internal::G1Ops::FixedBase& GeneratorTable();

  explicit G1(const internal::Jacobian<Fp>& p) : p_(p) {}
  internal::Jacobian<Fp> p_;
};

}  // namespace bn256
