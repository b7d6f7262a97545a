// Point arithmetic shared by G1 (over Fp) and G2 (over Fp2): curves y^2 = x^3 + b.
//
// Public-input work uses Jacobian coordinates (x/z^2, y/z^3), with the usual special cases
// handled by branches. Secret-scalar work uses homogeneous projective coordinates with the
// complete formulas of Renes, Costello and Batina (2016, algorithms 7 and 9), which have no
// exceptional cases on curves without points of order two; both curves here have odd order.
//
// Thread safety: stateless functions on values; any number of threads may use them at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bn256/fp.h"
#include "bn256/glv.h"
#include "bn256/inverse.h"

namespace bn256::internal {

template <class F>
struct Jacobian {
  F x = F::One();
  F y = F::One();
  F z = F::Zero();  // zero: the point at infinity
};

// C provides: using Field; static constexpr Field kB (the curve's b); MulByB3(x), 3b x.
template <class C>
class CurveOps {
 public:
  using F = typename C::Field;
  using P = Jacobian<F>;

  static P FromAffine(const F& x, const F& y) { return {x, y, F::One()}; }
  static bool IsInfinity(const P& a) { return a.z.IsZero(); }
  static bool OnCurve(const F& x, const F& y) { return y.Square() == x.Square() * x + C::kB; }
  static P Neg(const P& a) { return {a.x, -a.y, a.z}; }

  static P Double(const P& a) {
    if (IsInfinity(a)) return a;
    const F A = a.x.Square();
    const F B = a.y.Square();
    const F Cc = B.Square();
    const F D = ((a.x + B).Square() - A - Cc).Double();
    const F E = A.Double() + A;
    const F Fv = E.Square();
    P r;
    r.x = Fv - D.Double();
    r.y = E * (D - r.x) - Cc.Double().Double().Double();
    r.z = (a.y * a.z).Double();
    return r;
  }

  static P Add(const P& a, const P& b) {
    if (IsInfinity(a)) return b;
    if (IsInfinity(b)) return a;
    const F z1z1 = a.z.Square();
    const F z2z2 = b.z.Square();
    const F u1 = a.x * z2z2;
    const F u2 = b.x * z1z1;
    const F s1 = a.y * b.z * z2z2;
    const F s2 = b.y * a.z * z1z1;
    const F h = u2 - u1;
    F rr = s2 - s1;
    if (h.IsZero()) return rr.IsZero() ? Double(a) : P{};
    const F i = h.Double().Square();
    const F j = h * i;
    rr = rr.Double();
    const F v = u1 * i;
    P r;
    r.x = rr.Square() - j - v.Double();
    r.y = F::MulMinusMul(rr, v - r.x, s1, j.Double());
    r.z = ((a.z + b.z).Square() - z1z1 - z2z2) * h;
    return r;
  }

  static bool Equal(const P& a, const P& b) {
    const bool ia = IsInfinity(a), ib = IsInfinity(b);
    if (ia || ib) return ia == ib;
    const F z1z1 = a.z.Square();
    const F z2z2 = b.z.Square();
    return a.x * z2z2 == b.x * z1z1 && a.y * (b.z * z2z2) == b.y * (a.z * z1z1);
  }

  // False for the point at infinity.
  static bool ToAffine(const P& a, F* x, F* y) {
    if (IsInfinity(a)) return false;
    if (a.z == F::One()) {
      *x = a.x, *y = a.y;
      return true;
    }
    const F zi = a.z.Inverse();
    const F zi2 = zi.Square();
    *x = a.x * zi2;
    *y = a.y * zi2 * zi;
    return true;
  }

  // The same for a public point (variable time).
  static bool ToAffineVartime(const P& a, F* x, F* y) {
    if (IsInfinity(a)) return false;
    const F zi = a.z == F::One() ? F::One() : a.z.InverseVartime();
    const F zi2 = zi.Square();
    *x = a.x * zi2;
    *y = a.y * zi2 * zi;
    return true;
  }

  // Affine coordinates of public points, with one inversion for all of them (variable
  // time); ok[i] is false for the point at infinity.
  static void BatchToAffineVartime(std::span<const P> in, std::span<F> x, std::span<F> y,
                                   std::span<bool> ok) {
    std::vector<F> zi(in.size());
    for (size_t i = 0; i < in.size(); ++i) zi[i] = in[i].z;
    BatchInverseVartime<F>(zi);
    for (size_t i = 0; i < in.size(); ++i) {
      ok[i] = !IsInfinity(in[i]);
      const F zi2 = zi[i].Square();
      x[i] = in[i].x * zi2;
      y[i] = in[i].y * zi2 * zi[i];
    }
  }

  // k * a for a public k (variable time): width-5 NAF over the odd multiples a..15a.
  static P MulVartime(const P& a, const Limbs& k) {
    int8_t digits[258];
    const int n = Wnaf(k, digits);
    P table[8];
    table[0] = a;
    const P twice = Double(a);
    for (int i = 1; i < 8; ++i) table[i] = Add(table[i - 1], twice);
    P acc;
    for (int i = n - 1; i >= 0; --i) {
      acc = Double(acc);
      const int d = digits[i];
      if (d > 0) acc = Add(acc, table[d / 2]);
      if (d < 0) acc = Add(acc, Neg(table[-d / 2]));
    }
    return acc;
  }

  // k * (x, y) for a public k and an affine point (variable time): width-4 NAF over x, y and
  // its multiples 3, 5 and 7, every addition a mixed one. The multiples are not made affine
  // (an inversion) but brought to one common z: with a = 0 the formulas never use b, so
  // points sharing z = l are affine points (X, Y) of the isomorphic curve with b l^6, where
  // the whole loop runs; its result maps back with z times l. No multiple up to 7 can be the
  // point at infinity on these curves (neither group order has a factor below 8); should one
  // be, the plain NAF serves.
  static P MulAffineVartime(const F& x, const F& y, const Limbs& k) {
    P m[4] = {FromAffine(x, y)};
    const P twice = Double(m[0]);
    m[1] = AddAffine(twice, x, y);
    m[2] = Add(m[1], twice);
    m[3] = Add(m[2], twice);
    if (IsInfinity(twice) || IsInfinity(m[1]) || IsInfinity(m[2]) || IsInfinity(m[3])) {
      return MulAffineNafVartime(x, y, k);
    }
    // l = z1 z2 z3 (m[0] has z = 1), and each multiple's factor l / z_i.
    const F z12 = m[1].z * m[2].z;
    const F scale[4] = {z12 * m[3].z, m[2].z * m[3].z, m[1].z * m[3].z, z12};
    F mx[4], my[4];
    for (int i = 0; i < 4; ++i) {
      const F s2 = scale[i].Square();
      mx[i] = m[i].x * s2;
      my[i] = m[i].y * (s2 * scale[i]);
    }
    P acc = MulAffineTable<4>(mx, my, k);
    acc.z = acc.z * scale[0];
    return acc;
  }

  // The same with the plain NAF: nothing precomputed.
  static P MulAffineNafVartime(const F& x, const F& y, const Limbs& k) {
    return MulAffineTable<2>(&x, &y, k);
  }

  // The width-W NAF loop over affine odd multiples (xs[i], ys[i]) = (2i + 1) times a point.
  template <int W>
  static P MulAffineTable(const F* xs, const F* ys, const Limbs& k) {
    F neg_ys[1 << (W - 2)];
    for (int i = 0; i < (1 << (W - 2)); ++i) neg_ys[i] = -ys[i];
    int8_t digits[258];
    const int n = Wnaf<W>(k, digits);
    P acc;
    for (int i = n - 1; i >= 0; --i) {
      acc = Double(acc);
      const int d = digits[i];
      if (d > 0) acc = AddAffine(acc, xs[d / 2], ys[d / 2]);
      if (d < 0) acc = AddAffine(acc, xs[-d / 2], neg_ys[-d / 2]);
    }
    return acc;
  }

  // a + (x, y) with (x, y) affine and finite (madd-2007-bl: 7M + 4S instead of 11M + 5S).
  static P AddAffine(const P& a, const F& x, const F& y) {
    if (IsInfinity(a)) return FromAffine(x, y);
    const F z1z1 = a.z.Square();
    const F u2 = x * z1z1;
    const F s2 = y * a.z * z1z1;
    const F h = u2 - a.x;
    F rr = s2 - a.y;
    if (h.IsZero()) return rr.IsZero() ? Double(a) : P{};
    const F hh = h.Square();
    const F i = hh.Double().Double();
    const F j = h * i;
    rr = rr.Double();
    const F v = a.x * i;
    P r;
    r.x = rr.Square() - j - v.Double();
    r.y = F::MulMinusMul(rr, v - r.x, a.y, j.Double());
    r.z = (a.z + h).Square() - z1z1 - hh;
    return r;
  }

  // k * a in constant time from a split k (glv.h): the parts' tables are the endomorphism's
  // images of one table of 0..8 times a, the digits are signed radix 16 in [-8, 8), every
  // table read touches all nine entries under masks, and complete formulas leave no case
  // to branch on. Constant time in k; a is treated as public only in that the point at
  // infinity is handled by the formulas like any other.
  // Every part must be below 2^kBits (kBits a multiple of four).
  template <int N, int kBits>
  static P MulSplit(const P& a, const SplitScalar<N>& k) {
    static_assert(kBits % 4 == 0 && kBits <= 128);
    constexpr int kDigits = kBits / 4 + 1;  // and the last carry
    Proj table[N][9];
    table[0][0] = Proj{F::Zero(), F::One(), F::Zero()};
    table[0][1] = ToProj(a);
    table[0][2] = ProjDouble(table[0][1]);
    for (int j = 3; j < 9; ++j) {
      table[0][j] = j % 2 == 0 ? ProjDouble(table[0][j / 2]) : ProjAdd(table[0][j - 1], table[0][1]);
    }
    for (int i = 1; i < N; ++i) {
      for (int j = 0; j < 9; ++j) {
        table[i][j] = table[i - 1][j];
        C::Endomorphism(table[i][j].x, table[i][j].y, table[i][j].z);
      }
    }
    uint64_t abs[N][kDigits], neg[N][kDigits];
    for (int i = 0; i < N; ++i) Recode<kDigits>(k.mag[i], abs[i], neg[i]);
    Proj acc = table[0][0];
    for (int d = kDigits - 1; d >= 0; --d) {
      if (d != kDigits - 1) acc = ProjDouble(ProjDouble(ProjDouble(ProjDouble(acc))));
      for (int i = 0; i < N; ++i) {
        Proj t = Pick(table[i], 9, abs[i][d]);
        t.y = F::Select(neg[i][d] ^ k.neg[i], t.y, -t.y);
        acc = ProjAdd(acc, t);
      }
    }
    return FromProj(acc);
  }

  // Multiples of a fixed point: row j holds d 256^j a for d = 1..8, affine.
  struct FixedBase {
    std::vector<std::array<std::array<F, 2>, 8>> rows;  // 33 rows cover a 256-bit scalar
  };

  // The table of a public point other than infinity (variable time; built once).
  static FixedBase MakeFixedBase(const P& a) {
    constexpr int kRows = 33;
    std::vector<P> points;
    points.reserve(kRows * 8);
    P base = a;
    for (int j = 0; j < kRows; ++j) {
      P m = base;
      for (int d = 1; d <= 8; ++d) {
        points.push_back(m);
        m = Add(m, base);
      }
      for (int b = 0; b < 8; ++b) base = Double(base);
    }
    std::vector<F> x(points.size()), y(points.size());
    auto finite = std::make_unique<bool[]>(points.size());
    BatchToAffineVartime(points, x, y, std::span<bool>(finite.get(), points.size()));
    FixedBase t;
    t.rows.resize(kRows);
    for (size_t i = 0; i < points.size(); ++i) t.rows[i / 8][i % 8] = {x[i], y[i]};
    return t;
  }

  // k * a for the table's a, constant time in k: with k = sum e_i 16^i in signed radix 16,
  // first the odd digits from row i / 2, times 16, then the even ones: 66 mixed additions and
  // four doublings. A zero digit's addition is made and its result dropped by mask.
  static P MulFixedBase(const FixedBase& t, const Limbs& k) {
    constexpr int kDigits = 65;  // 64 nibbles and the last carry
    uint64_t abs[1][kDigits], neg[1][kDigits];
    Recode<kDigits>(k, abs[0], neg[0]);
    Proj acc = {F::Zero(), F::One(), F::Zero()};
    for (int pass = 1; pass >= 0; --pass) {
      if (pass == 0) acc = ProjDouble(ProjDouble(ProjDouble(ProjDouble(acc))));
      for (int i = pass; i < kDigits; i += 2) {
        const std::array<std::array<F, 2>, 8>& row = t.rows[i / 2];
        const uint64_t digit = abs[0][i];
        F x = row[0][0], y = row[0][1];
        for (uint64_t j = 1; j < 8; ++j) {
          const uint64_t mask = MaskIfZero((j + 1) ^ digit);
          x = F::Select(mask, x, row[j][0]);
          y = F::Select(mask, y, row[j][1]);
        }
        y = F::Select(neg[0][i], y, -y);
        const Proj sum = ProjAddAffine(acc, x, y);
        const uint64_t zero = MaskIfZero(digit);
        acc = {F::Select(zero, sum.x, acc.x), F::Select(zero, sum.y, acc.y),
               F::Select(zero, sum.z, acc.z)};
      }
    }
    return FromProj(acc);
  }

 private:
  struct Proj {  // homogeneous (x/z, y/z); (0 : 1 : 0) is the point at infinity
    F x, y, z;
  };

  // Jacobian (X, Y, Z) is the homogeneous (X Z, Y, Z^3); infinity maps to (0 : Y : 0).
  static Proj ToProj(const P& a) { return {a.x * a.z, a.y, a.z.Square() * a.z}; }
  static P FromProj(const Proj& a) {
    // Homogeneous (X, Y, Z) is the Jacobian (X Z, Y Z^2, Z); z = 0 stays infinity.
    const F zz = a.z.Square();
    return {a.x * a.z, a.y * zz, a.z};
  }

  static Proj ProjAdd(const Proj& p, const Proj& q) {
    const F t0 = p.x * q.x;
    const F t1 = p.y * q.y;
    const F t2 = p.z * q.z;
    // (y1 + z1)(y2 + z2) - y1 y2 - z1 z2 and (x1 + z1)(x2 + z2) - x1 x2 - z1 z2
    const F yz = (p.y + p.z) * (q.y + q.z) - (t1 + t2);
    const F xz = (p.x + p.z) * (q.x + q.z) - (t0 + t2);
    return AddTail(t0, t1, t2, (p.x + p.y) * (q.x + q.y) - (t0 + t1), yz, xz);
  }

  // p + (x2, y2) for an affine (x2, y2): ProjAdd with z2 = 1, still complete as long as
  // (x2, y2) is a point of the curve.
  static Proj ProjAddAffine(const Proj& p, const F& x2, const F& y2) {
    const F t0 = p.x * x2;
    const F t1 = p.y * y2;
    return AddTail(t0, t1, p.z, (x2 + y2) * (p.x + p.y) - (t0 + t1), y2 * p.z + p.y,
                   x2 * p.z + p.x);
  }

  // The rest of the complete addition from t0 = x1 x2, t1 = y1 y2, t2 = z1 z2 and the cross
  // terms xy = x1 y2 + y1 x2, yz = y1 z2 + z1 y2, xz = x1 z2 + z1 x2.
  static Proj AddTail(F t0, F t1, F t2, const F& xy, const F& yz, const F& xz) {
    t0 = t0.Double() + t0;
    t2 = C::MulByB3(t2);
    const F z3 = t1 + t2;
    t1 = t1 - t2;
    const F y3 = C::MulByB3(xz);
    // Each coordinate is a sum of two products, which in Fp share one reduction.
    return {F::MulMinusMul(xy, t1, yz, y3), F::MulPlusMul(t1, z3, y3, t0),
            F::MulPlusMul(z3, yz, t0, xy)};
  }

  // The entry of table[0..n) at index, reading every entry under masks.
  static Proj Pick(const Proj* table, uint64_t n, uint64_t index) {
    Proj r = table[0];
    for (uint64_t j = 1; j < n; ++j) {
      const uint64_t mask = MaskIfZero(j ^ index);
      r.x = F::Select(mask, r.x, table[j].x);
      r.y = F::Select(mask, r.y, table[j].y);
      r.z = F::Select(mask, r.z, table[j].z);
    }
    return r;
  }

  // Signed radix-16 digits of a value below 2^(4 (kDigits - 1)) (64-bit words, little-endian):
  // |digit| in 0..8 and a sign mask, from fixed shifts and masks only.
  template <int kDigits, size_t W>
  static void Recode(const std::array<uint64_t, W>& v, uint64_t* abs, uint64_t* neg) {
    uint64_t carry = 0;
    for (int i = 0; i < kDigits; ++i) {
      const int bit = 4 * i;
      const uint64_t nibble =
          bit / 64 < static_cast<int>(W) ? (v[bit / 64] >> (bit % 64)) & 15 : 0;
      const uint64_t w = nibble + carry;  // 0..16
      carry = (w + 8) >> 4;               // w >= 8
      const uint64_t d = w - (carry << 4);  // w or w - 16, as a 64-bit two's complement
      const uint64_t sign = 0 - (d >> 63);
      abs[i] = (d ^ sign) - sign;
      neg[i] = sign;
    }
  }

  static Proj ProjDouble(const Proj& p) {
    const F t0 = p.y.Square();
    const F z3 = t0.Double().Double().Double();
    const F t2 = C::MulByB3(p.z.Square());
    const F t3 = t0 - (t2.Double() + t2);
    // y3 = t2 z3 + t3 (t0 + t2) in one piece: in Fp the two products share a reduction.
    return {(t3 * (p.x * p.y)).Double(), F::MulPlusMul(t2, z3, t3, t0 + t2), (p.y * p.z) * z3};
  }

  // Width-W NAF digits of k (odd digits below 2^(W-1) in magnitude), least significant
  // first; returns their count.
  template <int W = 5>
  static int Wnaf(const Limbs& k, int8_t* digits) {
    static_assert(W >= 2 && W <= 7);
    uint64_t n[5] = {k[0], k[1], k[2], k[3], 0};
    int count = 0;
    while ((n[0] | n[1] | n[2] | n[3] | n[4]) != 0) {
      int d = 0;
      if (n[0] & 1) {
        d = static_cast<int>(n[0] & ((1u << W) - 1));
        if (d >= (1 << (W - 1))) d -= 1 << W;
        // n -= d
        uint64_t carry = 0;
        if (d > 0) {
          u128 t = static_cast<u128>(n[0]) - static_cast<uint64_t>(d);
          n[0] = static_cast<uint64_t>(t);
          carry = static_cast<uint64_t>(t >> 64) & 1;
          for (int i = 1; i < 5 && carry; ++i) carry = (n[i]-- == 0);
        } else {
          u128 t = static_cast<u128>(n[0]) + static_cast<uint64_t>(-d);
          n[0] = static_cast<uint64_t>(t);
          carry = static_cast<uint64_t>(t >> 64);
          for (int i = 1; i < 5 && carry; ++i) carry = (++n[i] == 0);
        }
      }
      digits[count++] = static_cast<int8_t>(d);
      for (int i = 0; i < 4; ++i) n[i] = (n[i] >> 1) | (n[i + 1] << 63);
      n[4] >>= 1;
    }
    return count;
  }
};

}  // namespace bn256::internal
