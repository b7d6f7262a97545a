// The node service's periods, phases, windows and time-outs as the default network has them,
// written out independently of the service's table so that a test can hold one against the
// other. Kept in the table's order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "blockchain/model/network_data.h"
#include "service/base/timing.h"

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
    {"Time4Least", 1'000, false},
    {"Time5", 8'000, false},
    {"SignedLapClose", 20'000, false},
    {"OrganizedLapOpen", 32'000, false},
    {"GossipGap", 1'000, false},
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
    {"NetTopReset", 120'000, false},
    {"ReleasePeriod", 600'000, false},
    {"TestPayMean", 20'000, false},
    {"TestPayMin", 200, false},
    {"ColSessionPeriod", 30'000, false},
    {"RegionalListPeriod", 3'600'000, false},
    {"RegionalNudgeGap", 300'000, false},
    {"RegionalFetchLimit", 180'000, true},
    {"QRCardPeriod", 60'000, false},
    {"UDPSendDeadline", 5'000, true},
    {"UDPDropReport", 60'000, true},
    {"ChunkPause", 1, true},
    {"ChunkExpiry", 10'000, true},
    {"ChunkSweep", 10'000, true},
    {"LatSampleEarly", 5'000, true},
    {"LatSampleLate", 30'000, true},
    {"ColDial", 5'000, true},
    {"ColPing", 10'000, true},
    {"ColRead", 86'400'000, true},
    {"SeedStale", 90'000, false},
    {"SeedQuiet", 600'000, false},
    {"SeedAppendPeriod", 60'000, true},
    {"SeedFetchLimit", 15'000, true},
    {"Isolation", 6'000'000, false},
    {"HeardSave", 60'000, true},
    {"SessionIdle", 60'000, false},
    {"SessionSend", 10'000, true},
    {"LaterLifeAge", 40'000, false},
    {"LaterLifeGap", 3'600'000, false},
    {"LifeAskWindow", 3'600'000, false},
    {"StuckHold", 60'000, false},
    {"SyncDial", 10'000, true},
    {"SyncRead", 60'000, false},
    {"SyncProgress", 30'000, false},
    {"SyncBackoff", 60'000, false},
    {"SyncBackoffKeep", 600'000, false},
    {"SignerBusyPoll", 200, false},
    {"SignerBusyWait", 60'000, false},
    {"CloudLine", 10'000, false},
    {"CloudKeepAlive", 50'000, false},
    {"CloudKeepWrite", 15'000, false},
    {"CloudIdle", 600'000, false},
    {"CloudGrace", 30'000, false},
    {"CloudClientLine", 15'000, false},
    {"CloudWaitLine", 180'000, false},
    {"TurnCredLife", 3'600'000, true},
    {"TurnExpiryWindow", 7'200'000, true},
    {"TurnNonceWindow", 600'000, true},
    {"TurnAllocLife", 600'000, true},
    {"TurnAllocMax", 3'600'000, true},
    {"TurnPermLife", 300'000, true},
    {"TurnChanLife", 600'000, true},
    {"TurnSweep", 30'000, false},
    {"OCDial", 10'000, true},
    {"ColqAnswer", 5'000, true},
    {"ColqMute", 300'000, false},
    {"CallPerOCPause", 1'000, false},
    {"CallPerOCDeadline", 60'000, false},
    {"RotationGapBase", 86'400'000, false},
    {"RotationGapSpread", 172'800'000, false},
    {"WhoamiWait", 3'000, true},
    {"ReachQuiet", 600'000, false},
    {"AliveWait", 5'000, true},
};

// Holds the table of this build against the list: each entry the list's value, divided by
// `divisor` unless the list marks it fixed.
inline void ExpectServiceTimings(int64_t divisor) {
  using service::timing::kTable;
  using service::timing::Scale;
  ASSERT_EQ(kTable.size(), std::size(kServiceTimings));
  for (size_t i = 0; i < kTable.size(); ++i) {
    const ExpectedTiming& want = kServiceTimings[i];
    SCOPED_TRACE(want.name);
    const std::chrono::nanoseconds mainnet = std::chrono::milliseconds(want.ms);
    EXPECT_EQ(kTable[i].name, want.name);
    EXPECT_EQ(kTable[i].mainnet, mainnet);
    EXPECT_EQ(kTable[i].scale == Scale::kFixed, want.fixed);
    EXPECT_EQ(kTable[i].value(), want.fixed ? mainnet : mainnet / divisor);
    EXPECT_FALSE(kTable[i].use.empty());
  }
  // Heights are not periods: the network's day is 1440 of them, the test network's 24 (the
  // day is shortened by more than the periods, so that a paycheck falls due in a test run).
  EXPECT_EQ(blockchain::kDayHeights, divisor == 1 ? 1440u : 24u);
}

}  // namespace testutil
