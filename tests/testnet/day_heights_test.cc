// The test network's short day: every rule that counts a day of heights counts 24.
#include <gtest/gtest.h>

#include "blockchain/ledger/paycheck.h"
#include "blockchain/model/network_data.h"
#include "blockchain/rules/population.h"
#include "blockchain/rules_test_util.h"
#include "blockchain/store/count_store.h"

#ifndef VIMO_TEST_NETWORK
#error "the short day is the test network's only"
#endif

namespace blockchain {
namespace {

TEST(ShortDay, PaycheckGapBandsAreDaysOf24Heights) {
  // Each gap is a whole number of 24-height days: 24 is 1 day, 168 is 7, 360 is 15 and 4320 is
  // 180. A count equal to a bound already falls in the longer band.
  chaintest::TestChain bc;
  rulestest::TempHome home;
  struct Case {
    uint64_t dids;
    uint32_t want;
  } cases[] = {{9999, 24},      {10000, 168},     {100000, 360},
               {1000000, 720}, {99999999, 1440}, {100000000, 4320}};
  uint32_t k = 1;
  for (const Case& c : cases) {
    // Every case samples at its own multiple of kPayPrime, and the gap is then asked for one
    // height later.
    const uint32_t s = kPayPrime * k++;
    ASSERT_EQ(TakeSample(kPayPrime, s, [&] { return std::pair<uint64_t, brova::Error>(c.dids, {}); }),
              c.dids);
    ramNs.Clear();
    EXPECT_EQ(PaycheckGap(bc, s + 1), c.want) << c.dids;
  }
}

TEST(ShortDay, PayReachAndHalvingCountTheShortDay) {
  EXPECT_EQ(PayReach(), 24u);
  EXPECT_EQ(HalvingPeriod(), 1461u * 24);
  // 1461 * 24 is 35064, so height 35063 still pays the full unit and 35064 is the first to pay
  // half.
  EXPECT_EQ(UnitAt(1461 * 24 - 1), kPayUnit);
  EXPECT_EQ(UnitAt(1461 * 24), kPayUnit / 2);
  // The pay delay spreads claims over one short day.
  for (uint8_t b = 0; b < 64; ++b) {
    common::Hash hash{};
    hash[0] = b;
    // The product wraps modulo 256: b = 7 gives 259, stored as 3.
    hash[7] = static_cast<uint8_t>(b * 37);
    EXPECT_LT(payDelay("some pk", hash), 24u);
  }
}

}  // namespace
}  // namespace blockchain
