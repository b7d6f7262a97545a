/*
 * Reads and writes Fp2 elements and inverts them by way of the norm c0^2 + c1^2, so that one Fp
 * inversion serves both coefficients.
 */
#include "bn256/fp2.h"

namespace bn256 {

std::optional<Fp2> Fp2::FromBytes(std::span<const uint8_t, 64> bytes) {
  std::optional<Fp> im = Fp::FromBytes(bytes.subspan<0, 32>());
  std::optional<Fp> re = Fp::FromBytes(bytes.subspan<32, 32>());
  if (!im || !re) return std::nullopt;
  return Fp2{*re, *im};
}

void Fp2::ToBytes(std::span<uint8_t, 64> bytes) const {
  c1.ToBytes(bytes.subspan<0, 32>());
  c0.ToBytes(bytes.subspan<32, 32>());
}

Fp2 Fp2::Inverse() const {
  // (c0 - c1 i) / (c0^2 + c1^2)
  const Fp t = (c0.Square() + c1.Square()).Inverse();
  // For i (c0 = 0, c1 = 1) the norm is 1 and the result -i.
  return {c0 * t, -(c1 * t)};
}

Fp2 Fp2::InverseVartime() const {
  const Fp t = (c0.Square() + c1.Square()).InverseVartime();
  return {c0 * t, -(c1 * t)};
}

}  // namespace bn256
