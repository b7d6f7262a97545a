#include "bn256/glv.h"

namespace bn256::internal {

namespace {

constexpr uint64_t kU = 0x44e992b44a6909f1;  // u
constexpr uint64_t kU1 = kU + 1;
constexpr uint64_t k2U = 2 * kU;
constexpr uint64_t k2U1 = 2 * kU + 1;

// A constant of the basis: magnitude (up to two words) and sign.
struct Entry {
  uint64_t lo, hi;
  bool negative;
};

// (k g) >> 256 for k below 2^256 and g below 2^192.
Limbs MulHigh(const Limbs& k, const Limbs& g) {
  uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 3; ++j) {
      const u128 x = static_cast<u128>(k[i]) * g[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(x);
      carry = static_cast<uint64_t>(x >> 64);
    }
    t[i + 3] = carry;
  }
  return {t[4], t[5], t[6], t[7]};
}

// acc -= c e mod 2^256 (acc += when e is negative); e's sign is a constant of the basis.
void SubProduct(Limbs& acc, const Limbs& c, const Entry& e) {
  // c e mod 2^256, e up to two words.
  uint64_t p[4] = {};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 2 && i + j < 4; ++j) {
      const u128 x = static_cast<u128>(c[i]) * (j == 0 ? e.lo : e.hi) + p[i + j] + carry;
      p[i + j] = static_cast<uint64_t>(x);
      carry = static_cast<uint64_t>(x >> 64);
    }
    if (i + 2 < 4) p[i + 2] += carry;
  }
  uint64_t b = 0;
  if (e.negative) {
    for (int i = 0; i < 4; ++i) acc[i] = AddCarry(acc[i], p[i], b, &b);
  } else {
    for (int i = 0; i < 4; ++i) acc[i] = SubBorrow(acc[i], p[i], b, &b);
  }
}

// A small signed value held mod 2^256 as magnitude and sign mask.
void ToSigned(const Limbs& x, std::array<uint64_t, 2>* mag, uint64_t* neg) {
  const uint64_t mask = 0 - (x[3] >> 63);
  uint64_t c = mask & 1;  // -x = ~x + 1
  const uint64_t m0 = AddCarry(x[0] ^ mask, 0, c, &c);
  const uint64_t m1 = AddCarry(x[1] ^ mask, 0, c, &c);
  *mag = {m0, m1};
  *neg = mask;
}

template <int N>
SplitScalar<N> Split(const Limbs& k, const Limbs (&g)[N], const Entry (&basis)[N][N]) {
  Limbs c[N];
  for (int j = 0; j < N; ++j) c[j] = MulHigh(k, g[j]);
  SplitScalar<N> out;
  for (int i = 0; i < N; ++i) {
    Limbs acc = i == 0 ? k : Limbs{};
    for (int j = 0; j < N; ++j) SubProduct(acc, c[j], basis[j][i]);
    ToSigned(acc, &out.mag[i], &out.neg[i]);
  }
  return out;
}

// G1: basis (2u + 1, -(6u^2 + 2u)), (6u^2 + 4u + 1, 2u + 1); alpha = (2u + 1, 6u^2 + 2u).
constexpr Limbs kG1Round[2] = {
    {0xd91d232ec7e0b3d7, 0x0000000000000002, 0, 0},
    {0x7a7bd9d4391eb18e, 0x4ccef014a773d2cf, 0x0000000000000002, 0}};
constexpr Entry kG1Basis[2][2] = {
    {{k2U1, 0, false}, {0x8211bbeb7d4f1128, 0x6f4d8248eeb859fc, true}},
    {{0x0be4e1541221250b, 0x6f4d8248eeb859fd, false}, {k2U1, 0, false}}};

// G2: the basis (2u + 1, 0, 2u, 1), (2u, u + 1, -u, u), (u + 1, u, u, -2u),
// (2u + 1, -u, -(u + 1), -u) found by lattice reduction.
constexpr Limbs kG2Round[4] = {
    {0x2dff291532e42728, 0x55b4ca7ba3e5577f, 0x9e80318ab0d92b95, 0},
    {0x46f4bda995d51bb1, 0x08e5da66fc7184ae, 0x9e80318ab0d92b93, 0},
    {0xd91d232ec7e0b3d7, 0x0000000000000002, 0, 0},
    {0xc170977dcef3cd3f, 0x55b4ca7ba3e5577d, 0x9e80318ab0d92b95, 0}};
constexpr Entry kG2Basis[4][4] = {
    {{k2U1, 0, false}, {0, 0, false}, {k2U, 0, false}, {1, 0, false}},
    {{k2U, 0, false}, {kU1, 0, false}, {kU, 0, true}, {kU, 0, false}},
    {{kU1, 0, false}, {kU, 0, false}, {kU, 0, false}, {k2U, 0, true}},
    {{k2U1, 0, false}, {kU, 0, true}, {kU1, 0, true}, {kU, 0, true}}};

}  // namespace

SplitScalar<2> SplitG1(const Limbs& k) { return Split<2>(k, kG1Round, kG1Basis); }
SplitScalar<4> SplitG2(const Limbs& k) { return Split<4>(k, kG2Round, kG2Basis); }

}  // namespace bn256::internal
