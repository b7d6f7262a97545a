// The rival cache on its own: duplicates, the author's highest block, pruning by the tip, the
// bound above the tip, the branch walk down to our chain and the most beautiful cached chain.
#include "service/round/rival_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/home_test_util.h"
#include "blockchain/model/beauty.h"
#include "blockchain/model/hash_rules.h"

namespace {

using blockchain::BlockHash;
using blockchain::BlockPtr;
using service::RivalCache;

// A block at h by author on prev; `stamp` tells apart blocks of equal beauty.
BlockPtr At(uint32_t h, const std::string& author, const common::Hash& prev = {}, int64_t stamp = 0) {
  auto b = std::make_shared<blockchain::Block>(blockchain::hometest::BlockAt(h, author, prev));
  b->Header->Timestamp += stamp;
  return b;
}

std::vector<uint32_t> Heights(const std::vector<BlockPtr>& bs) {
  std::vector<uint32_t> out;
  for (const BlockPtr& b : bs) out.push_back(b->Head().Height);
  return out;
}

TEST(RivalCache, DuplicatesAndTheAuthorsHighestBlock) {
  RivalCache c;
  const BlockPtr b10 = At(10, "a"), b9 = At(9, "a");
  EXPECT_TRUE(c.noteRival("a", b10, 10));
  EXPECT_FALSE(c.noteRival("a", b10, 10));  // the same clock block again
  // A lower block of the sender is cached, yet the sender keeps pointing at the higher one.
  EXPECT_TRUE(c.noteRival("a", b9, 10));
  EXPECT_EQ(c.rivalOf("a"), b10);
  // noteCached of a cached block: false, and the author entry stands.
  EXPECT_FALSE(c.noteCached(b9, 10));
  EXPECT_EQ(c.rivalOf("a"), b10);
  EXPECT_TRUE(c.noteCached(At(11, "b"), 10));
  EXPECT_EQ(c.rivalOf("b"), nullptr);
  EXPECT_EQ(c.rivalOf("nobody"), nullptr);
  EXPECT_FALSE(c.noteRival("a", nullptr, 10));
  EXPECT_FALSE(c.noteCached(nullptr, 10));
  EXPECT_EQ(c.size(), 3u);
}

TEST(RivalCache, PruningByTheTipAndTheBoundAboveIt) {
  RivalCache c;
  for (uint32_t h = 10; h <= 14; ++h) c.noteRival("s" + std::to_string(h), At(h, "x"), 10);
  c.gc(14);
  // Nothing below 14 − 2 remains, and no sender maps to a pruned block.
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.rivalOf("s11"), nullptr);
  EXPECT_NE(c.rivalOf("s12"), nullptr);
  // 64 above the tip is kept; 65 above is not stored, though the intake counts it as new.
  EXPECT_TRUE(c.noteCached(At(14 + 64, "x"), 14));
  EXPECT_FALSE(c.noteCached(At(14 + 65, "x"), 14));
  const BlockPtr far = At(14 + 65, "y");
  EXPECT_TRUE(c.noteRival("far", far, 14));
  EXPECT_TRUE(c.noteRival("far", far, 14));
  EXPECT_EQ(c.rivalOf("far"), nullptr);
  EXPECT_EQ(c.size(), 4u);
}

TEST(RivalCache, BranchDownToOurChain) {
  // Our chain 0..5; a cached branch forks off at 3 (x4 on our 3, x5 on x4), and a block
  // whose parent is neither ours nor cached.
  std::map<uint32_t, BlockPtr> ours;
  common::Hash prev{};
  for (uint32_t h = 0; h <= 5; ++h) {
    ours[h] = At(h, "o", prev);
    prev = BlockHash(*ours[h]);
  }
  const auto reader = [&](uint32_t h) { return ours.contains(h) ? ours[h] : nullptr; };
  RivalCache c;
  const BlockPtr x4 = At(4, "x", BlockHash(*ours[3]));
  const BlockPtr x5 = At(5, "x", BlockHash(*x4));
  common::Hash stray{};
  stray[0] = 7;
  const BlockPtr lost5 = At(5, "y", BlockHash(*At(4, "y", stray)));
  for (const BlockPtr& b : {x4, x5, lost5}) c.noteCached(b, 5);

  struct Case {
    const char* name;
    BlockPtr b;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"parent is ours", x4, {4}},
      {"two cached", x5, {4, 5}},
      {"our own block", ours[5], {}},
      {"grandparent neither cached nor ours", lost5, {}},
      {"none", nullptr, {}},
  };
  for (const Case& k : cases) EXPECT_EQ(Heights(c.rivalChain(k.b, reader)), k.want) << k.name;
}

TEST(RivalCache, SiblingsAndTheBestCachedChain) {
  // Two siblings of equal beauty: the lower header hash wins.
  const BlockPtr base = At(20, "o");
  const BlockPtr a = At(21, "s", BlockHash(*base), 1), b = At(21, "s", BlockHash(*base), 2);
  ASSERT_FALSE(blockchain::GlobalBetter(*a, *b));
  ASSERT_FALSE(blockchain::GlobalBetter(*b, *a));
  const bool aLower = BlockHash(*a) < BlockHash(*b);
  EXPECT_EQ(service::siblingBetter(*a, *b), aLower);
  EXPECT_EQ(service::siblingBetter(*b, *a), !aLower);
  // A signed block is more beautiful than a passive one, whatever the hashes.
  auto passive = std::make_shared<blockchain::Block>(
      blockchain::hometest::BlockAt(21, "s", BlockHash(*base), /*active=*/false));
  EXPECT_TRUE(service::siblingBetter(*a, *passive));
  EXPECT_FALSE(service::siblingBetter(*passive, *a));

  RivalCache c;
  const BlockPtr best21 = aLower ? a : b;
  for (const BlockPtr& x : {a, b, passive}) c.noteCached(x, 20);
  const BlockPtr on22 = At(22, "s", BlockHash(*best21));
  const BlockPtr onOther = At(22, "s", BlockHash(*(aLower ? b : a)));
  c.noteCached(on22, 20);
  c.noteCached(onOther, 20);
  std::vector<BlockPtr> path = c.bestCached(base, 30);
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[0], best21);
  EXPECT_EQ(path[1], on22);
  EXPECT_EQ(c.bestCached(base, 21).size(), 1u);
  EXPECT_TRUE(c.bestCached(base, 20).empty());  // top equal to base's height
  EXPECT_TRUE(c.bestCached(nullptr, 30).empty());
}

TEST(RivalCache, BestCachedStopsAfterSixtyFourBlocks) {
  RivalCache c;
  const BlockPtr base = At(100, "o");
  BlockPtr at = base;
  for (uint32_t h = 101; h <= 170; ++h) {
    at = At(h, "s", BlockHash(*at));
    c.noteCached(at, 100);
  }
  EXPECT_EQ(c.bestCached(base, 1000).size(), 64u);
}

}  // namespace
