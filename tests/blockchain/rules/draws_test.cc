/*
 * Checks how nodes are drawn from the registry for a height, and that a draw does not depend on
 * the order in which the rows arrived. The tests fill a store with rows, then draw with
 * roSetLocal, which takes the seed from its caller, or with chooseNewNodeLocal, which finds the
 * block hash itself and goes through the draw cache. Later tests cover that cache, the leaf and
 * directory listings and the JSON named calls. NoDB outlives a single test, so a test that sets it
 * has to put it back.
 */
#include "blockchain/rules/draws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "blockchain/chain/named_call_dispatch.h"
#include "blockchain/model/genesis.h"
#include "blockchain/registry/registry_keys.h"
#include "brova/base/json.h"
#include "utils/data_paths.h"
#include "../rules_test_util.h"

namespace blockchain {
namespace {

using rulestest::DID;
using rulestest::TempHome;

// Fills the hash with consecutive bytes from seed * 31, wrapping at 256; as 31 is odd, different
// seeds differ in the first byte. Seed 9 starts at 279, stored as 23.
common::Hash HashOf(uint8_t seed) {
  common::Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed * 31 + i);
  return h;
}

// Full rows 0..n-1 registered at i % 40 (and one client row per ten), inserted in the given
// order.
void Populate(BlockChain& bc, unsigned n, bool reverse) {
  std::vector<unsigned> order(n);
  for (unsigned i = 0; i < n; ++i) order[i] = reverse ? n - 1 - i : i;
  for (unsigned i : order) {
    // Rows whose i divides by ten are the clients. A failed ASSERT leaves this function but not
    // the test that called it.
    ASSERT_FALSE(pkInsert(bc, rulestest::Row(DID(i), i % 40, i % 10 != 0, rulestest::AddressOf(i))));
  }
}

struct Draws {
  std::vector<DIDList> lists;
};

Draws DrawSome() {
  Draws out;
  // Each height adds three lists in a fixed order (queue, full cell, client cell), so height
  // number n starts at index 3 * n. With rows registered at 0 to 39 and a lag of ten, 49 is the
  // first height at which the last rows are old enough.
  for (uint32_t h : {0u, 9u, 15u, 30u, 49u, 50u, 1000u}) {
    auto wq = roSetLocal(h, ROUsage::kWorkerQueue, {});
    EXPECT_TRUE(wq);
    out.lists.push_back(*wq);
    // The cast keeps the low eight bits, so 1000 seeds with 232; the seven heights still give
    // seven distinct seeds.
    const common::Hash seed = HashOf(static_cast<uint8_t>(h));
    for (ROUsage u : {ROUsage::kStarCellFull, ROUsage::kStarCellClient}) {
      auto star = roSetLocal(h, u, ByteView(seed.data(), seed.size()));
      EXPECT_TRUE(star);
      out.lists.push_back(*star);
    }
  }
  return out;
}

// Each scope has a TempHome of its own, so the second Populate starts from a separate store. The
// lists must match in order, not just in membership, although the rows went in from opposite ends.
TEST(Draws, TwoStoresOfTheSameRowsDrawTheSameOrderedLists) {
  chaintest::TestChain bc;
  Draws a, b;
  {
    TempHome home;
    Populate(bc, 300, false);
    a = DrawSome();
  }
  {
    TempHome home;
    Populate(bc, 300, true);
    b = DrawSome();
  }
  ASSERT_EQ(a.lists.size(), b.lists.size());
  for (size_t i = 0; i < a.lists.size(); ++i) EXPECT_EQ(a.lists[i], b.lists[i]) << "draw " << i;
  // The shapes: 23 for the queue once enough nodes are old enough, 8 and 5 for the cells.
  EXPECT_EQ(a.lists[3 * 6].size(), 23u);  // h = 1000
  EXPECT_EQ(a.lists[3 * 6 + 1].size(), 8u);
  EXPECT_EQ(a.lists[3 * 6 + 2].size(), 5u);
  // Different seeds give different draws; client rows are never drawn.
  EXPECT_NE(a.lists[3 * 5], a.lists[3 * 6]);
  std::set<std::string> clients;
  for (unsigned i = 0; i < 300; i += 10) clients.insert(DID(i));
  for (const DIDList& l : a.lists) {
    std::set<std::string> distinct(l.begin(), l.end());
    EXPECT_EQ(distinct.size(), l.size());
    for (const std::string& did : l) EXPECT_FALSE(clients.contains(did)) << "a client row was drawn";
  }
}

TEST(Draws, OnlyNodesTenHeightsOldCanBeDrawn) {
  chaintest::TestChain bc;
  TempHome home;
  const std::string genesis = Genesis_NodeID();
  ASSERT_FALSE(pkInsert(bc, rulestest::Row(genesis, 0, true, "198.18.0.1:17939")));
  ASSERT_FALSE(pkInsert(bc, rulestest::Row(DID(1), 5, true, rulestest::AddressOf(1))));
  ASSERT_FALSE(pkInsert(bc, rulestest::Row(DID(2), 3, false)));  // a client: never drawn

  // The lag puts the base at 14 - 10 = 4. DID(2), registered at 3, is old enough and stays out
  // because it is a client; DID(1), registered at 5, is one height too young.
  EXPECT_EQ(roSetLocal(14, ROUsage::kWorkerQueue, {}), DIDList{genesis});
  auto at15 = roSetLocal(15, ROUsage::kWorkerQueue, {});
  ASSERT_TRUE(at15);
  // At 15 the base is 5 and DID(1) becomes eligible, but the queries may all land on one node, so
  // one name is as valid as two.
  EXPECT_LE(at15->size(), 2u);
  for (const std::string& did : *at15) EXPECT_TRUE(did == genesis || did == DID(1)) << did;
}

TEST(Draws, AnEmptyRegistryDrawsTheGenesisNode) {
  TempHome home;
  EXPECT_EQ(roSetLocal(100, ROUsage::kWorkerQueue, {}), DIDList{Genesis_NodeID()});
}

// With three full nodes and a set of 23 the draw asks 46 queries and keeps what they found.
TEST(Draws, ASmallRegistryStopsAfterTwiceTheSetSize) {
  chaintest::TestChain bc;
  TempHome home;
  for (unsigned i = 1; i <= 3; ++i) {
    ASSERT_FALSE(pkInsert(bc, rulestest::Row(DID(i), 0, true, rulestest::AddressOf(i))));
  }
  const uint32_t h = 77;
  auto got = roSetLocal(h, ROUsage::kWorkerQueue, {});
  ASSERT_TRUE(got);
  EXPECT_LE(got->size(), 3u);

  LeafWalker walker(leafb::kFull, h - kDrawLag);
  DIDList want;
  // The first query is h + 1 as four big-endian bytes, here 0, 0, 0, 78; filling just the last
  // byte works while h + 1 stays below 256.
  const Bytes q = {0, 0, 0, static_cast<uint8_t>(h + 1)};
  for (int k = 0; k < 46; ++k) {
    Bytes query = q;
    // Query 0 is the bare prefix; later ones append k in ASCII digits, so k = 12 adds '1' and '2'.
    if (k > 0) {
      for (char d : std::to_string(k)) query.push_back(static_cast<uint8_t>(d));
    }
    auto did = walker.Answer(query);
    ASSERT_TRUE(did);
    // A repeated answer uses up a query but adds no name, and the first appearance fixes the
    // order. So 46 queries, twice 23, end with at most three names.
    if (std::ranges::find(want, *did) == want.end()) want.push_back(*did);
  }
  EXPECT_EQ(*got, want);
}

TEST(Draws, StarCellsNeedABlockHash) {
  TempHome home;
  chaintest::TestChain bc;
  Populate(bc, 30, false);
  const uint8_t short_hash[3] = {1, 2, 3};
  auto bad = roSetLocal(40, ROUsage::kStarCellFull, ByteView(short_hash, 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no block hash at H_40 for a star-cell question");

  // No hash is passed here: the function looks for block 41 itself, and since none is stored yet
  // the error names the block instead of the hash.
  auto missing = chooseNewNodeLocal(bc, 41, ROUsage::kStarCellClient);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no block H_41 for a star-cell question");

  // The seed is the stored block's hash with its last four bytes mixed with the height.
  auto block = rulestest::MakeBlock(41, DID(1));
  rulestest::Store(bc, *block);
  const common::Hash hash = BlockHash(*block);
  auto got = chooseNewNodeLocal(bc, 41, ROUsage::kStarCellClient);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *roSetLocal(41, ROUsage::kStarCellClient, ByteView(hash.data(), 32)));
  EXPECT_EQ(got->size(), 5u);
}

TEST(DrawCache, EvictsEntriesFarBelowANewOneAndRefusesStaleWalks) {
  DrawCache cache;
  // A miss still hands out the current generation, which a later Store has to present.
  const uint64_t g = cache.Find(0, ROUsage::kWorkerQueue).generation;
  ASSERT_TRUE(cache.Store(807, ROUsage::kWorkerQueue, {"a"}, g));
  ASSERT_TRUE(cache.Store(807, ROUsage::kStarCellFull, {"b"}, g));
  ASSERT_TRUE(cache.Store(808, ROUsage::kWorkerQueue, {"c"}, g));
  ASSERT_TRUE(cache.Store(8192, ROUsage::kWorkerQueue, {"d"}, g));  // not above the span
  EXPECT_EQ(cache.Size(), 4u);
  // 9000 - 8192 = 808 is the lowest height kept, so both usages stored at 807 go and 808 stays.
  ASSERT_TRUE(cache.Store(9000, ROUsage::kWorkerQueue, {"e"}, g));
  EXPECT_FALSE(cache.Has(807, ROUsage::kWorkerQueue));
  EXPECT_FALSE(cache.Has(807, ROUsage::kStarCellFull));
  EXPECT_TRUE(cache.Has(808, ROUsage::kWorkerQueue));
  EXPECT_TRUE(cache.Has(9000, ROUsage::kWorkerQueue));
  EXPECT_EQ(cache.Find(808, ROUsage::kWorkerQueue).hit, DIDList{"c"});

  // A walk that began before a forget is not stored after it.
  const uint64_t before = cache.Find(5, ROUsage::kWorkerQueue).generation;
  // Forget also makes generations handed out earlier invalid; otherwise a list computed from the
  // old rows could enter the emptied cache.
  cache.Forget();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(cache.Store(5, ROUsage::kWorkerQueue, {"x"}, before));
  EXPECT_FALSE(cache.Has(5, ROUsage::kWorkerQueue));
}

TEST(DrawCache, KeepsOnlyDrawsTheStoreHasReachedAndForgetsOnEveryBlock) {
  TempHome home;
  chaintest::TestChain bc;
  Populate(bc, 50, false);
  DrawCache& cache = drawCache();
  EXPECT_TRUE(chooseNewNodeLocal(bc, 30, ROUsage::kWorkerQueue));
  EXPECT_FALSE(cache.Has(30, ROUsage::kWorkerQueue));  // no block stored yet

  rulestest::Store(bc, *rulestest::MakeBlock(20, DID(1)));
  EXPECT_EQ(cache.Size(), 0u);
  // The base of 30 is 20, exactly the top block, so this draw is kept.
  auto at30 = chooseNewNodeLocal(bc, 30, ROUsage::kWorkerQueue);
  ASSERT_TRUE(at30);
  EXPECT_TRUE(cache.Has(30, ROUsage::kWorkerQueue));
  EXPECT_TRUE(chooseNewNodeLocal(bc, 31, ROUsage::kWorkerQueue));
  EXPECT_FALSE(cache.Has(31, ROUsage::kWorkerQueue));  // its base, 21, is above the top

  // A hit answers a copy: changing it leaves the cache alone.
  auto again = chooseNewNodeLocal(bc, 30, ROUsage::kWorkerQueue);
  ASSERT_TRUE(again);
  again->clear();
  EXPECT_EQ(*chooseNewNodeLocal(bc, 30, ROUsage::kWorkerQueue), *at30);

  // Replacing or removing a block empties the cache: star cells are seeded by block hashes.
  rulestest::Store(bc, *rulestest::MakeBlock(20, DID(2)));
  EXPECT_FALSE(cache.Has(30, ROUsage::kWorkerQueue));
  ASSERT_TRUE(chooseNewNodeLocal(bc, 30, ROUsage::kWorkerQueue));
  ASSERT_TRUE(cache.Has(30, ROUsage::kWorkerQueue));
  ASSERT_TRUE(blockDel(bc, 20));
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(LeafPrefix, ListsTheBucketUpToTheHeight) {
  chaintest::TestChain bc;
  TempHome home;
  // Three DIDs in one leaf, registered at 2, 4 and 9.
  const std::string a = DID(1);
  std::vector<std::string> same_leaf = {a};
  for (unsigned n = 2; same_leaf.size() < 3; ++n) {
    if (pkIndex(DID(n)) == pkIndex(a)) same_leaf.push_back(DID(n));
  }
  // The heights are out of insertion order, so a listing by height cannot be mistaken for one by
  // insertion.
  const uint32_t regs[] = {9, 2, 4};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(pkInsert(bc, rulestest::Row(same_leaf[i], regs[i], i != 2, rulestest::AddressOf(i + 1))));
  }
  auto leaf = openLeaf(pkIndex(a), false, 0);
  ASSERT_TRUE(leaf && *leaf);
  // The bound is inclusive: the rows at 2 and 4 are listed and the one at 9 is not. kTag lists
  // clients and full nodes alike, while kFull drops same_leaf[2], the client.
  EXPECT_EQ(leafPrefix(**leaf, leafb::kTag, 4), (DIDList{same_leaf[1], same_leaf[2]}));
  EXPECT_EQ(leafPrefix(**leaf, leafb::kFull, 4), (DIDList{same_leaf[1]}));
  EXPECT_EQ(leafPrefix(**leaf, leafb::kTag, 1), DIDList{});
  EXPECT_EQ(leafPrefix(**leaf, leafb::kTag, kLatestHeight),
            (DIDList{same_leaf[1], same_leaf[2], same_leaf[0]}));
  EXPECT_EQ(leafPrefix(**leaf, "nosuchbucket", kLatestHeight), DIDList{});
}

TEST(NumericEntries, NumbersInAscendingOrderOthersSkipped) {
  TempHome home;
  const std::string dir = home.path() + "/n";
  std::filesystem::create_directories(dir);
  // Text order would put 10 before 9, and 007 counts as 7.
  for (const char* name : {"10", "9", "x", "007"}) std::ofstream(dir + "/" + name) << "";
  EXPECT_EQ(numericEntries(dir), (std::vector<uint64_t>{7, 9, 10}));
  EXPECT_TRUE(numericEntries(dir + "/missing").empty());
}

TEST(RandomExistingDID, AnyRegisteredDIDAndNoneWithoutADatabase) {
  TempHome home;
  chaintest::TestChain bc;
  ASSERT_FALSE(pkInsert(bc, rulestest::Row(DID(7), 5, false)));  // a client row
  const uint8_t q[16] = {9};
  // Clients count here, unlike in the draws, but the lag of ten still applies: 15 reaches the row
  // registered at 5, while 14 falls back to the genesis node.
  EXPECT_EQ(RandomExistingDID(bc, 15, ByteView(q, 16)), DID(7));
  EXPECT_EQ(RandomExistingDID(bc, 14, ByteView(q, 16)), Genesis_NodeID());
  NoDB.store(true);
  auto none = RandomExistingDID(bc, 20, ByteView(q, 16));
  // Put back before the assertions, since a failed ASSERT returns at once and would leave the flag
  // set for later tests.
  NoDB.store(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "a client keeps no ROPKDB");
}

TEST(RemoveROdb, DeletesTheOldDrawIndexOnce) {
  TempHome home;
  std::ofstream(utils::GetRealPath("ro.db")) << "old";
  EXPECT_TRUE(removeROdb());
  EXPECT_FALSE(removeROdb());
}

TEST(ChooseNewNode, ADBLessNodeAsksItsConnector) {
  chaintest::TestChain bc;
  std::string asked;
  NoDB.store(true);
  bc.connector.call = [&](std::string_view fn, std::string_view in) -> brova::Result<std::string> {
    asked = std::string(fn) + " " + std::string(in);
    return std::string("[\"x\",\"y\"]");
  };
  auto got = ChooseNewNode(bc, 12, ROUsage::kStarCellFull);
  bc.connector.call = nullptr;
  NoDB.store(false);
  EXPECT_EQ(asked, "ChooseNewNode {\"h\":12,\"u\":1}");
  EXPECT_EQ(got, (DIDList{"x", "y"}));
}

// The dispatcher answers the draw names from these rules.
TEST(NamedCalls, ChooseNewNodeAndROSetAnswerTheLocalDraws) {
  TempHome home;
  chaintest::TestChain bc;
  Populate(bc, 60, false);
  auto block = rulestest::MakeBlock(45, DID(3));
  rulestest::Store(bc, *block);
  const common::Hash hash = BlockHash(*block);

  auto wq = Call(bc, "ChooseNewNode", "{\"h\":45,\"u\":0}");
  ASSERT_TRUE(wq) << wq.error().Message();
  EXPECT_EQ(*wq, brova::json::Encode(*roSetLocal(45, ROUsage::kWorkerQueue, {})));
  auto star = Call(bc, "ChooseNewNode", "{\"h\":45,\"u\":1}");
  ASSERT_TRUE(star) << star.error().Message();
  EXPECT_EQ(*star, brova::json::Encode(*roSetLocal(45, ROUsage::kStarCellFull, ByteView(hash.data(), 32))));

  const std::string roh = brova::json::Encode(hash.ToB());
  auto ro = Call(bc, "ROSet", "{\"h\":45,\"u\":1,\"roh\":" + roh + "}");
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_EQ(*ro, *star);
  // Block 45 is stored, yet ROSet does not look its hash up: without roh it fails. ChooseNewNode
  // takes no hash and needs the block instead.
  auto ro_missing = Call(bc, "ROSet", "{\"h\":45,\"u\":2}");
  ASSERT_FALSE(ro_missing);
  EXPECT_EQ(ro_missing.error().Message(), "no block hash at H_45 for a star-cell question");
  auto no_block = Call(bc, "ChooseNewNode", "{\"h\":46,\"u\":2}");
  ASSERT_FALSE(no_block);
  EXPECT_EQ(no_block.error().Message(), "no block H_46 for a star-cell question");
}

}  // namespace
}  // namespace blockchain
