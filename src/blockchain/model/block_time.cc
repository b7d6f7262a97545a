/*
 * Works out a stamp's unit from its size, then rounds, renders or shifts it in integer arithmetic.
 * Rendering goes through TsRoundedSeconds, so the texts and the whole-second value agree.
 */
#include "blockchain/model/block_time.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <limits>

namespace blockchain {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

int64_t TsRoundedSeconds(int64_t ts) {
  // Kept as seconds plus a non-negative nanosecond part: a seconds stamp times 10^9 would not
  // fit in 64 bits for most of its range.
  int64_t seconds;
  int64_t nanos = 0;
  if (ts >= -kMaxSecondsStamp && ts <= kMaxSecondsStamp) {
    seconds = ts;
  } else {
    seconds = ts / kNanosPerSecond;
    nanos = ts % kNanosPerSecond;
    // Division truncates toward zero, so a negative remainder borrows a second. For
    // -1,000,400,000,000 the parts -1000 and -400,000,000 become -1001 and 600,000,000, which then
    // round to -1000.
    if (nanos < 0) {
      nanos += kNanosPerSecond;
      seconds -= 1;
    }
  }
  if (nanos >= kNanosPerSecond / 2) seconds += 1;
  return seconds;
}

namespace {

std::string Rendered(int64_t ts, char date_sep) {
  const int64_t seconds = TsRoundedSeconds(ts);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    // Unreachable for 64-bit time_t within this range; show the count rather than nothing.
    char buf[32];
    std::snprintf(buf, sizeof buf, "@%" PRId64, seconds);
    return buf;
  }
  char buf[64];
  // The width of 4 is a minimum: the largest seconds stamp falls in year 33658 and prints five
  // digits.
  std::snprintf(buf, sizeof buf, "%04" PRId64 "%c%02d%c%02d %02d:%02d:%02d",
                static_cast<int64_t>(tm.tm_year) + 1900, date_sep, tm.tm_mon + 1, date_sep,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string TsShow(int64_t ts) { return Rendered(ts, '-'); }
std::string TsShowSlashed(int64_t ts) { return Rendered(ts, '/'); }

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

bool InSeconds(int64_t ts) { return ts >= -kMaxSecondsStamp && ts <= kMaxSecondsStamp; }

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  // A sum can overflow only when both terms have the same sign, so the sign of b gives the
  // direction.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kMin : kMax;
  return out;
}

}  // namespace

int64_t TsAddMs(int64_t ts, int64_t ms) {
  // The division drops part seconds: 1999 ms adds 1, and 999 ms adds nothing.
  if (InSeconds(ts)) return SaturatingAdd(ts, ms / 1000);
  return SaturatingAdd(ts, SaturatingMul(ms, 1'000'000));
}

int64_t TsNs(int64_t stamp) {
  // From 10^10 seconds the product would be 10^19, past the int64 maximum, so the result is that
  // maximum.
  if (InSeconds(stamp)) return SaturatingMul(stamp, 1'000'000'000);
  return stamp;
}

}  // namespace blockchain
