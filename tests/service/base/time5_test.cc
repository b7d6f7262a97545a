// The Time_5 length and its nudge toward the minute grid.
#include "service/base/time5.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace {

using service::Nudge;
using service::nudgeMs;
using service::time5Ms;

// Stamps are counted in nanoseconds; this is one millisecond of them.
constexpr int64_t kMs = 1'000'000;
// A full minute in Unix time: 2025-01-01 00:00:00 UTC.
constexpr int64_t kMinute0 = int64_t{1'735'689'600} * 1'000 * kMs;

// 11 stamps a minute apart ending `last` ms from a full minute, with gap i (from stamp i-1
// to i) replaced by `gapMs` where given.
std::vector<int64_t> Stamps(int64_t last, std::map<int, int64_t> gapsMs = {}) {
  // The list is built backwards from its last stamp, so a changed gap moves only the earlier
  // stamps and leaves the last one's distance from the minute as asked.
  std::vector<int64_t> s(11);
  s[10] = kMinute0 + 20 * 60'000 * kMs + last * kMs;
  for (int i = 10; i > 0; --i) {
    auto it = gapsMs.find(i);
    // The map's values are used as nanoseconds unscaled, while `last` is in milliseconds. With {4,
    // 58'999 * kMs}, s[3] lies 58.999 s before s[4] and the other gaps stay at 60 s.
    s[i - 1] = s[i] - (it == gapsMs.end() ? 60'000 * kMs : it->second);
  }
  return s;
}

TEST(Nudge, PullsTheLastStampTowardItsMinute) {
  struct Case {
    const char* name;
    int64_t lastMs;
    Nudge want;
  };
  // Each expectation lists nudge, phase, quiet. The nudge is the phase with its sign turned, held
  // within 200 ms either way: a phase of 150 gives -150, one of 5000 gives -200. From 30 000 ms
  // on, the nearest minute is the next one, so the phase turns negative.
  const Case cases[] = {
      {"150 ms after the minute", 150, {-150, 150, true}},
      {"40 ms before it", -40, {40, -40, true}},
      {"5 s after it: the limit", 5'000, {-200, 5'000, true}},
      {"half a minute counts as before", 30'000, {200, -30'000, true}},
      {"just under half a minute after", 29'999, {-200, 29'999, true}},
      {"on the minute", 0, {0, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Nudge n = nudgeMs(Stamps(c.lastMs));
    EXPECT_EQ(n.nudge, c.want.nudge);
    EXPECT_EQ(n.phase, c.want.phase);
    EXPECT_EQ(n.quiet, c.want.quiet);
  }
}

TEST(Nudge, OnlyASteadyChainIsQuiet) {
  struct Case {
    const char* name;
    std::map<int, int64_t> gapsNs;
    bool quiet;
  };
  // A gap is steady from 59 000 to 61 000 ms, both included. The changed gaps include the first
  // (1) and the last (10), so both ends of the list are checked.
  const Case cases[] = {
      {"a gap of 58 999 ms", {{4, 58'999 * kMs}}, false},
      {"a gap of 59 000 ms", {{4, 59'000 * kMs}}, true},
      {"a gap of 61 000 ms", {{1, 61'000 * kMs}}, true},
      {"a gap of 61 001 ms", {{10, 61'001 * kMs}}, false},
      // Whole milliseconds: the fraction is dropped.
      {"59 000 ms less a nanosecond", {{4, 59'000 * kMs - 1}}, false},
      {"61 000 ms and most of one more", {{4, 61'000 * kMs + kMs - 1}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Nudge n = nudgeMs(Stamps(150, c.gapsNs));
    EXPECT_EQ(n.quiet, c.quiet);
    // A noisy chain reports a phase of 0 as well, although its last stamp is still 150 ms past the
    // minute.
    if (!c.quiet) {
      EXPECT_EQ(n.nudge, 0);
      EXPECT_EQ(n.phase, 0);
    }
  }
  // The ten stamps left are still a minute apart, so only their number keeps them from being
  // quiet.
  std::vector<int64_t> ten = Stamps(150);
  ten.erase(ten.begin());
  EXPECT_FALSE(nudgeMs(ten).quiet);
  // Earlier stamps beyond the last 11 do not count.
  std::vector<int64_t> more = Stamps(150);
  // A stamp of 0 would make an enormous first gap and a noisy chain if it were counted.
  more.insert(more.begin(), 0);
  EXPECT_EQ(nudgeMs(more).nudge, -150);
}

TEST(Time5, EightSecondsUntilThereAreElevenBlocks) {
  testutil::Capture log(5);
  // Equal stamps would count as noisy and give 8000 as well, so the empty log is what shows that
  // no nudge was worked out.
  auto any = [](uint32_t) -> std::optional<int64_t> { return kMinute0; };
  EXPECT_EQ(time5Ms(std::nullopt, any), 8000);
  for (uint32_t h = 0; h <= 10; ++h) EXPECT_EQ(time5Ms(h, any), 8000);
  EXPECT_TRUE(log.At().empty());
}

TEST(Time5, ReadsTheLastElevenBlocks) {
  testutil::Capture log(5);
  const std::vector<int64_t> quiet = Stamps(150);
  std::vector<uint32_t> asked;
  auto stampAt = [&](uint32_t h) -> std::optional<int64_t> {
    asked.push_back(h);
    // Heights 20 to 30 map to indexes 0 to 10, and 8000 - 150 gives 7850.
    return quiet[h - 20];
  };
  EXPECT_EQ(time5Ms(30, stampAt), 7850);
  EXPECT_EQ(asked, (std::vector<uint32_t>{20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));

  // Stamps in seconds count as such.
  auto seconds = [](uint32_t h) -> std::optional<int64_t> {
    // Height 30 falls exactly 30 minutes after a full minute, so the phase is 0 and the chain is
    // quiet.
    return int64_t{1'735'689'600} + int64_t{h} * 60;
  };
  EXPECT_EQ(time5Ms(30, seconds), 8000);

  const std::vector<int64_t> noisy = Stamps(150, {{3, 58'999 * kMs}});
  auto noisyAt = [&](uint32_t h) -> std::optional<int64_t> { return noisy[h - 20]; };
  EXPECT_EQ(time5Ms(30, noisyAt), 8000);

  // A missing block: 8 s, and no line.
  auto gap = [&](uint32_t h) -> std::optional<int64_t> {
    // The hole lies in the middle of the range, so the blocks on both sides of it exist.
    if (h == 25) return std::nullopt;
    return quiet[h - 20];
  };
  EXPECT_EQ(time5Ms(30, gap), 8000);

  // Four calls leave three lines, as the call with the missing block logs nothing.
  EXPECT_EQ(log.At(), (std::vector<std::string>{
                          "_NUDGE_ H:30 phase +150 ms → Time_5 7850 ms (quiet)",
                          "_NUDGE_ H:30 phase +0 ms → Time_5 8000 ms (quiet)",
                          "_NUDGE_ H:30 phase +0 ms → Time_5 8000 ms (noisy)",
                      }));
}

TEST(Time5, StampsInSecondsBecomeNanoseconds) {
  EXPECT_EQ(service::StampNs(1'735'689'600), int64_t{1'735'689'600} * 1'000'000'000);
  // Values below 10^12 are taken as seconds. This one would become about 10^21 ns, above the int64
  // limit of about 9.2 * 10^18, so it is capped; 10^12 itself already counts as nanoseconds and
  // stays unchanged.
  EXPECT_EQ(service::StampNs(999'999'999'999), INT64_MAX);  // past what nanoseconds hold
  EXPECT_EQ(service::StampNs(1'000'000'000'000), 1'000'000'000'000);
  EXPECT_EQ(service::StampNs(0), 0);
}

}  // namespace
