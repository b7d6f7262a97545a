#include "blockchain/model/ts_show.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace blockchain {
namespace {

constexpr int64_t kMaxSecondsStamp = 999'999'999'999;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::string TsShow(int64_t ts) {
  // Kept as seconds plus a non-negative nanosecond part: a seconds stamp times 10^9 would not
  // fit in 64 bits for most of its range.
  int64_t seconds;
  int64_t nanos = 0;
  if (ts >= -kMaxSecondsStamp && ts <= kMaxSecondsStamp) {
    seconds = ts;
  } else {
    seconds = ts / kNanosPerSecond;
    nanos = ts % kNanosPerSecond;
    if (nanos < 0) {
      nanos += kNanosPerSecond;
      seconds -= 1;
    }
  }
  if (nanos >= kNanosPerSecond / 2) seconds += 1;

  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    // Unreachable for 64-bit time_t within this range; show the count rather than nothing.
    char buf[32];
    std::snprintf(buf, sizeof buf, "@%" PRId64, seconds);
    return buf;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d",
                static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace blockchain
