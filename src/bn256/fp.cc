#include "bn256/fp.h"

#include "bn256/inverse.h"

namespace bn256 {

namespace internal {

Limbs LimbsFromBytes(std::span<const uint8_t, 32> be) {
  Limbs x{};
  for (int i = 0; i < 32; ++i) {
    x[3 - i / 8] = (x[3 - i / 8] << 8) | be[i];
  }
  return x;
}

void LimbsToBytes(const Limbs& x, std::span<uint8_t, 32> be) {
  for (int i = 0; i < 32; ++i) {
    be[i] = static_cast<uint8_t>(x[3 - i / 8] >> (8 * (7 - i % 8)));
  }
}

bool LimbsLess(const Limbs& a, const Limbs& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

}  // namespace internal

namespace {

constexpr internal::InverseModulus kPInverse = {internal::kFpModulus.m, 0x382df87d1b799c77};
static_assert(((kPInverse.m[0] * kPInverse.inv62) & ((uint64_t{1} << 62) - 1)) == 1);
// 2^768 mod p: turns the inverse of a Montgomery value back into Montgomery form.
constexpr internal::Limbs kR3 = {0xb1cd6dafda1530df, 0x62f210e6a7283db6, 0xef7f0b0c0ada0afb,
                                 0x20fd6e902d592544};
constexpr internal::Limbs kSqrtExp = {0x4f082305b61f3f52, 0x65e05aa45a1c72a3,
                                      0x6e14116da0605617, 0x0c19139cb84c680a};  // (p+1)/4
constexpr internal::Limbs kHalfOrder = {0x9e10460b6c3e7ea3, 0xcbc0b548b438e546,
                                        0xdc2822db40c0ac2e, 0x183227397098d014};  // (p-1)/2

}  // namespace

std::optional<Fp> Fp::FromBytes(std::span<const uint8_t, 32> be) {
  internal::Limbs x = internal::LimbsFromBytes(be);
  if (!internal::LimbsLess(x, internal::kFpModulus.m)) return std::nullopt;
  return FromCanonical(x);
}

Fp Fp::FromBytesReduced(std::span<const uint8_t, 32> be) {
  internal::Limbs x = internal::LimbsFromBytes(be);
  // 2^256 < 6p, so five conditional subtractions reduce any 256-bit value.
  for (int i = 0; i < 5; ++i) x = internal::ReduceOnce<internal::kFpModulus>(x);
  return FromCanonical(x);
}

void Fp::ToBytes(std::span<uint8_t, 32> be) const {
  internal::LimbsToBytes(ToCanonical(), be);
}

Fp Fp::Pow(const internal::Limbs& e) const {
  // 4-bit fixed window; the table index depends on the public exponent only.
  Fp table[16];
  table[0] = One();
  for (int i = 1; i < 16; ++i) table[i] = table[i - 1] * *this;
  Fp acc = One();
  bool started = false;
  for (int i = 63; i >= 0; --i) {
    const unsigned nibble = static_cast<unsigned>(e[i / 16] >> (4 * (i % 16))) & 15;
    if (started) acc = acc.Square().Square().Square().Square();
    if (nibble != 0) {
      acc = started ? acc * table[nibble] : table[nibble];
      started = true;
    }
  }
  return acc;
}

// The inverse of x 2^256 is x^-1 2^-256; times 2^768 / 2^256 it is x^-1 2^256.
Fp Fp::Inverse() const {
  return Fp(internal::MontMul<internal::kFpModulus>(internal::InverseConstTime(v_, kPInverse), kR3));
}

Fp Fp::InverseVartime() const {
  return Fp(internal::MontMul<internal::kFpModulus>(internal::InverseVartime(v_, kPInverse), kR3));
}

// The symbol of the Montgomery form x 2^256 is that of x: 2^256 is a square.
int Fp::LegendreVartime() const {
  if (std::optional<int> j = internal::JacobiVartime(v_, kPInverse)) return *j;
  return LegendreByPow();
}

int Fp::LegendreByPow() const {
  const Fp e = Pow(kHalfOrder);
  if (e.IsZero()) return 0;
  return e == One() ? 1 : -1;
}

std::optional<Fp> Fp::Sqrt() const {
  Fp y = Pow(kSqrtExp);
  if (!(y.Square() == *this)) return std::nullopt;
  return y;
}

}  // namespace bn256
