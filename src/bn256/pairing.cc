#include "bn256/pairing.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace bn256 {

namespace {

// 6u + 2 in non-adjacent form, most significant digit first.
constexpr int8_t kLoopNaf[] = {
    1, 0, -1, 0, 1, 0, 0, 0, -1, 0, -1, 0, 0, 0, -1, 0, 1, 0, -1, 0, 0, -1,
    0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1, 0, 0, -1, 0, 0, 0, 0, -1, 0, 1, 0,
    0, 0, -1, 0, -1, 0, 0, 1, 0, 0, 0, -1, 0, 0, -1, 0, 1, 0, 1, 0, 0, 0,
};
// u = 4965661367192848881 in width-4 NAF, least significant digit first: digits 0, +-1, +-3,
// +-5, +-7, at most one non-zero digit in any four. Fourteen non-zero digits instead of the
// 24 of the plain NAF, at the price of three products for the odd powers.
constexpr uint64_t kU = 4965661367192848881;
struct UDigits {
  int8_t d[66] = {};
  int n = 0;
};
constexpr UDigits kUWnaf = [] {
  UDigits r;
  unsigned __int128 k = kU;
  while (k != 0) {
    int8_t z = 0;
    if (k & 1) {
      z = static_cast<int8_t>(k & 15);
      if (z >= 8) z = static_cast<int8_t>(z - 16);
      k = z > 0 ? k - static_cast<unsigned>(z) : k + static_cast<unsigned>(-z);
    }
    r.d[r.n++] = z;
    k >>= 1;
  }
  return r;
}();

struct Line {  // a + b w + c w^3
  Fp2 a, b, c;
};

// The twist point T of one pair in homogeneous coordinates (x/z, y/z), with its affine
// inputs.
struct PairState {
  Fp xp, yp;      // P
  Fp2 xq, yq;     // Q
  Fp2 x, y, z;    // T
};

// T = 2T, and the tangent at T evaluated at P (Aranha et al., Eurocrypt 2011, eq. 11):
// scaled by an Fp2 factor, which the final exponentiation removes.
Line DoublingStep(PairState& s) {
  const Fp2 a = (s.x * s.y).Halve();
  const Fp2 b = s.y.Square();
  const Fp2 c = s.z.Square();
  const Fp2 e = internal::G2Curve::kB3 * c;
  const Fp2 f = e.Double() + e;
  const Fp2 g = (b + f).Halve();
  const Fp2 h = (s.y + s.z).Square() - (b + c);  // 2yz
  const Fp2 xx = s.x.Square();
  const Fp2 ee = e.Square();
  Line l;
  l.a = -(h * s.yp);
  l.b = (xx.Double() + xx) * s.xp;
  l.c = e - b;
  s.x = a * (b - f);
  s.y = g.Square() - (ee.Double() + ee);
  s.z = b * h;
  return l;
}

// T = T + (x2, y2), and the line through both evaluated at P.
Line AdditionStep(PairState& s, const Fp2& x2, const Fp2& y2) {
  const Fp2 theta = s.y - y2 * s.z;
  const Fp2 lambda = s.x - x2 * s.z;
  const Fp2 c = theta.Square();
  const Fp2 d = lambda.Square();
  const Fp2 e = lambda * d;
  const Fp2 f = s.z * c;
  const Fp2 g = s.x * d;
  const Fp2 h = e + f - g.Double();
  Line l;
  l.a = lambda * s.yp;
  l.b = -(theta * s.xp);
  l.c = theta * x2 - lambda * y2;
  s.x = lambda * h;
  s.y = theta * (g - h) - e * s.y;
  s.z = s.z * e;
  return l;
}

Fp12 Mul(const Fp12& f, const Line& l) { return f.MulByLine(l.a, l.b, l.c); }

// f^u, f cyclotomic (so its inverse is its conjugate).
Fp12 ExpU(const Fp12& f) {
  const Fp12 f2 = f.CyclotomicSquare();
  Fp12 odd[4] = {f};  // f, f^3, f^5, f^7
  for (int i = 1; i < 4; ++i) odd[i] = odd[i - 1] * f2;
  auto power = [&odd](int d) { return d > 0 ? odd[d / 2] : odd[-d / 2].Conjugate(); };
  Fp12 acc = power(kUWnaf.d[kUWnaf.n - 1]);
  for (int i = kUWnaf.n - 2; i >= 0; --i) {
    acc = acc.CyclotomicSquare();
    if (kUWnaf.d[i] != 0) acc = acc * power(kUWnaf.d[i]);
  }
  return acc;
}

}  // namespace

namespace internal {

Fp12 MillerLoop(std::span<const G1> p, std::span<const G2> q) {
  const size_t n = std::min(p.size(), q.size());
  // Both sides made affine together: one inversion per group.
  std::vector<Fp> xp(n), yp(n);
  std::vector<Fp2> xq(n), yq(n);
  auto pf = std::make_unique<bool[]>(n), qf = std::make_unique<bool[]>(n);
  G1::ToAffineBatch(p.first(n), xp, yp, std::span<bool>(pf.get(), n));
  G2::ToAffineBatch(q.first(n), xq, yq, std::span<bool>(qf.get(), n));
  std::vector<PairState> pairs;
  pairs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!pf[i] || !qf[i]) continue;
    pairs.push_back({xp[i], yp[i], xq[i], yq[i], xq[i], yq[i], Fp2::One()});
  }
  Fp12 f = Fp12::One();
  if (pairs.empty()) return f;
  for (size_t i = 1; i < std::size(kLoopNaf); ++i) {
    if (i > 1) f = f.Square();
    for (PairState& s : pairs) f = Mul(f, DoublingStep(s));
    if (kLoopNaf[i] == 1) {
      for (PairState& s : pairs) f = Mul(f, AdditionStep(s, s.xq, s.yq));
    } else if (kLoopNaf[i] == -1) {
      for (PairState& s : pairs) f = Mul(f, AdditionStep(s, s.xq, -s.yq));
    }
  }
  for (PairState& s : pairs) {
    // psi(Q) = [p]Q, then -psi^2(Q) = [-p^2]Q (whose y is unchanged: psi^2 negates y).
    const Fp2 x1 = s.xq.Conjugate() * kPsiX;
    const Fp2 y1 = s.yq.Conjugate() * kPsiY;
    f = Mul(f, AdditionStep(s, x1, y1));
    const Fp2 x2 = s.xq * kPsi2X;
    f = Mul(f, AdditionStep(s, x2, s.yq));
  }
  return f;
}

Fp12 FinalExponentiation(const Fp12& f) {
  // Easy part: f^((p^6 - 1)(p^2 + 1)), after which f is cyclotomic.
  Fp12 t = f.Conjugate() * f.Inverse();
  t = t.Frobenius(2) * t;
  // Hard part, (p^4 - p^2 + 1) / r in base p with coefficients in u (Scott et al.,
  // "On the final exponentiation for calculating pairings on ordinary elliptic curves").
  const Fp12 fu = ExpU(t);
  const Fp12 fu2 = ExpU(fu);
  const Fp12 fu3 = ExpU(fu2);
  const Fp12 y0 = t.Frobenius(1) * t.Frobenius(2) * t.Frobenius(3);
  const Fp12 y1 = t.Conjugate();
  const Fp12 y2 = fu2.Frobenius(2);
  const Fp12 y3 = fu.Frobenius(1).Conjugate();
  const Fp12 y4 = (fu * fu2.Frobenius(1)).Conjugate();
  const Fp12 y5 = fu2.Conjugate();
  const Fp12 y6 = (fu3 * fu3.Frobenius(1)).Conjugate();
  // y0 y1^2 y2^6 y3^12 y4^18 y5^30 y6^36
  Fp12 t0 = y6.CyclotomicSquare() * y4 * y5;
  Fp12 t1 = y3 * y5 * t0;
  t0 = t0 * y2;
  t1 = t1.CyclotomicSquare() * t0;
  t1 = t1.CyclotomicSquare();
  t0 = t1 * y1;
  t1 = t1 * y0;
  t0 = t0.CyclotomicSquare();
  return t0 * t1;
}

}  // namespace internal

GT Pair(const G1& p, const G2& q) {
  return MultiPair(std::span<const G1>(&p, 1), std::span<const G2>(&q, 1));
}

GT MultiPair(std::span<const G1> p, std::span<const G2> q) {
  return GT::FromFp12(internal::FinalExponentiation(internal::MillerLoop(p, q)));
}

bool PairingCheck(std::span<const G1> p, std::span<const G2> q) {
  // Unpaired points are a caller's mistake; never let one pass a check.
  if (p.size() != q.size()) return false;
  return MultiPair(p, q).IsOne();
}

}  // namespace bn256
