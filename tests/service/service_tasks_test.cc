// The node service's tasks: the periodic ones on their periods and wake-ups, and their end
// within a second of a stop, whether a test or SIGTERM asks for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "blockchain/home_test_util.h"
#include "brova/base/clock.h"
#include "service/base/timing.h"
#include "service/core/registries.h"
#include "service/service.h"
#include "service/sync/no_fork_judgement.h"
#include "service/service_test_util.h"
#include "testing/temp_dir.h"

namespace {

using servicetest::Build;
using servicetest::Home;
using servicetest::Keys;
using servicetest::Recorder;
using service::Service;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace timing = service::timing;

// The passes of the periodic tasks of features not built yet, and a client's reads of the
// chain (the column-session pass of a node asks its own row).
struct Passes : service::NoReleases {
  explicit Passes(Recorder& r) : rec(r) {}
  void releasePass() override { rec.Note("releasePass"); }
  Recorder& rec;
};
struct Cards : service::NoSocial {
  explicit Cards(Recorder& r) : rec(r) {}
  brova::Error qrcPass() override {
    rec.Note("qrcPass");
    return brova::Error::New("no card yet");
  }
  Recorder& rec;
};
struct Reads : service::NoRemoteQueries {
  Reads(Recorder& r, const brova::Clock& c) : rec(r), clock(c) {}
  // A pass may read the row more than once; it runs at one instant of the test's clock.
  brova::Result<std::string> callRemote(std::string_view function,
                                        std::string_view input) override {
    if (function == "GetPKById") {
      const brova::MonoTime now = clock.Mono();
      std::lock_guard lock(mu);
      if (!last || *last != now) rec.Note("maintainColSessions");
      last = now;
    }
    return NoRemoteQueries::callRemote(function, input);
  }
  Recorder& rec;
  const brova::Clock& clock;
  std::mutex mu;
  std::optional<brova::MonoTime> last;  // guarded by mu
};

// Options that note a pass of every periodic task; no rounds, whose timers would be further
// waits on the clock.
service::Service::Options PassRecorder(const Keys& keys, bool full, Recorder& rec,
                                       const brova::Clock* clock = nullptr) {
  service::Service::Options o = servicetest::Options(keys, full, clock);
  o.rounds = false;
  o.releases = std::make_shared<Passes>(rec);
  o.social = std::make_shared<Cards>(rec);
  o.remote = std::make_shared<Reads>(rec, *o.clock);
  return o;
}

// The stuck cleaner's first pass notes when the loop began.
bool stuckCleaned(Service& s) {
  std::lock_guard lock(s.cleaning.stuckMu);
  return s.cleaning.stuckSince.has_value();
}

TEST(ServiceTasks, PeriodicTasksRunOnTheirPeriodsAndWhenWoken) {
  Home home;
  servicetest::LogLines log;
  Recorder rec;
  brova::TestClock clock;
  Keys keys;
  auto s = Build(PassRecorder(keys, /*full=*/false, rec, &clock));
  ASSERT_TRUE(s);
  // Five loops wait on the clock (the watchdog of a client has returned), and the UDP
  // manager's drop report and chunk sweep.
  constexpr size_t kWaits = 7;
  ASSERT_TRUE(clock.AwaitWaiters(kWaits));
  for (const char* pass : {"releasePass", "qrcPass"}) {
    EXPECT_EQ(rec.Count(pass), 1u) << pass;  // at once
  }
  // One period first.
  EXPECT_FALSE(stuckCleaned(*s));
  EXPECT_EQ(rec.Count("maintainColSessions"), 0u);
  EXPECT_EQ(log.With("_QRC_ no card yet").size(), 1u);

  clock.Advance(timing::Of(timing::kStuckCleanPeriod));
  ASSERT_TRUE(clock.AwaitWaiters(kWaits));
  EXPECT_TRUE(stuckCleaned(*s));
  EXPECT_EQ(rec.Count("maintainColSessions"), 0u);
  clock.Advance(timing::Of(timing::kColSessionPeriod) - timing::Of(timing::kStuckCleanPeriod));
  ASSERT_TRUE(clock.AwaitWaiters(kWaits));
  EXPECT_EQ(rec.Count("maintainColSessions"), 1u);

  // A client's release task looks again when woken (the regional list's task: its own test).
  service::programRegistries().relWake.Notify();
  ASSERT_TRUE(rec.Await("releasePass", 2));
  s->Stop();
}

TEST(ServiceTasks, AFullServersReleaseTaskIsNotWoken) {
  Home home;
  Recorder rec;
  brova::TestClock clock;
  Keys keys;
  auto s = Build(PassRecorder(keys, /*full=*/true, rec, &clock));
  ASSERT_TRUE(s);
  // The five loops, the UDP manager's drop report and chunk sweep and the TURN relay's sweep
  // (no rounds: no watchdog).
  ASSERT_TRUE(clock.AwaitWaiters(8));
  EXPECT_EQ(rec.Count("releasePass"), 1u);
  service::programRegistries().relWake.Notify();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(rec.Count("releasePass"), 1u);
  clock.Advance(timing::Of(timing::kReleasePeriod));
  ASSERT_TRUE(rec.Await("releasePass", 2));
  s->Stop();
  (void)service::programRegistries().relWake.TakeFor(milliseconds(0));
}

// The self-review a full server starts as a task: it waits, as every task of the service
// must, on the stop event (given once the service is built). Its in-line calls (the chain's
// appends on the building task) return at once.
struct SlowReview : service::NoForkJudgement {
  explicit SlowReview(Recorder& r) : rec(r), builder(std::this_thread::get_id()) {}
  void maybeSelfReview() override {
    if (std::this_thread::get_id() == builder) return;
    rec.Note("review");
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const brova::network::Event* s = stop.load();
      if (s != nullptr && s->WaitFor(milliseconds(5))) break;
      if (s == nullptr) std::this_thread::sleep_for(milliseconds(1));
    }
    rec.Note("review ended");
  }
  Recorder& rec;
  const std::thread::id builder;
  std::atomic<const brova::network::Event*> stop{nullptr};
};

// A service whose tasks are all waiting: its loops, its watchdog and a slow start task that
// waits on the stop event.
std::shared_ptr<Service> BusyService(const Keys& keys, Recorder& rec) {
  service::Service::Options o = PassRecorder(keys, /*full=*/true, rec);
  auto review = std::make_shared<SlowReview>(rec);
  o.fork = review;
  auto s = Build(std::move(o));
  if (s) {
    review->stop.store(&s->Stopping());
    EXPECT_TRUE(rec.Await("review", 1));
  }
  return s;
}

TEST(ServiceTasks, StopEndsEveryTaskWithinASecond) {
  Home home;
  Recorder rec;
  Keys keys;
  auto s = BusyService(keys, rec);
  ASSERT_TRUE(s);
  const auto t0 = std::chrono::steady_clock::now();
  s->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(1));
  EXPECT_EQ(rec.Count("review ended"), 1u);
  EXPECT_TRUE(s->Stopping().IsSet());
  EXPECT_FALSE(s->Go([&] { rec.Note("late"); }));
  EXPECT_EQ(rec.Count("late"), 0u);
}

constexpr const char* kChildVar = "VIMO_SERVICE_CHILD";

// In the child: a busy service that SIGTERM stops, then the process ends with status 0.
// In the parent: SIGTERM once it runs, and the time until the child has ended.
TEST(ServiceTasks, SigtermEndsTheServiceAndItsTasksWithinASecond) {
  if (blockchain::hometest::ChildTaskOf(kChildVar) == "sigterm") {
    Home home;
    Recorder rec;
    Keys keys;
    auto s = BusyService(keys, rec);
    auto watch = s->StopOnSignals([&] {
      std::printf("stopped: %zu\n", rec.Count("review ended"));
      std::fflush(stdout);
      ::_exit(0);
    });
    std::ofstream(std::getenv("VIMO_CHILD_READY")) << "ready";
    for (;;) std::this_thread::sleep_for(seconds(1));
  }
  testutil::TempDir dir("vimo-sigterm");
  const std::string ready = dir.path() + "/ready";
  const std::string log = dir.path() + "/child.log";
  ::setenv("VIMO_CHILD_READY", ready.c_str(), 1);
  const pid_t pid = blockchain::hometest::SpawnChildOf(
      kChildVar, "ServiceTasks.SigtermEndsTheServiceAndItsTasksWithinASecond", "sigterm", log);
  ::unsetenv("VIMO_CHILD_READY");
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(ready));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const int status = blockchain::hometest::WaitChild(pid);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(1));
  EXPECT_EQ(status, 0);
  std::ifstream in(log);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("stopped: 1"), std::string::npos) << out;
}

}  // namespace
