// The once-guards on their own: the "no block" guard per sender and tip, the remembered
// verdicts of block checks, and the sync looks with their release and pruning.
#include "service/round/once_guards.h"

#include <gtest/gtest.h>

#include <memory>

#include "blockchain/home_test_util.h"

namespace {

using service::OnceGuards;

blockchain::BlockPtr At(uint32_t h) {
  return std::make_shared<blockchain::Block>(blockchain::hometest::BlockAt(h, "a"));
}

TEST(OnceGuards, NoBodyOncePerSenderAndTip) {
  OnceGuards g;
  EXPECT_TRUE(g.cbNoBodyOnce("abc", 50));
  EXPECT_FALSE(g.cbNoBodyOnce("abc", 50));
  EXPECT_TRUE(g.cbNoBodyOnce("def", 50));
  EXPECT_TRUE(g.cbNoBodyOnce("abc", 51));
  EXPECT_EQ(g.noBodySize(), 1u);  // tip 50's entries went
}

TEST(OnceGuards, VerdictsAreRememberedWhileTheBlockIsRecent) {
  OnceGuards g;
  int runs = 0;
  const auto check = [&] {
    ++runs;
    return brova::Error::New("bad");
  };
  const blockchain::BlockPtr b = At(10);
  EXPECT_EQ(g.verifyOnce(b, 10, check).Message(), "bad");
  EXPECT_EQ(g.verifyOnce(b, 12, check).Message(), "bad");
  EXPECT_EQ(runs, 1);
  // Once the tip passes the block by more than two, the verdict lapses.
  EXPECT_EQ(g.verifyOnce(b, 13, check).Message(), "bad");
  EXPECT_EQ(runs, 2);
  // Without a block, and for a block 65 above the tip, the check runs every time.
  const blockchain::BlockPtr far = At(13 + 65);
  for (const blockchain::BlockPtr& x : {blockchain::BlockPtr(), blockchain::BlockPtr(), far, far}) {
    EXPECT_EQ(g.verifyOnce(x, 13, check).Message(), "bad");
  }
  EXPECT_EQ(runs, 6);
  EXPECT_EQ(g.verdictsSize(), 0u);
  // A pass is remembered too.
  int passes = 0;
  const auto ok = [&] {
    ++passes;
    return brova::Error();
  };
  EXPECT_FALSE(g.verifyOnce(At(14), 13, ok));
  EXPECT_FALSE(g.verifyOnce(At(14), 13, ok));
  EXPECT_EQ(passes, 1);
}

TEST(OnceGuards, SyncLooks) {
  OnceGuards g;
  EXPECT_TRUE(g.triggerOnce(service::onceSplit, 100, 100));
  EXPECT_FALSE(g.triggerOnce(service::onceSplit, 100, 100));
  EXPECT_TRUE(g.triggerOnce(service::onceGap, 100, 100));  // another kind, another key
  EXPECT_FALSE(g.triggerOnce(service::onceSplit, 100, 102));
  EXPECT_TRUE(g.triggerOnce(service::onceSplit, 100, 103));  // pruned at tip 103
  // A released gap key may be claimed again.
  EXPECT_TRUE(g.triggerOnce(service::onceGap, 104, 103));
  g.releaseOnce(service::onceGap, 104);
  EXPECT_TRUE(g.triggerOnce(service::onceGap, 104, 103));
  EXPECT_FALSE(g.triggerOnce(service::onceGap, 104, 103));
}

TEST(OnceGuards, FarAboveTheTipOneKeyPerKindStands) {
  OnceGuards g;
  const size_t before = g.looksSize();
  for (uint32_t h = 200; h < 1200; ++h) EXPECT_TRUE(g.triggerOnce(service::onceGap, h, 100));
  EXPECT_EQ(g.looksSize(), before + 1);
  // The key that stands still guards its height.
  EXPECT_FALSE(g.triggerOnce(service::onceGap, 1199, 100));
  // 64 above the tip is an ordinary key.
  EXPECT_TRUE(g.triggerOnce(service::onceGap, 164, 100));
  EXPECT_FALSE(g.triggerOnce(service::onceGap, 164, 100));
}

}  // namespace
