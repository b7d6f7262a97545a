#include "blockchain/store/phone_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "kv/range.h"
#include "block_store_test_util.h"
#include "testing/child_process.h"

namespace blockchain {
namespace {

using namespace storetest;
using std::chrono::milliseconds;

class PhoneRingTest : public ::testing::Test {
 protected:
  // The names in the chain data folder.
  std::vector<std::string> Files() const { return kv::ReadDir(home_.data()); }

  // "h1.blk" ... for the given heights, sorted as ReadDir sorts.
  static std::vector<std::string> Names(const std::vector<std::string>& names) {
    std::vector<std::string> out = names;
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> RingNames(uint32_t from, uint32_t to) {
    std::vector<std::string> out;
    for (uint32_t h = from; h <= to; ++h) out.push_back(ringName(h));
    return out;
  }
  static std::vector<std::string> Plus(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return Names(a);
  }

  // The chain's blocks from..to as their files, with no eviction (chain[i] is height i + 1).
  static void WriteFiles(const std::vector<Block>& chain, uint32_t from, uint32_t to) {
    for (uint32_t h = from; h <= to; ++h) {
      const Bytes b = Encoded(chain[h - 1]);
      WriteRaw(ringPath(h), std::string(b.begin(), b.end()));
    }
  }

  void PutChain(const std::vector<Block>& chain) {
    for (const Block& b : chain) ringPut(b.Head().Height, Encoded(b));
  }

  TempHome home_;
  chaintest::TestChain bc_;
};

TEST_F(PhoneRingTest, FileOfEachHeight) {
  ringPut(0, Encoded(MakeBlock(0, DID(1))));
  EXPECT_TRUE(Files().empty()) << "genesis is never stored";
  PutChain(MakeChain(1, 6));
  EXPECT_EQ(Files(), Names({"h1.blk", "h2.blk", "h3.blk", "h4.blk", "r5.blk", "r6.blk"}));
  for (const std::string& f : Files()) EXPECT_EQ(ModeOf(home_.data(f)), 0600u) << f;

  std::shared_ptr<Block> b = Held(bc_, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Head().Height, 4u);
  EXPECT_FALSE(ringGet(0).has_value());
  EXPECT_FALSE(ringGet(7).has_value());
  EXPECT_EQ(Held(bc_, 7), nullptr);
  EXPECT_EQ(ringTop(), std::optional<uint32_t>(6));

  EXPECT_FALSE(ringDel(0));
  EXPECT_TRUE(ringDel(6));
  EXPECT_FALSE(ringDel(6)) << "nothing left to delete";
  EXPECT_TRUE(ringDel(2)) << "pinned files go only this way";
  EXPECT_EQ(ringTop(), std::optional<uint32_t>(5));
}

TEST_F(PhoneRingTest, KeepsThePinnedAndTheSixteenNewest) {
  PutChain(MakeChain(1, 40));
  EXPECT_EQ(Files(), Plus(RingNames(1, 4), RingNames(25, 40)));
  EXPECT_EQ(ringHeights().size(), 20u);

  // 45 evicts up to 29; a put below the highest height then evicts nothing above it.
  ringPut(45, Encoded(MakeBlock(45, DID(1))));
  EXPECT_EQ(Files(), Plus(RingNames(1, 4), Plus(RingNames(30, 40), {"r45.blk"})));
  ringPut(30, Encoded(MakeBlock(30, DID(2))));
  EXPECT_EQ(Files(), Plus(RingNames(1, 4), Plus(RingNames(30, 40), {"r45.blk"})));
  EXPECT_EQ(Held(bc_, 30)->Head().NodeID, DID(2));
}

TEST_F(PhoneRingTest, OtherNamesAreNotRingFiles) {
  for (const char* name : {"r3.blk", "h5.blk", "r05.blk", "r5.blk.old", "rx.blk", "r.blk",
                           "r99999999999.blk", ".r6.blk.tmp-abc123", "tip7.blk"}) {
    WriteRaw(home_.data(name), "x");
  }
  EXPECT_TRUE(ringHeights().empty());
  EXPECT_FALSE(ringTop().has_value());
}

TEST_F(PhoneRingTest, HeldFileThatDoesNotDecodeIsReported) {
  PutChain(MakeChain(1, 7));
  WriteRaw(ringPath(7), "\x01\x02\x03");
  WriteRaw(ringPath(6), "");
  LogCapture log;
  EXPECT_EQ(Held(bc_, 7), nullptr);
  EXPECT_TRUE(log.Has("r7.blk does not decode, read as absent")) << log.All();
  EXPECT_FALSE(ringGet(6).has_value()) << "an empty file holds no block";
  EXPECT_NE(Held(bc_, 5), nullptr);
}

// At start-up the ring keeps the tip and the unbroken chain of files below it: with tip 50,
// files 30 to 55 and a foreign block in file 44, heights 45 to 50 stay.
TEST_F(PhoneRingTest, StartUpTrimKeepsTheLinkedRunBelowTheTip) {
  std::vector<Block> chain = MakeChain(1, 55);
  PutChain({chain.begin(), chain.begin() + 4});
  WriteFiles(chain, 30, 55);
  const Bytes foreign = Encoded(MakeBlock(44, DID(99)));
  WriteRaw(ringPath(44), std::string(foreign.begin(), foreign.end()));
  writeLast(kTipPrefix, chain[49]);
  WriteRaw(home_.data(".r52.blk.tmp-Ab12Cd"), "half a block");

  loadKept(chain[49]);
  EXPECT_EQ(Files(), Plus(RingNames(1, 4), Plus(RingNames(45, 50), {"tip50.blk"})));
}

TEST_F(PhoneRingTest, StartUpTrimCases) {
  struct Case {
    const char* name;
    uint32_t tip;
    uint32_t break_at;  // a file replaced by a foreign block; 0 for none
    std::vector<std::string> ring;
  };
  const Case cases[] = {
      {"at most 15 below the tip", 30, 0, RingNames(15, 30)},
      {"never below height 5", 12, 0, RingNames(5, 12)},
      {"a missing file ends the run", 30, 27, RingNames(28, 30)},
      {"a tip among the pinned heights", 3, 0, {}},
  };
  for (const Case& c : cases) {
    TempHome home;
    std::vector<Block> chain = MakeChain(1, 35);
    PutChain({chain.begin(), chain.begin() + 4});
    WriteFiles(chain, 5, 35);
    if (c.break_at != 0) {
      ASSERT_TRUE(ringDel(c.break_at));
    }
    loadKept(chain[c.tip - 1]);
    EXPECT_EQ(Names(kv::ReadDir(home.data())), Plus(RingNames(1, 4), c.ring)) << c.name;
  }
}

// readLast takes the newest tip file that decodes, the one without a height last; a tip
// write leaves only its own file.
TEST_F(PhoneRingTest, TipFiles) {
  const Block b88 = MakeBlock(88, DID(1));
  const Block b90 = MakeBlock(90, DID(2));
  const Block legacy = MakeBlock(70, DID(3));
  auto write = [&](const std::string& name, const Block& b) {
    const Bytes bytes = Encoded(b);
    WriteRaw(home_.data(name), std::string(bytes.begin(), bytes.end()));
  };
  EXPECT_EQ(readLast(kTipPrefix), nullptr) << "no tip file";
  std::filesystem::create_directories(home_.data());
  write("tip88.blk", b88);
  write("tip90.blk", b90);
  write("tip.blk", legacy);
  WriteRaw(home_.data("tips.blk"), "not a tip file");

  std::vector<lastFile> files = lastFiles(kTipPrefix);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].h, 90u);
  EXPECT_EQ(files[1].h, 88u);
  EXPECT_TRUE(files[2].legacy);
  EXPECT_EQ(files[2].path, home_.data("tip.blk"));

  LogCapture log;
  struct Step {
    const char* corrupt;  // the file damaged before reading
    uint32_t want;        // the height read; 0 for none
  };
  for (Step s : {Step{nullptr, 90}, Step{"tip90.blk", 88}, Step{"tip88.blk", 70},
                 Step{"tip.blk", 0}}) {
    if (s.corrupt != nullptr) WriteRaw(home_.data(s.corrupt), "\xff\xff");
    BlockPtr got = readLast(kTipPrefix);
    if (s.want == 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr) << s.want;
      EXPECT_EQ(got->Head().Height, s.want);
    }
  }
  EXPECT_TRUE(log.Has("tip90.blk does not decode, read as absent")) << log.All();

  writeLast(kTipPrefix, MakeBlock(91, DID(4)));
  EXPECT_EQ(Files(), Names({"tip91.blk", "tips.blk"}));
  EXPECT_EQ(ModeOf(home_.data("tip91.blk")), 0600u);
  EXPECT_EQ(readLast(kTipPrefix)->Head().Height, 91u);
  writeLast(kTipPrefix, MakeBlock(91, DID(5)));
  EXPECT_EQ(readLast(kTipPrefix)->Head().NodeID, DID(5)) << "the same height is rewritten";
}

// ---- Crashes ----

// The test below's child: ring and tip files written until it is killed.
VIMO_CHILD(ring_forever) {
  common::Hash prev{};
  for (uint32_t h = 1;; ++h) {
    Block b = MakeBlock(h, DID(h % 7), {DID(h), DID(h + 1), DID(h + 2)}, prev);
    prev = BlockHash(b);
    ringPut(h, Encoded(b));
    writeLast(kTipPrefix, b);
  }
}

// A child writes ring and tip files as fast as it can and is killed at random moments: no
// file is ever torn, the ring stays within its bounds, a tip always reads, and the
// start-up trim clears what the interrupted writes left.
TEST_F(PhoneRingTest, KillDuringWritesNeverTearsAFile) {
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    TempHome home;
    const std::string log = home.path() + "/child.log";
    testutil::ChildProcess child("ring_forever", {}, {.log = log});
    ASSERT_TRUE(child.started());
    // A loaded machine may take long to start the child: kill it only once it is writing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The files themselves are the event; the child's output goes to a log nobody reads
    // while it runs, so the wait polls for them.
    while ((ringHeights().empty() || lastFiles(kTipPrefix).empty()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    // Not a wait for anything: the kill must land at a random moment of the writes.
    std::this_thread::sleep_for(milliseconds(rng() % 200));
    child.Kill();
    ASSERT_EQ(child.Wait(), -SIGKILL) << child.Output();

    std::vector<uint32_t> heights = ringHeights();
    ASSERT_FALSE(heights.empty()) << "the child wrote nothing";
    for (uint32_t h : heights) {
      BlockPtr b = Held(bc_, h);
      ASSERT_NE(b, nullptr) << "round " << round << ": H_" << h << " torn";
      EXPECT_EQ(b->Head().Height, h);
    }
    // One put past the last eviction at most.
    EXPECT_LE(heights.size(), size_t{kPinnedTop + kRingDepth + 1});
    std::vector<lastFile> tips = lastFiles(kTipPrefix);
    ASSERT_GE(tips.size(), 1u);
    EXPECT_LE(tips.size(), 2u) << "a tip write cut short leaves its predecessor at most";
    BlockPtr tip = readLast(kTipPrefix);
    ASSERT_NE(tip, nullptr);

    loadKept(*tip);
    for (const std::string& name : kv::ReadDir(home.data())) {
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
    for (uint32_t h : ringHeights()) {
      EXPECT_TRUE(h <= kPinnedTop || (h <= tip->Head().Height && h + 15 >= tip->Head().Height))
          << h << " kept around tip " << tip->Head().Height;
    }
  }
}

}  // namespace
}  // namespace blockchain
