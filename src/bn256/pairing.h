// The optimal ate pairing on BN254: e(P, Q) = (f_{6u+2,Q}(P) l_{T,psi(Q)}(P)
// l_{T',-psi^2(Q)}(P))^((p^12 - 1) / r), u = 4965661367192848881, with the exact final
// exponent (not a multiple of it), so values agree with other implementations of the same
// pairing.
//
// Thread safety: Pair, MultiPair and PairingCheck are pure functions. A G2Prepared is
// immutable once built and may be shared by any number of threads; the generator's is built
// once, on first use, under the static-initialisation guard.
#pragma once

#include <span>
#include <vector>

#include "bn256/fp12.h"
#include "bn256/g1.h"
#include "bn256/g2.h"
#include "bn256/gt.h"

namespace bn256 {

namespace internal {
// A line of the Miller loop divided by its constant term: 1 + b x w + c y w^3 at P = (x, y)
// after P's coordinates are scaled by 1/y (factors in Fp2 vanish in the final exponentiation).
struct PreparedLine {
  Fp2 b, c;
};
}  // namespace internal

// The line coefficients of a point of G2, computed once: pairings with it then skip all the
// arithmetic on the twist and use the cheaper product with a normalised line. Worth it for a
// point that is paired more than once (the generator, a key that verifies often).
class G2Prepared {
 public:
  // q must lie in G2, as every decoded point does. Variable time: for public points.
  explicit G2Prepared(const G2& q);
  // The generator's lines, computed on first use.
  static const G2Prepared& Generator();

  bool IsInfinity() const { return lines_.empty(); }
  std::span<const internal::PreparedLine> lines() const { return lines_; }

 private:
  std::vector<internal::PreparedLine> lines_;
};

GT Pair(const G1& p, const G2& q);
// The product of e(p[i], q[i]) with one shared Miller loop accumulator and one final
// exponentiation. Pairs with a point at infinity contribute one. The spans should have the
// same length; extra entries of the longer one are ignored.
GT MultiPair(std::span<const G1> p, std::span<const G2> q);
// The same over prepared points.
GT MultiPairPrepared(std::span<const G1> p, std::span<const G2Prepared* const> q);
// Whether the product of the pairings is one; false when the spans differ in length.
bool PairingCheck(std::span<const G1> p, std::span<const G2> q);
bool PairingCheckPrepared(std::span<const G1> p, std::span<const G2Prepared* const> q);
// Both kinds in one loop: the product over the plain pairs (p, q) and the prepared ones
// (pp, qp). The check is false when either pair of spans differs in length.
GT MultiPairMixed(std::span<const G1> p, std::span<const G2> q, std::span<const G1> pp,
                  std::span<const G2Prepared* const> qp);
bool PairingCheckMixed(std::span<const G1> p, std::span<const G2> q, std::span<const G1> pp,
                       std::span<const G2Prepared* const> qp);

namespace internal {
// The two halves of the pairing, exposed for tests. The Miller loop values of the two forms
// differ by factors that the final exponentiation removes.
Fp12 MillerLoop(std::span<const G1> p, std::span<const G2> q);
Fp12 MillerLoopPrepared(std::span<const G1> p, std::span<const G2Prepared* const> q);
Fp12 MillerLoopMixed(std::span<const G1> p, std::span<const G2> q, std::span<const G1> pp,
                     std::span<const G2Prepared* const> qp);
Fp12 FinalExponentiation(const Fp12& f);
}  // namespace internal

}  // namespace bn256
