// The test network's timings: each entry a tenth of the default network's unless it is
// fixed, and the code that reads them runs at that pace.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "brova/base/clock.h"
#include "brova/network/sync.h"
#include "service/base/round_watch.h"
#include "service/base/time5.h"
#include "service/base/timing.h"
#include "testing/log_capture.h"
#include "testing/service_timings.h"

#ifndef VIMO_TEST_NETWORK
#error "the test network's timing test is built in the test-network tree only"
#endif

namespace {

using namespace service::timing;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TestNetTiming, EveryEntryIsATenthUnlessFixed) { testutil::ExpectServiceTimings(10); }

TEST(TestNetTiming, ARoundWithoutClockBlocksLastsSevenSeconds) {
  EXPECT_EQ(Of(kTime1) + Of(kTime2) + Of(kTime3) + Of(kLeap) + Of(kTime4) + Of(kTime5),
            seconds(7));
}

TEST(TestNetTiming, Time5IsNudgedOnTheSixSecondGrid) {
  // Blocks every 6 s, the last 15 ms past its grid point: 800 ms less 15.
  const int64_t base = int64_t{1'735'689'600} * 1'000'000'000;
  auto stampAt = [&](uint32_t h) -> std::optional<int64_t> {
    return base + int64_t{h} * 6'000'000'000 + 15'000'000;
  };
  EXPECT_EQ(service::time5Ms(20, stampAt), 785);
  // 5 s past would be 200 ms of nudge on the default network; here the limit is 20 ms.
  auto late = [&](uint32_t h) -> std::optional<int64_t> {
    return base + int64_t{h} * 6'000'000'000 + 2'000'000'000;
  };
  EXPECT_EQ(service::time5Ms(20, late), 780);
}

TEST(TestNetTiming, TheWatchdogRestartsAfterTwelveSeconds) {
  testutil::Capture log(5);
  brova::TestClock clock;
  service::RoundWatch watch(clock);
  brova::network::Event stop;
  std::vector<int64_t> starts;
  std::mutex mu;
  service::RoundWatch::Round round{
      [] { return 4u; }, [] { return int64_t{9}; },
      [&](int64_t e) {
        std::lock_guard lock(mu);
        starts.push_back(e);
      }};
  std::thread task([&] { watch.roundWatch(true, stop, round); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(milliseconds(11'900));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(starts.empty());
  }
  clock.Advance(milliseconds(100));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  stop.Set();
  task.join();
  EXPECT_EQ(starts, std::vector<int64_t>{9});
  EXPECT_EQ(log.At(), std::vector<std::string>{
                          "_ROUND_ H:4 no phase ran for 12 s: the round restarted"});
}

}  // namespace
