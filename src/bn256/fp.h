// The base field Fp of BN254, p = 0x30644e72...d87cfd47, in 4x64-bit Montgomery form.
//
// The Montgomery core is shared with Scalar (arithmetic mod r). Both moduli lie below 2^254,
// which is what allows the shortcuts used here: a sum of two reduced values never leaves 4
// limbs, and the CIOS loop needs no fifth carry word. Every operation is free of
// data-dependent branches, so constant-time code can be built on top of it; only the
// functions marked "variable time" look at their input.
//
// Thread safety: values and pure functions; the one global, whether the processor has mulx,
// is fixed during static initialisation. Any number of threads may use all of it at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// The assembly code: x86-64 in optimised builds (unoptimised ones lack the registers its
// operands need); BN256_PORTABLE=1 leaves it out, to test the rest. BN256_ASM is the plain
// x86-64 part (additions with cmov), BN256_MULX the products, which also need BMI2 and ADX
// at run time. Sanitizer builds keep the frame pointer, one register too many for it.
#if defined(__x86_64__) && defined(__OPTIMIZE__) && !BN256_PORTABLE && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define BN256_ASM 1
#define BN256_MULX 1
#else
#define BN256_ASM 0
#define BN256_MULX 0
#endif

namespace bn256 {

namespace internal {

using u128 = unsigned __int128;
using Limbs = std::array<uint64_t, 4>;  // little-endian 64-bit words
using Wide = std::array<uint64_t, 8>;   // a double-width product, before reduction

struct Modulus {
  Limbs m;       // the modulus
  uint64_t inv;  // -m^-1 mod 2^64
  Limbs r2;      // 2^512 mod m, to enter Montgomery form
};

inline constexpr Modulus kFpModulus = {
    {0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d, 0x30644e72e131a029},
    0x87d20782e4866389,
    {0xf32cfc5b538afa89, 0xb5e71911d44501fb, 0x47ab1eff0a417ff6, 0x06d89f71cab8351f}};

// All ones when x == 0, else zero.
constexpr uint64_t MaskIfZero(uint64_t x) { return ((x | (0 - x)) >> 63) - 1; }

// Carry chains. At run time these are the adc/sbb intrinsics, which GCC keeps in registers;
// the portable forms serve constant evaluation (and other targets).
[[gnu::always_inline]] constexpr uint64_t AddCarry(uint64_t a, uint64_t b, uint64_t carry_in, uint64_t* carry_out) {
#if defined(__x86_64__)
  if !consteval {
    unsigned long long s;
    *carry_out = _addcarry_u64(static_cast<unsigned char>(carry_in), a, b, &s);
    return s;
  }
#endif
  const u128 t = static_cast<u128>(a) + b + carry_in;
  *carry_out = static_cast<uint64_t>(t >> 64);
  return static_cast<uint64_t>(t);
}

[[gnu::always_inline]] constexpr uint64_t SubBorrow(uint64_t a, uint64_t b, uint64_t borrow_in, uint64_t* borrow_out) {
#if defined(__x86_64__)
  if !consteval {
    unsigned long long s;
    *borrow_out = _subborrow_u64(static_cast<unsigned char>(borrow_in), a, b, &s);
    return s;
  }
#endif
  const u128 d = static_cast<u128>(a) - b - borrow_in;
  *borrow_out = static_cast<uint64_t>(d >> 64) & 1;
  return static_cast<uint64_t>(d);
}

// Plain 4-limb addition without reduction (the sum of two values below 2^255).
[[gnu::always_inline]] constexpr Limbs AddNoReduce(const Limbs& a, const Limbs& b) {
  uint64_t c = 0;
  const uint64_t s0 = AddCarry(a[0], b[0], c, &c);
  const uint64_t s1 = AddCarry(a[1], b[1], c, &c);
  const uint64_t s2 = AddCarry(a[2], b[2], c, &c);
  const uint64_t s3 = AddCarry(a[3], b[3], c, &c);
  return {s0, s1, s2, s3};
}

// x - m when x >= m, else x: a masked pick (cmov in the assembly form), so that no branch
// depends on x.
[[gnu::always_inline]] constexpr Limbs SubIfAtLeast(const Limbs& x, const Limbs& m) {
#if BN256_ASM
  if !consteval {
    uint64_t r0 = x[0], r1 = x[1], r2 = x[2], r3 = x[3], s0, s1, s2, s3;
    asm("movq %[r0], %[s0]\n\t"
        "subq %[m0], %[s0]\n\t"
        "movq %[r1], %[s1]\n\t"
        "sbbq %[m1], %[s1]\n\t"
        "movq %[r2], %[s2]\n\t"
        "sbbq %[m2], %[s2]\n\t"
        "movq %[r3], %[s3]\n\t"
        "sbbq %[m3], %[s3]\n\t"
        "cmovncq %[s0], %[r0]\n\t"
        "cmovncq %[s1], %[r1]\n\t"
        "cmovncq %[s2], %[r2]\n\t"
        "cmovncq %[s3], %[r3]\n\t"
        : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2), [r3] "+r"(r3), [s0] "=&r"(s0),
          [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3)
        : [m0] "rm"(m[0]), [m1] "rm"(m[1]), [m2] "rm"(m[2]), [m3] "rm"(m[3])
        : "cc");
    return {r0, r1, r2, r3};
  }
#endif
  uint64_t b = 0;
  const uint64_t s0 = SubBorrow(x[0], m[0], b, &b);
  const uint64_t s1 = SubBorrow(x[1], m[1], b, &b);
  const uint64_t s2 = SubBorrow(x[2], m[2], b, &b);
  const uint64_t s3 = SubBorrow(x[3], m[3], b, &b);
  const uint64_t keep = 0 - b;  // all ones: x < m, keep x
  return {(x[0] & keep) | (s0 & ~keep), (x[1] & keep) | (s1 & ~keep),
          (x[2] & keep) | (s2 & ~keep), (x[3] & keep) | (s3 & ~keep)};
}

// x mod m for x < 2m.
template <const Modulus& M>
[[gnu::always_inline]] constexpr Limbs ReduceOnce(const Limbs& x) {
  return SubIfAtLeast(x, M.m);
}

// x mod m for x < 2^k m, k = 1, 2 or 3 (for k = 3, x must still fit in 4 limbs): subtracts
// 4m, 2m and m in turn where needed.
template <const Modulus& M, int kTimes>
[[gnu::always_inline]] constexpr Limbs ReduceFrom(Limbs x) {
  static_assert(kTimes >= 1 && kTimes <= 3);
  constexpr Limbs k2m = AddNoReduce(M.m, M.m);
  if constexpr (kTimes == 3) x = SubIfAtLeast(x, AddNoReduce(k2m, k2m));
  if constexpr (kTimes >= 2) x = SubIfAtLeast(x, k2m);
  return SubIfAtLeast(x, M.m);
}

template <const Modulus& M>
[[gnu::always_inline]] constexpr Limbs ModAdd(const Limbs& a, const Limbs& b) {
  return ReduceOnce<M>(AddNoReduce(a, b));
}

template <const Modulus& M>
[[gnu::always_inline]] constexpr Limbs ModSub(const Limbs& a, const Limbs& b) {
#if BN256_ASM
  if !consteval {
    // a - b, then m masked by the borrow added back.
    uint64_t r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3], s0, s1, s2, s3, t;
    asm("subq %[b0], %[r0]\n\t"
        "sbbq %[b1], %[r1]\n\t"
        "sbbq %[b2], %[r2]\n\t"
        "sbbq %[b3], %[r3]\n\t"
        "sbbq %[t], %[t]\n\t"
        "movq %[m0], %[s0]\n\t"
        "andq %[t], %[s0]\n\t"
        "movq %[m1], %[s1]\n\t"
        "andq %[t], %[s1]\n\t"
        "movq %[m2], %[s2]\n\t"
        "andq %[t], %[s2]\n\t"
        "movq %[m3], %[s3]\n\t"
        "andq %[t], %[s3]\n\t"
        "addq %[s0], %[r0]\n\t"
        "adcq %[s1], %[r1]\n\t"
        "adcq %[s2], %[r2]\n\t"
        "adcq %[s3], %[r3]\n\t"
        : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [s0] "=&r"(s0),
          [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [t] "=&r"(t)
        : [b0] "rm"(b[0]), [b1] "rm"(b[1]), [b2] "rm"(b[2]), [b3] "rm"(b[3]),
          [m0] "m"(M.m[0]), [m1] "m"(M.m[1]), [m2] "m"(M.m[2]), [m3] "m"(M.m[3])
        : "cc");
    return {r0, r1, r2, r3};
  }
#endif
  // Both a - b and a - b + m, then a masked pick: keeps the carry chains unbroken.
  uint64_t br = 0;
  const uint64_t s0 = SubBorrow(a[0], b[0], br, &br);
  const uint64_t s1 = SubBorrow(a[1], b[1], br, &br);
  const uint64_t s2 = SubBorrow(a[2], b[2], br, &br);
  const uint64_t s3 = SubBorrow(a[3], b[3], br, &br);
  uint64_t c = 0;
  const uint64_t r0 = AddCarry(s0, M.m[0], c, &c);
  const uint64_t r1 = AddCarry(s1, M.m[1], c, &c);
  const uint64_t r2 = AddCarry(s2, M.m[2], c, &c);
  const uint64_t r3 = AddCarry(s3, M.m[3], c, &c);
  const uint64_t mask = 0 - br;
  return {(r0 & mask) | (s0 & ~mask), (r1 & mask) | (s1 & ~mask), (r2 & mask) | (s2 & ~mask),
          (r3 & mask) | (s3 & ~mask)};
}

// Five-limb values below 16p, as sums of a few small multiples of elements build them.
using Limbs5 = std::array<uint64_t, 5>;

// The quotient estimate of ReduceSmall: from h = x >> 253 only, floor(h * 21 / 32) is at
// most x / p and short of it by less than two, for p = 1.511... 2^253.
constexpr uint64_t Top253(const Limbs5& x) { return (x[4] << 3) | (x[3] >> 61); }
constexpr uint64_t SmallQuotient(uint64_t h) { return (h * 21) >> 5; }

// For the p of Fp, every value x below 16p with x >> 253 = h satisfies
// q p <= h 2^253 <= x < (h + 1) 2^253 <= (q + 2) p, q = SmallQuotient(h).
static_assert([] {
  auto times = [](uint64_t k) {  // k p in five limbs
    Limbs5 r{};
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
      c += static_cast<u128>(k) * kFpModulus.m[i];
      r[i] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    r[4] = static_cast<uint64_t>(c);
    return r;
  };
  auto less_eq = [](const Limbs5& a, const Limbs5& b) {
    for (int i = 4; i >= 0; --i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return true;
  };
  auto at = [](uint64_t h) { return Limbs5{0, 0, 0, h << 61, h >> 3}; };  // h 2^253
  const Limbs5 sixteen = times(16);
  for (uint64_t h = 0; less_eq(at(h), sixteen); ++h) {
    if (Top253(at(h)) != h) return false;
    const uint64_t q = SmallQuotient(h);
    if (!less_eq(times(q), at(h)) || !less_eq(at(h + 1), times(q + 2))) return false;
  }
  return true;
}());

// x mod p for x < 16p: x - q p from the estimate above, then one conditional subtraction.
// Fixed instructions only.
[[gnu::always_inline]] constexpr Limbs ReduceSmall(const Limbs5& x) {
  const Limbs& m = kFpModulus.m;
  const uint64_t q = SmallQuotient(Top253(x));
  uint64_t qm[4];
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<u128>(q) * m[i];
    qm[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  uint64_t b = 0;
  const uint64_t r0 = SubBorrow(x[0], qm[0], b, &b);
  const uint64_t r1 = SubBorrow(x[1], qm[1], b, &b);
  const uint64_t r2 = SubBorrow(x[2], qm[2], b, &b);
  const uint64_t r3 = SubBorrow(x[3], qm[3], b, &b);
  // The difference is below 2p < 2^255: its fifth limb is zero.
  return ReduceOnce<kFpModulus>(Limbs{r0, r1, r2, r3});
}

// 9a + b in five limbs, for a, b below 2^256.
[[gnu::always_inline]] constexpr Limbs5 Times9Plus(const Limbs& a, const Limbs& b) {
  // 8a first: shifts between the additions would break their carry chain.
  const uint64_t s0 = a[0] << 3, s1 = (a[1] << 3) | (a[0] >> 61),
                 s2 = (a[2] << 3) | (a[1] >> 61), s3 = (a[3] << 3) | (a[2] >> 61),
                 s4 = a[3] >> 61;
  uint64_t k = 0;
  const uint64_t e0 = AddCarry(s0, a[0], k, &k);
  const uint64_t e1 = AddCarry(s1, a[1], k, &k);
  const uint64_t e2 = AddCarry(s2, a[2], k, &k);
  const uint64_t e3 = AddCarry(s3, a[3], k, &k);
  const uint64_t e4 = s4 + k;
  k = 0;
  const uint64_t f0 = AddCarry(e0, b[0], k, &k);
  const uint64_t f1 = AddCarry(e1, b[1], k, &k);
  const uint64_t f2 = AddCarry(e2, b[2], k, &k);
  const uint64_t f3 = AddCarry(e3, b[3], k, &k);
  return {f0, f1, f2, f3, e4 + k};
}

// x + c, for a sum that stays in five limbs.
[[gnu::always_inline]] constexpr Limbs5 Plus(const Limbs5& x, const Limbs& c) {
  uint64_t k = 0;
  const uint64_t r0 = AddCarry(x[0], c[0], k, &k);
  const uint64_t r1 = AddCarry(x[1], c[1], k, &k);
  const uint64_t r2 = AddCarry(x[2], c[2], k, &k);
  const uint64_t r3 = AddCarry(x[3], c[3], k, &k);
  return {r0, r1, r2, r3, x[4] + k};
}

// p - a for a <= p.
[[gnu::always_inline]] constexpr Limbs NegateNoReduce(const Limbs& a) {
  const Limbs& m = kFpModulus.m;
  uint64_t b = 0;
  const uint64_t r0 = SubBorrow(m[0], a[0], b, &b);
  const uint64_t r1 = SubBorrow(m[1], a[1], b, &b);
  const uint64_t r2 = SubBorrow(m[2], a[2], b, &b);
  const uint64_t r3 = SubBorrow(m[3], a[3], b, &b);
  return {r0, r1, r2, r3};
}

// a * b / 2^256 mod m (CIOS, written out word by word). The top word of m is below 2^62,
// so t3 never overflows and the result is below 2m before the final subtraction.
template <const Modulus& M>
constexpr Limbs MontMul(const Limbs& a, const Limbs& b) {
  const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, hi_a, hi_c, m, bi;
  u128 x;
  bi = b[0];
  x = static_cast<u128>(a0) * bi + t0;
  hi_a = static_cast<uint64_t>(x >> 64);
  t0 = static_cast<uint64_t>(x);
  m = t0 * M.inv;
  hi_c = static_cast<uint64_t>((static_cast<u128>(m) * M.m[0] + t0) >> 64);
  x = static_cast<u128>(a1) * bi + t1 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t1 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[1] + t1 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t0 = static_cast<uint64_t>(x);
  x = static_cast<u128>(a2) * bi + t2 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t2 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[2] + t2 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t1 = static_cast<uint64_t>(x);
  x = static_cast<u128>(a3) * bi + t3 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t3 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[3] + t3 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t2 = static_cast<uint64_t>(x);
  t3 = hi_c + hi_a;
  bi = b[1];
  x = static_cast<u128>(a0) * bi + t0;
  hi_a = static_cast<uint64_t>(x >> 64);
  t0 = static_cast<uint64_t>(x);
  m = t0 * M.inv;
  hi_c = static_cast<uint64_t>((static_cast<u128>(m) * M.m[0] + t0) >> 64);
  x = static_cast<u128>(a1) * bi + t1 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t1 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[1] + t1 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t0 = static_cast<uint64_t>(x);
  x = static_cast<u128>(a2) * bi + t2 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t2 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[2] + t2 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t1 = static_cast<uint64_t>(x);
  x = static_cast<u128>(a3) * bi + t3 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t3 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[3] + t3 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t2 = static_cast<uint64_t>(x);
  t3 = hi_c + hi_a;
  bi = b[2];
  x = static_cast<u128>(a0) * bi + t0;
  hi_a = static_cast<uint64_t>(x >> 64);
  t0 = static_cast<uint64_t>(x);
  m = t0 * M.inv;
  hi_c = static_cast<uint64_t>((static_cast<u128>(m) * M.m[0] + t0) >> 64);
  x = static_cast<u128>(a1) * bi + t1 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t1 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[1] + t1 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t0 = static_cast<uint64_t>(x);
  x = static_cast<u128>(a2) * bi + t2 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t2 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[2] + t2 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t1 = static_cast<uint64_t>(x);
  x = static_cast<u128>(a3) * bi + t3 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t3 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[3] + t3 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t2 = static_cast<uint64_t>(x);
  t3 = hi_c + hi_a;
  bi = b[3];
  x = static_cast<u128>(a0) * bi + t0;
  hi_a = static_cast<uint64_t>(x >> 64);
  t0 = static_cast<uint64_t>(x);
  m = t0 * M.inv;
  hi_c = static_cast<uint64_t>((static_cast<u128>(m) * M.m[0] + t0) >> 64);
  x = static_cast<u128>(a1) * bi + t1 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t1 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[1] + t1 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t0 = static_cast<uint64_t>(x);
  x = static_cast<u128>(a2) * bi + t2 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t2 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[2] + t2 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t1 = static_cast<uint64_t>(x);
  x = static_cast<u128>(a3) * bi + t3 + hi_a;
  hi_a = static_cast<uint64_t>(x >> 64);
  t3 = static_cast<uint64_t>(x);
  x = static_cast<u128>(m) * M.m[3] + t3 + hi_c;
  hi_c = static_cast<uint64_t>(x >> 64);
  t2 = static_cast<uint64_t>(x);
  t3 = hi_c + hi_a;
  return ReduceOnce<M>(Limbs{t0, t1, t2, t3});
}

// The full 512-bit product, for sums of products reduced once (lazy reduction). The inputs
// may be unreduced sums below 2^256.
constexpr Wide MulWide(const Limbs& a, const Limbs& b) {
  const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, carry, bi;
  u128 x;
  bi = b[0];
  x = static_cast<u128>(a0) * bi;
  t0 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a1) * bi + carry;
  t1 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a2) * bi + carry;
  t2 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a3) * bi + carry;
  t3 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  t4 = carry;
  bi = b[1];
  x = static_cast<u128>(a0) * bi + t1;
  t1 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a1) * bi + t2 + carry;
  t2 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a2) * bi + t3 + carry;
  t3 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a3) * bi + t4 + carry;
  t4 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  t5 = carry;
  bi = b[2];
  x = static_cast<u128>(a0) * bi + t2;
  t2 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a1) * bi + t3 + carry;
  t3 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a2) * bi + t4 + carry;
  t4 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a3) * bi + t5 + carry;
  t5 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  t6 = carry;
  bi = b[3];
  x = static_cast<u128>(a0) * bi + t3;
  t3 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a1) * bi + t4 + carry;
  t4 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a2) * bi + t5 + carry;
  t5 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(a3) * bi + t6 + carry;
  t6 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  t7 = carry;
  return Wide{t0, t1, t2, t3, t4, t5, t6, t7};
}

// t / 2^256 mod m, fully reduced. kTimes = 1 takes t < m * 2^256; larger inputs leave a
// result of up to 2^kTimes m before the final subtractions (see ReduceFrom); t + m * 2^256
// must stay below 2^512.
template <const Modulus& M, int kTimes = 1>
constexpr Limbs MontReduce(const Wide& t) {
  uint64_t t0 = t[0], t1 = t[1], t2 = t[2], t3 = t[3], t4 = t[4], t5 = t[5], t6 = t[6],
           t7 = t[7], m, carry, carry2 = 0;
  u128 x;
  m = t0 * M.inv;
  carry = static_cast<uint64_t>((static_cast<u128>(m) * M.m[0] + t0) >> 64);
  x = static_cast<u128>(m) * M.m[1] + t1 + carry;
  t1 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(m) * M.m[2] + t2 + carry;
  t2 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(m) * M.m[3] + t3 + carry;
  t3 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(t4) + carry + carry2;
  t4 = static_cast<uint64_t>(x);
  carry2 = static_cast<uint64_t>(x >> 64);
  m = t1 * M.inv;
  carry = static_cast<uint64_t>((static_cast<u128>(m) * M.m[0] + t1) >> 64);
  x = static_cast<u128>(m) * M.m[1] + t2 + carry;
  t2 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(m) * M.m[2] + t3 + carry;
  t3 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(m) * M.m[3] + t4 + carry;
  t4 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(t5) + carry + carry2;
  t5 = static_cast<uint64_t>(x);
  carry2 = static_cast<uint64_t>(x >> 64);
  m = t2 * M.inv;
  carry = static_cast<uint64_t>((static_cast<u128>(m) * M.m[0] + t2) >> 64);
  x = static_cast<u128>(m) * M.m[1] + t3 + carry;
  t3 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(m) * M.m[2] + t4 + carry;
  t4 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(m) * M.m[3] + t5 + carry;
  t5 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(t6) + carry + carry2;
  t6 = static_cast<uint64_t>(x);
  carry2 = static_cast<uint64_t>(x >> 64);
  m = t3 * M.inv;
  carry = static_cast<uint64_t>((static_cast<u128>(m) * M.m[0] + t3) >> 64);
  x = static_cast<u128>(m) * M.m[1] + t4 + carry;
  t4 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(m) * M.m[2] + t5 + carry;
  t5 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(m) * M.m[3] + t6 + carry;
  t6 = static_cast<uint64_t>(x);
  carry = static_cast<uint64_t>(x >> 64);
  x = static_cast<u128>(t7) + carry + carry2;
  t7 = static_cast<uint64_t>(x);
  carry2 = static_cast<uint64_t>(x >> 64);
  return ReduceFrom<M, kTimes>(Limbs{t4, t5, t6, t7});
}

[[gnu::always_inline]] constexpr Wide WideAdd(const Wide& a, const Wide& b) {
  Wide s;
  uint64_t c = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) s[i] = AddCarry(a[i], b[i], c, &c);
  return s;
}

// a - b for a >= b.
[[gnu::always_inline]] constexpr Wide WideSub(const Wide& a, const Wide& b) {
  Wide s;
  uint64_t br = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) s[i] = SubBorrow(a[i], b[i], br, &br);
  return s;
}

// a - b, plus m * 2^256 when that is negative: the same value after MontReduce, and
// within its input range when a, b < m^2.
template <const Modulus& M>
constexpr Wide WideSubMod(const Wide& a, const Wide& b) {
  Wide s;
  uint64_t br = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) s[i] = SubBorrow(a[i], b[i], br, &br);
  const uint64_t mask = 0 - br;
  uint64_t c = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) s[i + 4] = AddCarry(s[i + 4], M.m[i] & mask, c, &c);
  return s;
}

#if BN256_MULX
// The multiplications in mulx/adcx/adox form (BMI2 and ADX: two independent carry chains).
// Chosen at run time, once; before that is known (static initialisation elsewhere) the
// portable code runs, which gives the same results.
inline const bool kHaveMulx = [] {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0;  // BMI2, ADX
}();

[[gnu::always_inline]] inline Wide MulWideMulx(const Limbs& a, const Limbs& b) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
  asm("" "movq %[b0], %%rdx\n\t"
      "mulxq %[a0], %[t0], %[t1]\n\t"
      "mulxq %[a1], %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq %[a2], %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq %[a3], %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "movq %[b1], %%rdx\n\t"
      "xorl %k[t5], %k[t5]\n\t"
      "mulxq %[a0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t1]\n\t"
      "adoxq %[hi], %[t2]\n\t"
      "mulxq %[a1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq %[a2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq %[a3], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "movq %[b2], %%rdx\n\t"
      "xorl %k[t6], %k[t6]\n\t"
      "mulxq %[a0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq %[a1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq %[a2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "mulxq %[a3], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adoxq %[hi], %[t6]\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[t6]\n\t"
      "movq %[b3], %%rdx\n\t"
      "xorl %k[t7], %k[t7]\n\t"
      "mulxq %[a0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq %[a1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "mulxq %[a2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adoxq %[hi], %[t6]\n\t"
      "mulxq %[a3], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t6]\n\t"
      "adoxq %[hi], %[t7]\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[t7]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [a0] "m"(a[0]), [a1] "m"(a[1]), [a2] "m"(a[2]), [a3] "m"(a[3]), [b0] "m"(b[0]),
        [b1] "m"(b[1]), [b2] "m"(b[2]), [b3] "m"(b[3])
      : "rdx", "cc");
  return Wide{t0, t1, t2, t3, t4, t5, t6, t7};
}

template <const Modulus& M, int kTimes = 1>
[[gnu::always_inline]] inline Limbs MontReduceMulx(const Wide& t) {
  uint64_t t0 = t[0], t1 = t[1], t2 = t[2], t3 = t[3], t4 = t[4], t5 = t[5], t6 = t[6],
           t7 = t[7], c2 = 0, lo, hi;
  asm("" "movq %[t0], %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "mulxq %[m0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t0]\n\t"
      "adoxq %[hi], %[t1]\n\t"
      "mulxq %[m1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t1]\n\t"
      "adoxq %[hi], %[t2]\n\t"
      "mulxq %[m2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq %[m3], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "adcxq %[c2], %[t4]\n\t"
      "movl $0, %k[c2]\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[c2]\n\t"
      "adoxq %[lo], %[c2]\n\t"
      "movq %[t1], %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "mulxq %[m0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t1]\n\t"
      "adoxq %[hi], %[t2]\n\t"
      "mulxq %[m1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq %[m2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq %[m3], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "adcxq %[c2], %[t5]\n\t"
      "movl $0, %k[c2]\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[c2]\n\t"
      "adoxq %[lo], %[c2]\n\t"
      "movq %[t2], %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "mulxq %[m0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq %[m1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq %[m2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "mulxq %[m3], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adoxq %[hi], %[t6]\n\t"
      "adcxq %[c2], %[t6]\n\t"
      "movl $0, %k[c2]\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[c2]\n\t"
      "adoxq %[lo], %[c2]\n\t"
      "movq %[t3], %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "mulxq %[m0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq %[m1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "mulxq %[m2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adoxq %[hi], %[t6]\n\t"
      "mulxq %[m3], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t6]\n\t"
      "adoxq %[hi], %[t7]\n\t"
      "adcxq %[c2], %[t7]\n\t"
      : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4),
        [t5] "+r"(t5), [t6] "+r"(t6), [t7] "+r"(t7), [c2] "+r"(c2), [lo] "=&r"(lo),
        [hi] "=&r"(hi)
      : [m0] "m"(M.m[0]), [m1] "m"(M.m[1]), [m2] "m"(M.m[2]), [m3] "m"(M.m[3]),
        [inv] "m"(M.inv)
      : "rdx", "cc");
  return ReduceFrom<M, kTimes>(Limbs{t4, t5, t6, t7});
}
// The one-pass Montgomery products below are built from rows of four mulx on the two carry
// chains of adcx and adox (CIOS: each word's products and its reduction step interleaved).
// XP and YP name the pointer operands, X and Y are byte offsets (assembler expressions);
// A..E name the five accumulator words in the row's order. The top word of p is below 2^62,
// so five words hold every partial sum.
#define BN256_FIRST_ROW(XP, X, YP, Y)                              \
  "movq " Y "(%[" YP "]), %%rdx\n\t"                               \
  "mulxq " X "(%[" XP "]), %[t0], %[t1]\n\t"                       \
  "mulxq 8+" X "(%[" XP "]), %[lo], %[t2]\n\t"                     \
  "addq %[lo], %[t1]\n\t"                                          \
  "mulxq 16+" X "(%[" XP "]), %[lo], %[t3]\n\t"                    \
  "adcq %[lo], %[t2]\n\t"                                          \
  "mulxq 24+" X "(%[" XP "]), %[lo], %[t4]\n\t"                    \
  "adcq %[lo], %[t3]\n\t"                                          \
  "adcq $0, %[t4]\n\t"
#define BN256_MUL_STEP(SRC, A, B)                                  \
  "mulxq " SRC ", %[lo], %[hi]\n\t"                                \
  "adcxq %[lo], %[" A "]\n\t"                                      \
  "adoxq %[hi], %[" B "]\n\t"
#define BN256_ROW(XP, X, YP, Y, ...) BN256_ROW_(XP, X, YP, Y, __VA_ARGS__)
#define BN256_ROW_(XP, X, YP, Y, A, B, C, D, E)                    \
  "movq " Y "(%[" YP "]), %%rdx\n\t"                               \
  "xorl %k[lo], %k[lo]\n\t"                                        \
  BN256_MUL_STEP(X "(%[" XP "])", A, B)                            \
  BN256_MUL_STEP("8+" X "(%[" XP "])", B, C)                       \
  BN256_MUL_STEP("16+" X "(%[" XP "])", C, D)                      \
  BN256_MUL_STEP("24+" X "(%[" XP "])", D, E)                      \
  "adcq $0, %[" E "]\n\t"
// The Montgomery step for the low word A: A + m p is divisible by 2^64.
#define BN256_REDUCE_ROW(...) BN256_REDUCE_ROW_(__VA_ARGS__)
#define BN256_REDUCE_ROW_(A, B, C, D, E)                           \
  "movq %[" A "], %%rdx\n\t"                                       \
  "imulq %[inv], %%rdx\n\t"                                        \
  "xorl %k[lo], %k[lo]\n\t"                                        \
  BN256_MUL_STEP("%[m0]", A, B)                                    \
  BN256_MUL_STEP("%[m1]", B, C)                                    \
  BN256_MUL_STEP("%[m2]", C, D)                                    \
  BN256_MUL_STEP("%[m3]", D, E)                                    \
  "adcq $0, %[" E "]\n\t"
// The result is t4 t0 t1 t2, below 2p: one subtraction of p by cmov (TMP a free register).
#define BN256_SUBTRACT_P(TMP)                                      \
  "movq %[t4], %[lo]\n\t"                                          \
  "subq %[m0], %[lo]\n\t"                                          \
  "movq %[t0], %[hi]\n\t"                                          \
  "sbbq %[m1], %[hi]\n\t"                                          \
  "movq %[t1], %[t3]\n\t"                                          \
  "sbbq %[m2], %[t3]\n\t"                                          \
  "movq %[t2], %[" TMP "]\n\t"                                     \
  "sbbq %[m3], %[" TMP "]\n\t"                                     \
  "cmovncq %[lo], %[t4]\n\t"                                       \
  "cmovncq %[hi], %[t0]\n\t"                                       \
  "cmovncq %[t3], %[t1]\n\t"                                       \
  "cmovncq %[" TMP "], %[t2]\n\t"
// The accumulator words for word 0, 1, 2 and 3 of the y factors: they rotate by one each word.
#define BN256_W0 "t0", "t1", "t2", "t3", "t4"
#define BN256_W1 "t1", "t2", "t3", "t4", "t0"
#define BN256_W2 "t2", "t3", "t4", "t0", "t1"
#define BN256_W3 "t3", "t4", "t0", "t1", "t2"

// a b / 2^256 mod p in one pass, for factors below 2p; the result before its final
// subtraction is below 2p.
[[gnu::always_inline]] inline Limbs MontMulMulx(const Limbs& x, const Limbs& y) {
  const uint64_t* a = x.data();
  uint64_t t0, t1, t2, t3, t4, lo, hi;
  asm(BN256_FIRST_ROW("a", "0", "b", "0") BN256_REDUCE_ROW(BN256_W0)
      BN256_ROW("a", "0", "b", "8", BN256_W1) BN256_REDUCE_ROW(BN256_W1)
      BN256_ROW("a", "0", "b", "16", BN256_W2) BN256_REDUCE_ROW(BN256_W2)
      BN256_ROW("a", "0", "b", "24", BN256_W3) BN256_REDUCE_ROW(BN256_W3)
      BN256_SUBTRACT_P("a")
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [lo] "=&r"(lo), [hi] "=&r"(hi), [a] "+&r"(a)
      : [b] "r"(y.data()), "m"(x), "m"(y), [m0] "m"(kFpModulus.m[0]), [m1] "m"(kFpModulus.m[1]),
        [m2] "m"(kFpModulus.m[2]), [m3] "m"(kFpModulus.m[3]), [inv] "m"(kFpModulus.inv)
      : "rdx", "cc");
  return Limbs{t4, t0, t1, t2};
}

// (a b + c d) / 2^256 mod p with one reduction, for factors below 2p and a b + c d below
// p 2^256 (as for b, d below p).
[[gnu::always_inline]] inline Limbs MontMul2Mulx(const Limbs& xa, const Limbs& xb, const Limbs& xc,
                                                const Limbs& xd) {
  const uint64_t* a = xa.data();
  uint64_t t0, t1, t2, t3, t4, lo, hi;
  asm(BN256_FIRST_ROW("a", "0", "b", "0") BN256_ROW("c", "0", "d", "0", BN256_W0)
      BN256_REDUCE_ROW(BN256_W0)
      BN256_ROW("a", "0", "b", "8", BN256_W1) BN256_ROW("c", "0", "d", "8", BN256_W1)
      BN256_REDUCE_ROW(BN256_W1)
      BN256_ROW("a", "0", "b", "16", BN256_W2) BN256_ROW("c", "0", "d", "16", BN256_W2)
      BN256_REDUCE_ROW(BN256_W2)
      BN256_ROW("a", "0", "b", "24", BN256_W3) BN256_ROW("c", "0", "d", "24", BN256_W3)
      BN256_REDUCE_ROW(BN256_W3)
      BN256_SUBTRACT_P("a")
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [lo] "=&r"(lo), [hi] "=&r"(hi), [a] "+&r"(a)
      : [b] "r"(xb.data()), [c] "r"(xc.data()), [d] "r"(xd.data()), "m"(xa), "m"(xb), "m"(xc),
        "m"(xd), [m0] "m"(kFpModulus.m[0]), [m1] "m"(kFpModulus.m[1]),
        [m2] "m"(kFpModulus.m[2]), [m3] "m"(kFpModulus.m[3]), [inv] "m"(kFpModulus.inv)
      : "rdx", "cc");
  return Limbs{t4, t0, t1, t2};
}

// Sums of three and four products: the terms at 32-byte steps of the arrays x and y. Word W
// of each y factor times its x, then one reduction step.
#define BN256_ROWS3(W, ...)                      \
  BN256_ROW("x", "0", "y", "0+" W, __VA_ARGS__)   \
  BN256_ROW("x", "32", "y", "32+" W, __VA_ARGS__) \
  BN256_ROW("x", "64", "y", "64+" W, __VA_ARGS__)
#define BN256_WORD3(W, ...) BN256_ROWS3(W, __VA_ARGS__) BN256_REDUCE_ROW(__VA_ARGS__)
#define BN256_WORD4(W, ...)                                                     \
  BN256_ROWS3(W, __VA_ARGS__) BN256_ROW("x", "96", "y", "96+" W, __VA_ARGS__) \
  BN256_REDUCE_ROW(__VA_ARGS__)
#define BN256_MONT_SUM_OPERANDS                                                           \
  : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),    \
    [lo] "=&r"(lo), [hi] "=&r"(hi), [x] "+&r"(x)                                         \
  : [y] "r"(ys[0].data()), "m"(xs), "m"(ys), [m0] "m"(kFpModulus.m[0]),                 \
    [m1] "m"(kFpModulus.m[1]), [m2] "m"(kFpModulus.m[2]), [m3] "m"(kFpModulus.m[3]),     \
    [inv] "m"(kFpModulus.inv)                                                            \
  : "rdx", "cc"

// (x0 y0 + x1 y1 + x2 y2) / 2^256 mod p, for x0 + x1 + x2 + p <= 2^256 and a sum of products
// below p 2^256.
[[gnu::always_inline]] inline Limbs MontSum3Mulx(const Limbs (&xs)[3], const Limbs (&ys)[3]) {
  const uint64_t* x = xs[0].data();
  uint64_t t0, t1, t2, t3, t4, lo, hi;
  asm(BN256_FIRST_ROW("x", "0", "y", "0") BN256_ROW("x", "32", "y", "32", BN256_W0)
      BN256_ROW("x", "64", "y", "64", BN256_W0) BN256_REDUCE_ROW(BN256_W0)
      BN256_WORD3("8", BN256_W1) BN256_WORD3("16", BN256_W2) BN256_WORD3("24", BN256_W3)
      BN256_SUBTRACT_P("x")
      BN256_MONT_SUM_OPERANDS);
  return Limbs{t4, t0, t1, t2};
}

// The same for four products, for x0 + x1 + x2 + x3 + p <= 2^256 (five times p is below
// 2^256): the sums of two Fp2 products.
[[gnu::always_inline]] inline Limbs MontSum4Mulx(const Limbs (&xs)[4], const Limbs (&ys)[4]) {
  const uint64_t* x = xs[0].data();
  uint64_t t0, t1, t2, t3, t4, lo, hi;
  asm(BN256_FIRST_ROW("x", "0", "y", "0") BN256_ROW("x", "32", "y", "32", BN256_W0)
      BN256_ROW("x", "64", "y", "64", BN256_W0) BN256_ROW("x", "96", "y", "96", BN256_W0)
      BN256_REDUCE_ROW(BN256_W0)
      BN256_WORD4("8", BN256_W1) BN256_WORD4("16", BN256_W2) BN256_WORD4("24", BN256_W3)
      BN256_SUBTRACT_P("x")
      BN256_MONT_SUM_OPERANDS);
  return Limbs{t4, t0, t1, t2};
}
#undef BN256_FIRST_ROW
#undef BN256_MUL_STEP
#undef BN256_ROW
#undef BN256_ROW_
#undef BN256_REDUCE_ROW
#undef BN256_REDUCE_ROW_
#undef BN256_SUBTRACT_P
#undef BN256_W0
#undef BN256_W1
#undef BN256_W2
#undef BN256_W3
#undef BN256_ROWS3
#undef BN256_WORD3
#undef BN256_WORD4
#undef BN256_MONT_SUM_OPERANDS

// a^2 in full, for a below 2^256: the six cross products once, doubled, plus the four
// squares (ten mulx instead of sixteen).
[[gnu::always_inline]] inline Wide SquareWideMulx(const Limbs& x) {
  const uint64_t* a = x.data();
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
  asm("movq 0(%[a]), %%rdx\n\t"
      "mulxq 8(%[a]), %[t1], %[t2]\n\t"
      "mulxq 16(%[a]), %[lo], %[t3]\n\t"
      "addq %[lo], %[t2]\n\t"
      "mulxq 24(%[a]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq 24(%[a]), %[lo], %[t5]\n\t"
      "adcq %[lo], %[t4]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq 24(%[a]), %[lo], %[t6]\n\t"
      "adcq %[lo], %[t5]\n\t"
      "adcq $0, %[t6]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "addq %[lo], %[t3]\n\t"
      "adcq %[hi], %[t4]\n\t"
      "adcq $0, %[t5]\n\t"
      "adcq $0, %[t6]\n\t"
      "xorl %k[t7], %k[t7]\n\t"
      "addq %[t1], %[t1]\n\t"
      "adcq %[t2], %[t2]\n\t"
      "adcq %[t3], %[t3]\n\t"
      "adcq %[t4], %[t4]\n\t"
      "adcq %[t5], %[t5]\n\t"
      "adcq %[t6], %[t6]\n\t"
      "adcq $0, %[t7]\n\t"
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[t0], %[hi]\n\t"
      "addq %[hi], %[t1]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "adcq %[hi], %[t3]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t4]\n\t"
      "adcq %[hi], %[t5]\n\t"
      "movq 24(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t6]\n\t"
      "adcq %[hi], %[t7]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [a] "r"(a), "m"(x)
      : "rdx", "cc");
  return Wide{t0, t1, t2, t3, t4, t5, t6, t7};
}

// 9a + b (+ c) mod p for a sum below 16p: what ReduceSmall(Times9Plus(a, b)) computes, in one
// pass. The sum in five limbs from mulx by nine, the quotient estimate from its top bits,
// q p subtracted (its low four limbs suffice: the difference is below 2p), then the masked
// subtraction of p.
#define BN256_ADD4_TO_T(x)                                                            \
  "addq 0(%[" x "]), %[t0]\n\t"                                                     \
  "adcq 8(%[" x "]), %[t1]\n\t"                                                     \
  "adcq 16(%[" x "]), %[t2]\n\t"                                                    \
  "adcq 24(%[" x "]), %[t3]\n\t"                                                    \
  "adcq $0, %[t4]\n\t"
#define BN256_TIMES9_REDUCE(plus_c, ...)                                                \
  asm("movl $9, %%edx\n\t"                                                          \
      "mulxq 0(%[a]), %[t0], %[h0]\n\t"                                             \
      "mulxq 8(%[a]), %[t1], %[h1]\n\t"                                             \
      "mulxq 16(%[a]), %[t2], %[h2]\n\t"                                            \
      "mulxq 24(%[a]), %[t3], %[t4]\n\t"                                            \
      "addq %[h0], %[t1]\n\t"                                                       \
      "adcq %[h1], %[t2]\n\t"                                                       \
      "adcq %[h2], %[t3]\n\t"                                                       \
      "adcq $0, %[t4]\n\t" BN256_ADD4_TO_T("b") plus_c                              \
      "movq %[t3], %%rdx\n\t"                                                       \
      "shrq $61, %%rdx\n\t"                                                         \
      "leaq (%%rdx,%[t4],8), %%rdx\n\t"                                             \
      "imulq $21, %%rdx, %%rdx\n\t"                                                 \
      "shrq $5, %%rdx\n\t"                                                          \
      "mulxq %[m0], %[t4], %[h0]\n\t"                                               \
      "mulxq %[m1], %[l1], %[h1]\n\t"                                               \
      "mulxq %[m2], %[l2], %[h2]\n\t"                                               \
      "imulq %[m3], %%rdx\n\t"                                                      \
      "addq %[h0], %[l1]\n\t"                                                       \
      "adcq %[h1], %[l2]\n\t"                                                       \
      "adcq %[h2], %%rdx\n\t"                                                       \
      "subq %[t4], %[t0]\n\t"                                                       \
      "sbbq %[l1], %[t1]\n\t"                                                       \
      "sbbq %[l2], %[t2]\n\t"                                                       \
      "sbbq %%rdx, %[t3]\n\t"                                                       \
      "movq %[t0], %[t4]\n\t"                                                       \
      "subq %[m0], %[t4]\n\t"                                                       \
      "movq %[t1], %[l1]\n\t"                                                       \
      "sbbq %[m1], %[l1]\n\t"                                                       \
      "movq %[t2], %[l2]\n\t"                                                       \
      "sbbq %[m2], %[l2]\n\t"                                                       \
      "movq %[t3], %[h0]\n\t"                                                       \
      "sbbq %[m3], %[h0]\n\t"                                                       \
      "cmovncq %[t4], %[t0]\n\t"                                                    \
      "cmovncq %[l1], %[t1]\n\t"                                                    \
      "cmovncq %[l2], %[t2]\n\t"                                                    \
      "cmovncq %[h0], %[t3]\n\t"                                                    \
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), \
        [h0] "=&r"(h0), [h1] "=&r"(h1), [h2] "=&r"(h2), [l1] "=&r"(l1), [l2] "=&r"(l2)  \
      : [a] "r"(a.data()), [b] "r"(b.data()), "m"(a), "m"(b) __VA_OPT__(, ) __VA_ARGS__, \
        [m0] "m"(kFpModulus.m[0]), [m1] "m"(kFpModulus.m[1]),                         \
        [m2] "m"(kFpModulus.m[2]), [m3] "m"(kFpModulus.m[3])                          \
      : "rdx", "cc")

// 9a + b mod p, for a below p and b at most p.
[[gnu::always_inline]] inline Limbs Times9PlusReduceMulx(const Limbs& a, const Limbs& b) {
  uint64_t t0, t1, t2, t3, t4, h0, h1, h2, l1, l2;
  BN256_TIMES9_REDUCE("");
  return Limbs{t0, t1, t2, t3};
}

// 9a + b + c mod p, for a and c below p and b at most p.
[[gnu::always_inline]] inline Limbs Times9PlusReduceMulx(const Limbs& a, const Limbs& b,
                                                         const Limbs& c) {
  uint64_t t0, t1, t2, t3, t4, h0, h1, h2, l1, l2;
  BN256_TIMES9_REDUCE(BN256_ADD4_TO_T("c"), [c] "r"(c.data()), "m"(c));
  return Limbs{t0, t1, t2, t3};
}
#undef BN256_TIMES9_REDUCE
#undef BN256_ADD4_TO_T
#endif

// The run-time forms of the multiplications: mulx code where the processor has it.
[[gnu::always_inline]] inline Wide MulWideFast(const Limbs& a, const Limbs& b) {
#if BN256_MULX
  if (kHaveMulx) return MulWideMulx(a, b);
#endif
  return MulWide(a, b);
}

template <const Modulus& M, int kTimes = 1>
[[gnu::always_inline]] inline Limbs MontReduceFast(const Wide& t) {
#if BN256_MULX
  if (kHaveMulx) return MontReduceMulx<M, kTimes>(t);
#endif
  return MontReduce<M, kTimes>(t);
}

template <const Modulus& M>
[[gnu::always_inline]] inline Limbs MontMulFast(const Limbs& a, const Limbs& b) {
#if BN256_MULX
  if constexpr (&M == &kFpModulus) {
    if (kHaveMulx) return MontMulMulx(a, b);
  } else {
    if (kHaveMulx) return MontReduceMulx<M>(MulWideMulx(a, b));
  }
#endif
  return MontMul<M>(a, b);
}

// The two sets of multiplication primitives, for code that picks one set once per operation
// rather than once per product.
struct PortableOps {
  static Wide MulWide(const Limbs& a, const Limbs& b) { return internal::MulWide(a, b); }
  template <const Modulus& M, int kTimes = 1>
  static Limbs MontReduce(const Wide& t) {
    return internal::MontReduce<M, kTimes>(t);
  }
};
#if BN256_MULX
struct MulxOps {
  [[gnu::always_inline]] static Wide MulWide(const Limbs& a, const Limbs& b) {
    return MulWideMulx(a, b);
  }
  template <const Modulus& M, int kTimes = 1>
  [[gnu::always_inline]] static Limbs MontReduce(const Wide& t) {
    return MontReduceMulx<M, kTimes>(t);
  }
};
#endif

// Runs f.template operator()<Ops>() with the mulx set where the processor has it, so that a
// whole tower operation picks its primitives once.
template <class F>
[[gnu::always_inline]] inline auto WithOps(F&& f) {
#if BN256_MULX
  if (kHaveMulx) return f.template operator()<MulxOps>();
#endif
  return f.template operator()<PortableOps>();
}

// Big-endian bytes to limbs and back.
Limbs LimbsFromBytes(std::span<const uint8_t, 32> be);
void LimbsToBytes(const Limbs& x, std::span<uint8_t, 32> be);
// a < b, variable time.
bool LimbsLess(const Limbs& a, const Limbs& b);

}  // namespace internal

class Fp {
 public:
  constexpr Fp() = default;  // zero

  // From a canonical value below p.
  static constexpr Fp FromCanonical(const internal::Limbs& x) {
    return Fp(internal::MontMul<internal::kFpModulus>(x, internal::kFpModulus.r2));
  }
  static constexpr Fp FromUint64(uint64_t v) { return FromCanonical({v, 0, 0, 0}); }
  static constexpr Fp Zero() { return Fp(); }
  static constexpr Fp One() { return FromUint64(1); }
  // 32 big-endian bytes; nothing when the value is not below p.
  static std::optional<Fp> FromBytes(std::span<const uint8_t, 32> be);
  // 32 big-endian bytes taken mod p.
  static Fp FromBytesReduced(std::span<const uint8_t, 32> be);

  internal::Limbs ToCanonical() const {
    return internal::MontMul<internal::kFpModulus>(v_, {1, 0, 0, 0});
  }
  void ToBytes(std::span<uint8_t, 32> be) const;

  [[gnu::always_inline]] Fp operator+(const Fp& b) const {
    return Fp(internal::ModAdd<internal::kFpModulus>(v_, b.v_));
  }
  [[gnu::always_inline]] Fp operator-(const Fp& b) const {
    return Fp(internal::ModSub<internal::kFpModulus>(v_, b.v_));
  }
  [[gnu::always_inline]] Fp operator-() const { return Fp(internal::ModSub<internal::kFpModulus>({}, v_)); }
  Fp operator*(const Fp& b) const {
    return Fp(internal::MontMulFast<internal::kFpModulus>(v_, b.v_));
  }
  // a b + c d and a b - c d; with mulx one reduction for both products.
  static Fp MulPlusMul(const Fp& a, const Fp& b, const Fp& c, const Fp& d) {
#if BN256_MULX
    if (internal::kHaveMulx) return Fp(internal::MontMul2Mulx(a.v_, b.v_, c.v_, d.v_));
#endif
    return a * b + c * d;
  }
  static Fp MulMinusMul(const Fp& a, const Fp& b, const Fp& c, const Fp& d) {
#if BN256_MULX
    // p - c is at most p, and a b + (p - c) d stays below 2 p^2.
    if (internal::kHaveMulx) {
      return Fp(internal::MontMul2Mulx(a.v_, b.v_, internal::NegateNoReduce(c.v_), d.v_));
    }
#endif
    return a * b - c * d;
  }
  Fp& operator+=(const Fp& b) { return *this = *this + b; }
  Fp& operator-=(const Fp& b) { return *this = *this - b; }
  Fp& operator*=(const Fp& b) { return *this = *this * b; }
  [[gnu::always_inline]] Fp Double() const { return *this + *this; }
  // this / 2: add p when odd (the sum stays below 2^255), then shift.
  Fp Halve() const {
    const uint64_t mask = 0 - (v_[0] & 1);
    const internal::Limbs& m = internal::kFpModulus.m;
    internal::Limbs s =
        internal::AddNoReduce(v_, {m[0] & mask, m[1] & mask, m[2] & mask, m[3] & mask});
    return Fp({(s[0] >> 1) | (s[1] << 63), (s[1] >> 1) | (s[2] << 63),
               (s[2] >> 1) | (s[3] << 63), s[3] >> 1});
  }
  Fp Square() const {
#if BN256_MULX
    if (internal::kHaveMulx) {
      return Fp(internal::MontReduceMulx<internal::kFpModulus>(internal::SquareWideMulx(v_)));
    }
#endif
    return *this * *this;
  }

  // this^e for a public exponent (constant time in this, not in e).
  Fp Pow(const internal::Limbs& e) const;
  // 1/this; zero maps to zero. Constant time (safegcd, see inverse.h).
  Fp Inverse() const;
  // The same in variable time, for public values only.
  Fp InverseVartime() const;
  // A square root when one exists (variable time): this^((p+1)/4), as p = 3 mod 4.
  std::optional<Fp> Sqrt() const;
  // The Legendre symbol (this / p): 1 for a non-zero square, -1 for a non-square, 0 for zero.
  // Variable time (a binary Jacobi algorithm), for public values only.
  int LegendreVartime() const;
  // The same by Euler's criterion, this^((p-1)/2): slower, and constant time in this.
  int LegendreByPow() const;

  bool IsZero() const {
    return (v_[0] | v_[1] | v_[2] | v_[3]) == 0;
  }
  bool operator==(const Fp& b) const {
    return ((v_[0] ^ b.v_[0]) | (v_[1] ^ b.v_[1]) | (v_[2] ^ b.v_[2]) | (v_[3] ^ b.v_[3])) == 0;
  }

  // mask ? b : a, with mask all ones or zero.
  static Fp Select(uint64_t mask, const Fp& a, const Fp& b) {
    Fp r;
    for (int i = 0; i < 4; ++i) r.v_[i] = (a.v_[i] & ~mask) | (b.v_[i] & mask);
    return r;
  }

  // The Montgomery representation, for lazy reduction (wide.h).
  constexpr const internal::Limbs& mont() const { return v_; }
  static constexpr Fp FromMont(const internal::Limbs& v) { return Fp(v); }

 private:
  constexpr explicit Fp(const internal::Limbs& v) : v_(v) {}
  internal::Limbs v_{};
};

}  // namespace bn256
