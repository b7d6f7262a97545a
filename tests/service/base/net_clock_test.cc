// The network clock: readings of other full servers' clock blocks, the estimate made at
// Time_2, and "now" on a driven wall and monotonic clock.
#include "service/base/net_clock.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "testing/log_capture.h"

namespace {

using brova::TestClock;
using service::NetClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kS = 1'000'000'000;

TEST(NetEstimate, FiltersAndAverages) {
  struct Case {
    const char* name;
    std::vector<int64_t> readings;
    int64_t want;
  };
  const Case cases[] = {
      // 200 s lies more than 30 s from the median 102 s; the trimmed mean of three is the
      // middle one.
      {"far from the median", {100 * kS, 101 * kS, 102 * kS, 200 * kS}, 101 * kS},
      // σ = 2 s / ln 2 ≈ 2.885 s; 1025 s lies beyond 1000 s + 6σ ≈ 1017.3 s.
      {"beyond six sigmas",
       {1000 * kS, 1001 * kS, 1002 * kS, 1003 * kS, 1025 * kS},
       1001 * kS + kS / 2},
      {"one reading", {77 * kS}, 77 * kS},
      {"two: the midpoint", {10 * kS, 11 * kS + 1}, 10 * kS + kS / 2},
      {"order does not matter", {102 * kS, 200 * kS, 100 * kS, 101 * kS}, 101 * kS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::estimateNs(c.readings), c.want);
  }
  const std::vector<int64_t> r = {1000 * kS, 1001 * kS, 1002 * kS, 1003 * kS, 1025 * kS};
  const service::Sigma s = service::poissonSigma(r);
  EXPECT_EQ(s.min, 1000 * kS);
  EXPECT_EQ(s.sigma, 2'885'390'081);
  // Even counts take the upper middle element as the median.
  EXPECT_EQ(service::nearMedian(std::vector<int64_t>{0, 40 * kS}),
            std::vector<int64_t>{40 * kS});
  // With σ of zero nothing is dropped.
  const std::vector<int64_t> same = {5 * kS, 5 * kS, 5 * kS, 5 * kS, 20 * kS};
  EXPECT_EQ(service::withinSigmas(same), same);
}

class NetClockTest : public ::testing::Test {
 protected:
  NetClockTest()
      : net_(clock_, {[] { return std::string("self"); },
                      [this](const std::string& did) { return fulls_.contains(did); },
                      [this](uint32_t h) { resourceHeights_.push_back(h); }}) {}

  // One round: the readings of `stamps` (passive clock blocks), rolled, then Time_2 on `tip`.
  void Round(const std::vector<std::pair<std::string, int64_t>>& stamps, uint32_t tip) {
    for (const auto& [sender, stamp] : stamps) net_.noteGlobalTimestamp(sender, tip, stamp, 0);
    net_.rollGlobalTimestamp();
    NetClock::Tip t;
    t.height = tip;
    t.hash[0] = static_cast<uint8_t>(tip);
    net_.noteRoundMB(t);
  }

  TestClock clock_;
  std::set<std::string> fulls_ = {"a", "b", "c", "self"};
  std::vector<uint32_t> resourceHeights_;
  NetClock net_;
};

TEST_F(NetClockTest, TakesOneReadingPerSenderFromFullServersOnly) {
  net_.noteGlobalTimestamp("self", 5, 100 * kS, 0);    // the node itself
  net_.noteGlobalTimestamp("z", 5, 100 * kS, 0);       // not a full server
  net_.noteGlobalTimestamp("a", 5, 0, 0);              // no stamp
  net_.noteGlobalTimestamp("a", 5, -3, 0);
  EXPECT_TRUE(net_.Readings().empty());

  // Passive blocks' stamps are 8 s behind the network time, active ones 38 s.
  net_.noteGlobalTimestamp("a", 5, 100 * kS, 0);
  net_.noteGlobalTimestamp("b", 5, 100 * kS, 1);
  EXPECT_EQ(net_.Readings(), (std::map<std::string, int64_t>{{"a", 108 * kS}, {"b", 138 * kS}}));

  // Same height: the earlier reading stays. A higher height replaces it whatever its stamp,
  // a lower one never does.
  net_.noteGlobalTimestamp("a", 5, 101 * kS, 0);
  net_.noteGlobalTimestamp("b", 5, 90 * kS, 1);
  EXPECT_EQ(net_.Readings().at("a"), 108 * kS);
  EXPECT_EQ(net_.Readings().at("b"), 128 * kS);
  net_.noteGlobalTimestamp("a", 6, 300 * kS, 0);
  net_.noteGlobalTimestamp("a", 4, 1 * kS, 0);
  EXPECT_EQ(net_.Readings().at("a"), 308 * kS);

  net_.rollGlobalTimestamp();
  EXPECT_TRUE(net_.Readings().empty());
  std::vector<int64_t> prev = net_.PrevReadings();
  std::sort(prev.begin(), prev.end());
  EXPECT_EQ(prev, (std::vector<int64_t>{128 * kS, 308 * kS}));
}

TEST_F(NetClockTest, RunsOnTheLocalClockUntilTheFirstEstimate) {
  EXPECT_FALSE(net_.netBased());
  EXPECT_EQ(net_.netNow(), clock_.Now());
  clock_.Advance(seconds(5));
  EXPECT_EQ(net_.cbTimestamp(), clock_.UnixNano());
  Round({}, 3);  // a round without readings makes none
  EXPECT_FALSE(net_.netBased());
  EXPECT_EQ(resourceHeights_, std::vector<uint32_t>{4});
}

TEST_F(NetClockTest, NowIsTheEstimatePlusTheTimeSince) {
  const int64_t base = clock_.UnixNano();
  // Readings (stamp + 8 s) of 100 s, 101 s and 102 s ahead of the local clock.
  Round({{"a", base + 92 * kS}, {"b", base + 93 * kS}, {"c", base + 94 * kS}}, 10);
  ASSERT_TRUE(net_.netBased());
  const int64_t estimate = base + 101 * kS;
  EXPECT_EQ(net_.cbTimestamp(), estimate);
  common::Hash tip10{};
  tip10[0] = 10;
  EXPECT_EQ(net_.consensusNTP(tip10), estimate);
  EXPECT_EQ(net_.consensusNTP(common::Hash{}), 0);

  clock_.Advance(milliseconds(2500));
  EXPECT_EQ(net_.cbTimestamp(), estimate + 2'500'000'000);

  // A round without readings keeps the clock running from the old estimate; its own tip has
  // no consensus time.
  Round({}, 11);
  common::Hash tip11{};
  tip11[0] = 11;
  EXPECT_EQ(net_.consensusNTP(tip11), 0);
  EXPECT_EQ(net_.consensusNTP(tip10), 0);
  clock_.Advance(seconds(1));
  EXPECT_EQ(net_.cbTimestamp(), estimate + 3'500'000'000);
}

TEST_F(NetClockTest, FollowsTheWallClockWhenItLeadsByMoreThanASecond) {
  const int64_t base = clock_.UnixNano();
  Round({{"a", base - 8 * kS}}, 10);  // the estimate is the local time
  ASSERT_EQ(net_.cbTimestamp(), base);

  // The wall clock stepped 10 s forward without the monotonic clock moving: the machine slept.
  clock_.StepWall(seconds(10));
  EXPECT_EQ(net_.cbTimestamp(), base + 10 * kS);
  clock_.Advance(seconds(2));
  EXPECT_EQ(net_.cbTimestamp(), base + 12 * kS);

  // Half a second ahead, or any step back: the monotonic clock counts.
  brova::TestClock c2;
  NetClock n2(c2, {[] { return std::string(); }, [](const std::string&) { return true; }, {}});
  const int64_t b2 = c2.UnixNano();
  n2.noteGlobalTimestamp("a", 1, b2 - 8 * kS, 0);
  n2.rollGlobalTimestamp();
  n2.noteRoundMB({});
  c2.StepWall(milliseconds(500));
  EXPECT_EQ(n2.cbTimestamp(), b2);
  c2.StepWall(-seconds(30));
  c2.Advance(seconds(1));
  EXPECT_EQ(n2.cbTimestamp(), b2 + kS);
}

TEST_F(NetClockTest, LogsTheGridOfTheRound) {
  testutil::Capture log(5);
  // Block 1 at 1735689662 s: the grid's height 5 is 1735689900 s.
  const int64_t g = int64_t{1'735'689'900} * kS;
  clock_.SetWall(brova::Time(std::chrono::nanoseconds(g + 1'500'000'000)));
  for (const auto& [who, ms] : std::vector<std::pair<std::string, int64_t>>{
           {"a", 100}, {"b", 200}, {"c", -50}}) {
    net_.noteGlobalTimestamp(who, 5, g + ms * 1'000'000 - 8 * kS, 0);
  }
  net_.rollGlobalTimestamp();
  NetClock::Tip tip;
  tip.height = 5;
  tip.stamp1 = 1'735'689'662;
  tip.stamp3 = 1'735'689'782;
  net_.noteRoundMB(tip);

  const int64_t estimate = g + 100'000'000;
  ASSERT_EQ(net_.cbTimestamp(), estimate + 0);
  const time_t secs = static_cast<time_t>(estimate / kS);
  struct tm tm {};
  localtime_r(&secs, &tm);
  const std::string local = brova::Sprintf("%02d:%02d:%02d.100", tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(log.At(), std::vector<std::string>{
                          "_GRID_ H:5      reads 3 (ms): -50 +100 +200 | NTP " + local +
                          "  H_1 grid +0.100 s  H_3 grid -9.900 s  local +1.500 s"});

  // No grid below height 3 or without block 3.
  Round({{"a", g}}, 2);
  tip.stamp3.reset();
  net_.noteGlobalTimestamp("a", 6, g, 0);
  net_.rollGlobalTimestamp();
  net_.noteRoundMB(tip);
  EXPECT_EQ(log.At().size(), 1u);
}

}  // namespace
