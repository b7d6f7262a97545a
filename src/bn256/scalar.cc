#include "bn256/scalar.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "bn256/inverse.h"

namespace bn256 {

namespace {

using internal::Limbs;

constexpr internal::Modulus kR = {
    {0x43e1f593f0000001, 0x2833e84879b97091, 0xb85045b68181585d, 0x30644e72e131a029},
    0xc2e1f593efffffff,
    {0x1bb8e645ae216da7, 0x53fe3ab1e35c59e3, 0x8c49833d53bb8085, 0x0216d0b17f4e44a5}};

constexpr internal::InverseModulus kRInverse = {kR.m, 0x3d1e0a6c10000001};
static_assert(((kRInverse.m[0] * kRInverse.inv62) & ((uint64_t{1} << 62) - 1)) == 1);

// a * b mod r for canonical a and b: MontMul leaves a factor 2^-256, the second undoes it.
Limbs MulMod(const Limbs& a, const Limbs& b) {
  return internal::MontMul<kR>(internal::MontMul<kR>(a, b), kR.r2);
}

}  // namespace

Scalar Scalar::FromBytes(std::span<const uint8_t> be) {
  // Horner's rule a byte at a time: acc = acc * 256 + byte.
  const Limbs k256 = {256, 0, 0, 0};
  Limbs acc{};
  for (uint8_t byte : be) {
    acc = internal::ModAdd<kR>(MulMod(acc, k256), Limbs{byte, 0, 0, 0});
  }
  return Scalar(acc);
}

Scalar Scalar::FromUint64(uint64_t v) {
  // Every 64-bit value is below r.
  return Scalar(Limbs{v, 0, 0, 0});
}

Scalar Scalar::Random() {
  for (;;) {
    uint8_t buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();
    buf[0] &= 0x3f;  // r < 2^254: rejection keeps about three tries in four
    const Limbs x = internal::LimbsFromBytes(buf);
    if (internal::LimbsLess(x, kR.m)) return Scalar(x);
  }
}

std::array<uint8_t, 32> Scalar::ToBytes() const {
  std::array<uint8_t, 32> out;
  internal::LimbsToBytes(v_, out);
  return out;
}

Scalar Scalar::operator+(const Scalar& b) const {
  return Scalar(internal::ModAdd<kR>(v_, b.v_));
}

Scalar Scalar::operator-(const Scalar& b) const {
  return Scalar(internal::ModSub<kR>(v_, b.v_));
}

Scalar Scalar::operator*(const Scalar& b) const { return Scalar(MulMod(v_, b.v_)); }

Scalar Scalar::Neg() const { return Scalar(internal::ModSub<kR>({}, v_)); }

Scalar Scalar::Inverse() const {
  // Scalars are canonical, not in Montgomery form: the plain inverse is the answer.
  return Scalar(internal::InverseConstTime(v_, kRInverse));
}

}  // namespace bn256
