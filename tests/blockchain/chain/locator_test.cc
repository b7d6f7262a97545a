// Block locators and the inventory that answers them, over a real chain of passive blocks:
// the exact heights of a walk, the walk that meets a missing block, and the first block and
// count sent for locators that match, do not match or are empty, with stop entries below
// and above the first block; and the locator kept while the tip stands.
#include "blockchain/chain/locator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/handle/registries.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "../handle_test_util.h"

namespace blockchain {
namespace {

using handletest::LogLines;
using handletest::TempHome;
using ::testing::ElementsAreArray;

std::vector<uint32_t> Heights(const BlockLocator& l) {
  std::vector<uint32_t> out;
  for (const auto& e : l) out.push_back(e->Height);
  return out;
}

// A locator holds shared pointers, so comparing two locators directly would compare addresses;
// copying out height and hash compares the contents.
std::vector<std::pair<uint32_t, common::Hash>> Entries(const BlockLocator& l) {
  std::vector<std::pair<uint32_t, common::Hash>> out;
  for (const auto& e : l) out.emplace_back(e->Height, e->Hash);
  return out;
}

// Counts down with both ends included, so Range(13, 2) has twelve entries. The break comes before
// the decrement, which lets down_to be 0 without wrapping. The start must not be below down_to, or
// h wraps past zero.
std::vector<uint32_t> Range(uint32_t from, uint32_t down_to) {
  std::vector<uint32_t> out;
  for (uint32_t h = from;; --h) {
    out.push_back(h);
    if (h == down_to) break;
  }
  return out;
}

std::vector<uint32_t> Concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One chain of 1001 passive blocks for the whole suite: building it is the slow part.
class LocatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempHome>();
    bc_ = std::make_unique<chaintest::TestChain>();
    ASSERT_TRUE(LoadBlock(*bc_));
    for (uint32_t h = 1; h <= 1000; ++h) {
      ASSERT_TRUE(Append_Block(*bc_, handletest::Passive(*GetLatest(*bc_))));
    }
  }
  // The chain is released before the home it was built in.
  static void TearDownTestSuite() {
    bc_.reset();
    home_.reset();
  }
  // The suite shares one home while other tests make their own, so it is entered again before each
  // test.
  void SetUp() override { home_->Enter(); }

  // A height without a block fails the test and yields a zero hash, so it cannot pass for a real
  // entry.
  static HashLocator Entry(uint32_t h) {
    BlockPtr b = readHeightLocal(*bc_, h);
    EXPECT_NE(b, nullptr) << h;
    return HashLocator{h, b ? BlockHash(*b) : common::Hash{}};
  }
  static BlockLocator LocatorOf(std::vector<uint32_t> heights) {
    BlockLocator out;
    for (uint32_t h : heights) out.push_back(std::make_shared<HashLocator>(Entry(h)));
    return out;
  }

  static inline std::unique_ptr<TempHome> home_;
  static inline std::unique_ptr<chaintest::TestChain> bc_;
};

// A walk takes twelve heights one apart, then doubles its step from 2 and ends at genesis. From
// 100 that is 100 to 89, then 87, 83, 75, 59 and 27; the next step of 64 would pass below zero, so
// 0 closes the list.
TEST_F(LocatorTest, HeightsOfAWalk) {
  struct Case {
    uint32_t tip;
    std::vector<uint32_t> want;
  } cases[] = {
      {0, {0}},
      {5, {5, 4, 3, 2, 1, 0}},
      {13, Concat(Range(13, 2), {0})},
      {100, Concat(Range(100, 89), {87, 83, 75, 59, 27, 0})},
      {1000, Concat(Range(1000, 990), {989, 987, 983, 975, 959, 927, 863, 735, 479, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tip);
    const HashLocator start = Entry(c.tip);
    const BlockLocator l = BlockLocatorFromHash(*bc_, start);
    EXPECT_THAT(Heights(l), ElementsAreArray(c.want));
    // A growing vector may end with spare room, so equality here means the length was worked out
    // beforehand: 18 entries for tip 100.
    EXPECT_EQ(l.capacity(), c.want.size()) << "the room reserved is the room used";
    for (const auto& e : l) EXPECT_EQ(e->Hash, Entry(e->Height).Hash) << e->Height;
  }
  // Row 4 is the walk from 1000, the tip of this chain, so reordering the table breaks this line.
  EXPECT_THAT(Heights(LatestBlockLocator(*bc_)), ElementsAreArray(cases[4].want));
  EXPECT_EQ(String(LocatorOf({5, 4, 0})), "[5 4 0]");
}

// Sending starts one above the first entry whose hash the chain holds, or at 1 when none matches.
// The count is the smallest of the cap, the blocks left up to 1000, and the distance to a stop
// that is not below the first block. After a match at 600, stop 650 gives 50 and no stop gives 400
// under a cap of 500; stop 300 is ignored, so the cap of 20 applies.
TEST_F(LocatorTest, InventoryOfALocator) {
  const HashLocator none{0, {}};
  struct Case {
    const char* name;
    BlockLocator locator;
    HashLocator stop;
    uint32_t largest;
    uint32_t first;  // 0: nothing to send
    uint32_t count;
  } cases[] = {
      {"matches at its tip", LocatorOf({600, 599, 598}), none, 500, 601, 400},
      {"matches further down", BlockLocator{std::make_shared<HashLocator>(HashLocator{990, {}}),
                                            std::make_shared<HashLocator>(Entry(900))},
       none, 1000, 901, 100},
      {"matches nothing", BlockLocator{std::make_shared<HashLocator>(HashLocator{70, {}})}, none,
       10, 1, 10},
      {"stop above the first block", LocatorOf({600}), Entry(650), 500, 601, 50},
      {"stop at the first block", LocatorOf({600}), Entry(601), 500, 601, 1},
      {"stop below the first block", LocatorOf({600}), Entry(300), 20, 601, 20},
      {"stop below, uncapped", LocatorOf({990}), Entry(300), 500, 991, 10},
      {"the requester is at the tip", LocatorOf({1000}), none, 500, 0, 0},
      {"nothing wanted", LocatorOf({600}), none, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Inventory inv = locateInventory(*bc_, c.locator, c.stop, c.largest);
    if (c.first == 0) {
      EXPECT_EQ(inv.first, nullptr);
      EXPECT_EQ(inv.count, 0u);
      EXPECT_TRUE(LocateBlocks(*bc_, c.locator, c.stop, c.largest).empty());
      continue;
    }
    ASSERT_NE(inv.first, nullptr);
    EXPECT_EQ(inv.first->Head().Height, c.first);
    EXPECT_EQ(inv.count, c.count);
    const std::vector<HashLocator> list = LocateBlocks(*bc_, c.locator, c.stop, c.largest);
    ASSERT_EQ(list.size(), c.count);
    for (uint32_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(list[i].Height, c.first + i);
      EXPECT_EQ(list[i].Hash, Entry(c.first + i).Hash);
    }
  }
}

// With no locator the stop entry itself is the request: one block, although the cap is 100. A stop
// the chain does not hold gives a null block and a count of 0.
TEST_F(LocatorTest, EmptyLocatorAnswersTheStopBlock) {
  const Inventory inv = locateInventory(*bc_, {}, Entry(42), 100);
  ASSERT_NE(inv.first, nullptr);
  EXPECT_EQ(inv.first->Head().Height, 42u);
  EXPECT_EQ(inv.count, 1u);
  const Inventory none = locateInventory(*bc_, {}, HashLocator{5000, {}}, 100);
  EXPECT_EQ(none.first, nullptr);
  EXPECT_EQ(none.count, 0u);
}

TEST_F(LocatorTest, ProbesOfTheFirstEntriesAreLogged) {
  LogLines log;
  BlockLocator l = LocatorOf({700, 699});
  // Height 2000 lies above the tip, so the server has no hash to show for it and the match falls
  // on the next entry, numbered 1 because entries count from zero.
  l.insert(l.begin(), std::make_shared<HashLocator>(HashLocator{2000, {}}));
  locateInventory(*bc_, l, HashLocator{0, {}}, 5);
  const auto lines = log.With("locateInventory DEBUG: requester tip H_2000 (3 entries), matched entry #1 H_700");
  ASSERT_EQ(lines.size(), 1u) << log.All();
  EXPECT_THAT(lines[0], ::testing::HasSubstr("H2000 req=00000000 srv=none"));
  const common::Hash h700 = Entry(700).Hash;
  const std::string head = brova::Sprintf("%x", ByteView(h700.data(), 4));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("H700 req=" + head + " srv=" + head));
  EXPECT_EQ(log.With("locateInventory DEBUG: sending 5 block(s) from H_701, server latest H_1000, stop H_0").size(), 1u);
  EXPECT_THAT(log.LevelsOf(""), ::testing::ElementsAre(5)) << "the locator's lines are the node's own";
}

// Walks over a chain with holes: a home of its own.
class LocatorHoleTest : public ::testing::Test {
 protected:
  // These tests delete blocks and move the tip, which would spoil a chain shared by a whole suite.
  void SetUp() override {
    ASSERT_TRUE(LoadBlock(bc_));
    for (uint32_t h = 1; h <= 100; ++h) {
      ASSERT_TRUE(Append_Block(bc_, handletest::Passive(*GetLatest(bc_))));
    }
  }
  TempHome home_;
  chaintest::TestChain bc_;
};

// The walk from 100 steps from 87 to 83, finds the hole and jumps to genesis, skipping 75, 59 and
// 27. Once genesis is deleted as well, the list simply ends at 87.
TEST_F(LocatorHoleTest, AMissingBlockFallsBackToGenesis) {
  ASSERT_TRUE(blockDel(bc_, 83).value_or(false));
  LogLines log;
  EXPECT_THAT(Heights(LatestBlockLocator(bc_)), ElementsAreArray(Concat(Range(100, 89), {87, 0})));
  EXPECT_TRUE(log.Has("BlockLocator: FAILED to find block at height 83, falling back to genesis"));
  EXPECT_TRUE(log.Has("BlockLocator: using genesis at height 0 as fallback"));
  EXPECT_THAT(log.LevelsOf("BlockLocator: "), ::testing::ElementsAre(5));

  ASSERT_TRUE(blockDel(bc_, 0).value_or(false));
  EXPECT_THAT(Heights(LatestBlockLocator(bc_)), ElementsAreArray(Concat(Range(100, 89), {87})));
  EXPECT_TRUE(log.Has("BlockLocator: genesis block also not found, breaking"));
}

// The match at 50 puts the first block at 51, and the hole at 55 ends the list after 51 to 54,
// although 20 were asked for.
TEST_F(LocatorHoleTest, TheBlockListEndsWhereTheChainDoes) {
  ASSERT_TRUE(blockDel(bc_, 55).value_or(false));
  const std::vector<HashLocator> list =
      LocateBlocks(bc_, BlockLocator{std::make_shared<HashLocator>(HashLocator{50, BlockHash(*readHeightLocal(bc_, 50))})},
                   HashLocator{0, {}}, 20);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.back().Height, 54u);
}

// After each move of the tip the kept locator answers what a fresh walk does, and it reads
// the store only when the tip is another block than the one it walked from.
TEST_F(LocatorHoleTest, AKeptLocatorFollowsTheTip) {
  KeptLocator kept;
  // The store reads of one call, whose answer must be a fresh walk's.
  const auto call = [&](const char* when) -> uint64_t {
    SCOPED_TRACE(when);
    const BlockLocator want = LatestBlockLocator(bc_);
    // BlockReads is a running total, so it is sampled after the fresh walk; otherwise that walk's
    // own reads would be counted too.
    const uint64_t before = BlockReads.load();
    const BlockLocator got = kept.Latest(bc_);
    const uint64_t reads = BlockReads.load() - before;
    EXPECT_EQ(Entries(got), Entries(want));
    return reads;
  };
  const BlockPtr at99 = readHeightLocal(bc_, 99);
  const BlockPtr top = GetLatest(bc_);
  ASSERT_TRUE(at99 && top);
  EXPECT_GT(call("the first call"), 0u);
  EXPECT_EQ(call("the same tip"), 0u);
  kept.Latest(bc_).front()->Height = 7;
  EXPECT_EQ(kept.Latest(bc_).front()->Height, 100u) << "the entries are the caller's";
  // These four heights lie on the walk from 100, while 50 falls in the gap between 59 and 27 and
  // so has no kept hash.
  for (uint32_t h : {100u, 89u, 27u, 0u}) EXPECT_EQ(kept.KeptHash(bc_, h), BlockHash(*readHeightLocal(bc_, h))) << h;
  EXPECT_EQ(kept.KeptHash(bc_, 50), std::nullopt) << "a height the walk passed over";

  ASSERT_TRUE(Append_Block(bc_, handletest::Passive(*top)));
  // Block 100 is still in the chain, but kept hashes are given out only while the tip is the one
  // walked from.
  EXPECT_EQ(kept.KeptHash(bc_, 100), std::nullopt) << "the tip moved";
  EXPECT_GT(call("after an append"), 0u);
  ASSERT_TRUE(RollbackTo(bc_, 100));
  // The append made the keeper walk from 101, replacing the earlier walk from 100, so coming back
  // to 100 costs reads again.
  EXPECT_GT(call("after a rollback"), 0u);
  EXPECT_EQ(call("the rolled-back tip again"), 0u);

  // Another branch below the kept tip, then the kept tip's own blocks again: it links only
  // onto the hashes it was walked over.
  const BlockPtr kept100 = GetLatest(bc_);
  // The keeper is not asked while the other branch stands. Once at99 and kept100 are back, tip and
  // links match the kept walk again, so the answer needs no store reads.
  ASSERT_TRUE(RollbackTo(bc_, 98));
  ASSERT_TRUE(Append_Block(bc_, handletest::Passive(*GetLatest(bc_), 1)));
  ASSERT_TRUE(RollbackTo(bc_, 98));
  ASSERT_TRUE(Append_Block(bc_, at99));
  ASSERT_TRUE(Append_Block(bc_, kept100));
  EXPECT_EQ(call("the kept tip back"), 0u);

  // A walk that met a missing block is walked again, and says so again.
  ASSERT_TRUE(blockDel(bc_, 83).value_or(false));
  KeptLocator holed;
  LogLines log;
  // Both rounds must read the store, since a walk that fell back to genesis is not kept.
  for (int i = 0; i < 2; ++i) {
    const uint64_t before = BlockReads.load();
    EXPECT_THAT(Heights(holed.Latest(bc_)), ElementsAreArray(Concat(Range(100, 89), {87, 0})));
    EXPECT_GT(BlockReads.load() - before, 0u) << i;
  }
  EXPECT_EQ(log.With("BlockLocator: FAILED to find block at height 83, falling back to genesis").size(), 2u);
}

// LoadBlock is never called, so there is no latest block and both ways of asking give an empty
// locator.
TEST(LocatorEmpty, NothingBeforeTheChainIsLoaded) {
  TempHome home;
  chaintest::TestChain bc;
  LogLines log;
  EXPECT_TRUE(LatestBlockLocator(bc).empty());
  EXPECT_TRUE(log.Has("BlockLocator: latestBlock is nil"));
  KeptLocator kept;
  EXPECT_TRUE(kept.Latest(bc).empty());
}

}  // namespace
}  // namespace blockchain
