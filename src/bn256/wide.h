// Double-width Fp2 values, for lazy reduction above Fp2.
//
// Thread safety: values and pure functions only; any number of threads may use them at once.
//
// A product of two Fp elements is a 512-bit value that one Montgomery reduction turns back into
// an Fp element. Sums of such products can be reduced once instead of once per product, as
// long as they stay inside what the reduction takes. Fp2Wide<R, I> carries that budget in its
// type: its real part is below R p^2 and its imaginary part below I p^2, every operation
// computes the bounds of its result, and static_asserts refuse a sum that could overflow the 8
// limbs or a reduction of a value too large for it. Subtraction adds back the multiple of p^2
// that the subtrahend's bound calls for when the difference is negative (a masked addition),
// which leaves the residue mod p unchanged. All operations are free of data-dependent branches.
//
// With p just below 2^254 the headroom is small (27 p^2 in 512 bits) and xi = 9 + i multiplies
// a bound by nine, so a sum must be short to take xi before its reduction. The Fp4 squares of
// the cyclotomic squaring fit and gain; in the Fp6 products each Karatsuba difference needs a
// masked 8-limb correction, and those cost as much as the reductions they would save, so Fp6
// and Fp12 products reduce every Fp2 product.
#pragma once

#include <algorithm>
#include <array>

#include "bn256/fp.h"

namespace bn256::internal {

// Bounds are counted in units of p^2. 27 p^2 < 2^512; the reduction needs t + p 2^256 < 2^512,
// which holds for t < 22 p^2.
inline constexpr int kWideMax = 27;
inline constexpr int kReduceMax = 22;

// k p^2 for k = 0 .. kWideMax. Building the table fails to compile if the last one overflows.
inline constexpr std::array<Wide, kWideMax + 1> kP2Multiples = [] {
  std::array<Wide, kWideMax + 1> t{};
  const Wide p2 = MulWide(kFpModulus.m, kFpModulus.m);
  for (int k = 1; k <= kWideMax; ++k) {
    uint64_t c = 0;
    for (int i = 0; i < 8; ++i) t[k][i] = AddCarry(t[k - 1][i], p2[i], c, &c);
    if (c != 0) throw "27 p^2 does not fit in 512 bits";
  }
  return t;
}();

// The reduction input limit: kReduceMax p^2 + (2^256 - 1) p must not carry out of 512 bits.
static_assert([] {
  const Wide& t = kP2Multiples[kReduceMax];
  uint64_t c = 0;
  for (int i = 0; i < 8; ++i) (void)AddCarry(t[i], i < 4 ? 0 : kFpModulus.m[i - 4], c, &c);
  return c == 0;
}());

// How many conditional subtractions a reduction of a value below b p^2 needs: the Montgomery
// step leaves less than p (1 + b p / 2^256), and p / 2^256 < (p3 + 1) / 2^64 for the top
// limb p3 of p.
constexpr int ReduceTimes(int b) {
  const double ratio = (static_cast<double>(kFpModulus.m[3]) + 1) / 18446744073709551616.0;
  const double most = 1 + b * ratio;  // in units of p
  if (most <= 2) return 1;
  if (most <= 4) return 2;
  // Three subtractions (4p, 2p, p) cover 8p, and the value must fit in 256 bits.
  if (most <= 8 && most < 1 / ratio) return 3;
  throw "value too large to reduce";
}
static_assert(ReduceTimes(5) == 1 && ReduceTimes(15) == 2 && ReduceTimes(kReduceMax) == 3);

// a - b, plus k p^2 when that is negative; b must be below k p^2.
template <int K>
[[gnu::always_inline]] constexpr Wide WideSubFixPortable(const Wide& a, const Wide& b) {
  Wide d, e;
  uint64_t br = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) d[i] = SubBorrow(a[i], b[i], br, &br);
  const Wide& k = kP2Multiples[K];
  uint64_t c = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) e[i] = AddCarry(d[i], k[i], c, &c);
  const uint64_t mask = 0 - br;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) d[i] = (d[i] & ~mask) | (e[i] & mask);
  return d;
}

template <int K>
[[gnu::always_inline]] inline Wide WideSubFix(const Wide& a, const Wide& b) {
#if BN256_MULX
  // The masked addend k * borrow comes from mulx, which leaves the flags alone, so both
  // carry chains run unbroken. (Unconditional instructions: no branch, no table index.)
  if (kHaveMulx) {
    uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5], a6 = a[6],
             a7 = a[7], t, hi;
    const Wide& k = kP2Multiples[K];
    asm("subq 0(%[b]), %[a0]\n\t"
        "sbbq 8(%[b]), %[a1]\n\t"
        "sbbq 16(%[b]), %[a2]\n\t"
        "sbbq 24(%[b]), %[a3]\n\t"
        "sbbq 32(%[b]), %[a4]\n\t"
        "sbbq 40(%[b]), %[a5]\n\t"
        "sbbq 48(%[b]), %[a6]\n\t"
        "sbbq 56(%[b]), %[a7]\n\t"
        "sbbq %%rdx, %%rdx\n\t"
        "negq %%rdx\n\t"
        "mulxq 0(%[k]), %[t], %[hi]\n\t"
        "addq %[t], %[a0]\n\t"
        "mulxq 8(%[k]), %[t], %[hi]\n\t"
        "adcq %[t], %[a1]\n\t"
        "mulxq 16(%[k]), %[t], %[hi]\n\t"
        "adcq %[t], %[a2]\n\t"
        "mulxq 24(%[k]), %[t], %[hi]\n\t"
        "adcq %[t], %[a3]\n\t"
        "mulxq 32(%[k]), %[t], %[hi]\n\t"
        "adcq %[t], %[a4]\n\t"
        "mulxq 40(%[k]), %[t], %[hi]\n\t"
        "adcq %[t], %[a5]\n\t"
        "mulxq 48(%[k]), %[t], %[hi]\n\t"
        "adcq %[t], %[a6]\n\t"
        "mulxq 56(%[k]), %[t], %[hi]\n\t"
        "adcq %[t], %[a7]\n\t"
        : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [a4] "+r"(a4),
          [a5] "+r"(a5), [a6] "+r"(a6), [a7] "+r"(a7), [t] "=&r"(t), [hi] "=&r"(hi)
        : [b] "r"(b.data()), [k] "r"(k.data()), "m"(b), "m"(k)
        : "rdx", "cc");
    return Wide{a0, a1, a2, a3, a4, a5, a6, a7};
  }
#endif
  return WideSubFixPortable<K>(a, b);
}

// 9a, for a below 3 p^2.
[[gnu::always_inline]] constexpr Wide WideTimes9(const Wide& a) {
  Wide e;
  e[0] = a[0] << 3;
#pragma GCC unroll 7
  for (int i = 1; i < 8; ++i) e[i] = (a[i] << 3) | (a[i - 1] >> 61);
  return WideAdd(e, a);
}

template <int R, int I>
struct Fp2Wide {
  static_assert(R >= 1 && R <= kWideMax && I >= 1 && I <= kWideMax,
                "a double-width value would overflow");
  Wide c0, c1;
};

template <int R1, int I1, int R2, int I2>
[[gnu::always_inline]] constexpr Fp2Wide<R1 + R2, I1 + I2> operator+(const Fp2Wide<R1, I1>& a,
                                                                       const Fp2Wide<R2, I2>& b) {
  return {WideAdd(a.c0, b.c0), WideAdd(a.c1, b.c1)};
}

template <int R1, int I1, int R2, int I2>
[[gnu::always_inline]] inline Fp2Wide<std::max(R1, R2), std::max(I1, I2)> operator-(
    const Fp2Wide<R1, I1>& a, const Fp2Wide<R2, I2>& b) {
  return {WideSubFix<R2>(a.c0, b.c0), WideSubFix<I2>(a.c1, b.c1)};
}

// Times xi = 9 + i: (9 re - im) + (re + 9 im) i.
template <int R, int I>
[[gnu::always_inline]] inline Fp2Wide<std::max(9 * R, I), R + 9 * I> MulByXi(
    const Fp2Wide<R, I>& a) {
  static_assert(R <= 3 && I <= 3);
  return {WideSubFix<I>(WideTimes9(a.c0), a.c1), WideAdd(a.c0, WideTimes9(a.c1))};
}

// (a0 + a1 i)^2 = (a0 + a1)(a0 - a1) + 2 a0 a1 i, each factor below 2p.
template <class Ops>
[[gnu::always_inline]] inline Fp2Wide<2, 2> SquareParts(const Fp& a0, const Fp& a1) {
  const Limbs sum = AddNoReduce(a0.mont(), a1.mont());
  const Limbs diff = (a0 - a1).mont();
  const Limbs twice = AddNoReduce(a0.mont(), a0.mont());
  return {Ops::MulWide(sum, diff), Ops::MulWide(twice, a1.mont())};
}

template <class Ops, int B>
[[gnu::always_inline]] inline Fp ReducePart(const Wide& t) {
  static_assert(B <= kReduceMax, "too large for one reduction");
  return Fp::FromMont(Ops::template MontReduce<kFpModulus, ReduceTimes(B)>(t));
}

}  // namespace bn256::internal
