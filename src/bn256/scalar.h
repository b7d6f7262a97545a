// Integers mod r, the order of G1, G2 and GT. Stored canonically (not in Montgomery form):
// scalars are mostly multiplied into points, which want their plain bits.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bn256/fp.h"

namespace bn256 {

class Scalar {
 public:
  Scalar() = default;  // zero

  // Any length, big-endian, reduced mod r.
  static Scalar FromBytes(std::span<const uint8_t> be);
  static Scalar FromUint64(uint64_t v);
  // Uniform mod r from OpenSSL's RAND_bytes; aborts when the generator fails, as no caller
  // can carry on safely without randomness.
  static Scalar Random();

  std::array<uint8_t, 32> ToBytes() const;  // big-endian

  Scalar operator+(const Scalar& b) const;
  Scalar operator-(const Scalar& b) const;
  Scalar operator*(const Scalar& b) const;
  Scalar Neg() const;
  Scalar Inverse() const;  // zero maps to zero

  bool IsZero() const { return (v_[0] | v_[1] | v_[2] | v_[3]) == 0; }
  bool operator==(const Scalar& b) const { return v_ == b.v_; }

  // The canonical value, little-endian 64-bit words.
  const internal::Limbs& limbs() const { return v_; }

 private:
  explicit Scalar(const internal::Limbs& v) : v_(v) {}
  internal::Limbs v_{};
};

}  // namespace bn256
