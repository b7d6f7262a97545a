#include "bn256/fp6.h"

namespace bn256 {

Fp6 Fp6::operator*(const Fp6& b) const {
  // Karatsuba: six Fp2 products instead of nine.
  const Fp2 aa = c0 * b.c0;
  const Fp2 bb = c1 * b.c1;
  const Fp2 cc = c2 * b.c2;
  const Fp2 t0 = ((c1 + c2) * (b.c1 + b.c2) - bb - cc).MulByXiPlus(aa);
  const Fp2 t1 = cc.MulByXiPlus((c0 + c1) * (b.c0 + b.c1) - aa - bb);
  const Fp2 t2 = (c0 + c2) * (b.c0 + b.c2) - aa - cc + bb;
  return {t0, t1, t2};
}

Fp6 Fp6::Square() const {
  // Chung-Hasan SQR2: two products and three squares.
  const Fp2 s0 = c0.Square();
  const Fp2 s1 = (c0 * c1).Double();
  const Fp2 s2 = (c0 - c1 + c2).Square();
  const Fp2 s3 = (c1 * c2).Double();
  const Fp2 s4 = c2.Square();
  return {s3.MulByXiPlus(s0), s4.MulByXiPlus(s1), s1 + s2 + s3 - s0 - s4};
}

Fp6 Fp6::MulBy01(const Fp2& b0, const Fp2& b1) const {
  // Schoolbook as three sums of two products, each coefficient one pass reduced once: four
  // Fp products more than Karatsuba's five Fp2 products and four reductions fewer, the same
  // multiplications, without Karatsuba's additions and subtractions.
  if (Fp2::kFusedSums) {
    const Fp2 xi_b1 = b1.MulByXi();
    return {Fp2::MulPlusMul(c0, b0, c2, xi_b1), Fp2::MulPlusMul(c0, b1, c1, b0),
            Fp2::MulPlusMul(c1, b1, c2, b0)};
  }
  const Fp2 aa = c0 * b0;
  const Fp2 bb = c1 * b1;
  const Fp2 t0 = (c2 * b1).MulByXiPlus(aa);
  const Fp2 t1 = (c0 + c1) * (b0 + b1) - aa - bb;
  const Fp2 t2 = c2 * b0 + bb;
  return {t0, t1, t2};
}

Fp6 Fp6::Inverse() const {
  const Fp2 a = c0.Square() - (c1 * c2).MulByXi();
  const Fp2 b = c2.Square().MulByXi() - c0 * c1;
  const Fp2 c = c1.Square() - c0 * c2;
  const Fp2 norm = c0 * a + (c2 * b + c1 * c).MulByXi();
  const Fp2 t = norm.Inverse();
  return {a * t, b * t, c * t};
}

}  // namespace bn256
