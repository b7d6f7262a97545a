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

// A line through points of the twist before it meets P: a y_P + b x_P w + c w^3.
struct Line {
  Fp2 a, b, c;
};

// The running point T in homogeneous coordinates (x/z, y/z).
struct TwistPoint {
  Fp2 x, y, z;
};

// T = 2T, and the tangent at T (Aranha et al., Eurocrypt 2011, eq. 11), scaled by an Fp2
// factor, which the final exponentiation removes.
Line DoublingStep(TwistPoint& t) {
  const Fp2 a = (t.x * t.y).Halve();
  const Fp2 b = t.y.Square();
  const Fp2 c = t.z.Square();
  const Fp2 e = internal::G2Curve::kB3 * c;
  const Fp2 f = e.Double() + e;
  const Fp2 g = (b + f).Halve();
  const Fp2 h = (t.y + t.z).Square() - (b + c);  // 2yz
  const Fp2 xx = t.x.Square();
  const Fp2 ee = e.Square();
  Line l;
  l.a = -h;
  l.b = xx.Double() + xx;
  l.c = e - b;
  t.x = a * (b - f);
  t.y = g.Square() - (ee.Double() + ee);
  t.z = b * h;
  return l;
}

// T = T + (x2, y2), and the line through both.
Line AdditionStep(TwistPoint& t, const Fp2& x2, const Fp2& y2) {
  const Fp2 theta = t.y - y2 * t.z;
  const Fp2 lambda = t.x - x2 * t.z;
  const Fp2 c = theta.Square();
  const Fp2 d = lambda.Square();
  const Fp2 e = lambda * d;
  const Fp2 f = t.z * c;
  const Fp2 g = t.x * d;
  const Fp2 h = e + f - g.Double();
  Line l;
  l.a = lambda;
  l.b = -theta;
  l.c = Fp2::MulMinusMul(theta, x2, lambda, y2);
  t.x = lambda * h;
  t.y = Fp2::MulMinusMul(theta, g - h, e, t.y);
  t.z = t.z * e;
  return l;
}

// The two points added after the loop: psi(Q) = [p]Q and -psi^2(Q) = [-p^2]Q (whose y is
// Q's: psi^2 negates y).
void FinalPoints(const Fp2& xq, const Fp2& yq, Fp2 out[4]) {
  out[0] = xq.Conjugate() * internal::kPsiX;
  out[1] = yq.Conjugate() * internal::kPsiY;
  out[2] = xq * internal::kPsi2X;
  out[3] = yq;
}

// One pair whose lines are computed as the loop goes.
struct LivePair {
  Fp xp, yp;   // P
  Fp2 xq, yq;  // Q
  TwistPoint t;
};

// A line evaluated at P: a y_P + b x_P w + c w^3 as its three coefficients.
Line AtP(const Line& l, const LivePair& s) { return {l.a * s.yp, l.b * s.xp, l.c}; }

// One pair with prepared lines: P's coordinates scaled by 1/y.
struct PreparedPair {
  Fp x_over_y, one_over_y;
  const internal::PreparedLine* line;  // the next line
};

// The loop's accumulator; until the first line is folded in it is one, and the first product
// is then the line itself.
class Accumulator {
 public:
  void Square() {
    if (!one_) f_ = f_.Square();
  }
  void MulPrepared(PreparedPair& s) {
    const internal::PreparedLine& l = *s.line++;
    const Fp2 b = l.b * s.x_over_y, c = l.c * s.one_over_y;
    f_ = one_ ? Fp12{Fp6::One(), {b, c, Fp2::Zero()}} : f_.MulByLineOne(b, c);
    one_ = false;
  }
  // Lines evaluated at P, two at a time as one product (23 Fp2 products for two lines
  // instead of 26), a last odd one alone.
  void Fold(std::span<const Line> lines) {
    size_t i = 0;
    for (; i + 1 < lines.size(); i += 2) {
      const Line& x = lines[i];
      const Line& y = lines[i + 1];
      const Fp12 g = Fp12::LineProduct(x.a, x.b, x.c, y.a, y.b, y.c);
      f_ = one_ ? g : f_.MulByLineProduct(g);
      one_ = false;
    }
    if (i < lines.size()) {
      const Line& x = lines[i];
      f_ = one_ ? Fp12{{x.a, Fp2::Zero(), Fp2::Zero()}, {x.b, x.c, Fp2::Zero()}}
                : f_.MulByLine(x.a, x.b, x.c);
      one_ = false;
    }
  }
  const Fp12& value() const { return f_; }

 private:
  Fp12 f_ = Fp12::One();
  bool one_ = true;
};

// The shared loop over both kinds of pairs.
Fp12 Miller(std::span<LivePair> live, std::span<PreparedPair> prepared) {
  Accumulator f;
  std::vector<Line> lines;  // the live pairs' lines of one step
  lines.reserve(2 * live.size());
  for (size_t i = 1; i < std::size(kLoopNaf); ++i) {
    if (i > 1) f.Square();
    for (PreparedPair& s : prepared) f.MulPrepared(s);
    if (kLoopNaf[i] != 0) {
      for (PreparedPair& s : prepared) f.MulPrepared(s);
    }
    lines.clear();
    for (LivePair& s : live) {
      lines.push_back(AtP(DoublingStep(s.t), s));
      if (kLoopNaf[i] != 0) {
        lines.push_back(AtP(AdditionStep(s.t, s.xq, kLoopNaf[i] == 1 ? s.yq : -s.yq), s));
      }
    }
    f.Fold(lines);
  }
  for (PreparedPair& s : prepared) {
    f.MulPrepared(s);
    f.MulPrepared(s);
  }
  lines.clear();
  for (LivePair& s : live) {
    Fp2 q[4];
    FinalPoints(s.xq, s.yq, q);
    lines.push_back(AtP(AdditionStep(s.t, q[0], q[1]), s));
    lines.push_back(AtP(AdditionStep(s.t, q[2], q[3]), s));
  }
  f.Fold(lines);
  return f.value();
}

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

// Lines in loop order: a doubling line per step, an addition line after it where the digit is
// not zero, and the two final lines.
G2Prepared::G2Prepared(const G2& q) {
  Fp2 xq, yq;
  if (!q.ToAffineVartime(&xq, &yq)) return;
  std::vector<Line> lines;
  lines.reserve(std::size(kLoopNaf) * 3 / 2);
  TwistPoint t = {xq, yq, Fp2::One()};
  for (size_t i = 1; i < std::size(kLoopNaf); ++i) {
    lines.push_back(DoublingStep(t));
    if (kLoopNaf[i] != 0) lines.push_back(AdditionStep(t, xq, kLoopNaf[i] == 1 ? yq : -yq));
  }
  Fp2 fin[4];
  FinalPoints(xq, yq, fin);
  lines.push_back(AdditionStep(t, fin[0], fin[1]));
  lines.push_back(AdditionStep(t, fin[2], fin[3]));
  // Divide each line by its constant term a y_P: 1/a for all of them with one inversion.
  std::vector<Fp2> inv(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) inv[i] = lines[i].a;
  internal::BatchInverseVartime<Fp2>(inv);
  lines_.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    lines_.push_back({lines[i].b * inv[i], lines[i].c * inv[i]});
  }
}

const G2Prepared& G2Prepared::Generator() {
  // Never destroyed: verifying tasks may still run while the process exits.
  alignas(G2Prepared) static unsigned char storage[sizeof(G2Prepared)];
  static const G2Prepared* const generator =
      std::construct_at(reinterpret_cast<G2Prepared*>(storage), G2::Generator());
  return *generator;
}

namespace {

std::vector<LivePair> LivePairs(std::span<const G1> p, std::span<const G2> q) {
  const size_t n = std::min(p.size(), q.size());
  // Both sides made affine together: one inversion per group.
  std::vector<Fp> xp(n), yp(n);
  std::vector<Fp2> xq(n), yq(n);
  auto pf = std::make_unique<bool[]>(n), qf = std::make_unique<bool[]>(n);
  G1::ToAffineBatch(p.first(n), xp, yp, std::span<bool>(pf.get(), n));
  G2::ToAffineBatch(q.first(n), xq, yq, std::span<bool>(qf.get(), n));
  std::vector<LivePair> pairs;
  pairs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!pf[i] || !qf[i]) continue;
    pairs.push_back({xp[i], yp[i], xq[i], yq[i], {xq[i], yq[i], Fp2::One()}});
  }
  return pairs;
}

std::vector<PreparedPair> PreparedPairs(std::span<const G1> p,
                                        std::span<const G2Prepared* const> q) {
  const size_t n = std::min(p.size(), q.size());
  std::vector<Fp> x(n), y(n);
  auto finite = std::make_unique<bool[]>(n);
  G1::ToAffineBatch(p.first(n), x, y, std::span<bool>(finite.get(), n));
  std::vector<Fp> inv_y;
  std::vector<PreparedPair> pairs;
  for (size_t i = 0; i < n; ++i) {
    if (!finite[i] || q[i]->IsInfinity()) continue;
    inv_y.push_back(y[i]);  // never zero: G1 has no point of order two
    pairs.push_back({x[i], Fp::Zero(), q[i]->lines().data()});
  }
  internal::BatchInverseVartime<Fp>(inv_y);
  for (size_t i = 0; i < pairs.size(); ++i) {
    pairs[i].x_over_y = pairs[i].x_over_y * inv_y[i];
    pairs[i].one_over_y = inv_y[i];
  }
  return pairs;
}

}  // namespace

namespace internal {

Fp12 MillerLoop(std::span<const G1> p, std::span<const G2> q) {
  std::vector<LivePair> live = LivePairs(p, q);
  return Miller(live, {});
}

Fp12 MillerLoopPrepared(std::span<const G1> p, std::span<const G2Prepared* const> q) {
  std::vector<PreparedPair> prepared = PreparedPairs(p, q);
  return Miller({}, prepared);
}

Fp12 MillerLoopMixed(std::span<const G1> p, std::span<const G2> q, std::span<const G1> pp,
                     std::span<const G2Prepared* const> qp) {
  std::vector<LivePair> live = LivePairs(p, q);
  std::vector<PreparedPair> prepared = PreparedPairs(pp, qp);
  return Miller(live, prepared);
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

GT MultiPairPrepared(std::span<const G1> p, std::span<const G2Prepared* const> q) {
  return GT::FromFp12(internal::FinalExponentiation(internal::MillerLoopPrepared(p, q)));
}

bool PairingCheck(std::span<const G1> p, std::span<const G2> q) {
  // Unpaired points are a caller's mistake; never let one pass a check.
  if (p.size() != q.size()) return false;
  return MultiPair(p, q).IsOne();
}

bool PairingCheckPrepared(std::span<const G1> p, std::span<const G2Prepared* const> q) {
  if (p.size() != q.size()) return false;
  return MultiPairPrepared(p, q).IsOne();
}

GT MultiPairMixed(std::span<const G1> p, std::span<const G2> q, std::span<const G1> pp,
                  std::span<const G2Prepared* const> qp) {
  return GT::FromFp12(internal::FinalExponentiation(internal::MillerLoopMixed(p, q, pp, qp)));
}

bool PairingCheckMixed(std::span<const G1> p, std::span<const G2> q, std::span<const G1> pp,
                       std::span<const G2Prepared* const> qp) {
  if (p.size() != q.size() || pp.size() != qp.size()) return false;
  return MultiPairMixed(p, q, pp, qp).IsOne();
}

}  // namespace bn256
