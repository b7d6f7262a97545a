// The node service's tasks: the periodic ones on their periods and wake-ups, and their end
// within a second of a stop, whether a test or SIGTERM asks for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "blockchain/home_test_util.h"
#include "brova/base/clock.h"
#include "service/base/timing.h"
#include "service/core/registries.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "testing/temp_dir.h"

namespace {

using servicetest::Build;
using servicetest::Home;
using servicetest::Keys;
using servicetest::Recorder;
using service::Seams;
using service::Service;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace timing = service::timing;

// Records a pass of every periodic task.
Seams PassRecorder(Recorder& rec) {
  Seams seams;
  // No rounds: their timers would be further waits on the clock.
  seams.startRound = [](Service&, int64_t) {};
  seams.cleanWhenStuck = [&](Service&) { rec.Note("cleanWhenStuck"); };
  seams.releasePass = [&](Service&) { rec.Note("releasePass"); };
  seams.maintainColSessions = [&](Service&) { rec.Note("maintainColSessions"); };
  seams.cnFetch = [&](Service&) { rec.Note("cnFetch"); };
  seams.qrcPass = [&](Service&) {
    rec.Note("qrcPass");
    return brova::Error::New("no card yet");
  };
  return seams;
}

TEST(ServiceTasks, PeriodicTasksRunOnTheirPeriodsAndWhenWoken) {
  Home home;
  servicetest::LogLines log;
  Recorder rec;
  brova::TestClock clock;
  Keys keys;
  auto s = Build(keys, /*full=*/false, PassRecorder(rec), &clock);
  ASSERT_TRUE(s);
  // Five loops wait on the clock (the watchdog of a client has returned), and the UDP
  // manager's drop report and chunk sweep.
  constexpr size_t kWaits = 7;
  ASSERT_TRUE(clock.AwaitWaiters(kWaits));
  for (const char* pass : {"releasePass", "cnFetch", "qrcPass"}) {
    EXPECT_EQ(rec.Count(pass), 1u) << pass;  // at once
  }
  for (const char* pass : {"cleanWhenStuck", "maintainColSessions"}) {
    EXPECT_EQ(rec.Count(pass), 0u) << pass;  // one period first
  }
  EXPECT_EQ(log.With("_QRC_ no card yet").size(), 1u);

  clock.Advance(timing::Of(timing::kStuckCleanPeriod));
  ASSERT_TRUE(clock.AwaitWaiters(kWaits));
  EXPECT_EQ(rec.Count("cleanWhenStuck"), 1u);
  EXPECT_EQ(rec.Count("maintainColSessions"), 0u);
  clock.Advance(timing::Of(timing::kColSessionPeriod) - timing::Of(timing::kStuckCleanPeriod));
  ASSERT_TRUE(clock.AwaitWaiters(kWaits));
  EXPECT_EQ(rec.Count("maintainColSessions"), 1u);

  // A client's release task and every node's regional list look again when woken.
  service::programRegistries().relWake.Notify();
  ASSERT_TRUE(rec.Await("releasePass", 2));
  service::programRegistries().cnWake.Notify();
  ASSERT_TRUE(rec.Await("cnFetch", 2));
  s->Stop();
}

TEST(ServiceTasks, AFullServersReleaseTaskIsNotWoken) {
  Home home;
  Recorder rec;
  brova::TestClock clock;
  Keys keys;
  auto s = Build(keys, /*full=*/true, PassRecorder(rec), &clock);
  ASSERT_TRUE(s);
  // The five loops, the watchdog, the UDP manager's drop report and chunk sweep.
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

// A service whose tasks are all waiting: its loops, its watchdog and a slow start task that
// waits on the stop event, as every task of the service must.
std::shared_ptr<Service> BusyService(const Keys& keys, Recorder& rec) {
  Seams seams = PassRecorder(rec);
  seams.ipCrossCheck = [&](Service& s, uint32_t) {
    rec.Note("ipCrossCheck");
    (void)s.Stopping().WaitFor(seconds(60));
    rec.Note("ipCrossCheck ended");
  };
  auto s = Build(keys, /*full=*/true, std::move(seams));
  if (s) {
    EXPECT_TRUE(rec.Await("ipCrossCheck", 1));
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
  EXPECT_EQ(rec.Count("ipCrossCheck ended"), 1u);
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
      std::printf("stopped: %zu\n", rec.Count("ipCrossCheck ended"));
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
