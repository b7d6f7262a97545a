// The timing table of the default network: every entry as the network defines it.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>

#include "service/base/timing.h"
#include "testing/service_timings.h"

#ifdef VIMO_TEST_NETWORK
#error "the default network's timing test is built in the default tree only"
#endif

namespace {

using namespace service::timing;
using std::chrono::milliseconds;

TEST(Timing, EveryEntryIsTheNetworksValue) {
  // Rows are paired by index, so both tables must keep the same order, and a size mismatch has to
  // stop here before the loop reads past the shorter one.
  ASSERT_EQ(kTable.size(), std::size(testutil::kServiceTimings));
  for (size_t i = 0; i < kTable.size(); ++i) {
    const testutil::ExpectedTiming& want = testutil::kServiceTimings[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(kTable[i].name, want.name);
    EXPECT_EQ(kTable[i].mainnet, milliseconds(want.ms));
    // Equal to the mainnet column only in a default build, which the #error above enforces.
    EXPECT_EQ(kTable[i].value(), milliseconds(want.ms));
    EXPECT_EQ(kTable[i].scale == Scale::kFixed, want.fixed);
    EXPECT_FALSE(kTable[i].use.empty());
  }
}

TEST(Timing, ARoundWithoutClockBlocksLastsSeventySeconds) {
  // Only the sum is checked: moving a second from one phase to another passes here but fails the
  // per-entry test.
  EXPECT_EQ(Of(kTime1) + Of(kTime2) + Of(kTime3) + Of(kLeap) + Of(kTime4) + Of(kTime5),
            std::chrono::seconds(70));
}

}  // namespace
