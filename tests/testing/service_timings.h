// The node service's periods, phases, windows and time-outs as the default network has them,
// written out independently of the service's table so that a test can hold one against the
// other. Kept in the table's order.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace testutil {

struct ExpectedTiming {
  std::string_view name;
  int64_t ms;
  bool fixed;  // the same on the test network
};

inline constexpr ExpectedTiming kServiceTimings[] = {
    {"Time1", 0, false},
    {"Time2", 20'000, false},
    {"Time3", 2'000, false},
    {"Leap", 10'000, false},
    {"Time4", 30'000, false},
    {"Time5", 8'000, false},
    {"SignedLapClose", 20'000, false},
    {"T5LogWindow", 30'000, false},
    {"HeightSpacing", 60'000, false},
    {"NudgeLimit", 200, false},
    {"NudgeGapMin", 59'000, false},
    {"NudgeGapMax", 61'000, false},
    {"WatchdogTick", 10'000, false},
    {"RoundStall", 120'000, false},
    {"LocalDBLock", 5'000, true},
    {"RoutineSpread", 52'000, false},
    {"PassiveLead", 8'000, false},
    {"ActiveLead", 38'000, false},
    {"MedianWindow", 30'000, false},
    {"WallLead", 1'000, false},
    {"GridOrigin", 62'000, false},
    {"GridH3", 52'000, false},
    {"NetClockBound", 600'000, false},
    {"StuckCleanPeriod", 20'000, false},
    {"ReleasePeriod", 600'000, false},
    {"TestPayMean", 20'000, false},
    {"TestPayMin", 200, false},
    {"ColSessionPeriod", 30'000, false},
    {"RegionalListPeriod", 3'600'000, false},
    {"QRCardPeriod", 60'000, false},
};

}  // namespace testutil
