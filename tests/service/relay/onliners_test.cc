// The onliners table and the two arrival pulses with their summary lines.
#include "service/relay/onliners.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "blockchain/handle_test_util.h"
#include "brova/base/format.h"
#include "service/base/net_clock.h"
#include "service/round/pulses.h"

namespace {

using blockchain::handletest::LogLines;
using service::Onliners;
using std::chrono::milliseconds;
using Set = std::set<std::string>;

const brova::Time kT0{std::chrono::seconds(1'735'689'600)};
brova::Time At(int64_t ms) { return kT0 + milliseconds(ms); }
int64_t Ns(int64_t ms) { return At(ms).time_since_epoch().count(); }
std::string Clock(brova::Time t) { return service::localClockText(t.time_since_epoch().count()); }

TEST(Onliners, KeepsHeightsFromTipMinusFourAndBoundsTheRest) {
  Onliners o;
  o.note(95, "a", 95);
  o.note(96, "b", 96);
  o.note(105, "early", 96);
  o.note(96 + Onliners::kAhead + 1, "far", 96);
  // With the tip at 100, a note for 97 keeps 96 and up and drops 95.
  o.note(97, "c", 100);
  EXPECT_EQ(o.at(95), Set{});
  EXPECT_EQ(o.at(96), Set{"b"});
  EXPECT_EQ(o.at(97), Set{"c"});
  EXPECT_EQ(o.at(105), Set{"early"});
  EXPECT_EQ(o.at(96 + Onliners::kAhead + 1), Set{});
  for (size_t i = 0; i < Onliners::kPerHeight + 10; ++i) o.note(98, std::to_string(i), 100);
  EXPECT_EQ(o.at(98).size(), Onliners::kPerHeight);
}

TEST(Onliners, ForwardingSetsByRole) {
  Onliners o;
  o.note(8, "b", 9);
  o.note(8, "me", 9);
  o.note(8, "", 9);
  o.note(9, "a", 9);
  o.note(9, "b", 9);
  o.note(9, "from", 9);
  o.note(10, "later", 9);
  struct Case {
    std::string role;
    uint32_t h;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"committer", 10, {"a", "b"}},
      {"finalizer", 10, {"a", "b"}},
      {"committer", 11, {"a", "b", "later"}},
      {"organizer", 10, {}},
      {"committer", 1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(o.fwdSet(c.role, c.h, "me", "from"), c.want) << c.role << " " << c.h;
  }
}

TEST(PulseLine, Cases) {
  // 0.0, 0.2, 0.4, 3.0 s: median 0.3 s, left σ = sqrt((0.3² + 0.1²) / 2).
  EXPECT_EQ(service::pulseLine(12, 4, {Ns(3000), Ns(0), Ns(400), Ns(200)}),
            "_PULSE_ H:12 dd 4/4 median " + Clock(At(300)) +
                " left σ 0.224 s spread 3.000 s: used");
  // A row of 7 needs 4 arrivals.
  EXPECT_EQ(service::pulseLine(12, 7, {Ns(0), Ns(1), Ns(2)}),
            "_PULSE_ H:12 dd 3/7: no majority — not used");
  EXPECT_EQ(service::pulseLine(12, 7, {Ns(0), Ns(1), Ns(2), Ns(3)}).find("dd 4/7 median"),
            size_t{13});
  // An odd count takes the middle arrival; a wide left side is not sharp.
  EXPECT_EQ(service::pulseLine(5, 3, {Ns(0), Ns(4000), Ns(4100)}),
            brova::Sprintf("_PULSE_ H:5 dd 3/3 median %s left σ 4.000 s spread 4.100 s: "
                           "not sharp — not used",
                           Clock(At(4000))));
  // One arrival: nothing before the median.
  EXPECT_EQ(service::pulseLine(5, 1, {Ns(7)}),
            "_PULSE_ H:5 dd 1/1 median " + Clock(At(7)) + " left σ 0.000 s spread 0.000 s: used");
}

TEST(SigPulse, SumsUpAHeightWhenAHigherOneArrives) {
  LogLines log;
  service::Pulse p{service::pulseLine};
  p.note(20, "a", At(0), 4);
  p.note(20, "b", At(200), 4);
  p.note(20, "b", At(9000), 4);  // a second signature of the same signer is not counted
  p.note(20, "c", At(400), 4);
  p.note(20, "d", At(3000), 4);
  EXPECT_FALSE(log.Has("_PULSE_"));
  p.note(21, "a", At(60000), 4);
  EXPECT_EQ(log.With("_PULSE_"),
            std::vector<std::string>{"_PULSE_ H:20 dd 4/4 median " + Clock(At(300)) +
                                     " left σ 0.224 s spread 3.000 s: used"});
  // An older height, and the current one after its summary, are dropped.
  p.note(20, "e", At(0), 4);
  p.close();
  p.note(21, "b", At(0), 4);
  p.close();
  EXPECT_EQ(log.With("_PULSE_ H:21"),
            std::vector<std::string>{"_PULSE_ H:21 dd 1/4: no majority — not used"});
  EXPECT_TRUE(log.With("_PULSE_ H:20 dd 5").empty());
}

TEST(CBPulse, SumsUpTheKeptArrivals) {
  LogLines log;
  service::Pulses pulses;
  service::Pulse& p = pulses.cb;
  p.note(30, "a", At(0));
  p.note(30, "b", At(1000));
  p.note(30, "a", At(5000));
  p.note(30, "c", At(2000));
  // Far from the median: left out of the mean.
  p.note(30, "d", At(60000));
  EXPECT_FALSE(log.Has("_CBPULSE_"));
  p.note(31, "a", At(70000));
  EXPECT_EQ(log.With("_CBPULSE_"),
            std::vector<std::string>{"_CBPULSE_ H:30 cbs 4 kept 3 λ " + Clock(At(1000))});
}

}  // namespace
