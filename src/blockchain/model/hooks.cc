/*
 * Does stamp arithmetic that clamps at the int64 limits, with the unit read from the size of the
 * stamp.
 */
#include "blockchain/model/hooks.h"

#include <limits>


namespace blockchain {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

bool InSeconds(int64_t ts) { return ts >= -kMaxSecondsStamp && ts <= kMaxSecondsStamp; }

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out;
  // An overflowing product has two nonzero factors, so their signs alone tell which limit applies.
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kMin : kMax;
  return out;
}

}  // namespace

int64_t TsAddMs(int64_t ts, int64_t ms) {
  // Truncates toward zero: 1999 ms adds 1 second, -999 ms adds 0.
  if (InSeconds(ts)) return SaturatingAdd(ts, ms / 1000);
  return SaturatingAdd(ts, SaturatingMul(ms, 1'000'000));
}

int64_t TsNs(int64_t stamp) {
  if (InSeconds(stamp)) return SaturatingMul(stamp, 1'000'000'000);
  return stamp;
}

}  // namespace blockchain
