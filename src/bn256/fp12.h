// Fp12 = Fp6[w]/(w^2 - v). An element is c0 + c1*w; as w^2 = v and v^3 = xi, it is also
// g0 + g1 w + ... + g5 w^5 over Fp2 with (g0, g2, g4) = c0 and (g1, g3, g5) = c1.
//
// Byte form (384 bytes): the Fp2 coefficients c0.c0, c0.c1, c0.c2, c1.c0, c1.c1, c1.c2 in
// that order, each written as an Fp2 is (imaginary part first, 32 bytes big-endian each).
//
// Thread safety: a value type with pure operations; any number of threads may use them at once.
#pragma once

#include <optional>
#include <span>

#include "bn256/fp6.h"

namespace bn256 {

struct Fp12 {
  Fp6 c0, c1;

  static constexpr Fp12 One() { return {Fp6::One(), Fp6::Zero()}; }
  // Nothing when a coordinate is not below p.
  static std::optional<Fp12> FromBytes(std::span<const uint8_t, 384> bytes);
  void ToBytes(std::span<uint8_t, 384> bytes) const;

  Fp12 operator*(const Fp12& b) const;
  Fp12 Square() const;
  // Times the sparse line a + b*w + c*w^3 (Fp2 coefficients at c0.c0, c1.c0, c1.c1).
  Fp12 MulByLine(const Fp2& a, const Fp2& b, const Fp2& c) const;
  // Times 1 + b*w + c*w^3, a line scaled so that its constant term is one: ten Fp2 products
  // instead of thirteen.
  Fp12 MulByLineOne(const Fp2& b, const Fp2& c) const;
  // The product of two sparse lines a + b*w + c*w^3 (six Fp2 products); its w^5 coefficient
  // c1.c2 is zero.
  static Fp12 LineProduct(const Fp2& a1, const Fp2& b1, const Fp2& c1, const Fp2& a2,
                          const Fp2& b2, const Fp2& c2);
  // Times such a product (seventeen Fp2 products): two lines folded in for 23 instead of 26.
  Fp12 MulByLineProduct(const Fp12& g) const;
  // this^(p^6): the inverse on the cyclotomic subgroup.
  Fp12 Conjugate() const { return {c0, -c1}; }
  Fp12 Inverse() const;  // zero maps to zero
  // this^(p^k) for k = 1, 2, 3.
  Fp12 Frobenius(int k) const;
  // Granger-Scott squaring; only valid in the cyclotomic subgroup (after the easy part of
  // the final exponentiation), where it costs nine Fp2 squarings.
  Fp12 CyclotomicSquare() const;

  bool IsZero() const { return c0.IsZero() && c1.IsZero(); }
  bool IsOne() const { return *this == One(); }
  bool operator==(const Fp12& b) const { return c0 == b.c0 && c1 == b.c1; }

  static Fp12 Select(uint64_t mask, const Fp12& a, const Fp12& b) {
    return {Fp6::Select(mask, a.c0, b.c0), Fp6::Select(mask, a.c1, b.c1)};
  }
};

}  // namespace bn256
