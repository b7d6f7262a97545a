// The name index over real LMDB files: name entries, names moving between DIDs in either
// order of updates, damaged values, NameOf on registered names and the DB-less NameOf.
#include "blockchain/registry/name_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "blockchain/model/records.h"
#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/registry.h"
#include "brova/base/json.h"
#include "kv/kv.h"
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

std::string Holder(BlockChain& bc, std::string_view name) {
  auto rec = NameOf(bc, name);
  return rec ? rec->PK + "@" + std::to_string(rec->H) : "<none>";
}

class NameIndexTest : public ::testing::Test {
 protected:
  TempHome home_;
  chaintest::TestChain bc_;
  std::mt19937_64 rng_{11};
};

TEST_F(NameIndexTest, NameEntriesSplitAtTheLastBar) {
  const struct {
    std::string entry, name;
    uint32_t h;
  } cases[] = {
      {"alice|1200", "alice", 1200},
      {"a|b|7", "a|b", 7},
      {"bob", "bob", 0},
      {"x|", "x|", 0},
      {"x|12a", "x|12a", 0},
      {"x|-1", "x|-1", 0},
      {"x|4294967295", "x", 4294967295u},
      {"x|4294967296", "x|4294967296", 0},
      {"|5", "", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameEntry(c.entry), std::make_pair(c.name, c.h)) << c.entry;
  }
  Node row = Row("did", 1);
  row.Names = {"alice|3", "a|b|4", "plain"};
  EXPECT_THAT(NamesOfRow(&row), ElementsAre("alice", "a|b", "plain"));
  EXPECT_THAT(NamesOfRow(nullptr), IsEmpty());
}

TEST_F(NameIndexTest, ANameMovesBetweenDIDs) {
  const std::string a = DID(rng_), b = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(a, 1)));
  ASSERT_FALSE(pkInsert(bc_, Row(b, 2)));
  ASSERT_FALSE(pkNames(bc_, a, "alice", 10, true));
  ASSERT_FALSE(pkNames(bc_, a, "anna", 11, true));
  EXPECT_EQ(Holder(bc_, "alice"), a + "@10");
  EXPECT_EQ(Holder(bc_, "anna"), a + "@11");
  EXPECT_EQ(Holder(bc_, "nobody"), "<none>");

  // A's update first, then B's.
  ASSERT_FALSE(pkNames(bc_, a, "alice", 20, false));
  EXPECT_EQ(Holder(bc_, "alice"), "<none>");
  EXPECT_EQ(Holder(bc_, "anna"), a + "@11");
  ASSERT_FALSE(pkNames(bc_, b, "alice", 20, true));
  EXPECT_EQ(Holder(bc_, "alice"), b + "@20");

  // B's update first, then A's: A's leaves B's record alone.
  ASSERT_FALSE(pkNames(bc_, b, "anna", 30, true));
  EXPECT_EQ(Holder(bc_, "anna"), b + "@30");
  ASSERT_FALSE(pkNames(bc_, a, "anna", 30, false));
  EXPECT_EQ(Holder(bc_, "anna"), b + "@30");

  // A removed DID loses its names; names it no longer holds stay with their holders.
  ASSERT_FALSE(pkNames(bc_, a, "ada", 31, true));
  ASSERT_FALSE(pkRemove(bc_, a));
  EXPECT_EQ(Holder(bc_, "ada"), "<none>");
  EXPECT_EQ(Holder(bc_, "alice"), b + "@20");
  ASSERT_FALSE(pkCutRange(bc_, b, 30, 30));
  EXPECT_EQ(Holder(bc_, "anna"), "<none>");
  EXPECT_EQ(Holder(bc_, "alice"), b + "@20");
}

TEST_F(NameIndexTest, DamagedValuesAreIgnored) {
  const std::string a = DID(rng_), b = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(a, 1)));
  ASSERT_FALSE(pkInsert(bc_, Row(b, 2)));
  ASSERT_FALSE(pkNames(bc_, a, "alice", 10, true));
  ASSERT_FALSE(pkNames(bc_, b, "bob", 11, true));
  ASSERT_FALSE(nameDB()->Update([&](kv::Tx& tx) -> brova::Error {
    // A's list no longer decodes; bob's record neither.
    if (brova::Error e = tx.Bucket("pk")->Put(a, "[\"alice\"")) return e;
    return tx.Bucket("name")->Put("bob", "{not json");
  }));
  EXPECT_EQ(Holder(bc_, "bob"), "<none>");
  // A's list counts as empty: its old record is not found through it, the new one is written.
  ASSERT_FALSE(pkNames(bc_, a, "alice", 20, false));
  EXPECT_EQ(Holder(bc_, "alice"), a + "@10");
  ASSERT_FALSE(pkNames(bc_, a, "amy", 21, true));
  EXPECT_EQ(Holder(bc_, "amy"), a + "@21");
  // An undecodable record is not removed on behalf of the DID: B dropping bob keeps it.
  ASSERT_FALSE(pkNames(bc_, b, "bob", 22, false));
  std::string raw;
  ASSERT_FALSE(nameDB()->View([&](kv::Tx& tx) -> brova::Error {
    raw = std::string(AsText(*tx.Bucket("name")->Get("bob")));
    return {};
  }));
  EXPECT_EQ(raw, "{not json");

  // A fresh process rebuilds the index from the rows.
  ixCloseAll();
  LogLines log;
  EXPECT_EQ(Holder(bc_, "alice"), "<none>");
  EXPECT_EQ(Holder(bc_, "amy"), a + "@21");
  EXPECT_EQ(Holder(bc_, "bob"), "<none>");
  EXPECT_THAT(log.With("_IX_"), ElementsAre("_IX_ namedb built from 2 PK rows"));
}

TEST_F(NameIndexTest, NameOfSeesRegisteredNames) {
  const std::string a = DID(rng_, "cafe");
  ASSERT_FALSE(pkInsert(bc_, Row(a, 1)));
  ASSERT_FALSE(pkNames(bc_, a, "cafe", 5, true));
  ASSERT_TRUE(NameOf(bc_, "cafe"));
  EXPECT_EQ(NameOf(bc_, "cafe")->PK, a);
  EXPECT_EQ(NameOf(bc_, "tea"), std::nullopt);
}

TEST_F(NameIndexTest, DBlessNameOfAsksAConnector) {
  const std::string did = DID(rng_);
  Result<std::string> answer = std::string(R"({"pk":")" + did + R"(","h":12})");
  regtest::FakeConnector oc(bc_, [&](std::string_view, std::string_view) { return answer; });
  LogLines log;
  EXPECT_EQ(Holder(bc_, "alice"), did + "@12");
  answer = std::string("null");
  EXPECT_EQ(Holder(bc_, "bob"), "<none>");
  answer = brova::Fail(brova::Error::New("boom"));
  EXPECT_EQ(Holder(bc_, "carol"), "<none>");
  EXPECT_THAT(oc.Calls(), ElementsAre(std::pair<std::string, std::string>("NameOf", "\"alice\""),
                                      std::pair<std::string, std::string>("NameOf", "\"bob\""),
                                      std::pair<std::string, std::string>("NameOf", "\"carol\"")));
  EXPECT_THAT(log.With("_OC_"), ElementsAre("_OC_ NameOf: boom"));
}

}  // namespace
}  // namespace blockchain
