/*
 * Exercises the chain's current tip block and the copy of its worker queue, both through a test
 * chain handle. Tests publish blocks with UpdateLatest, then read them back through GetLatest,
 * SnapshotWorkerQueue or, in phone mode, the tip file in a temporary home. Phone and NoDB are
 * flags shared by the tests, so the fixture clears them after each one.
 */
#include "blockchain/store/tip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "blockchain/store/phone_ring.h"
#include "kv/range.h"
#include "block_store_test_util.h"

namespace blockchain {
namespace {

using namespace storetest;

class TipTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Phone.store(false);
    NoDB.store(false);
  }
  TempHome home_;
  chaintest::TestChain bc_;
};

TEST_F(TipTest, NothingBeforeTheChainIsLoaded) {
  EXPECT_EQ(GetLatest(bc_), nullptr);
  WorkerQueueSnapshot snap = SnapshotWorkerQueue(bc_);
  EXPECT_EQ(snap.height, 0u);
  EXPECT_TRUE(snap.rows.empty());
}

TEST_F(TipTest, UpdateSwapsTheSharedBlock) {
  auto first = std::make_shared<Block>(MakeBlock(7, DID(1)));
  UpdateLatest(bc_, first);
  BlockPtr held = GetLatest(bc_);
  EXPECT_EQ(held, first);
  UpdateLatest(bc_, std::make_shared<Block>(MakeBlock(8, DID(2))));
  EXPECT_EQ(GetLatest(bc_)->Head().Height, 8u);
  EXPECT_EQ(held->Head().Height, 7u) << "a reader keeps the block it got";
  EXPECT_TRUE(kv::ReadDir(home_.data()).empty()) << "no tip file outside phone mode";
}

TEST_F(TipTest, SnapshotIsACopy) {
  {
    std::unique_lock lock(bc_.chainLock);
    bc_.WorkerQueue = {{{"a"}, {"b"}}, {}, {{"c"}}};
  }
  UpdateLatest(bc_, std::make_shared<Block>(MakeBlock(12, DID(1))));
  WorkerQueueSnapshot snap = SnapshotWorkerQueue(bc_);
  {
    std::unique_lock lock(bc_.chainLock);
    // One change of each kind: an edited entry, a row that grows and a row removed. A snapshot
    // sharing storage with the queue at either level would show at least one of them below.
    bc_.WorkerQueue[0][0].PK = "changed";
    bc_.WorkerQueue[1].push_back({"new"});
    bc_.WorkerQueue.pop_back();
  }
  EXPECT_EQ(snap.height, 12u);
  ASSERT_EQ(snap.rows.size(), 3u);
  ASSERT_EQ(snap.rows[0].size(), 2u);
  EXPECT_EQ(snap.rows[0][0].PK, "a");
  EXPECT_TRUE(snap.rows[1].empty()) << "an empty row stays empty";
  ASSERT_EQ(snap.rows[2].size(), 1u);
  EXPECT_EQ(snap.rows[2][0].PK, "c");
}

// In phone mode every new tip is also the one tip file, written before the lock is let go.
TEST_F(TipTest, PhoneModeWritesTheTipFile) {
  Phone.store(true);
  NoDB.store(true);
  UpdateLatest(bc_, nullptr);
  EXPECT_TRUE(kv::ReadDir(home_.data()).empty()) << "no block, no file";
  // The last height is lower than the one before, so the file must follow the latest update, not
  // the highest block. Comparing the whole listing also proves that the previous file is gone:
  // after 1199, tip1201.blk may not remain.
  for (uint32_t h : {1200u, 1201u, 1199u}) {
    UpdateLatest(bc_, std::make_shared<Block>(MakeBlock(h, DID(h))));
    EXPECT_EQ(kv::ReadDir(home_.data()), std::vector<std::string>{"tip" + std::to_string(h) + ".blk"});
    BlockPtr read = readLast(kTipPrefix);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Head().NodeID, DID(h));
  }
}

// Readers of the tip and of the snapshot run while the tip changes: each sees a whole block
// and the snapshot's height never goes back.
TEST_F(TipTest, ConcurrentReadersSeeWholeTips) {
  Phone.store(true);
  NoDB.store(true);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      uint32_t last = 0;
      while (!done.load()) {
        WorkerQueueSnapshot snap = SnapshotWorkerQueue(bc_);
        // Zero is both the starting value and the height before the first update, so an early
        // snapshot is not counted as bad.
        if (snap.height < last) ++bad;
        last = snap.height;
        // Blocks here carry DID(height) as NodeID, so a mix of two tips would fail to match. The
        // tip may still be null early on.
        if (BlockPtr tip = GetLatest(bc_); tip && tip->Head().NodeID != DID(tip->Head().Height)) {
          ++bad;
        }
      }
    });
  }
  for (uint32_t h = 1; h <= 60; ++h) UpdateLatest(bc_, std::make_shared<Block>(MakeBlock(h, DID(h))));
  done = true;
  // The threads use locals and the fixture by reference, so they must end before the test returns.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(readLast(kTipPrefix)->Head().Height, 60u);
}

}  // namespace
}  // namespace blockchain
