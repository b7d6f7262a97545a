// The optimal ate pairing on BN254: e(P, Q) = (f_{6u+2,Q}(P) l_{T,psi(Q)}(P)
// l_{T',-psi^2(Q)}(P))^((p^12 - 1) / r), u = 4965661367192848881, with the exact final
// exponent (not a multiple of it), so values agree with other implementations of the same
// pairing.
#pragma once

#include <span>

#include "bn256/fp12.h"
#include "bn256/g1.h"
#include "bn256/g2.h"
#include "bn256/gt.h"

namespace bn256 {

GT Pair(const G1& p, const G2& q);
// The product of e(p[i], q[i]) with one shared Miller loop accumulator and one final
// exponentiation. Pairs with a point at infinity contribute one. The spans should have the
// same length; extra entries of the longer one are ignored.
GT MultiPair(std::span<const G1> p, std::span<const G2> q);
// Whether the product of the pairings is one; false when the spans differ in length.
bool PairingCheck(std::span<const G1> p, std::span<const G2> q);

namespace internal {
// The two halves of the pairing, exposed for tests.
Fp12 MillerLoop(std::span<const G1> p, std::span<const G2> q);
Fp12 FinalExponentiation(const Fp12& f);
}  // namespace internal

}  // namespace bn256
