// The one clock: the machine's clocks, and the test clock that tests move.
#include "brova/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brova/network/sync.h"

namespace {

using brova::Duration;
using brova::TestClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SystemClock, ReadsTheMachinesClocks) {
  const brova::Clock& c = brova::SystemClock();
  const auto before = std::chrono::system_clock::now();
  const brova::Time now = c.Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(now, std::chrono::time_point_cast<Duration>(before));
  EXPECT_LE(now, std::chrono::time_point_cast<Duration>(after));
  const brova::MonoTime m1 = c.Mono();
  const brova::MonoTime m2 = c.Mono();
  EXPECT_LE(m1, m2);
  EXPECT_EQ(c.UnixMilli() / 1000, c.UnixNano() / 1'000'000'000);
}

TEST(SystemClock, SleepsUntilTheDeadlineOrItsStop) {
  const brova::Clock& c = brova::SystemClock();
  const brova::MonoTime start = c.Mono();
  EXPECT_TRUE(c.SleepUntil(start + milliseconds(20), [](Duration d) {
    // The pause the system clock's sleeper is given: what is tested, not an order.
    std::this_thread::sleep_for(d);
    return false;
  }));
  EXPECT_GE(c.Mono() - start, milliseconds(20));

  brova::network::Event stop;
  std::thread setter([&] { stop.Set(); });
  // Ends by the stop long before its hour.
  EXPECT_FALSE(c.SleepUntil(c.Mono() + std::chrono::hours(1),
                            [&](Duration d) { return stop.WaitFor(d); }));
  setter.join();
}

TEST(TestClock, MovesOnlyWhenTheTestMovesIt) {
  TestClock c;
  EXPECT_EQ(c.Now(), TestClock::kDefaultStart);
  const brova::MonoTime m0 = c.Mono();
  EXPECT_EQ(c.Mono(), m0);

  c.Advance(seconds(3));
  EXPECT_EQ(c.Now(), TestClock::kDefaultStart + seconds(3));
  EXPECT_EQ(c.Mono(), m0 + seconds(3));

  // The wall clock alone: a step of the time service, either way.
  c.StepWall(seconds(10));
  EXPECT_EQ(c.Now(), TestClock::kDefaultStart + seconds(13));
  EXPECT_EQ(c.Mono(), m0 + seconds(3));
  c.StepWall(-seconds(20));
  EXPECT_EQ(c.Now(), TestClock::kDefaultStart - seconds(7));
  c.SetWall(brova::Time(seconds(42)));
  EXPECT_EQ(c.UnixMilli(), 42'000);
  EXPECT_EQ(c.Mono(), m0 + seconds(3));

  c.Advance(-seconds(5));  // the monotonic clock never goes back
  EXPECT_EQ(c.Mono(), m0 + seconds(3));
}

TEST(TestClock, StepsToTheEarliestMarkedDeadline) {
  TestClock c;
  const brova::MonoTime m0 = c.Mono();
  EXPECT_FALSE(c.Step());
  {
    brova::WaitMark late = c.MarkWait(m0 + seconds(9));
    brova::WaitMark early = c.MarkWait(m0 + seconds(4));
    EXPECT_EQ(c.Waiters(), 2u);
    EXPECT_EQ(c.NextDeadline(), m0 + seconds(4));
    EXPECT_TRUE(c.Step());
    EXPECT_EQ(c.Mono(), m0 + seconds(4));
    EXPECT_EQ(c.Now(), TestClock::kDefaultStart + seconds(4));
    EXPECT_TRUE(c.Step());  // the due mark is passed over
    EXPECT_EQ(c.Mono(), m0 + seconds(9));
    EXPECT_FALSE(c.Step());
    early.Release();
    EXPECT_EQ(c.Waiters(), 1u);
  }
  EXPECT_EQ(c.Waiters(), 0u);
}

TEST(TestClock, TellsWhenEverySleeperWhoseTimeCameSleepsAgain) {
  TestClock c;
  brova::network::Event stop;
  std::atomic<int> woke{0};
  std::thread sleeper([&] {
    brova::MonoTime next = c.Mono() + seconds(10);
    while (c.SleepUntil(next, [&](Duration d) { return stop.WaitFor(d); })) {
      ++woke;
      next += seconds(10);
    }
  });
  ASSERT_TRUE(c.AwaitWaiters(1));
  c.Advance(seconds(9));
  ASSERT_TRUE(c.AwaitWaiters(1));
  EXPECT_EQ(woke.load(), 0);
  c.Advance(seconds(1));
  ASSERT_TRUE(c.AwaitWaiters(1));
  EXPECT_EQ(woke.load(), 1);
  c.Advance(seconds(10));
  ASSERT_TRUE(c.AwaitWaiters(1));
  EXPECT_EQ(woke.load(), 2);
  stop.Set();
  sleeper.join();
  EXPECT_EQ(c.Waiters(), 0u);
  // Nobody left to wait for: a bounded wait for one waiter gives up.
  EXPECT_FALSE(c.AwaitWaiters(1, milliseconds(20)));
}

}  // namespace
