// The jump to Time_4 on the first clock block of a round: the length of the new Time_4 after
// the cut, the leap line with its reason and waited time, the signers line, the light flag and
// the leap's own end that no longer comes.
#include "service/round/leap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "brova/base/format.h"
#include "service/base/timing.h"
#include "service/round/round.h"
#include "service/service_test_util.h"

namespace {

using service::Service;
using std::chrono::milliseconds;
namespace timing = service::timing;

// A duration of the default network, as this build runs it.
brova::Duration Net(brova::Duration d) { return d / timing::Divisor(); }

TEST(Time4AfterCut, IsTime4LessTheCutAndAtLeastItsFloor) {
  struct Case {
    brova::Duration cut;
    brova::Duration want;
  };
  const Case cases[] = {
      {milliseconds(29'500), milliseconds(1'000)},
      {milliseconds(2'000), milliseconds(28'000)},
      {milliseconds(0), milliseconds(30'000)},
      {milliseconds(45'000), milliseconds(1'000)},  // heard before this Time_4 could begin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut.count());
    EXPECT_EQ(milliseconds(service::time4AfterCut(Net(c.cut))), Net(c.want));
  }
}

// A full server whose round the test drives, at its leap.
struct AtLeap {
  AtLeap() {
    s = servicetest::BuildQuiet(keys, /*full=*/true, &clock);
    if (!s) return;
    service::startRound(*s, -1);
    servicetest::RunFor(clock, timing::Of(timing::kTime2) + timing::Of(timing::kTime3));
  }
  ~AtLeap() {
    if (s) s->Stop();
  }
  int Step() const { return s->timers.step.load(); }

  servicetest::Home home;
  brova::TestClock clock;
  servicetest::Keys keys;
  std::shared_ptr<Service> s;
};

TEST(Leap, TimeFourStartsAtOnceAndLastsTimeFourLessTheCut) {
  struct Case {
    const char* name;
    int step;
    brova::Duration intoLeap;  // how long the leap ran before the call
    brova::Duration cut;
    brova::Duration time4;
    std::string why;
    brova::Duration waited;
  };
  const Case cases[] = {
      {"end of Time_3, heard 29.5 s before", service::kStepTime3, {}, Net(milliseconds(29'500)),
       Net(milliseconds(1'000)),
       brova::Sprintf("first CB heard %.3f s before DMZ end by x", 29.5 / timing::Divisor()), {}},
      {"end of Time_3, heard 2 s before", service::kStepTime3, {}, Net(milliseconds(2'000)),
       Net(milliseconds(28'000)),
       brova::Sprintf("first CB heard %.3f s before DMZ end by x", 2.0 / timing::Divisor()), {}},
      {"in the leap", service::kStepLeap, Net(milliseconds(3'000)), {}, Net(milliseconds(30'000)),
       "first CB by x", Net(milliseconds(3'000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servicetest::LogLines log;
    AtLeap r;
    ASSERT_TRUE(r.s);
    ASSERT_EQ(r.Step(), service::kStepLeap);
    const int64_t e = r.s->epochNo.load();
    servicetest::RunFor(r.clock, c.intoLeap);
    // The signers line of the jump alone (Time_3's own came before).
    servicetest::LogLines signers;
    ASSERT_TRUE(service::goThere(*r.s, c.step, "x", c.cut));
    EXPECT_EQ(r.s->epochNo.load(), e + 1);
    EXPECT_EQ(r.Step(), service::kStepTime4);
    EXPECT_EQ(r.s->finalizedLight.load(), 0);
    EXPECT_EQ(signers.With("_SIGNEDN_").size(), 1u) << signers.All();
    EXPECT_TRUE(signers.Has("_SIGNEDN_ H:0 rows="));
    EXPECT_EQ(log.With(brova::Sprintf("_LEAP_ H:1      leap %4d ms (%-37s) |",
                                       std::chrono::duration_cast<milliseconds>(c.waited).count(),
                                       c.why))
                  .size(),
              1u);

    servicetest::RunFor(r.clock, c.time4 - milliseconds(1));
    EXPECT_EQ(r.Step(), service::kStepTime4);
    servicetest::RunFor(r.clock, milliseconds(1));
    EXPECT_EQ(r.Step(), service::kStepTime5);
    // The leap was stopped: its own end never ran.
    EXPECT_FALSE(log.Has("ran out, no CB"));
    EXPECT_FALSE(log.Has("_STALE_"));
  }
}

}  // namespace
