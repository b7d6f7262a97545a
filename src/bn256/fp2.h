// Fp2 = Fp[i]/(i^2 + 1). An element is c0 + c1*i; its byte form is c1 || c0 (imaginary part
// first), 64 bytes.
//
// Thread safety: a value type with pure operations; any number of threads may use them at once.
#pragma once

#include <optional>
#include <span>

#include "bn256/fp.h"
#include "bn256/wide.h"

namespace bn256 {

struct Fp2 {
  Fp c0;  // real part
  Fp c1;  // imaginary part

  static constexpr Fp2 Zero() { return {}; }
  static constexpr Fp2 One() { return {Fp::One(), Fp::Zero()}; }
  // Nothing when a coordinate is not below p.
  static std::optional<Fp2> FromBytes(std::span<const uint8_t, 64> bytes);
  void ToBytes(std::span<uint8_t, 64> bytes) const;

  [[gnu::always_inline]] Fp2 operator+(const Fp2& b) const { return {c0 + b.c0, c1 + b.c1}; }
  [[gnu::always_inline]] Fp2 operator-(const Fp2& b) const { return {c0 - b.c0, c1 - b.c1}; }
  [[gnu::always_inline]] Fp2 operator-() const { return {-c0, -c1}; }
  Fp2& operator+=(const Fp2& b) { return *this = *this + b; }
  Fp2& operator-=(const Fp2& b) { return *this = *this - b; }
  Fp2& operator*=(const Fp2& b) { return *this = *this * b; }
  [[gnu::always_inline]] Fp2 Double() const { return {c0.Double(), c1.Double()}; }
  Fp2 Halve() const { return {c0.Halve(), c1.Halve()}; }

  // One Montgomery reduction per output coefficient: with mulx, the two sums of two
  // products c0 b0 + (p - c1) b1 and c0 b1 + c1 b0, each in one interleaved pass; else
  // Karatsuba on full double-width products.
  [[gnu::always_inline]] Fp2 operator*(const Fp2& b) const {
#if BN256_MULX
    if (internal::kHaveMulx) {
      using internal::MontMul2Mulx;
      const internal::Limbs neg = internal::NegateNoReduce(c1.mont());
      return {Fp::FromMont(MontMul2Mulx(c0.mont(), b.c0.mont(), neg, b.c1.mont())),
              Fp::FromMont(MontMul2Mulx(c0.mont(), b.c1.mont(), c1.mont(), b.c0.mont()))};
    }
#endif
    return MulWith<internal::PortableOps>(b);
  }
  Fp2 operator*(const Fp& b) const { return {c0 * b, c1 * b}; }
  // Whether MulPlusMul and MulMinusMul cost less than two products (one reduction per
  // coefficient instead of two); else they are the two products.
#if BN256_MULX
  static inline const bool kFusedSums = internal::kHaveMulx;
#else
  static constexpr bool kFusedSums = false;
#endif
  // a b + c d and a b - c d (the point formulas' shape); with mulx each coefficient is one
  // sum of four products, the subtracted ones with a factor negated (p - x, at most p).
  static Fp2 MulPlusMul(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d) {
#if BN256_MULX
    if (internal::kHaveMulx) return MulSum(a, b, c, d, false);
#endif
    return a * b + c * d;
  }
  static Fp2 MulMinusMul(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d) {
#if BN256_MULX
    if (internal::kHaveMulx) return MulSum(a, b, c, d, true);
#endif
    return a * b - c * d;
  }

  // (c0 + c1)(c0 - c1) + 2 c0 c1 i, the sums unreduced (below 2p).
  Fp2 Square() const {
#if BN256_MULX
    if (internal::kHaveMulx) {
      using internal::MontMulMulx;
      const internal::Limbs sum = internal::AddNoReduce(c0.mont(), c1.mont());
      const internal::Limbs twice = internal::AddNoReduce(c0.mont(), c0.mont());
      return {Fp::FromMont(MontMulMulx(sum, (c0 - c1).mont())),
              Fp::FromMont(MontMulMulx(twice, c1.mont()))};
    }
#endif
    return SquareWith<internal::PortableOps>();
  }

  // Times xi = 9 + i, the non-residue of the sextic twist: (9 c0 - c1) + (9 c1 + c0) i, each
  // part summed in five limbs (9 c0 + p - c1 for the first) and reduced once.
  [[gnu::always_inline]] Fp2 MulByXi() const {
    using namespace internal;
#if BN256_MULX
    if (kHaveMulx) {
      return {Fp::FromMont(Times9PlusReduceMulx(c0.mont(), NegateNoReduce(c1.mont()))),
              Fp::FromMont(Times9PlusReduceMulx(c1.mont(), c0.mont()))};
    }
#endif
    return {Fp::FromMont(ReduceSmall(Times9Plus(c0.mont(), NegateNoReduce(c1.mont())))),
            Fp::FromMont(ReduceSmall(Times9Plus(c1.mont(), c0.mont())))};
  }
  // xi this + b, with the addition inside the same reduction (the sums stay below 11p).
  [[gnu::always_inline]] Fp2 MulByXiPlus(const Fp2& b) const {
    using namespace internal;
#if BN256_MULX
    if (kHaveMulx) {
      return {Fp::FromMont(Times9PlusReduceMulx(c0.mont(), NegateNoReduce(c1.mont()), b.c0.mont())),
              Fp::FromMont(Times9PlusReduceMulx(c1.mont(), c0.mont(), b.c1.mont()))};
    }
#endif
    return {Fp::FromMont(
                ReduceSmall(Plus(Times9Plus(c0.mont(), NegateNoReduce(c1.mont())), b.c0.mont()))),
            Fp::FromMont(ReduceSmall(Plus(Times9Plus(c1.mont(), c0.mont()), b.c1.mont())))};
  }
  Fp2 Conjugate() const { return {c0, -c1}; }
  Fp2 Inverse() const;  // zero maps to zero; constant time
  Fp2 InverseVartime() const;  // the same for public values

  bool IsZero() const { return c0.IsZero() && c1.IsZero(); }
  bool operator==(const Fp2& b) const { return c0 == b.c0 && c1 == b.c1; }

  static Fp2 Select(uint64_t mask, const Fp2& a, const Fp2& b) {
    return {Fp::Select(mask, a.c0, b.c0), Fp::Select(mask, a.c1, b.c1)};
  }

 private:
#if BN256_MULX
  // a b +- c d: (a0 b0 - a1 b1 +- (c0 d0 - c1 d1)) + (a0 b1 + a1 b0 +- (c0 d1 + c1 d0)) i.
  [[gnu::always_inline]] static Fp2 MulSum(const Fp2& a, const Fp2& b, const Fp2& c,
                                           const Fp2& d, bool minus) {
    using internal::Limbs;
    using internal::NegateNoReduce;
    const Limbs &a0 = a.c0.mont(), &a1 = a.c1.mont(), &c0 = c.c0.mont(), &c1 = c.c1.mont();
    const Limbs neg_a1 = NegateNoReduce(a1);
    // c's coefficients with the sign of c d, and -c1 with it for the real part.
    const Limbs signed_c0 = minus ? NegateNoReduce(c0) : c0;
    const Limbs signed_neg_c1 = minus ? c1 : NegateNoReduce(c1);
    const Limbs signed_c1 = minus ? NegateNoReduce(c1) : c1;
    const Limbs re_x[4] = {a0, neg_a1, signed_c0, signed_neg_c1};
    const Limbs re_y[4] = {b.c0.mont(), b.c1.mont(), d.c0.mont(), d.c1.mont()};
    const Limbs im_x[4] = {a0, a1, signed_c0, signed_c1};
    const Limbs im_y[4] = {b.c1.mont(), b.c0.mont(), d.c1.mont(), d.c0.mont()};
    return {Fp::FromMont(internal::MontSum4Mulx(re_x, re_y)),
            Fp::FromMont(internal::MontSum4Mulx(im_x, im_y))};
  }
#endif

  template <class Ops>
  [[gnu::always_inline]] Fp2 MulWith(const Fp2& b) const {
    using internal::kFpModulus;
    using internal::Wide;
    const Wide t0 = Ops::MulWide(c0.mont(), b.c0.mont());
    const Wide t1 = Ops::MulWide(c1.mont(), b.c1.mont());
    const Wide t2 = Ops::MulWide(internal::AddNoReduce(c0.mont(), c1.mont()),
                                 internal::AddNoReduce(b.c0.mont(), b.c1.mont()));
    return {Fp::FromMont(Ops::template MontReduce<kFpModulus>(
                internal::WideSubMod<kFpModulus>(t0, t1))),
            Fp::FromMont(Ops::template MontReduce<kFpModulus>(
                internal::WideSub(t2, internal::WideAdd(t0, t1))))};
  }

  template <class Ops>
  [[gnu::always_inline]] Fp2 SquareWith() const {
    using internal::kFpModulus;
    const internal::Limbs sum = internal::AddNoReduce(c0.mont(), c1.mont());
    const internal::Limbs diff = (c0 - c1).mont();
    const internal::Limbs twice = internal::AddNoReduce(c0.mont(), c0.mont());
    return {Fp::FromMont(Ops::template MontReduce<kFpModulus>(Ops::MulWide(sum, diff))),
            Fp::FromMont(Ops::template MontReduce<kFpModulus>(Ops::MulWide(twice, c1.mont())))};
  }
};

namespace internal {

// The double-width square, for sums reduced once (see wide.h).
template <class Ops>
[[gnu::always_inline]] inline Fp2Wide<2, 2> SquareW(const Fp2& a) {
  return SquareParts<Ops>(a.c0, a.c1);
}
template <class Ops, int R, int I>
[[gnu::always_inline]] inline Fp2 Reduce(const Fp2Wide<R, I>& a) {
  return {ReducePart<Ops, R>(a.c0), ReducePart<Ops, I>(a.c1)};
}

}  // namespace internal

}  // namespace bn256
