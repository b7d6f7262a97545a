// GT: the order-r subgroup of Fp12^*, where the pairing lands; written multiplicatively.
//
// Encoding: the 384-byte form of Fp12 (see fp12.h): the Fp2 coefficients c0.c0, c0.c1,
// c0.c2, c1.c0, c1.c1, c1.c2 of c0 + c1 w, each imaginary part first, 32 bytes big-endian
// per Fp coefficient. Decode refuses values outside GT, so every GT is a unitary element
// (its inverse is its conjugate) and powers use cyclotomic squarings.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "bn256/fp12.h"
#include "bn256/scalar.h"

namespace bn256 {

class GT {
 public:
  GT() = default;  // one
  static GT One() { return GT(); }
  // Refuses a wrong length, a coordinate not below p and a value outside GT.
  static std::expected<GT, std::string> Decode(std::span<const uint8_t> bytes);
  std::array<uint8_t, 384> Encode() const;

  GT operator*(const GT& b) const { return GT(f_ * b.f_); }
  GT Inverse() const { return GT(f_.Conjugate()); }
  // this^k in constant time (fixed 4-bit window, masked table reads).
  GT Pow(const Scalar& k) const;
  bool IsOne() const { return f_.IsOne(); }
  bool operator==(const GT& b) const { return f_ == b.f_; }

  // For the pairing, whose final exponentiation lands in GT.
  static GT FromFp12(const Fp12& f) { return GT(f); }
  const Fp12& value() const { return f_; }

 private:
  explicit GT(const Fp12& f) : f_(f) {}
  Fp12 f_ = Fp12::One();
};

}  // namespace bn256
