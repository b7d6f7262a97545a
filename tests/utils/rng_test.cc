#include "utils/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace utils {
namespace {

// A draw source that replays fixed values and counts how often it was asked.
struct Scripted {
  std::vector<uint64_t> values;
  size_t calls = 0;
  uint64_t operator()() {
    EXPECT_LT(calls, values.size()) << "drew more often than expected";
    return calls < values.size() ? values[calls++] : 0;
  }
};

TEST(RngTest, BelowZeroAndOneDrawNothing) {
  Scripted s;
  EXPECT_EQ(rng_detail::Below(0, s), 0u);
  EXPECT_EQ(rng_detail::Below(1, s), 0u);
  EXPECT_EQ(s.calls, 0u);
  EXPECT_EQ(Rng.below(0), 0u);
  EXPECT_EQ(Rng.below(1), 0u);
}

TEST(RngTest, BelowRejectsTheBiasedTail) {
  // n = 3: 2^64 - 1 = 0 (mod 3), so limit = 2^64 - 1 and only the top value is redrawn.
  Scripted s{{UINT64_MAX, UINT64_MAX, 7}};
  EXPECT_EQ(rng_detail::Below(3, s), 1u);
  EXPECT_EQ(s.calls, 3u);

  // n = 2^63 + 1: limit = 2^63 + 1, anything at or above it is redrawn.
  const uint64_t n = (uint64_t{1} << 63) + 1;
  Scripted t{{n, UINT64_MAX, n - 1}};
  EXPECT_EQ(rng_detail::Below(n, t), n - 1);
  EXPECT_EQ(t.calls, 3u);

  // Just below the limit is kept.
  Scripted u{{UINT64_MAX - 1}};
  EXPECT_EQ(rng_detail::Below(3, u), (UINT64_MAX - 1) % 3);
  EXPECT_EQ(u.calls, 1u);
}

TEST(RngTest, ShuffleCallsSwapHighestFirstEvenForEqualPositions) {
  // Each draw of 0 picks j = 0.
  Scripted s{{0, 0, 0}};
  std::vector<std::pair<size_t, size_t>> swaps;
  rng_detail::Shuffle(4, s, [&](size_t i, size_t j) { swaps.emplace_back(i, j); });
  const std::vector<std::pair<size_t, size_t>> want = {{3, 0}, {2, 0}, {1, 0}};
  EXPECT_EQ(swaps, want);

  // j == i is still a call: draws of i give j = i.
  Scripted t{{2, 1}};
  swaps.clear();
  rng_detail::Shuffle(3, t, [&](size_t i, size_t j) { swaps.emplace_back(i, j); });
  const std::vector<std::pair<size_t, size_t>> same = {{2, 2}, {1, 1}};
  EXPECT_EQ(swaps, same);

  for (size_t n : {0, 1}) {
    Scripted none;
    rng_detail::Shuffle(n, none, [](size_t, size_t) { ADD_FAILURE() << "swap called"; });
    EXPECT_EQ(none.calls, 0u);
  }
}

TEST(RngTest, PermIsAPermutation) {
  EXPECT_TRUE(Rng.Perm(0).empty());
  EXPECT_EQ(Rng.Perm(1), std::vector<size_t>{0});
  std::vector<size_t> p = Rng.Perm(1000);
  std::sort(p.begin(), p.end());
  for (size_t i = 0; i < p.size(); ++i) ASSERT_EQ(p[i], i);
}

TEST(RngTest, U64UsesAllBits) {
  // Over 256 draws every bit is both set and clear at least once unless the source is broken;
  // the chance of a false failure is below 64 * 2^-255.
  uint64_t any = 0, all = UINT64_MAX;
  std::set<uint64_t> seen;
  for (int i = 0; i < 256; ++i) {
    const uint64_t v = Rng.u64();
    any |= v;
    all &= v;
    seen.insert(v);
  }
  EXPECT_EQ(any, UINT64_MAX);
  EXPECT_EQ(all, 0u);
  EXPECT_EQ(seen.size(), 256u);
}

// A chi-square check of below(10) on 100,000 draws. With 9 degrees of freedom the bound 60
// lies beyond p = 1e-9, so a sound source never trips it, while a source that favours some
// values (e.g. plain modulo of a short draw) or never reaches the top one does.
TEST(RngTest, BelowIsUniform) {
  constexpr int kBuckets = 10, kDraws = 100'000;
  std::array<int, kBuckets> counts{};
  for (int i = 0; i < kDraws; ++i) {
    const uint64_t v = Rng.below(kBuckets);
    ASSERT_LT(v, static_cast<uint64_t>(kBuckets));
    ++counts[v];
  }
  const double expected = static_cast<double>(kDraws) / kBuckets;
  double chi2 = 0;
  for (int c : counts) chi2 += (c - expected) * (c - expected) / expected;
  EXPECT_LT(chi2, 60.0);
}

TEST(RngTest, IntnStaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = Rng.Intn(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
  }
  EXPECT_EQ(Rng.Intn(1), 0);
}

TEST(RngDeathTest, IntnOfNonPositiveStopsTheProcess) {
  EXPECT_EXIT(Rng.Intn(0), testing::ExitedWithCode(1), "utils.Rng.Intn: n <= 0");
  EXPECT_EXIT(Rng.Intn(-5), testing::ExitedWithCode(1), "utils.Rng.Intn: n <= 0");
}

}  // namespace
}  // namespace utils
