// Round timers on Asio and the project's clock, their status operations and the round
// watchdog, driven by a test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brova/base/clock.h"
#include "brova/network/io_pool.h"
#include "brova/network/sync.h"
#include "service/base/clock_timer.h"
#include "service/base/local_timer.h"
#include "service/base/round_timers.h"
#include "service/base/round_watch.h"
#include "testing/log_capture.h"

namespace {

using brova::TestClock;
using service::ClockTimer;
using service::LocalTimer;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Waiters run on the pool's two threads, so what they record needs a lock or an atomic. Members
// are destroyed in reverse order: the pool goes before the clock, which must outlive the work on
// it.
class TimerTest : public ::testing::Test {
 protected:
  boost::asio::any_io_executor ex() { return pool_.context().get_executor(); }
  TestClock clock_;
  brova::network::IoPool pool_{2};
};

// Collects what timer waiters were told.
class Outcomes {
 public:
  // A fired timer is recorded as the tag and a stopped one as its negative, so tags must not be 0.
  // The waiter keeps a pointer to this object, which has to outlive the timer's callbacks.
  ClockTimer::Waiter Record(int tag) {
    return [this, tag](bool fired) {
      std::lock_guard lock(mu_);
      seen_.push_back(fired ? tag : -tag);
      cv_.notify_all();
    };
  }
  // After 20 s without n results it returns what has arrived, so the caller's comparison fails
  // instead of the test hanging.
  std::vector<int> Await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, seconds(20), [&] { return seen_.size() >= n; });
    return seen_;
  }
  // Takes a snapshot without waiting; it is only conclusive once the clock shows that the
  // callbacks are done.
  std::vector<int> Now() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> seen_;
};

TEST_F(TimerTest, ClockTimerFiresWhenTheClockReachesItsDeadline) {
  Outcomes out;
  auto t = ClockTimer::Start(ex(), clock_, seconds(20));
  t->AsyncWait(out.Record(1));
  t->AsyncWait(out.Record(2));
  // Both waiters hang on one timer, so the clock counts one. The wait makes sure the timer is
  // registered before time moves.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(20) - milliseconds(1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_TRUE(out.Now().empty());
  EXPECT_FALSE(t->Fired());

  // This last millisecond brings the clock to exactly 20 s, so a deadline that is just reached
  // already fires.
  clock_.Advance(milliseconds(1));
  // The timer's mark lasts until its waiters returned.
  ASSERT_TRUE(clock_.AwaitWaiters(0));
  EXPECT_EQ(out.Now(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(t->Fired());
  // Stop returns false once the timer has fired: there was nothing left to stop.
  EXPECT_FALSE(t->Stop());
  // A late waiter hears at once that it fired.
  t->AsyncWait(out.Record(3));
  EXPECT_EQ(out.Await(3), (std::vector<int>{1, 2, 3}));
}

TEST_F(TimerTest, AStoppedClockTimerTellsItsWaitersSo) {
  Outcomes out;
  auto t = ClockTimer::Start(ex(), clock_, seconds(5));
  t->AsyncWait(out.Record(1));
  // Only the call that really stops the timer gets true.
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  EXPECT_EQ(clock_.Waiters(), 0u);
  // Time passes the old 5 s deadline, yet both waiters hear "stopped", including the one added
  // afterwards.
  clock_.Advance(seconds(10));
  t->AsyncWait(out.Record(2));
  std::vector<int> got = out.Await(2);
  std::sort(got.begin(), got.end());  // posted to a pool: either may run first
  EXPECT_EQ(got, (std::vector<int>{-2, -1}));
  EXPECT_TRUE(t->Stopped());
  EXPECT_FALSE(t->Fired());
}

TEST_F(TimerTest, ClockTimerOnTheSystemClockFiresAfterItsPeriod) {
  const brova::Clock& sys = brova::SystemClock();
  std::promise<brova::MonoTime> fired;
  const brova::MonoTime start = sys.Mono();
  auto t = ClockTimer::Start(ex(), sys, milliseconds(30));
  t->AsyncWait([&](bool ok) {
    // If the timer were reported as stopped, the promise would stay unset and the wait below would
    // fail after its 20 s.
    if (ok) fired.set_value(sys.Mono());
  });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(seconds(20)), std::future_status::ready);
  // Only the lower bound is checked, as a busy machine may run the callback later.
  EXPECT_GE(f.get() - start, milliseconds(30));
}

TEST_F(TimerTest, LocalTimerStartsStopsAndRestarts) {
  LocalTimer t(ex(), clock_);
  EXPECT_FALSE(t.IsRunning());
  // Before the first Start there is neither a timer nor a stop signal, so callers must be ready
  // for null.
  EXPECT_EQ(t.GetTimer(), nullptr);
  EXPECT_EQ(t.GetStopChannel(), nullptr);

  t.Start(seconds(20));
  EXPECT_TRUE(t.IsRunning());
  EXPECT_EQ(t.StartedAt(), TestClock::kDefaultStart);
  EXPECT_EQ(t.EndsAt(), TestClock::kDefaultStart + seconds(20));
  EXPECT_EQ(t.GetStepStartTime(), clock_.UnixMilli());
  EXPECT_EQ(t.GetStep(), 0);

  // Starting a running timer closes its old stop signal and leaves a new open one.
  auto firstTimer = t.GetTimer();
  // The old timer and signal are held here so that they can still be examined after Reset has
  // replaced them.
  auto firstStop = t.GetStopChannel();
  clock_.Advance(seconds(1));
  // The new period counts from the call, not from the first start: 1 s + 2 s gives an end at 3 s,
  // and nothing of the old 20 s remains.
  t.Reset(seconds(2));
  EXPECT_TRUE(firstStop->IsSet());
  EXPECT_TRUE(firstTimer->Stopped());
  ASSERT_NE(t.GetStopChannel(), firstStop);
  EXPECT_FALSE(t.GetStopChannel()->IsSet());
  EXPECT_EQ(t.EndsAt(), TestClock::kDefaultStart + seconds(3));

  // Stop closes and drops the signal; a second Stop does nothing.
  auto secondStop = t.GetStopChannel();
  t.Stop();
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(secondStop->IsSet());
  EXPECT_EQ(t.GetStopChannel(), nullptr);
  // Unlike the signal, the stopped timer is still there to be read after Stop.
  EXPECT_TRUE(t.GetTimer()->Stopped());
  t.Stop();
  EXPECT_FALSE(t.IsRunning());

  // Start after Stop: a fresh signal, the stopped mark cleared.
  t.Start(seconds(1));
  EXPECT_TRUE(t.IsRunning());
  ASSERT_NE(t.GetStopChannel(), nullptr);
  EXPECT_NE(t.GetStopChannel(), secondStop);
  EXPECT_FALSE(t.GetStopChannel()->IsSet());
}

TEST_F(TimerTest, APhaseTaskEndsWithoutWorkWhenItsTimerIsRestarted) {
  LocalTimer t(ex(), clock_);
  std::atomic<int> oldRuns{0}, newRuns{0};
  t.Start(seconds(10));
  // The first task would be due at 10 s. The restart at 5 s ends it, and the second task is due at
  // 15 s.
  t.AwaitExpiry([&] { ++oldRuns; });
  clock_.Advance(seconds(5));
  t.Start(seconds(10));
  t.AwaitExpiry([&] { ++newRuns; });
  clock_.Advance(seconds(5));  // the first timer's end: nothing
  // One waiter is left on the clock, the second timer; the first one's entry went with the
  // restart.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(oldRuns.load(), 0);
  EXPECT_EQ(newRuns.load(), 0);
  clock_.Advance(seconds(5));
  // The clock's count drops to zero only after the callback has returned, so the counters can be
  // read without a further wait.
  ASSERT_TRUE(clock_.AwaitWaiters(0));
  EXPECT_EQ(oldRuns.load(), 0);
  EXPECT_EQ(newRuns.load(), 1);

  // A stopped timer's task ends too.
  t.Start(seconds(1));
  t.AwaitExpiry([&] { ++newRuns; });
  t.Stop();
  // This goes past the stopped timer's 1 s end; newRuns must stay at 1.
  clock_.Advance(seconds(2));
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_EQ(newRuns.load(), 1);
}

TEST_F(TimerTest, StatusOperationsReadTheTimers) {
  testutil::Capture log(5);
  service::RoundTimers timers(ex(), clock_);
  EXPECT_FALSE(timers.IsTimerRunning());
  EXPECT_EQ(timers.getCurrentElapsedMs(), 0);
  // IsTimerRunning follows this flag: no timer has been started yet.
  timers.timerStarted = 1;
  EXPECT_TRUE(timers.IsTimerRunning());

  timers.timer2.Start(seconds(20));
  // The step chooses the timer whose start time is used, here timer2, started 1234 ms before the
  // reading.
  timers.step = service::kStepTime2;
  clock_.Advance(milliseconds(1234));
  EXPECT_EQ(timers.getCurrentElapsedMs(), 1234);
  // Step 3 has not started its timer: no start time.
  timers.step = service::kStepTime3;
  EXPECT_EQ(timers.getCurrentElapsedMs(), 0);
  timers.step = service::kStepLeap;
  timers.timerLeap.Start(seconds(10));
  // The leap timer started at this very instant of the test clock, so nothing has elapsed.
  EXPECT_EQ(timers.getCurrentElapsedMs(), 0);
  EXPECT_EQ(timers.ForStep(service::kStepLeap), &timers.timerLeap);
  EXPECT_EQ(timers.ForStep(7), nullptr);

  timers.step = service::kStepTime2;
  const std::string did(256, 'a');
  // The 256-character id is shortened to eight characters around an underscore. The clock has not
  // moved since the reading of 1234 ms.
  EXPECT_EQ(timers.GetTimerStatus(12, did), "Step=2, Elapsed=1234ms, Height=12, Node=aaaa_aaaa");
  // This value is separate from timers.step, which is 2 here.
  EXPECT_EQ(timers.GetCurrentTimerStep(), 0);

  timers.timer1.Start(milliseconds(0));
  timers.CheckTimerStatus(12);
  timers.CheckTimerStatus(std::nullopt);
  const std::string start = std::to_string(clock_.UnixMilli());
  // Timer2 and the leap timer were started too, but the block reports Timer1 alone.
  const std::vector<std::string> block = {"========== TIMER STATUS ==========",
                                          "timerStarted: 1",
                                          "step: 2",
                                          "chain height: 12",
                                          "Timer1 exists",
                                          "Timer1.timer is running",
                                          "Timer1.stepStartTime: " + start,
                                          "Timer1.step: 0",
                                          "================================="};
  std::vector<std::string> want = block;
  want.insert(want.end(), block.begin(), block.end());
  // The height line has index 3 in a block of nine lines, so it is at 9 + 3 = 12 in the second
  // copy.
  want.erase(want.begin() + block.size() + 3);  // no height the second time
  EXPECT_EQ(log.At(), want);
}

// The watchdog runs on its own thread against the test clock. The tests advance time, wait until
// it sleeps on the clock again, and then read what it did; mu_ guards the list of restarts that
// both threads use.
class WatchdogTest : public ::testing::Test {
 protected:
  void StartWatch(bool full) {
    task_ = std::thread([this, full] {
      // The callbacks give the height shown in the log line, the current epoch, and the action
      // that restarts a round with that epoch.
      watch_.roundWatch(full, stop_,
                        {[] { return 41u; }, [this] { return epoch_.load(); },
                         [this](int64_t e) {
                           std::lock_guard lock(mu_);
                           starts_.push_back(e);
                         }});
    });
  }
  void TearDown() override {
    // The stop must be set before the join, or the join would wait for a loop that does not end.
    // Some tests have joined already, hence the check; a thread still joinable at destruction
    // would end the program.
    stop_.Set();
    if (task_.joinable()) task_.join();
  }
  std::vector<int64_t> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

  TestClock clock_;
  service::RoundWatch watch_{clock_};
  brova::network::Event stop_;
  std::atomic<int64_t> epoch_{7};
  std::thread task_;
  std::mutex mu_;
  std::vector<int64_t> starts_;
};

TEST_F(WatchdogTest, RestartsARoundAfterTwoMinutesWithoutAPhase) {
  testutil::Capture log(5);
  StartWatch(true);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The watchdog counts from its own start, as if a phase had just run.
  EXPECT_EQ(watch_.lastPhaseNs(), clock_.UnixNano());
  const std::string line = "_ROUND_ H:41 no phase ran for 120 s: the round restarted";

  // Ticks of 10 s up to 119 s, one jump, then the missing second.
  for (int i = 0; i < 11; ++i) {
    clock_.Advance(seconds(10));
    // A waiter back on the clock means that the check for this tick is over, so the reads below do
    // not race with it.
    ASSERT_TRUE(clock_.AwaitWaiters(1));
  }
  clock_.Advance(seconds(9));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_TRUE(Starts().empty());
  EXPECT_TRUE(log.At().empty());
  // 11 * 10 s + 9 s made 119 s; this second reaches 120 s, and the limit itself already counts as
  // stalled.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(Starts(), std::vector<int64_t>{7});
  EXPECT_EQ(log.At(), std::vector<std::string>{line});

  // After a restart it waits another 120 s, whatever the jumps.
  epoch_ = 8;
  clock_.Advance(seconds(119));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(Starts().size(), 1u);
  clock_.Advance(seconds(1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(Starts(), (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(log.At(), (std::vector<std::string>{line, line}));
}

TEST_F(WatchdogTest, APhaseThatRanPutsTheRestartOff) {
  StartWatch(true);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(100));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The count begins again at 100 s, so at 200 s only 100 s have passed without a phase.
  watch_.notePhaseRan();
  clock_.Advance(seconds(100));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_TRUE(Starts().empty());
  // Asking about a future moment needs no clock advance: 100 s + 20 s is stalled, 100 s + 19 s is
  // not.
  const service::RoundWatch::Stall s = watch_.roundStalled(clock_.Now() + seconds(20));
  EXPECT_TRUE(s.stalled);
  EXPECT_EQ(s.elapsed, seconds(120));
  EXPECT_FALSE(watch_.roundStalled(clock_.Now() + seconds(19)).stalled);
}

TEST_F(WatchdogTest, AClientsWatchdogReturnsAtOnce) {
  StartWatch(false);
  // The join returns although stop_ was never set, so the watchdog left by itself without noting a
  // start time.
  task_.join();
  EXPECT_EQ(watch_.lastPhaseNs(), 0);
  EXPECT_EQ(clock_.Waiters(), 0u);
  // Before any phase a round is never stalled.
  EXPECT_FALSE(watch_.roundStalled(clock_.Now() + std::chrono::hours(1)).stalled);
}

TEST_F(WatchdogTest, EndsWhenItsStopIsSet) {
  StartWatch(true);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The stop wakes the watchdog although the clock stands still, and the count of zero shows that
  // it took its waiter off the clock.
  stop_.Set();
  task_.join();
  EXPECT_EQ(clock_.Waiters(), 0u);
}

}  // namespace
