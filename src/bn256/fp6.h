// Fp6 = Fp2[v]/(v^3 - xi), xi = 9 + i. An element is c0 + c1*v + c2*v^2.
#pragma once

#include "bn256/fp2.h"

namespace bn256 {

struct Fp6 {
  Fp2 c0, c1, c2;

  static constexpr Fp6 Zero() { return {}; }
  static constexpr Fp6 One() { return {Fp2::One(), Fp2::Zero(), Fp2::Zero()}; }

  Fp6 operator+(const Fp6& b) const { return {c0 + b.c0, c1 + b.c1, c2 + b.c2}; }
  Fp6 operator-(const Fp6& b) const { return {c0 - b.c0, c1 - b.c1, c2 - b.c2}; }
  Fp6 operator-() const { return {-c0, -c1, -c2}; }
  Fp6 Double() const { return {c0.Double(), c1.Double(), c2.Double()}; }
  Fp6 operator*(const Fp6& b) const;
  Fp6 operator*(const Fp2& b) const { return {c0 * b, c1 * b, c2 * b}; }
  Fp6 Square() const;
  // Times v: v^3 = xi wraps the top coefficient around.
  Fp6 MulByV() const { return {c2.MulByXi(), c0, c1}; }
  // Times b0 + b1*v (a sparse factor of the Miller loop lines).
  Fp6 MulBy01(const Fp2& b0, const Fp2& b1) const;
  Fp6 Inverse() const;  // zero maps to zero

  bool IsZero() const { return c0.IsZero() && c1.IsZero() && c2.IsZero(); }
  bool operator==(const Fp6& b) const { return c0 == b.c0 && c1 == b.c1 && c2 == b.c2; }

  static Fp6 Select(uint64_t mask, const Fp6& a, const Fp6& b) {
    return {Fp2::Select(mask, a.c0, b.c0), Fp2::Select(mask, a.c1, b.c1),
            Fp2::Select(mask, a.c2, b.c2)};
  }
};

}  // namespace bn256
