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

  // Karatsuba with one Montgomery reduction per output coefficient.
  Fp2 operator*(const Fp2& b) const {
#if BN256_MULX
    if (internal::kHaveMulx) return MulWith<internal::MulxOps>(b);
#endif
    return MulWith<internal::PortableOps>(b);
  }
  Fp2 operator*(const Fp& b) const { return {c0 * b, c1 * b}; }

  // (c0 + c1)(c0 - c1) + 2 c0 c1 i.
  Fp2 Square() const {
#if BN256_MULX
    if (internal::kHaveMulx) return SquareWith<internal::MulxOps>();
#endif
    return SquareWith<internal::PortableOps>();
  }

  // Times xi = 9 + i, the non-residue of the sextic twist.
  Fp2 MulByXi() const {
    const Fp a8 = c0.Double().Double().Double();
    const Fp b8 = c1.Double().Double().Double();
    return {a8 + c0 - c1, b8 + c1 + c0};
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
