// The timing table of the default network: every entry as the network defines it.
#include <gtest/gtest.h>

#include <chrono>

#include "service/base/timing.h"
#include "testing/service_timings.h"

#ifdef VIMO_TEST_NETWORK
#error "the default network's timing test is built in the default tree only"
#endif

namespace {

using namespace service::timing;

TEST(Timing, EveryEntryIsTheNetworksValue) { testutil::ExpectServiceTimings(1); }

TEST(Timing, ARoundWithoutClockBlocksLastsSeventySeconds) {
  EXPECT_EQ(Of(kTime1) + Of(kTime2) + Of(kTime3) + Of(kLeap) + Of(kTime4) + Of(kTime5),
            std::chrono::seconds(70));
}

}  // namespace
