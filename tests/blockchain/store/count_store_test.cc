/*
 * Exercises the store of counts per height, which keeps IP and DID counts in separate buckets
 * keyed by height, next to the samples held in memory in ramNs. The fixture gives each test a
 * fresh home; Raw plants entries directly, the count functions then read, add or cut them, and
 * Heights lists which keys remain. A newly opened database already holds height 0, so expected key
 * lists begin with 0. ramNs and NoDB outlive a single test and are therefore reset by the fixture.
 */
#include "blockchain/store/count_store.h"

#include <gtest/gtest.h>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/genesis.h"
#include "blockchain/store/registries.h"
#include "kv/kv.h"
#include "block_store_test_util.h"
#include "testing/outside_tool.h"

namespace blockchain {
namespace {

using namespace storetest;

// Most significant byte first, so that comparing keys byte by byte orders them by height: 10007 is
// 0x2717 and becomes 00 00 27 17.
std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string BE64(uint64_t v) {
  std::string out(8, '\0');
  // Fills from the last byte backwards, dropping eight bits each round: 40 becomes seven zero
  // bytes and then 0x28.
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v);
  return out;
}

// A counter that must not be called.
std::pair<uint64_t, brova::Error> NotCalled() {
  // ADD_FAILURE marks the test as failed but does not stop it, so a pair must still be returned.
  ADD_FAILURE() << "the counter was called";
  return {0, {}};
}

class CountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ramNs.Clear(); }
  void TearDown() override {
    ramNs.Clear();
    NoDB.store(false);
  }

  // Puts raw values under heights of a bucket, bypassing countPut.
  void Raw(std::string_view bucket, std::vector<std::pair<uint32_t, std::string>> entries) {
    // One transaction writes all entries. A height that already has a value is overwritten, which
    // lets a test replace the seeded height 0.
    brova::Error err = countDB().Update([&](kv::Tx& tx) -> brova::Error {
      auto b = tx.CreateBucketIfNotExists(bucket);
      if (!b) return b.error();
      for (auto& [h, v] : entries) {
        if (auto e = b->Put(BE32(h), v)) return e;
      }
      return {};
    });
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_FALSE(err) << err.Message();
  }

  std::vector<uint32_t> Heights(std::string_view bucket) {
    std::vector<uint32_t> out;
    auto keys = kv::Range(countDB(), bucket, std::nullopt);
    EXPECT_TRUE(keys.has_value());
    for (const Bytes& k : *keys) {
      // The reverse of BE32. Widening each byte first keeps the shift by 24 unsigned.
      out.push_back(uint32_t{k[0]} << 24 | uint32_t{k[1]} << 16 | uint32_t{k[2]} << 8 | k[3]);
    }
    return out;
  }

  TempHome home_;
};

// The built-in genesis block has one row, a full server with an address.
TEST_F(CountStoreTest, FreshFileHoldsTheGenesisCounts) {
  const GenesisCounts g = genesisCounts();
  EXPECT_EQ(g.ips, 1u);
  EXPECT_EQ(g.dids, 1u);
  EXPECT_EQ(GetGenesisBlock()->Payload->Nodes.size(), 1u);

  countDB();
  const std::string path = home_.data("count/countdb");
  EXPECT_EQ(countDB().Path(), path);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Heights(kCountIPs), std::vector<uint32_t>{0});
  EXPECT_EQ(Heights(kCountDIDs), std::vector<uint32_t>{0});
  EXPECT_EQ(countGet(kCountIPs, 0), std::optional<uint64_t>(g.ips));
  EXPECT_EQ(countGet(kCountDIDs, 0), std::optional<uint64_t>(g.dids));

  // Independent tools read the file too, so the layout is not checked only through the code that
  // wrote it.
  const testutil::Tool mdb_stat = testutil::FindTool("mdb_stat");
  const testutil::Tool mdb_dump = testutil::FindTool("mdb_dump");
  VIMO_REQUIRE_TOOL(mdb_stat);
  VIMO_REQUIRE_TOOL(mdb_dump);
  const std::string stat = mdb_stat.Output("-n -a " + testutil::ShellQuote(path));
  EXPECT_NE(stat.find("Status of n\n"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Status of pk\n"), std::string::npos) << stat;
  const std::string dump = mdb_dump.Output("-n -s n " + testutil::ShellQuote(path));
  // The key is height 0 in four bytes and the value is count 1 in eight. With HEADER=END and
  // DATA=END right around them, this is the bucket's sole entry.
  EXPECT_NE(dump.find("HEADER=END\n 00000000\n 0000000000000001\nDATA=END"), std::string::npos)
      << dump;
}

TEST_F(CountStoreTest, AHeightWithoutSampleReadsTheNearestLowerOne) {
  Raw(kCountIPs, {{10007, BE64(40)}, {20014, BE64(55)}});
  LogCapture log;
  struct Case {
    uint32_t h;
    uint64_t want;
  };
  // Above the last sample, exactly on it, one below it (so 10007 answers), below both planted
  // samples (so the genesis count answers), and the largest possible height.
  for (Case c : {Case{25000, 55}, Case{20014, 55}, Case{20013, 40}, Case{500, 1},
                 Case{UINT32_MAX, 55}}) {
    EXPECT_EQ(countAt(kCountIPs, c.h), std::make_pair(c.want, true)) << c.h;
  }
  EXPECT_TRUE(log.Has("_POP_ n H_25000 never counted here: read as 55")) << log.All();
  EXPECT_FALSE(log.Has("H_20014 never counted")) << "an exact sample is no fall-back";
}

// A value that is not 8 bytes reads as absent: the exact read misses it and the fall-back
// passes over it to the next readable sample.
TEST_F(CountStoreTest, ShortValuesReadAsAbsent) {
  // The three-byte value replaces the genesis count, leaving nothing readable below 10037.
  Raw(kCountDIDs, {{0, "abc"}, {10037, BE64(9)}, {20074, "1234567"}, {30111, "xy"}});
  LogCapture log;
  EXPECT_FALSE(countGet(kCountDIDs, 20074).has_value());
  EXPECT_EQ(countAt(kCountDIDs, 20074), std::make_pair(uint64_t{9}, true));
  // Starts at 30111 (two bytes), steps back over 20074 (seven bytes) and stops at 10037. The two
  // log lines below come from these steps.
  EXPECT_EQ(countAt(kCountDIDs, 40000), std::make_pair(uint64_t{9}, true));
  EXPECT_TRUE(log.Has("_KVSHORT_ countAt last: value of 2 bytes, a number needs 8")) << log.All();
  EXPECT_TRUE(log.Has("_KVSHORT_ countAt prev: value of 7 bytes")) << log.All();
  // Only the unreadable height 0 lies below 5000, so the result is 0 with false.
  EXPECT_EQ(countAt(kCountDIDs, 5000), std::make_pair(uint64_t{0}, false));
  EXPECT_TRUE(log.Has("_POP_ pk H_5000 never counted here, nothing below it readable"))
      << log.All();
}

TEST_F(CountStoreTest, PutCountsOnlyWhenNothingIsStored) {
  EXPECT_EQ(countPut(kCountIPs, 0, NotCalled), 1u) << "height 0 is seeded";
  int calls = 0;
  auto counter = [&] {
    ++calls;
    return std::pair<uint64_t, brova::Error>{77, {}};
  };
  EXPECT_EQ(countPut(kCountIPs, 10007, counter), 77u);
  EXPECT_EQ(countPut(kCountIPs, 10007, NotCalled), 77u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(countGet(kCountIPs, 10007), std::optional<uint64_t>(77));
  EXPECT_FALSE(countGet(kCountDIDs, 10007).has_value()) << "buckets are separate";

  LogCapture log;
  const brova::Error boom = brova::Error::New("the registry is busy");
  auto failing = [&] {
    ++calls;
    return std::pair<uint64_t, brova::Error>{5, boom};
  };
  // The caller still receives the failed counter's number, 5, although it is not stored.
  EXPECT_EQ(countPut(kCountIPs, 20014, failing), 5u);
  EXPECT_TRUE(log.Has("_POP_ count at H_20014: the registry is busy")) << log.All();
  EXPECT_FALSE(countGet(kCountIPs, 20014).has_value()) << "a failed count is not stored";
  EXPECT_EQ(countPut(kCountIPs, 20014, counter), 77u) << "so the next call counts again";
  // One call stored 77, one failed and one counted again.
  EXPECT_EQ(calls, 3);
}

TEST_F(CountStoreTest, CutDropsSamplesAboveTheHeight) {
  Raw(kCountIPs, {{10007, BE64(4)}, {20014, BE64(6)}});
  Raw(kCountDIDs, {{10037, BE64(8)}});
  // Nothing at or above the highest sample goes.
  countCut(20014);
  EXPECT_EQ(Heights(kCountIPs), (std::vector<uint32_t>{0, 10007, 20014}));
  // The largest height has no successor: a cut computed as starting at h + 1 would wrap to 0 and
  // empty both buckets.
  countCut(UINT32_MAX);
  EXPECT_EQ(Heights(kCountIPs), (std::vector<uint32_t>{0, 10007, 20014}));

  ramNs.Set(kIPPeriodA, {10007, 4});
  ramNs.Set(kIPPeriodB, {0, 1});
  ramNs.Set(kDIDPeriod, {10037, 8});
  // One below 10007, so that sample and 10037 go from the file and from memory alike, while both
  // height 0 entries stay.
  countCut(10006);
  EXPECT_EQ(Heights(kCountIPs), std::vector<uint32_t>{0});
  EXPECT_EQ(Heights(kCountDIDs), std::vector<uint32_t>{0});
  EXPECT_FALSE(ramNs.Get(kIPPeriodA).has_value());
  EXPECT_EQ(ramNs.Get(kIPPeriodB), std::optional<PopSample>(PopSample{0, 1}));
  EXPECT_FALSE(ramNs.Get(kDIDPeriod).has_value());
}

TEST_F(CountStoreTest, DBlessNodesCutNothing) {
  Raw(kCountIPs, {{10007, BE64(4)}});
  ramNs.Set(kIPPeriodA, {10007, 4});
  NoDB.store(true);
  countCut(0);
  // The cut at 0 would otherwise drop this sample, as 10007 lies above it.
  EXPECT_EQ(ramNs.Get(kIPPeriodA), std::optional<PopSample>(PopSample{10007, 4}));
  NoDB.store(false);
  EXPECT_EQ(Heights(kCountIPs), (std::vector<uint32_t>{0, 10007}));
}

TEST(PopSamples, OnlyTheThreePeriods) {
  PopSamples s;
  // A key that is none of the three periods is ignored without an error.
  s.Set(12345, {1, 1});
  EXPECT_FALSE(s.Get(12345).has_value());
  s.Set(kIPPeriodB, {20018, 3});
  // A second Set for the same period replaces the first sample.
  s.Set(kIPPeriodB, {30027, 4});
  EXPECT_EQ(s.Get(kIPPeriodB), std::optional<PopSample>(PopSample{30027, 4}));
  // The bound is exclusive: a sample at exactly 30027 survives, and a cut one lower removes it.
  s.ClearAbove(30027);
  EXPECT_TRUE(s.Get(kIPPeriodB).has_value());
  s.ClearAbove(30026);
  EXPECT_FALSE(s.Get(kIPPeriodB).has_value());
}

}  // namespace
}  // namespace blockchain
