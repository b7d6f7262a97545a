/*
 * Checks how registry counts become network constants. A counter's result is stored by TakeSample
 * under a height that is a multiple of a prime, and is also put in that prime's slot in ramNs; a
 * later height picks its sample with SampleHeight and turns the count into a band. Two of the
 * primes sample IPs and the third samples DIDs. Tests clear ramNs when an answer has to come from
 * the store, and those that set NoDB put it back.
 */
#include "blockchain/rules/population.h"

#include <gtest/gtest.h>

#include "blockchain/chain/named_call_dispatch.h"
#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/named_call.h"
#include "blockchain/rules/draws.h"
#include "blockchain/store/count_store.h"
#include "brova/base/format.h"
#include "../rules_test_util.h"

namespace blockchain {
namespace {

using rulestest::LogLines;
using rulestest::TempHome;

// Makes a counter that succeeds with n; n is captured by value, so the counter stays valid after
// this returns.
Counter Fixed(uint64_t n) {
  return [n] { return std::pair<uint64_t, brova::Error>(n, {}); };
}

// A multiple of the prime reads the one before it: 20014 is 2 * 10007 and gives 10007, while 20015
// gives 20014. Heights up to and including the prime give 0.
TEST(SampleHeight, ReadsTheLastMultipleStrictlyBelow) {
  struct Case {
    uint32_t h, p, want;
  } cases[] = {
      {0, 10007, 0},         {1, 10007, 0},         {10007, 10007, 0},
      {10008, 10007, 10007}, {20014, 10007, 10007}, {20015, 10007, 20014},
      {10009, 10009, 0},     {10010, 10009, 10009}, {10038, 10037, 10037},
  };
  for (const Case& c : cases) EXPECT_EQ(SampleHeight(c.h, c.p), c.want) << c.h << " " << c.p;
}

// Each case stores its count as the sample of the prime at a height of its own and reads the
// constant at the height just above it.
TEST(PopulationConstants, BandsAtTheirBoundaries) {
  chaintest::TestChain bc;
  TempHome home;
  struct Case {
    uint32_t prime;
    uint64_t count;
    uint32_t want;  // MaxTavors, ServerStar or PaycheckGap
    int draw;       // the worker-queue draw size (0: not checked)
  } cases[] = {
      {kTavorsPrime, 999999, 22, 23},  {kTavorsPrime, 1000000, 30, 31},
      {kTavorsPrime, 0, 22, 23},       {kStarPrime, 999, 8, 0},
      {kStarPrime, 1000, 10, 0},       {kStarPrime, 9999, 10, 0},
      {kStarPrime, 10000, 12, 0},      {kStarPrime, 100000, 14, 0},
      {kStarPrime, 2000000, 16, 0},    {kPayPrime, 9999, 1440, 0},
      {kPayPrime, 10000, 10080, 0},    {kPayPrime, 100000, 21600, 0},
      {kPayPrime, 1000000, 43200, 0},  {kPayPrime, 99999999, 86400, 0},
      {kPayPrime, 100000000, 259200, 0},
  };
  uint32_t k = 1;
  for (const Case& c : cases) {
    // k rises with each case, so no two cases share a sample height and none meets a count stored
    // by another: 10007, 20014, 30021, then 4 * 10009 = 40036.
    const uint32_t s = c.prime * k++;
    ASSERT_EQ(TakeSample(c.prime, s, Fixed(c.count)), c.count);
    const uint32_t h = s + 1;
    ramNs.Clear();  // read from the store, not from the slot just filled
    uint32_t got = c.prime == kTavorsPrime ? MaxTavors(bc, h)
                   : c.prime == kStarPrime ? ServerStar(bc, h)
                                           : PaycheckGap(bc, h);
    EXPECT_EQ(got, c.want) << "prime " << c.prime << " count " << c.count;
    if (c.draw != 0) {
      // The queue draw is one larger than MaxTavors: 23 for 22 and 31 for 30.
      EXPECT_EQ(roSetSize(h, ROUsage::kWorkerQueue), c.draw);
    }
    // The height of the sample itself still reads the one below it.
    if (c.prime == kTavorsPrime && c.count >= kWideRowIPs) {
      // The case with 1000000 sits at 20014; at that very height the sample of 10007 is read,
      // where the first case stored 999999, hence 22.
      EXPECT_EQ(MaxTavors(bc, s), 22u);
    }
  }
}

TEST(PopulationConstants, StarCellSizesFollowTheBand) {
  TempHome home;
  ASSERT_EQ(TakeSample(kStarPrime, kStarPrime, Fixed(10000)), 10000u);
  EXPECT_EQ(roSetSize(kStarPrime + 1, ROUsage::kStarCellFull), 12);
  EXPECT_EQ(roSetSize(kStarPrime + 1, ROUsage::kStarCellClient), 5);
  // The client cell stays at 5 whatever the band, and a usage value outside the known ones gets
  // 23.
  EXPECT_EQ(roSetSize(kStarPrime + 1, static_cast<ROUsage>(7)), 23);
}

TEST(RecountFull, TakesTheIPSampleOfTheFirstPrimeOnly) {
  chaintest::TestChain bc;
  TempHome home;
  LogLines log;
  rulestest::InsertFull(bc, 1, 3, [](unsigned) { return 5u; });
  // A multiple of 10007 but not of 10009 or 10037, so just one of the three samples falls due.
  const uint32_t h = 10 * kTavorsPrime;  // 100070
  recountFull(bc, h);
  EXPECT_EQ(countGet(kCountIPs, h), 3u);
  EXPECT_EQ(ramNs.Get(kTavorsPrime), (PopSample{h, 3}));
  // The slot of 10009 holds no sample at 100070 (reading ServerStar for the log line may
  // fill it with the sample that height reads).
  std::optional<PopSample> star = ramNs.Get(kStarPrime);
  EXPECT_TRUE(!star || star->height != h);
  EXPECT_FALSE(countGet(kCountDIDs, h).has_value());
  EXPECT_EQ(log.With("_POP_ H_100070: 3 IPs held → MaxTavors 22, ServerStar 8").size(), 1u)
      << log.All();
}

TEST(RecountFull, OneCountFillsBothIPSlotsAtTheirProduct) {
  chaintest::TestChain bc;
  TempHome home;
  rulestest::InsertFull(bc, 1, 2, [](unsigned) { return 0u; });
  // 10007 * 10009 = 100160063 still fits in 32 bits. Both primes sample IPs, which are stored by
  // height alone, so a single stored count serves both slots.
  const uint32_t h = kTavorsPrime * kStarPrime;
  recountFull(bc, h);
  EXPECT_EQ(countGet(kCountIPs, h), 2u);
  EXPECT_EQ(ramNs.Get(kTavorsPrime), (PopSample{h, 2}));
  EXPECT_EQ(ramNs.Get(kStarPrime), (PopSample{h, 2}));
}

TEST(RecountFull, TakesTheDIDSampleAndKeepsAStoredOne) {
  chaintest::TestChain bc;
  TempHome home;
  LogLines log;
  rulestest::InsertFull(bc, 1, 4, [](unsigned) { return 1u; });
  const uint32_t h = 3 * kPayPrime;
  recountFull(bc, h);
  EXPECT_EQ(countGet(kCountDIDs, h), 4u);
  EXPECT_EQ(ramNs.Get(kPayPrime), (PopSample{h, 4}));
  EXPECT_TRUE(log.Has("_POP_ H_30111: 4 DIDs → PaycheckGap 1440")) << log.All();
  // A replay at restart finds the stored sample and keeps it, whatever the registry holds now.
  rulestest::InsertFull(bc, 10, 2, [](unsigned) { return 1u; });
  ramNs.Clear();
  recountFull(bc, h);
  EXPECT_EQ(countGet(kCountDIDs, h), 4u);
  EXPECT_EQ(ramNs.Get(kPayPrime), (PopSample{h, 4}));
}

TEST(RecountFull, NothingOnADBLessNode) {
  chaintest::TestChain bc;
  TempHome home;
  NoDB.store(true);
  recountFull(bc, kTavorsPrime);
  JoinConstants(bc, kTavorsPrime + 1);
  NoDB.store(false);
  EXPECT_FALSE(countGet(kCountIPs, kTavorsPrime).has_value());
  EXPECT_FALSE(ramNs.Get(kTavorsPrime).has_value());
}

// A count that fails is not stored, and nothing derived uses it: not the slot, not the
// constants. The next call for the same height counts again.
TEST(TakeSample, AFailedCountLeavesSlotAndStoreEmptyAndIsRetried) {
  chaintest::TestChain bc;
  TempHome home;
  const uint32_t s = 2 * kTavorsPrime;
  // The value that comes with the error lies in the upper band on purpose: if it were used,
  // MaxTavors would be 30 instead of 22.
  const Counter failing = [] {
    return std::pair<uint64_t, brova::Error>(5000000, brova::Error::New("leaf gone"));
  };
  EXPECT_EQ(TakeSample(kTavorsPrime, s, failing), std::nullopt);
  EXPECT_FALSE(ramNs.Get(kTavorsPrime).has_value());
  EXPECT_FALSE(countGet(kCountIPs, s).has_value());
  EXPECT_EQ(MaxTavors(bc, s + 1), 22u);  // the 5,000,000 the failed count gave is not used

  EXPECT_EQ(TakeSample(kTavorsPrime, s, Fixed(1200000)), 1200000u);
  EXPECT_EQ(countGet(kCountIPs, s), 1200000u);
  EXPECT_EQ(MaxTavors(bc, s + 1), 30u);
}

TEST(NatLocal, AnUncountedSampleReadsTheNearestStoredBelow) {
  TempHome home;
  LogLines log;
  ASSERT_EQ(TakeSample(kTavorsPrime, kTavorsPrime, Fixed(77)), 77u);
  ramNs.Clear();
  // Height 30026 reads the sample of 30021. Neither that nor 20014 was counted, so the 77 stored
  // at 10007 answers.
  EXPECT_EQ(natLocal(3 * kTavorsPrime + 5, kTavorsPrime), 77u);
  EXPECT_TRUE(log.Has("_POP_ n H_30021 never counted here: read as 77")) << log.All();
  // The slot now answers that sample height without reading the store.
  EXPECT_EQ(ramNs.Get(kTavorsPrime), (PopSample{3 * kTavorsPrime, 77}));
}

TEST(JoinConstants, FillsTheSamplesTheHeightReadsAndKeepsStoredOnes) {
  chaintest::TestChain bc;
  TempHome home;
  LogLines log;
  rulestest::InsertFull(bc, 1, 3, [](unsigned) { return 2u; });
  const uint32_t h = 5 * kTavorsPrime + 3;  // 50038
  const uint32_t st = SampleHeight(h, kTavorsPrime);
  ASSERT_EQ(TakeSample(kTavorsPrime, st, Fixed(2000000)), 2000000u);
  ramNs.Clear();
  // The sample at 50035 is already stored and stays at 2000000, which gives MaxTavors 30. Those at
  // 40036 for IPs and 40148 for DIDs are missing and are counted from the three rows now, giving 8
  // and 1440.
  JoinConstants(bc, h);
  EXPECT_EQ(countGet(kCountIPs, st), 2000000u);
  EXPECT_EQ(countGet(kCountIPs, SampleHeight(h, kStarPrime)), 3u);
  EXPECT_EQ(countGet(kCountDIDs, SampleHeight(h, kPayPrime)), 3u);
  EXPECT_EQ(ramNs.Get(kStarPrime), (PopSample{SampleHeight(h, kStarPrime), 3}));
  EXPECT_TRUE(log.Has(brova::Sprintf("_POP_ H_%d joined: MaxTavors 30, ServerStar 8, PaycheckGap 1440", h)))
      << log.All();
}

TEST(NAt, ADBLessNodeAsksAndFallsBackToItsSlotThenZero) {
  chaintest::TestChain bc;
  TempHome home;
  LogLines log;
  bool answer = true;
  std::string asked;
  NoDB.store(true);
  bc.connector.call = [&](std::string_view fn, std::string_view in) -> brova::Result<std::string> {
    asked = std::string(fn) + " " + std::string(in);
    if (!answer) return brova::Fail(brova::Error::New("no connector"));
    return std::string("1500000");
  };
  // The request carries the height asked about, 10009, and not the sample height 10007; the answer
  // of 1500000 lies in the upper band and also fills the slot.
  EXPECT_EQ(MaxTavors(bc, kTavorsPrime + 2), 30u);
  EXPECT_EQ(asked, "nAt {\"h\":10009,\"p\":10007}");
  answer = false;
  // With the connector failing, the slot filled by the previous answer is used. Once that is
  // cleared the count is 0, and the constants take their lowest bands.
  EXPECT_EQ(nAt(bc, kTavorsPrime + 2, kTavorsPrime), 1500000u);
  EXPECT_TRUE(log.Has("_OC_ nAt: no connector"));
  ramNs.Clear();
  EXPECT_EQ(nAt(bc, kTavorsPrime + 2, kTavorsPrime), 0u);
  EXPECT_EQ(ServerStar(bc, 5), 8u);
  EXPECT_EQ(PaycheckGap(bc, 5), 1440u);
  bc.connector.call = nullptr;
  NoDB.store(false);
}

// The dispatcher answers "nAt" from the local samples.
TEST(NAt, TheNamedCallAnswersTheLocalSample) {
  TempHome home;
  chaintest::TestChain bc;
  ASSERT_EQ(TakeSample(kStarPrime, 2 * kStarPrime, Fixed(4321)), 4321u);
  ramNs.Clear();
  // 20019 is just above 2 * 10009 and reads the stored 4321. 20018 reads 10009, where nothing is
  // stored at or below, so the genesis count answers.
  EXPECT_EQ(Call(bc, "nAt", "{\"h\":20019,\"p\":10009}"), "4321");
  EXPECT_EQ(Call(bc, "nAt", "{\"h\":20018,\"p\":10009}"), std::to_string(genesisCounts().ips));
  // The prime comes from the caller, so a number that is not one of the sampling primes is refused
  // with an error.
  auto bad = Call(bc, "nAt", "{\"h\":5,\"p\":10008}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "nAt: bad prime 10008");
}

}  // namespace
}  // namespace blockchain
