#include "bn256/fp.h"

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

constexpr internal::Limbs kPMinus2 = {0x3c208c16d87cfd45, 0x97816a916871ca8d,
                                      0xb85045b68181585d, 0x30644e72e131a029};
constexpr internal::Limbs kSqrtExp = {0x4f082305b61f3f52, 0x65e05aa45a1c72a3,
                                      0x6e14116da0605617, 0x0c19139cb84c680a};  // (p+1)/4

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

Fp Fp::Inverse() const { return Pow(kPMinus2); }

std::optional<Fp> Fp::Sqrt() const {
  Fp y = Pow(kSqrtExp);
  if (!(y.Square() == *this)) return std::nullopt;
  return y;
}

}  // namespace bn256
