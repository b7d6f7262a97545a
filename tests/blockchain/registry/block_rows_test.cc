// A block's reads of the registry: the rows as of h - 1 and at h, read the same way however
// often the same stored versions were read before.
#include "blockchain/registry/block_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_keys.h"
#include "brova/base/json.h"
#include "kv/kv.h"
#include "registry_test_util.h"

namespace blockchain {
namespace {

using regtest::DID;
using regtest::Row;
using regtest::TempHome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BlockRowsTest : public ::testing::Test {
 protected:
  TempHome home_;
  chaintest::TestChain bc_;
  std::mt19937_64 rng_{20261230};
};

std::string AddressOf(const Node* row) { return row == nullptr ? "<none>" : row->Address; }

// A version replaced at its own height, and names taken after it, read again by later blocks:
// each read answers what the store holds now and the names as of its own height.
TEST_F(BlockRowsTest, RereadVersionsAnswerTheStoreAsItIsNow) {
  const std::string a = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(a, 1, true, "10.0.0.1:1")));
  ASSERT_FALSE(pkUpdate(bc_, Row(a, 1, true, "10.0.0.2:1"), 3));
  {
    BlockRows rows(5);
    EXPECT_EQ(AddressOf(rows.Before(a)), "10.0.0.2:1");
  }
  // The same height written again, with a row of another length and one of the same length.
  for (const std::string address : {"10.0.0.33:1", "10.0.0.44:1"}) {
    ASSERT_FALSE(pkUpdate(bc_, Row(a, 1, true, address), 3));
    BlockRows later(5);
    EXPECT_EQ(AddressOf(later.Before(a)), address);
    BlockRows at(3);
    EXPECT_EQ(AddressOf(at.At(a)), address);
    EXPECT_EQ(AddressOf(at.Before(a)), "10.0.0.1:1");
  }
  ASSERT_FALSE(pkNames(bc_, a, "alice", 6, true));
  BlockRows before_name(6), after_name(7);
  ASSERT_NE(before_name.Before(a), nullptr);
  ASSERT_NE(after_name.Before(a), nullptr);
  EXPECT_THAT(before_name.Before(a)->Names, IsEmpty());
  EXPECT_THAT(after_name.Before(a)->Names, ElementsAre("alice|6"));
  EXPECT_EQ(AddressOf(after_name.Before(a)), "10.0.0.44:1");
}

// DIDs of one leaf read ahead together: a row that does not decode counts as none for its own
// DID only, and names taken by one DID stay with it.
TEST_F(BlockRowsTest, ReadsAheadOfOneLeafFailAlone) {
  // Three DIDs of one leaf, and one of another.
  std::map<LeafIndex, std::vector<std::string>> by_leaf;
  std::vector<std::string> same;
  while (same.empty()) {
    std::string did = DID(rng_);
    std::vector<std::string>& list = by_leaf[pkIndex(did)];
    list.push_back(std::move(did));
    if (list.size() == 3) same = list;
  }
  const std::string& good = same[0];
  const std::string& bad = same[1];
  const std::string& named = same[2];
  std::string other = DID(rng_);
  while (pkIndex(other) == pkIndex(good)) other = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(good, 1, true, "10.0.0.1:1")));
  ASSERT_FALSE(pkInsert(bc_, Row(bad, 1, true, "10.0.0.2:1")));
  ASSERT_FALSE(pkInsert(bc_, Row(named, 1, true, "10.0.0.3:1")));
  ASSERT_FALSE(pkInsert(bc_, Row(other, 1, true, "10.0.0.4:1")));
  ASSERT_FALSE(pkNames(bc_, named, "alice", 2, true));
  auto db = openLeaf(pkIndex(bad), false, 0);
  ASSERT_TRUE(db && *db);
  ASSERT_FALSE((*db)->Update([&](kv::Tx& tx) -> brova::Error {
    return tx.Bucket(leafb::kRowV)->Put(VersionKey(bad, 1), BE32(1) + "{\"id\": [");
  }));

  BlockRows rows(5);
  rows.Prefetch({named, bad, other, good});
  EXPECT_EQ(AddressOf(rows.Before(good)), "10.0.0.1:1");
  EXPECT_EQ(rows.Before(bad), nullptr);
  EXPECT_EQ(AddressOf(rows.Before(other)), "10.0.0.4:1");
  ASSERT_NE(rows.Before(named), nullptr);
  EXPECT_THAT(rows.Before(named)->Names, ElementsAre("alice|2"));
  EXPECT_THAT(rows.Before(good)->Names, IsEmpty());
}

// Before and At answer what the registry's own as-of reads answer (as of h - 1, and as of h
// where a version is stored at exactly h) for every height, over versions at consecutive and
// scattered heights, at height 0, with names taken and given up between them, and with a
// stray key of the DID's between two of its versions.
TEST_F(BlockRowsTest, ReadsAnswerAsTheAsOfReads) {
  const std::string a = DID(rng_), b = DID(rng_), c = DID(rng_);
  std::map<std::string, std::set<uint32_t>> versions = {{a, {1, 3, 4, 7}}, {b, {0, 1, 6}}, {c, {5}}};
  for (const auto& [did, heights] : versions) {
    for (uint32_t h : heights) {
      const Node row = Row(did, *heights.begin(), true, "10.0." + std::to_string(h) + ".1:1");
      ASSERT_FALSE(h == *heights.begin() ? pkInsert(bc_, row) : pkUpdate(bc_, row, h));
    }
  }
  ASSERT_FALSE(pkNames(bc_, a, "alice", 3, true));
  ASSERT_FALSE(pkNames(bc_, a, "alice", 5, false));
  ASSERT_FALSE(pkNames(bc_, b, "bob", 1, true));
  auto db = openLeaf(pkIndex(a), false, 0);
  ASSERT_TRUE(db && *db);
  ASSERT_FALSE((*db)->Update([&](kv::Tx& tx) -> brova::Error {
    return tx.Bucket(leafb::kRowV)->Put(VersionKey(a, 3) + "x", BE32(1) + "{}");
  }));

  const auto text = [](const Node* row) { return row == nullptr ? std::string("<none>") : brova::json::Encode(*row); };
  for (uint32_t h = 0; h <= 9; ++h) {
    for (const auto& [did, heights] : versions) {
      SCOPED_TRACE(::testing::Message() << "H_" << h << " " << did.substr(0, 8));
      const NodePtr before = h == 0 ? nullptr : *pkAsOfLocal(did, h - 1);
      const NodePtr at = heights.contains(h) ? *pkAsOfLocal(did, h) : nullptr;
      BlockRows rows(h);
      EXPECT_EQ(text(rows.Before(did)), text(before.get()));
      EXPECT_EQ(text(rows.At(did)), text(at.get()));
    }
  }
}

}  // namespace
}  // namespace blockchain
