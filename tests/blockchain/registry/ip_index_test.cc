// The IP index over real LMDB files: the holder rule, entries following row changes, the
// consistency report, the rebuild at first use, damaged values, and the DB-less forms.
#include "blockchain/registry/ip_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/registry.h"
#include "kv/kv.h"
#include "utils/short_form.h"
#include "registry_test_util.h"

namespace blockchain {
namespace {

using brova::Result;
using regtest::DID;
using regtest::LogLines;
using regtest::Row;
using regtest::TempHome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A full row claiming `ip` with the given address height.
Node Claim(const std::string& did, const std::string& ip, uint32_t addr_height, uint32_t reg = 1) {
  Node row = Row(did, reg, true, ip + ":17939");
  row.AddrHeight = addr_height;
  return row;
}

// Changes the IP index file directly, as a damaged or stale file would hold it.
void EditIndex(const std::function<brova::Error(kv::Tx&)>& fn) {
  ASSERT_FALSE(ipDB()->Update(fn));
}

class IPIndexTest : public ::testing::Test {
 protected:
  TempHome home_;
  chaintest::TestChain bc_;
  std::mt19937_64 rng_{7};
};

TEST_F(IPIndexTest, TheEarliestClaimHoldsTheIP) {
  const std::string late = DID(rng_), early = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Claim(late, "10.0.0.1", 500)));
  ASSERT_FALSE(pkInsert(bc_, Claim(early, "10.0.0.1", 300, 2)));
  EXPECT_EQ(IPHeldByOther(bc_, "10.0.0.1", early), "");
  EXPECT_EQ(IPHeldByOther(bc_, "10.0.0.1", late), early);
  EXPECT_EQ(IPHeldByOther(bc_, "10.0.0.1", DID(rng_)), early);
  EXPECT_EQ(IPHeldByOther(bc_, "10.0.0.9", late), "");
  EXPECT_EQ(IPHeldByOther(bc_, "", late), "");
  EXPECT_TRUE(holdsIP(early));
  EXPECT_FALSE(holdsIP(late));

  const callIPStatusOut status = IPStatus(bc_, "10.0.0.1", 5);
  ASSERT_NE(status.Row, nullptr);
  EXPECT_EQ(status.Row->PK, early);
  EXPECT_EQ(status.Row->Height, 300u);
  EXPECT_EQ(status.N, 0);
  EXPECT_EQ(IPStatus(bc_, "10.0.0.9", 5).Row, nullptr);
}

TEST_F(IPIndexTest, EqualHeightsGoToTheSmallerDID) {
  const std::string small = DID(rng_, "0"), big = DID(rng_, "f");
  // The bigger DID registers first; the order of arrival does not matter.
  ASSERT_FALSE(pkInsert(bc_, Claim(big, "10.0.0.2", 400)));
  ASSERT_FALSE(pkInsert(bc_, Claim(small, "10.0.0.2", 400, 2)));
  EXPECT_EQ(IPHeldByOther(bc_, "10.0.0.2", big), small);
  EXPECT_EQ(IPHeldByOther(bc_, "10.0.0.2", small), "");
}

TEST_F(IPIndexTest, EntriesFollowTheRows) {
  const std::string a = DID(rng_), b = DID(rng_), client = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Claim(a, "10.0.0.1", 10)));
  ASSERT_FALSE(pkInsert(bc_, Claim(b, "10.0.0.2", 11)));
  // A row that is not full never enters, even with an address.
  ASSERT_FALSE(pkInsert(bc_, Row(client, 3, false, "10.0.0.3:1")));
  EXPECT_THAT(IPList(bc_), ElementsAre("10.0.0.1", "10.0.0.2"));
  EXPECT_EQ(*ipCount(), 2u);

  // Moving to another IP drops the old claim.
  ASSERT_FALSE(pkUpdate(bc_, Claim(a, "10.0.0.5", 20), 20));
  EXPECT_THAT(IPList(bc_), ElementsAre("10.0.0.2", "10.0.0.5"));
  EXPECT_TRUE(holdsIP(a));
  // So does stopping being full.
  ASSERT_FALSE(pkUpdate(bc_, Row(b, 1, false, "10.0.0.2:17939"), 21));
  EXPECT_THAT(IPList(bc_), ElementsAre("10.0.0.5"));
  EXPECT_FALSE(holdsIP(b));
  // Cutting the version back restores it.
  ASSERT_FALSE(pkCutRange(bc_, b, 21, 21));
  EXPECT_THAT(IPList(bc_), ElementsAre("10.0.0.2", "10.0.0.5"));
  // A removed DID leaves nothing behind.
  ASSERT_FALSE(pkRemove(bc_, a));
  EXPECT_THAT(IPList(bc_), ElementsAre("10.0.0.2"));
  EXPECT_FALSE(holdsIP(a));
  EXPECT_THAT(IPCrossCheck(), IsEmpty());
}

TEST_F(IPIndexTest, CrossCheckReportsWhereIndexAndRowsDisagree) {
  const std::string a = DID(rng_, "a"), b = DID(rng_, "b"), c = DID(rng_, "c");
  ASSERT_FALSE(pkInsert(bc_, Claim(a, "10.0.0.1", 10)));
  ASSERT_FALSE(pkInsert(bc_, Claim(c, "10.0.0.3", 30)));
  EXPECT_THAT(IPCrossCheck(), IsEmpty());

  ASSERT_FALSE(pkInsert(bc_, Claim(b, "10.0.0.1", 20)));
  const std::string sa = utils::Short(a), sb = utils::Short(b), sc = utils::Short(c);
  EXPECT_THAT(IPCrossCheck(),
              ElementsAre("IP 10.0.0.1 claimed by 2 DIDs: " + sa + "(H_10) " + sb + "(H_20)"));

  // A stale claim of a, and c's claim lost from the index.
  EditIndex([&](kv::Tx& tx) -> brova::Error {
    if (brova::Error e = tx.Bucket("ip")->Put("10.0.0.7" + std::string(1, '\0') + a, BE32(5))) return e;
    return tx.Bucket("ip")->Delete("10.0.0.3" + std::string(1, '\0') + c);
  });
  EXPECT_THAT(IPCrossCheck(),
              ElementsAre("IP 10.0.0.1 claimed by 2 DIDs: " + sa + "(H_10) " + sb + "(H_20)",
                          "IP.DB 10.0.0.7 → " + sa + ", but its row says \"10.0.0.1\"",
                          sc + "'s row holds 10.0.0.3, not in IP.DB"));

  // A claim of a DID whose row is not full quotes the empty text.
  ASSERT_FALSE(pkUpdate(bc_, Row(b, 1, false, "10.0.0.1:1"), 40));
  EditIndex([&](kv::Tx& tx) -> brova::Error {
    return tx.Bucket("ip")->Put("10.0.0.1" + std::string(1, '\0') + b, BE32(20));
  });
  EXPECT_THAT(IPCrossCheck(), ::testing::Contains("IP.DB 10.0.0.1 → " + sb + ", but its row says \"\""));
}

TEST_F(IPIndexTest, AStaleIndexIsRebuiltAtFirstUse) {
  const std::string a = DID(rng_), b = DID(rng_), c = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Claim(a, "10.0.0.1", 1)));
  ASSERT_FALSE(pkInsert(bc_, Claim(b, "10.0.0.2", 2)));
  ASSERT_FALSE(pkInsert(bc_, Row(c, 3)));
  // Left behind by an earlier process: a claim no row makes, and the older index folder.
  EditIndex([&](kv::Tx& tx) -> brova::Error {
    return tx.Bucket("ip")->Put("10.6.6.6" + std::string(1, '\0') + c, BE32(1));
  });
  ixCloseAll();  // as a new process finds the files
  std::filesystem::create_directories(home_.data("ix/old"));
  ASSERT_TRUE(std::filesystem::exists(home_.data("ip/ipdb")));

  LogLines log;
  EXPECT_THAT(IPList(bc_), ElementsAre("10.0.0.1", "10.0.0.2"));
  EXPECT_THAT(log.With("_IX_"), ElementsAre("_IX_ ipdb built from 3 PK rows"));
  EXPECT_FALSE(std::filesystem::exists(home_.data("ix")));
  // Once per process: later uses read the open index.
  EXPECT_TRUE(holdsIP(a));
  EXPECT_THAT(log.With("_IX_"), ElementsAre("_IX_ ipdb built from 3 PK rows"));
  EXPECT_EQ(std::filesystem::status(home_.data("ip/ipdb")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(IPIndexTest, AShortHeightIsSkippedAndReported) {
  const std::string a = DID(rng_, "a"), b = DID(rng_, "b");
  ASSERT_FALSE(pkInsert(bc_, Claim(a, "10.0.0.1", 10)));
  ASSERT_FALSE(pkInsert(bc_, Claim(b, "10.0.0.1", 20)));
  EditIndex([&](kv::Tx& tx) -> brova::Error {
    return tx.Bucket("ip")->Put("10.0.0.1" + std::string(1, '\0') + a, std::string("\x01\x02", 2));
  });
  LogLines log;
  EXPECT_EQ(IPHeldByOther(bc_, "10.0.0.1", a), b);
  // The first short value of the label in the process is reported.
  EXPECT_THAT(log.With("_KVSHORT_ ipHolder"),
              ElementsAre(::testing::StartsWith("_KVSHORT_ ipHolder: value of 2 bytes, a number needs 4")));
  EXPECT_FALSE(holdsIP(a));
  EXPECT_TRUE(holdsIP(b));
}

TEST_F(IPIndexTest, DBlessFormsAskAConnector) {
  const std::string did = DID(rng_);
  std::string upper = did;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Result<std::string> held = std::string("\"" + did + "\"");
  Result<std::string> status = std::string(R"({"row":{"pk":")" + did + R"(","height":7},"n":3})");
  Result<std::string> list = std::string(R"(["10.0.0.1","10.0.0.2"])");
  regtest::FakeConnector oc(bc_, [&](std::string_view fn, std::string_view) -> Result<std::string> {
    if (fn == "IPHeldByOther") return held;
    if (fn == "IPStatus") return status;
    if (fn == "IPList") return list;
    return brova::Fail(brova::Error::New("unexpected"));
  });
  LogLines log;
  EXPECT_EQ(IPHeldByOther(bc_, "10.0.0.1", upper), did);
  EXPECT_EQ(IPHeldByOther(bc_, "", upper), "");  // no call for no IP
  const callIPStatusOut got = IPStatus(bc_, "10.0.0.1", 4);
  ASSERT_NE(got.Row, nullptr);
  EXPECT_EQ(got.Row->PK, did);
  EXPECT_EQ(got.Row->Height, 7u);
  EXPECT_EQ(got.N, 0);
  EXPECT_THAT(IPList(bc_), ElementsAre("10.0.0.1", "10.0.0.2"));
  EXPECT_TRUE(ipCount().error().Is(errNoLocalPKDB()));
  EXPECT_THAT(oc.Calls(),
              ElementsAre(std::pair<std::string, std::string>("IPHeldByOther", R"({"ip":"10.0.0.1","id":")" + did + "\"}"),
                          std::pair<std::string, std::string>("IPStatus", R"({"ip":"10.0.0.1","n":4})"),
                          std::pair<std::string, std::string>("IPList", "null")));

  const brova::Error boom = brova::Error::New("boom");
  held = status = list = brova::Fail(boom);
  EXPECT_EQ(IPHeldByOther(bc_, "10.0.0.1", did), "");
  EXPECT_EQ(IPStatus(bc_, "10.0.0.1", 4).Row, nullptr);
  EXPECT_THAT(IPList(bc_), IsEmpty());
  EXPECT_THAT(log.With("_OC_"), ElementsAre("_OC_ IPHeldByOther: boom", "_OC_ IPStatus: boom", "_OC_ IPList: boom"));
  EXPECT_FALSE(std::filesystem::exists(home_.data("ip")));
}

// Only the named-call forms may run without a database: building the index stops the process.
TEST_F(IPIndexTest, ADBlessNodeNeverBuildsTheIndex) {
  // Forked without running the test again, the child uses this test's home and leaves
  // nothing behind.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        NoDB.store(true);
        ipDB();
      },
      "_IX_ ipdb: a DB-less client has no local PKDB");
}

}  // namespace
}  // namespace blockchain
