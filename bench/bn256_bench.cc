// The BN254 library: field products and inversion, pairings (plain and over prepared points),
// the hash onto G1, G2 decoding and scalar multiplication.
#include <benchmark/benchmark.h>

#include <vector>

#include "bn256/fp2.h"
#include "bn256/g1.h"
#include "bn256/g2.h"
#include "bn256/pairing.h"
#include "bn256/scalar.h"

namespace {

using bn256::G1;
using bn256::G2;
using bn256::Scalar;

void BM_Fp2Mul(benchmark::State& state) {
  bn256::Fp2 a = {bn256::Fp::FromUint64(0x1234567), bn256::Fp::FromUint64(0x89abcdef)};
  // Inverting a square gives a non-trivial second operand instead of another small literal. With a
  // starting at x, b is x^-2, so the loop steps through x^-1, x^-3, x^-5 and so on.
  const bn256::Fp2 b = a.Square().Inverse();
  for (auto _ : state) {
    // Each product is the next one's input, so the multiplications cannot overlap and the figure
    // is the latency of one.
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Fp2Mul);

// The constant-time inversion, and the variable-time one for public values.
void BM_FpInverse(benchmark::State& state) {
  // Two squarings raise the 25-bit literal to its fourth power, a 97-bit value. Inverting in place
  // then alternates between that value and its inverse, so just two inputs are timed.
  bn256::Fp a = bn256::Fp::FromUint64(0x1234567).Square().Square();
  for (auto _ : state) {
    a = a.Inverse();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpInverse);

void BM_FpInverseVartime(benchmark::State& state) {
  // The start value matches the one in BM_FpInverse, so both inversions work on the same two
  // operands. Keep them equal, or the comparison also measures a change of input.
  bn256::Fp a = bn256::Fp::FromUint64(0x1234567).Square().Square();
  for (auto _ : state) {
    a = a.InverseVartime();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpInverseVartime);

void BM_Pairing(benchmark::State& state) {
  // Both scalar multiplications stay outside the timed loop; each call of the function draws new
  // points.
  const G1 p = G1::Generator().Mul(Scalar::Random());
  const G2 q = G2::Generator().Mul(Scalar::Random());
  for (auto _ : state) benchmark::DoNotOptimize(bn256::Pair(p, q));
}
BENCHMARK(BM_Pairing)->Unit(benchmark::kMicrosecond);

void BM_MultiPairing(benchmark::State& state) {
  std::vector<G1> ps;
  std::vector<G2> qs;
  for (int64_t i = 0; i < state.range(0); ++i) {
    ps.push_back(G1::Generator().Mul(Scalar::Random()));
    qs.push_back(G2::Generator().Mul(Scalar::Random()));
  }
  for (auto _ : state) benchmark::DoNotOptimize(bn256::MultiPair(ps, qs));
}
// Two pairs, as in BM_MultiPairingPrepared; change both arguments together to keep the figures
// comparable.
BENCHMARK(BM_MultiPairing)->Arg(2)->Unit(benchmark::kMicrosecond);

// The same product with both G2 sides prepared beforehand (as for the generator and a cached
// key).
void BM_MultiPairingPrepared(benchmark::State& state) {
  std::vector<G1> ps;
  std::vector<bn256::G2Prepared> qs;
  for (int64_t i = 0; i < state.range(0); ++i) {
    ps.push_back(G1::Generator().Mul(Scalar::Random()));
    qs.emplace_back(G2::Generator().Mul(Scalar::Random()));
  }
  // Pointers are taken once qs has its final size: a later emplace_back could reallocate the
  // vector and leave them dangling.
  std::vector<const bn256::G2Prepared*> refs;
  for (const auto& q : qs) refs.push_back(&q);
  for (auto _ : state) benchmark::DoNotOptimize(bn256::MultiPairPrepared(ps, refs));
}
BENCHMARK(BM_MultiPairingPrepared)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_G2Prepare(benchmark::State& state) {
  const G2 q = G2::Generator().Mul(Scalar::Random());
  for (auto _ : state) benchmark::DoNotOptimize(bn256::G2Prepared(q));
}
BENCHMARK(BM_G2Prepare)->Unit(benchmark::kMicrosecond);

void BM_HashToG1(benchmark::State& state) {
  std::vector<uint8_t> msg(32, 7);
  uint8_t n = 0;
  for (auto _ : state) {
    // The counter wraps from 255 to 0, so the loop cycles through 256 different messages and the
    // figure does not rest on a single input.
    msg[0] = n++;
    benchmark::DoNotOptimize(G1::HashToPoint(msg));
  }
}
BENCHMARK(BM_HashToG1)->Unit(benchmark::kMicrosecond);

void BM_G2Decode(benchmark::State& state) {
  // The bytes encode a valid point, so this times decoding that succeeds, not an early rejection.
  const auto bytes = G2::Generator().Mul(Scalar::Random()).Encode();
  for (auto _ : state) benchmark::DoNotOptimize(G2::Decode(bytes));
}
BENCHMARK(BM_G2Decode)->Unit(benchmark::kMicrosecond);

void BM_G1Mul(benchmark::State& state) {
  const G1 p = G1::Generator().Mul(Scalar::Random());
  const Scalar k = Scalar::Random();
  for (auto _ : state) benchmark::DoNotOptimize(p.Mul(k));
}
BENCHMARK(BM_G1Mul)->Unit(benchmark::kMicrosecond);

void BM_G1MulSecret(benchmark::State& state) {
  const G1 p = G1::Generator().Mul(Scalar::Random());
  // The scalar is drawn separately from the one in BM_G1Mul, so the two figures come from
  // different multipliers.
  const Scalar k = Scalar::Random();
  for (auto _ : state) benchmark::DoNotOptimize(p.MulSecret(k));
}
BENCHMARK(BM_G1MulSecret)->Unit(benchmark::kMicrosecond);

void BM_G2Mul(benchmark::State& state) {
  const G2 q = G2::Generator().Mul(Scalar::Random());
  const Scalar k = Scalar::Random();
  for (auto _ : state) benchmark::DoNotOptimize(q.Mul(k));
}
BENCHMARK(BM_G2Mul)->Unit(benchmark::kMicrosecond);

void BM_G2MulSecret(benchmark::State& state) {
  const G2 q = G2::Generator().Mul(Scalar::Random());
  const Scalar k = Scalar::Random();
  for (auto _ : state) benchmark::DoNotOptimize(q.MulSecret(k));
}
BENCHMARK(BM_G2MulSecret)->Unit(benchmark::kMicrosecond);

}  // namespace
