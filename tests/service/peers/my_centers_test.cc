// The centres of this node over a real registry: rows written onto a full server's chain,
// the cache read at chosen tips with the chain's own column limit, the change notifications
// given or held back, and a node without a database answered by its connectors' "CentersOf".
#include "service/peers/my_centers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/test_chain.h"
#include "brova/base/json.h"
#include "service/peers/columns.h"
#include "service/row_test_util.h"
#include "service/service_test_util.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using service::CentreReads;
using service::DIDs;
using service::MyCenters;

class MyCentersTest : public testing::Test {
 protected:
  void SetUp() override {
    s_ = rowtest::Quiet(keys_, /*full=*/true);
    ASSERT_TRUE(s_);
    me_ = s_->NodeID();
  }
  // A centre's row, registered (or updated) in one block of its own.
  void Put(const rowtest::Key& key, std::vector<std::string> column,
           Attr attr = Attr::REGISTRATION) {
    rowtest::Write(*s_, {{rowtest::Signed(key, true, "127.0.0.9:17939", std::move(column)), attr}});
  }
  CentreReads At(uint32_t tip) {
    return CentreReads{.chain = *s_->chain,
                       .me = me_,
                       .tip = tip,
                       .dbless = false,
                       .limit = [this](uint32_t h) { return service::fullColumnLimit(*s_, h); }};
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  std::shared_ptr<service::Service> s_;
  std::string me_;
};

TEST_F(MyCentersTest, ANodeNoColumnListsHasNoCentres) {
  rowtest::Key other, third;
  Put(other, {third.id() + "|1"});
  MyCenters c;
  EXPECT_TRUE(c.centersOf(At(s_->tipH())).empty());
  EXPECT_TRUE(s_->topology->centersOfMe().empty());
}

TEST_F(MyCentersTest, AListingGoesStaleAfterItsLimitTimesThreeDays) {
  // Below 1,000 IPs a full server's column holds 8: 1000 + 8 × 4320 = 35,560.
  ASSERT_EQ(service::fullColumnLimit(*s_, 1000), 8u);
  rowtest::Key centre;
  Put(centre, {me_ + "|1000"});
  MyCenters c;
  EXPECT_EQ(c.centersOf(At(35'560)), DIDs{centre.id()});
  EXPECT_TRUE(c.centersOf(At(35'561)).empty());
  // Once thinned it stays gone, also at a lower tip.
  EXPECT_TRUE(c.centersOf(At(35'560)).empty());

  // A row listing this node twice counts from its first entry: 7 + 34,560.
  rowtest::Key twice;
  Put(twice, {me_ + "|7", me_ + "|9"});
  MyCenters d;
  DIDs both = {centre.id(), twice.id()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(d.centersOf(At(34'567)), both);
  EXPECT_EQ(d.centersOf(At(34'568)), DIDs{centre.id()});
}

TEST_F(MyCentersTest, ChangedRowsAreReadAgainOnlyAfterTheirNotification) {
  rowtest::Key a, b, unrelated, other;
  Put(a, {me_ + "|1"});
  Put(b, {other.id() + "|1", me_ + "|2"});
  Put(unrelated, {other.id() + "|1"});
  MyCenters c;
  DIDs want = {a.id(), b.id()};
  std::sort(want.begin(), want.end());
  ASSERT_EQ(c.centersOf(At(s_->tipH())), want);

  // b rotates this node out: still listed until its change is noted.
  Put(b, {other.id() + "|1"}, Attr::UPDATE);
  EXPECT_EQ(c.centersOf(At(s_->tipH())), want);
  c.noteRowChanged(b.id());
  c.noteRowChanged(unrelated.id());
  c.noteRowChanged(me_);
  EXPECT_EQ(c.centersOf(At(s_->tipH())), DIDs{a.id()});

  // A new centre enters by its notification alone (the walk ran once).
  rowtest::Key late;
  Put(late, {me_ + "|3"});
  EXPECT_EQ(c.centersOf(At(s_->tipH())), DIDs{a.id()});
  c.noteRowChanged(late.id());
  want = {a.id(), late.id()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(c.centersOf(At(s_->tipH())), want);

  // The service's own cache hears the chain's notifications itself.
  const DIDs before = s_->topology->centersOfMe();
  EXPECT_EQ(before, want);
  Put(a, {other.id() + "|1"}, Attr::UPDATE);
  EXPECT_EQ(s_->topology->centersOfMe(), DIDs{late.id()});
}

TEST(MyCentersDBless, TheColumnsAnswerCarriesTheTipAndAFailedCallIsAskedAgain) {
  blockchain::handletest::TempHome home;
  blockchain::chaintest::TestChain bc;
  std::atomic<int> calls{0};
  std::atomic<bool> fail{true};
  const std::string me = "me";
  bc.connector.call = [&](std::string_view fn, std::string_view in) -> brova::Result<std::string> {
    EXPECT_EQ(fn, "CentersOf");
    EXPECT_EQ(in, brova::json::Encode(me));
    ++calls;
    if (fail.load()) return brova::Fail(brova::Error::New("no connector answered"));
    return brova::json::Encode(DIDs{"c2", "B1", "a3"});
  };
  const auto at = [&](uint32_t tip) {
    return CentreReads{.chain = bc, .me = me, .tip = tip, .dbless = true,
                       .limit = [](uint32_t) { return 8u; }};
  };
  MyCenters c;
  EXPECT_TRUE(c.centersOf(at(500)).empty());
  fail = false;
  EXPECT_EQ(c.centersOf(at(500)), (DIDs{"B1", "a3", "c2"}));
  EXPECT_EQ(calls.load(), 2);
  // Built once: the entries carry height 500, stale past 500 + 34,560.
  EXPECT_EQ(c.centersOf(at(35'060)).size(), 3u);
  EXPECT_TRUE(c.centersOf(at(35'061)).empty());
  EXPECT_EQ(calls.load(), 2);
}

TEST(CentreStale, CountsInUnsigned32BitArithmetic) {
  EXPECT_FALSE(service::centreStale(1000, 8, 35'560));
  EXPECT_TRUE(service::centreStale(1000, 8, 35'561));
  // h + L × 4320 wraps past 2^32: every tip above the wrapped sum is stale.
  EXPECT_TRUE(service::centreStale(UINT32_MAX - 10, 8, 100'000));
  EXPECT_FALSE(service::centreStale(0, 16, 0));
}

}  // namespace
