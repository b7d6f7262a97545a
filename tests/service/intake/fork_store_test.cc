// The fork store's bounds and takes, the "_FORK_" line once per sender and height, and the
// replay to the real intake after a sync that brought a kept clock block's parent.
#include "service/intake/fork_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/hash_rules.h"
#include "service/net/net_test_util.h"
#include "service/round/round.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using blockchain::BlockPtr;
using blockchain::ClockBlock;
using service::ForkStore;
using utils::Short;

// A clock block by `sender` of a passive block at h on `parent`; salt makes the block differ.
std::shared_ptr<ClockBlock> ForkCB(uint32_t h, const common::Hash& parent, uint32_t salt,
                                   const std::string& sender = "node-a") {
  auto b = std::make_shared<blockchain::Block>(
      blockchain::hometest::BlockAt(h, sender, parent, /*active=*/false));
  b->Header->Timestamp += salt;
  auto cb = std::make_shared<ClockBlock>();
  cb->Header->NodeID = sender;
  cb->Header->Height = h;
  cb->Header->NewBlockHash = blockchain::BlockHash(*b);
  cb->NewBlock = b;
  return cb;
}

common::Hash HashOf(uint8_t n) {
  common::Hash h{};
  h[0] = n;
  return h;
}

TEST(ForkStore, KeepsAtMost64PerHeightAndReplacesAHeldBlockHash) {
  ForkStore store;
  const common::Hash parent = HashOf(1);
  for (uint32_t i = 0; i < ForkStore::kPerHeight; ++i) {
    ASSERT_TRUE(store.keep(ForkCB(10, parent, i), 9));
  }
  EXPECT_FALSE(store.keep(ForkCB(10, parent, 64), 9));  // the 65th
  EXPECT_EQ(store.countAt(10), ForkStore::kPerHeight);

  // Another sender's clock block of a held block takes its place.
  const auto again = ForkCB(10, parent, 7);
  again->Header->NodeID = "node-b";
  EXPECT_TRUE(store.keep(again, 9));
  EXPECT_EQ(store.countAt(10), ForkStore::kPerHeight);
  const service::ForkCBs taken = store.take(10, parent);
  EXPECT_EQ(taken.size(), ForkStore::kPerHeight);
  EXPECT_EQ(std::count(taken.begin(), taken.end(), again), 1);
  EXPECT_EQ(store.heights(), 0u);
}

TEST(ForkStore, KeepsOnlyAboveTheTipAndDropsHeightsTheTipReached) {
  ForkStore store;
  const common::Hash parent = HashOf(1);
  struct Case {
    const char* name;
    std::shared_ptr<ClockBlock> cb;
    uint32_t tip;
  };
  auto bare = ForkCB(5, parent, 0);
  bare->NewBlock = nullptr;
  const Case refused[] = {
      {"at the tip", ForkCB(5, parent, 0), 5},
      {"below the tip", ForkCB(4, parent, 0), 5},
      {"without a block", bare, 4},
      {"none", nullptr, 4},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(store.keep(c.cb, c.tip));
  }
  EXPECT_EQ(store.heights(), 0u);

  for (uint32_t h : {5u, 6u, 7u}) ASSERT_TRUE(store.keep(ForkCB(h, parent, 0), 4));
  EXPECT_EQ(store.heights(), 3u);
  // The tip moved to 6: the next keep drops 5 and 6.
  ASSERT_TRUE(store.keep(ForkCB(9, parent, 0), 6));
  EXPECT_EQ(store.countAt(5), 0u);
  EXPECT_EQ(store.countAt(6), 0u);
  EXPECT_EQ(store.countAt(7), 1u);
  EXPECT_EQ(store.countAt(9), 1u);
}

TEST(ForkStore, TakeGivesOnlyTheBlocksOnTheParentAndRemovesThem) {
  ForkStore store;
  const common::Hash p1 = HashOf(1), p2 = HashOf(2);
  ASSERT_TRUE(store.keep(ForkCB(8, p1, 0), 7));
  ASSERT_TRUE(store.keep(ForkCB(8, p1, 1), 7));
  ASSERT_TRUE(store.keep(ForkCB(8, p2, 2), 7));
  ASSERT_TRUE(store.keep(ForkCB(9, p1, 3), 7));

  EXPECT_TRUE(store.take(7, p1).empty());
  const service::ForkCBs got = store.take(8, p1);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& cb : got) EXPECT_EQ(cb->NewBlock->Head().PrevHash, p1);
  EXPECT_TRUE(store.take(8, p1).empty());
  EXPECT_EQ(store.countAt(8), 1u);
  EXPECT_EQ(store.countAt(9), 1u);
}

class ForkServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    s_ = servicetest::BuildQuiet(keys_, /*full=*/true);
    ASSERT_TRUE(s_);
  }
  void TearDown() override {
    if (s_) s_->Stop();
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  servicetest::LogLines log_;
  std::shared_ptr<service::Service> s_;
};

TEST_F(ForkServiceTest, AForkBlockWhoseParentASyncBroughtIsOfferedAgainAfterTheSync) {
  const BlockPtr tip = s_->Latest();
  const uint32_t h = tip->Head().Height;
  // The parent the fork block builds on, not yet held; and a rival parent that never comes.
  const BlockPtr parent = servicetest::NextBlock(*s_);
  const BlockPtr rival = blockchain::handletest::Passive(*tip, /*salt=*/9);
  ASSERT_NE(blockchain::BlockHash(*parent), blockchain::BlockHash(*rival));
  service::keepForkCB(*s_, ForkCB(h + 2, blockchain::BlockHash(*parent), 0), h);
  service::keepForkCB(*s_, ForkCB(h + 2, blockchain::BlockHash(*rival), 0), h);

  // The intake refuses an unsigned clock block of the next height with this line, once per
  // offer: that tells each offer.
  const std::string offered =
      "handleClock: cb " + Short("node-a") + " has no signature error H_" + std::to_string(h + 1);

  // Before the parent is the tip nothing is offered.
  service::replayForkCBs(*s_);
  EXPECT_FALSE(log_.Has("has no signature error")) << log_.All();
  EXPECT_EQ(s_->forks.store.countAt(h + 2), 2u);

  // The sync appends the parent and ends.
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, parent));
  service::endSync(*s_);
  ASSERT_TRUE(nettest::Eventually([&] { return log_.Has(offered); })) << log_.All();
  // The rival's child stays kept; a second replay offers nothing more.
  service::replayForkCBs(*s_);
  EXPECT_EQ(log_.With("has no signature error").size(), 1u) << log_.All();
  EXPECT_EQ(log_.With(offered).size(), 1u);
  EXPECT_EQ(s_->forks.store.countAt(h + 2), 1u);
}

TEST_F(ForkServiceTest, TheForkLineIsWrittenOncePerSenderAndHeight) {
  const BlockPtr tip = s_->Latest();
  const uint32_t h = tip->Head().Height;
  const common::Hash parent = HashOf(3);
  const std::string a(40, 'a'), b(40, 'b');
  const std::string line = "_FORK_ H:" + std::string(brova::Sprintf("%-5d", h + 1)) + " from " +
                           Short(a) + "  its parent " + Short(parent.String()) +
                           "  our latest H:" + std::to_string(h) + " " +
                           Short(blockchain::BlockHash(*tip).String()) + " (prev " +
                           Short(tip->Head().PrevHash.String()) + ")";
  service::logFork(*s_, *ForkCB(h + 1, parent, 0, a), tip);
  service::logFork(*s_, *ForkCB(h + 1, parent, 1, a), tip);  // same sender and height
  EXPECT_EQ(log_.With("_FORK_").size(), 1u);
  EXPECT_EQ(log_.With(line).size(), 1u);

  service::logFork(*s_, *ForkCB(h + 1, parent, 0, b), tip);  // another sender
  service::logFork(*s_, *ForkCB(h + 2, parent, 0, a), tip);  // another height
  service::logFork(*s_, *ForkCB(h + 1, parent, 0, a), tip);  // back again: logged anew
  EXPECT_EQ(log_.With("_FORK_").size(), 4u);
  EXPECT_EQ(log_.With(line).size(), 2u);
}

}  // namespace
