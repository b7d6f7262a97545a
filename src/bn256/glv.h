// Scalar decompositions along the curves' endomorphisms (Gallant-Lambert-Vanstone for G1,
// Galbraith-Lin-Scott for G2), for multiplications with half (G1) or a quarter (G2) of the
// doublings.
//
// Thread safety: pure functions; any number of threads may use them at once.
//
// On G1, phi(x, y) = (beta x, y) acts as the cube root of unity lambda mod r; k splits into
// k0 + k1 lambda with |ki| < 2^128. On G2, psi acts as p mod r = 6u^2; k splits into
// k0 + k1 p + k2 p^2 + k3 p^3 with |ki| < 2^66. Both use Babai rounding against a short basis
// of the lattice of decompositions of zero, with the rounding done by multiplying with
// precomputed 2^256 alpha / r: fixed sequences of word operations, so the split takes the same
// time for every k (it serves secret scalars).
#pragma once

#include <array>
#include <cstdint>

#include "bn256/fp.h"

namespace bn256::internal {

template <int N>
struct SplitScalar {
  std::array<std::array<uint64_t, 2>, N> mag;  // |k_i|, little-endian words
  std::array<uint64_t, N> neg;                 // all ones where k_i < 0
};

// k = sum +-mag_i lambda^i mod r, for a canonical k (below r).
SplitScalar<2> SplitG1(const Limbs& k);
SplitScalar<4> SplitG2(const Limbs& k);

}  // namespace bn256::internal
