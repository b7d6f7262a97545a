#include "bn256/inverse.h"

#include <utility>

namespace bn256::internal {

namespace {

using i128 = __int128;
constexpr uint64_t kM62 = (uint64_t{1} << 62) - 1;

// Sum v[i] 2^(62 i): limbs 0..3 in [0, 2^62), the top one signed.
struct Signed62 {
  int64_t v[5];
};

Signed62 ToSigned62(const Limbs& a) {
  return {{static_cast<int64_t>(a[0] & kM62),
           static_cast<int64_t>(((a[0] >> 62) | (a[1] << 2)) & kM62),
           static_cast<int64_t>(((a[1] >> 60) | (a[2] << 4)) & kM62),
           static_cast<int64_t>(((a[2] >> 58) | (a[3] << 6)) & kM62),
           static_cast<int64_t>(a[3] >> 56)}};
}

// For a value in [0, 2^256) with normalised limbs.
Limbs FromSigned62(const Signed62& s) {
  const uint64_t v0 = static_cast<uint64_t>(s.v[0]), v1 = static_cast<uint64_t>(s.v[1]),
                 v2 = static_cast<uint64_t>(s.v[2]), v3 = static_cast<uint64_t>(s.v[3]),
                 v4 = static_cast<uint64_t>(s.v[4]);
  return {v0 | (v1 << 62), (v1 >> 2) | (v2 << 60), (v2 >> 4) | (v3 << 58), (v3 >> 6) | (v4 << 56)};
}

// The transition matrix of 62 steps, scaled by 2^62: [f'; g'] 2^62 = [u v; q r] [f; g].
struct Matrix {
  int64_t u, v, q, r;
};

// 62 division steps on the low words of f and g (only their low bits matter), with zeta
// = 2 delta; delta starts at 1/2 (Bernstein-Yang's half-delta variant, which needs at most 590
// steps for inputs below 2^256). Every step runs the same instructions; the case is chosen by
// masks.
int64_t DivSteps62(int64_t zeta, uint64_t f, uint64_t g, Matrix* t) {
  uint64_t u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < 62; ++i) {
    const uint64_t odd = 0 - (g & 1);
    // Swap when delta > 0 and g is odd: (f, g) = (g, -f), (u, v, q, r) = (q, r, -u, -v).
    const uint64_t swap = odd & static_cast<uint64_t>(static_cast<int64_t>(-zeta) >> 63);
    uint64_t x = (f ^ g) & swap;
    f ^= x, g ^= x;
    g = (g ^ swap) - swap;
    x = (u ^ q) & swap;
    u ^= x, q ^= x;
    q = (q ^ swap) - swap;
    x = (v ^ r) & swap;
    v ^= x, r ^= x;
    r = (r ^ swap) - swap;
    zeta = static_cast<int64_t>((static_cast<uint64_t>(zeta) ^ swap) - swap);
    // g odd: g += f (then even); every step halves g and doubles f's row.
    g += f & odd;
    q += u & odd;
    r += v & odd;
    g >>= 1;
    u <<= 1;
    v <<= 1;
    zeta += 2;
  }
  *t = {static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q),
        static_cast<int64_t>(r)};
  return zeta;
}

// The same 62 steps, taking runs of even g at once; for public values only.
int64_t DivSteps62Vartime(int64_t zeta, uint64_t f, uint64_t g, Matrix* t) {
  uint64_t u = 1, v = 0, q = 0, r = 1;
  int left = 62;
  for (;;) {
    // Halvings, at most the steps left (the bits above them stop the count).
    const int zeros = __builtin_ctzll(g | (~uint64_t{0} << left));
    g >>= zeros;
    u <<= zeros;
    v <<= zeros;
    zeta += 2 * zeros;
    left -= zeros;
    if (left == 0) break;
    // g is odd: the step's subtraction; its halving comes with the next count.
    if (zeta > 0) {
      zeta = -zeta;
      const uint64_t of = f, ou = u, ov = v;
      f = g, u = q, v = r;
      g = 0 - of, q = 0 - ou, r = 0 - ov;
    }
    g += f;
    q += u;
    r += v;
  }
  *t = {static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q),
        static_cast<int64_t>(r)};
  return zeta;
}

// 62 division steps that keep f and g non-negative (g + f where the plain steps take g - f),
// tracking the Jacobi symbol (g / f) in jac's low bit: halving g flips it when f = 3 or 5
// mod 8, a swap flips it when f and g are both 3 mod 4. The low words hold enough bits of
// f and g for every decision of the 62 steps. Variable time: for public values only.
int64_t PosDivSteps62Vartime(int64_t eta, uint64_t f, uint64_t g, Matrix* t, unsigned* jac) {
  uint64_t u = 1, v = 0, q = 0, r = 1;
  unsigned j = *jac;
  int left = 62;
  for (;;) {
    const int zeros = __builtin_ctzll(g | (~uint64_t{0} << left));
    g >>= zeros;
    u <<= zeros;
    v <<= zeros;
    eta -= zeros;
    left -= zeros;
    j ^= static_cast<unsigned>(zeros) & static_cast<unsigned>((f >> 1) ^ (f >> 2));
    if (left == 0) break;
    // g is odd; eta = -delta.
    if (eta < 0) {
      eta = -eta;
      std::swap(f, g);
      std::swap(u, q);
      std::swap(v, r);
      j ^= static_cast<unsigned>((f & g) >> 1);
    }
    g += f;
    q += u;
    r += v;
  }
  *t = {static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q),
        static_cast<int64_t>(r)};
  *jac = j & 1;
  return eta;
}

// (f, g) = (u f + v g, q f + r g) / 2^62, exactly.
void UpdateFG(Signed62& f, Signed62& g, const Matrix& t) {
  i128 cf = static_cast<i128>(t.u) * f.v[0] + static_cast<i128>(t.v) * g.v[0];
  i128 cg = static_cast<i128>(t.q) * f.v[0] + static_cast<i128>(t.r) * g.v[0];
  cf >>= 62;
  cg >>= 62;
  for (int k = 1; k < 5; ++k) {
    cf += static_cast<i128>(t.u) * f.v[k] + static_cast<i128>(t.v) * g.v[k];
    cg += static_cast<i128>(t.q) * f.v[k] + static_cast<i128>(t.r) * g.v[k];
    f.v[k - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & kM62);
    g.v[k - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & kM62);
    cf >>= 62;
    cg >>= 62;
  }
  f.v[4] = static_cast<int64_t>(cf);
  g.v[4] = static_cast<int64_t>(cg);
}

// (d, e) = (u d + v e, q d + r e) / 2^62 mod m, for d and e in (-2m, m): the multiples of m
// added make the sums divisible by 2^62 and keep the results in (-2m, m).
void UpdateDE(Signed62& d, Signed62& e, const Matrix& t, const Signed62& m, uint64_t inv62) {
  const int64_t sd = d.v[4] >> 63, se = e.v[4] >> 63;  // all ones when negative
  int64_t md = (t.u & sd) + (t.v & se);
  int64_t me = (t.q & sd) + (t.r & se);
  i128 cd = static_cast<i128>(t.u) * d.v[0] + static_cast<i128>(t.v) * e.v[0];
  i128 ce = static_cast<i128>(t.q) * d.v[0] + static_cast<i128>(t.r) * e.v[0];
  md -= static_cast<int64_t>((inv62 * static_cast<uint64_t>(cd) + static_cast<uint64_t>(md)) & kM62);
  me -= static_cast<int64_t>((inv62 * static_cast<uint64_t>(ce) + static_cast<uint64_t>(me)) & kM62);
  cd += static_cast<i128>(m.v[0]) * md;
  ce += static_cast<i128>(m.v[0]) * me;
  cd >>= 62;
  ce >>= 62;
  for (int k = 1; k < 5; ++k) {
    cd += static_cast<i128>(t.u) * d.v[k] + static_cast<i128>(t.v) * e.v[k] +
          static_cast<i128>(m.v[k]) * md;
    ce += static_cast<i128>(t.q) * d.v[k] + static_cast<i128>(t.r) * e.v[k] +
          static_cast<i128>(m.v[k]) * me;
    d.v[k - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & kM62);
    e.v[k - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & kM62);
    cd >>= 62;
    ce >>= 62;
  }
  d.v[4] = static_cast<int64_t>(cd);
  e.v[4] = static_cast<int64_t>(ce);
}

// x + (m & mask), limbs normalised again.
Signed62 AddMasked(const Signed62& x, const Signed62& m, int64_t mask) {
  Signed62 r;
  int64_t carry = 0;
  for (int k = 0; k < 4; ++k) {
    const int64_t s = x.v[k] + (m.v[k] & mask) + carry;
    r.v[k] = static_cast<int64_t>(static_cast<uint64_t>(s) & kM62);
    carry = s >> 62;
  }
  r.v[4] = x.v[4] + (m.v[4] & mask) + carry;
  return r;
}

// -x when mask is all ones, x when it is zero; limbs normalised again.
Signed62 NegateMasked(const Signed62& x, int64_t mask) {
  Signed62 r;
  int64_t carry = 0;
  for (int k = 0; k < 4; ++k) {
    const int64_t s = ((x.v[k] ^ mask) - mask) + carry;
    r.v[k] = static_cast<int64_t>(static_cast<uint64_t>(s) & kM62);
    carry = s >> 62;
  }
  r.v[4] = ((x.v[4] ^ mask) - mask) + carry;
  return r;
}

// d, known to be +-x^-1 mod m in (-2m, m), as a value in [0, m) with the sign of f applied.
Limbs Normalize(const Signed62& d, const Signed62& f, const Signed62& m) {
  Signed62 x = AddMasked(d, m, d.v[4] >> 63);  // (-m, m)
  x = NegateMasked(x, f.v[4] >> 63);           // still (-m, m)
  x = AddMasked(x, m, x.v[4] >> 63);           // [0, m)
  return FromSigned62(x);
}

template <bool kVartime>
Limbs Inverse(const Limbs& x, const InverseModulus& mod) {
  const Signed62 m = ToSigned62(mod.m);
  Signed62 d = {{0, 0, 0, 0, 0}}, e = {{1, 0, 0, 0, 0}}, f = m, g = ToSigned62(x);
  int64_t zeta = 1;  // 2 delta, delta = 1/2
  // 10 * 62 = 620 steps, beyond the 590 that suffice.
  for (int i = 0; i < 10; ++i) {
    Matrix t;
    if constexpr (kVartime) {
      zeta = DivSteps62Vartime(zeta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), &t);
    } else {
      zeta = DivSteps62(zeta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), &t);
    }
    UpdateDE(d, e, t, m, mod.inv62);
    UpdateFG(f, g, t);
    if constexpr (kVartime) {
      if ((g.v[0] | g.v[1] | g.v[2] | g.v[3] | g.v[4]) == 0) break;
    }
  }
  // Now g = 0 and f = +-gcd = +-1 (for x = 0, f = m and d = 0, which gives zero).
  return Normalize(d, f, m);
}

}  // namespace

Limbs InverseConstTime(const Limbs& x, const InverseModulus& mod) {
  return Inverse<false>(x, mod);
}

Limbs InverseVartime(const Limbs& x, const InverseModulus& mod) {
  return Inverse<true>(x, mod);
}

std::optional<int> JacobiVartime(const Limbs& x, const InverseModulus& mod) {
  if ((x[0] | x[1] | x[2] | x[3]) == 0) return 0;
  Signed62 f = ToSigned62(mod.m), g = ToSigned62(x);
  int64_t eta = -1;  // delta = 1
  unsigned jac = 0;
  // The low 64 bits of a non-negative value, all that 62 steps decide on.
  const auto low = [](const Signed62& x) {
    return static_cast<uint64_t>(x.v[0]) | (static_cast<uint64_t>(x.v[1]) << 62);
  };
  // f = 1 ends it: (g / 1) = 1. Almost every input gets there in far fewer rounds.
  for (int i = 0; i < 25; ++i) {
    Matrix t;
    eta = PosDivSteps62Vartime(eta, low(f), low(g), &t, &jac);
    UpdateFG(f, g, t);
    if (f.v[0] == 1 && (f.v[1] | f.v[2] | f.v[3] | f.v[4]) == 0) return jac ? -1 : 1;
  }
  return std::nullopt;
}

}  // namespace bn256::internal
