// Modular inversion by Bernstein and Yang's safegcd ("Fast constant-time gcd computation and
// modular inversion", 2019), in batches of 62 divisions steps on signed 62-bit limbs.
//
// Thread safety: pure functions; any number of threads may use them at once.
//
// InverseConstTime runs a fixed number of steps with masked updates only: its time and memory
// accesses do not depend on the value, so it serves secret values. InverseVartime skips runs of
// halvings at once and stops as soon as the gcd is reached; its time depends on the value and
// it is only for public ones (points being decoded, normalised or paired).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "bn256/fp.h"

namespace bn256::internal {

struct InverseModulus {
  Limbs m;          // odd, below 2^254
  uint64_t inv62;   // m^-1 mod 2^62
};

// x^-1 mod m for x < m; zero gives zero.
Limbs InverseConstTime(const Limbs& x, const InverseModulus& mod);
Limbs InverseVartime(const Limbs& x, const InverseModulus& mod);
// The Jacobi symbol (x / m) for x < m, in variable time (public values only): -1, 0 or 1, or
// nothing in the rare case the steps did not finish (the caller then decides another way).
std::optional<int> JacobiVartime(const Limbs& x, const InverseModulus& mod);

// Replaces every non-zero x[i] by its inverse at the cost of one inversion and three products
// each (Montgomery's trick); zeros stay zero. Variable time: for public values only. F is a
// field type with One, IsZero, * and InverseVartime.
template <class F>
void BatchInverseVartime(std::span<F> x) {
  std::vector<F> before(x.size());  // the product of the non-zero x[j], j < i
  F acc = F::One();
  for (size_t i = 0; i < x.size(); ++i) {
    before[i] = acc;
    if (!x[i].IsZero()) acc = acc * x[i];
  }
  F inv = acc.InverseVartime();
  for (size_t i = x.size(); i-- > 0;) {
    if (x[i].IsZero()) continue;
    const F xi = x[i];
    x[i] = inv * before[i];
    inv = inv * xi;
  }
}

}  // namespace bn256::internal
