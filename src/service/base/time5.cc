/*
 * Computes how long Time_5 lasts from the stamps of the latest 11 blocks. time5Ms gathers them
 * oldest first, StampNs brings each to nanoseconds, and nudgeMs turns them into a correction
 * against the last stamp's drift. Too few stamps, a missing one or an irregular gap leaves the
 * base length.
 */
#include "service/base/time5.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "brova/log/log.h"
#include "service/base/timing.h"

namespace service {

namespace {

constexpr size_t kStamps = 11;
constexpr int64_t kNsPerMs = 1'000'000;

}  // namespace

int64_t StampNs(int64_t stamp) {
  // Not a period: the split between stamps in seconds and in nanoseconds never scales.
  constexpr int64_t kSecondsBelow = 999'999'999'999;
  if (stamp < -kSecondsBelow || stamp > kSecondsBelow) return stamp;
  int64_t ns;
  // Seconds beyond year 2262 do not fit in nanoseconds: they end at the limit.
  if (__builtin_mul_overflow(stamp, int64_t{1'000'000'000}, &ns)) {
    // 9 223 372 036 s still fits; 9 223 372 037 s ends at INT64_MAX.
    return stamp < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

Nudge nudgeMs(std::span<const int64_t> stamps) {
  if (stamps.size() < kStamps) return {};
  const std::span<const int64_t> last = stamps.last(kStamps);
  const int64_t gapMin = timing::Ms(timing::kNudgeGapMin);
  const int64_t gapMax = timing::Ms(timing::kNudgeGapMax);
  for (size_t i = 1; i < last.size(); ++i) {
    int64_t diff;
    if (__builtin_sub_overflow(last[i], last[i - 1], &diff)) return {};
    const int64_t gap = diff / kNsPerMs;
    // Two stamps held at the same limit have gap 0 and fail here too.
    if (gap < gapMin || gap > gapMax) return {};
  }
  const int64_t minute = timing::Ms(timing::kHeightSpacing);
  int64_t phase = (last.back() / kNsPerMs) % minute;
  if (phase < 0) phase += minute;
  // With a 60 000 ms grid, 59 900 becomes -100 and gives a nudge of +100; 150 gives -150.
  if (phase >= minute / 2) phase -= minute;
  const int64_t limit = timing::Ms(timing::kNudgeLimit);
  return {std::clamp(-phase, -limit, limit), phase, true};
}

int64_t time5Ms(std::optional<uint32_t> latest,
                const std::function<std::optional<int64_t>(uint32_t)>& stampAt) {
  const int64_t base = timing::Ms(timing::kTime5);
  // Height 11 is the first to pass and reads heights 1 to 11, so height 0 is never asked for.
  if (!latest || *latest < kStamps) return base;
  std::vector<int64_t> stamps;
  for (uint32_t h = *latest - (kStamps - 1); h <= *latest; ++h) {
    std::optional<int64_t> s = stampAt(h);
    if (!s) return base;
    stamps.push_back(StampNs(*s));
  }
  const Nudge n = nudgeMs(stamps);
  brova::log::Lvlf5("_NUDGE_ H:%d phase %+d ms → Time_5 %d ms (%s)", *latest, n.phase,
                    base + n.nudge, n.quiet ? "quiet" : "noisy");
  return base + n.nudge;
}

}  // namespace service
