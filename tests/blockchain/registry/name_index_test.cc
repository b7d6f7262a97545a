// The name index over real LMDB files: name entries, names moving between DIDs in either
// order of updates, damaged values, the package's NameOwner hook and the DB-less NameOf.
#include "blockchain/registry/name_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "blockchain/model/hooks.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_hooks.h"
#include "blockchain/registry/registry_ix.h"
#include "brova/json.h"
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

std::string Holder(std::string_view name) {
  auto rec = NameOf(name);
  return rec ? rec->PK + "@" + std::to_string(rec->H) : "<none>";
}

class NameIndexTest : public ::testing::Test {
 protected:
  TempHome home_;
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
  ASSERT_FALSE(pkInsert(Row(a, 1)));
  ASSERT_FALSE(pkInsert(Row(b, 2)));
  ASSERT_FALSE(pkNames(a, "alice", 10, true));
  ASSERT_FALSE(pkNames(a, "anna", 11, true));
  EXPECT_EQ(Holder("alice"), a + "@10");
  EXPECT_EQ(Holder("anna"), a + "@11");
  EXPECT_EQ(Holder("nobody"), "<none>");

  // A's update first, then B's.
  ASSERT_FALSE(pkNames(a, "alice", 20, false));
  EXPECT_EQ(Holder("alice"), "<none>");
  EXPECT_EQ(Holder("anna"), a + "@11");
  ASSERT_FALSE(pkNames(b, "alice", 20, true));
  EXPECT_EQ(Holder("alice"), b + "@20");

  // B's update first, then A's: A's leaves B's record alone.
  ASSERT_FALSE(pkNames(b, "anna", 30, true));
  EXPECT_EQ(Holder("anna"), b + "@30");
  ASSERT_FALSE(pkNames(a, "anna", 30, false));
  EXPECT_EQ(Holder("anna"), b + "@30");

  // A removed DID loses its names; names it no longer holds stay with their holders.
  ASSERT_FALSE(pkNames(a, "ada", 31, true));
  ASSERT_FALSE(pkRemove(a));
  EXPECT_EQ(Holder("ada"), "<none>");
  EXPECT_EQ(Holder("alice"), b + "@20");
  ASSERT_FALSE(pkCutRange(b, 30, 30));
  EXPECT_EQ(Holder("anna"), "<none>");
  EXPECT_EQ(Holder("alice"), b + "@20");
}

TEST_F(NameIndexTest, DamagedValuesAreIgnored) {
  const std::string a = DID(rng_), b = DID(rng_);
  ASSERT_FALSE(pkInsert(Row(a, 1)));
  ASSERT_FALSE(pkInsert(Row(b, 2)));
  ASSERT_FALSE(pkNames(a, "alice", 10, true));
  ASSERT_FALSE(pkNames(b, "bob", 11, true));
  ASSERT_FALSE(nameDB()->Update([&](kv::Tx& tx) -> brova::Error {
    // A's list no longer decodes; bob's record neither.
    if (brova::Error e = tx.Bucket("pk")->Put(a, "[\"alice\"")) return e;
    return tx.Bucket("name")->Put("bob", "{not json");
  }));
  EXPECT_EQ(Holder("bob"), "<none>");
  // A's list counts as empty: its old record is not found through it, the new one is written.
  ASSERT_FALSE(pkNames(a, "alice", 20, false));
  EXPECT_EQ(Holder("alice"), a + "@10");
  ASSERT_FALSE(pkNames(a, "amy", 21, true));
  EXPECT_EQ(Holder("amy"), a + "@21");
  // An undecodable record is not removed on behalf of the DID: B dropping bob keeps it.
  ASSERT_FALSE(pkNames(b, "bob", 22, false));
  std::string raw;
  ASSERT_FALSE(nameDB()->View([&](kv::Tx& tx) -> brova::Error {
    raw = std::string(AsText(*tx.Bucket("name")->Get("bob")));
    return {};
  }));
  EXPECT_EQ(raw, "{not json");

  // A fresh process rebuilds the index from the rows.
  ixCloseAll();
  LogLines log;
  EXPECT_EQ(Holder("alice"), "<none>");
  EXPECT_EQ(Holder("amy"), a + "@21");
  EXPECT_EQ(Holder("bob"), "<none>");
  EXPECT_THAT(log.With("_IX_"), ElementsAre("_IX_ namedb built from 2 PK rows"));
}

TEST_F(NameIndexTest, NameOwnerSeesRegisteredNames) {
  InstallRegistryHooks();
  const std::string a = DID(rng_, "cafe");
  ASSERT_FALSE(pkInsert(Row(a, 1)));
  ASSERT_FALSE(pkNames(a, "cafe", 5, true));
  EXPECT_EQ(NameOwner("cafe"), a);
  EXPECT_EQ(NameOwner("tea"), std::nullopt);
  nameOwnerFn.Clear();
  shortestUniqueFn.Clear();
}

TEST_F(NameIndexTest, DBlessNameOfAsksAConnector) {
  const std::string did = DID(rng_);
  Result<std::string> answer = std::string(R"({"pk":")" + did + R"(","h":12})");
  regtest::FakeConnector oc([&](std::string_view, std::string_view) { return answer; });
  LogLines log;
  EXPECT_EQ(Holder("alice"), did + "@12");
  answer = std::string("null");
  EXPECT_EQ(Holder("bob"), "<none>");
  answer = brova::Fail(brova::Error::New("boom"));
  EXPECT_EQ(Holder("carol"), "<none>");
  EXPECT_THAT(oc.Calls(), ElementsAre(std::pair<std::string, std::string>("NameOf", "\"alice\""),
                                      std::pair<std::string, std::string>("NameOf", "\"bob\""),
                                      std::pair<std::string, std::string>("NameOf", "\"carol\"")));
  EXPECT_THAT(log.With("_OC_"), ElementsAre("_OC_ NameOf: boom"));
}

}  // namespace
}  // namespace blockchain
