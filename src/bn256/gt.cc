#include "bn256/gt.h"

namespace bn256 {

namespace {

constexpr uint64_t kSixUSquared[2] = {0xf83e9682e87cfd46, 0x6f4d8248eeb859fb};

// f^(6u^2) with general squarings: f is not yet known to be cyclotomic.
Fp12 PowSixUSquared(const Fp12& f) {
  Fp12 acc = f;  // the top bit, 126
  for (int i = 125; i >= 0; --i) {
    acc = acc.Square();
    if ((kSixUSquared[i / 64] >> (i % 64)) & 1) acc = acc * f;
  }
  return acc;
}

}  // namespace

std::expected<GT, std::string> GT::Decode(std::span<const uint8_t> bytes) {
  if (bytes.size() != 384) return std::unexpected("bn256: wrong length");
  std::optional<Fp12> f = Fp12::FromBytes(bytes.first<384>());
  if (!f) return std::unexpected("bn256: coordinate not reduced");
  // p - 6u^2 = r for BN curves, so for f != 0: f^p = f^(6u^2) exactly when f^r = 1.
  if (f->IsZero() || !(f->Frobenius(1) == PowSixUSquared(*f))) {
    return std::unexpected("bn256: element not in subgroup");
  }
  return GT(*f);
}

std::array<uint8_t, 384> GT::Encode() const {
  std::array<uint8_t, 384> out;
  f_.ToBytes(out);
  return out;
}

GT GT::Pow(const Scalar& k) const {
  Fp12 table[16];
  table[0] = Fp12::One();
  for (int i = 1; i < 16; ++i) table[i] = table[i - 1] * f_;
  Fp12 acc = Fp12::One();
  const internal::Limbs& e = k.limbs();
  for (int i = 63; i >= 0; --i) {
    acc = acc.CyclotomicSquare().CyclotomicSquare().CyclotomicSquare().CyclotomicSquare();
    const uint64_t nibble = (e[i / 16] >> (4 * (i % 16))) & 15;
    Fp12 pick = table[0];
    for (uint64_t j = 1; j < 16; ++j) {
      pick = Fp12::Select(internal::MaskIfZero(j ^ nibble), pick, table[j]);
    }
    acc = acc * pick;
  }
  return GT(acc);
}

}  // namespace bn256
