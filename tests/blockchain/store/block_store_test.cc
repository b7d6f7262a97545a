#include "blockchain/store/block_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/phone_ring.h"
#include "blockchain/store/registries.h"
#include "blockchain/store/tip.h"
#include "kv/kv.h"
#include "utils/data_paths.h"
#include "block_store_test_util.h"
#include "testing/outside_tool.h"
#include "testing/child_process.h"

namespace blockchain {
namespace {

using namespace storetest;
using std::chrono::milliseconds;

std::string BE(uint32_t h) {
  return {static_cast<char>(h >> 24), static_cast<char>(h >> 16), static_cast<char>(h >> 8),
          static_cast<char>(h)};
}

// A "byauth" or "bypk" key.
std::string DIDKey(const std::string& did, uint32_t h) { return did + '\0' + BE(h); }

std::string HashKey(const Block& b) {
  common::Hash h = BlockHash(b);
  return std::string(h.begin(), h.end());
}

std::string Text(ByteView b) { return std::string(b.begin(), b.end()); }

// Every key of a bucket of `db`, with its value; empty for a missing bucket.
std::vector<std::pair<std::string, std::string>> Entries(kv::DB& db, std::string_view bucket) {
  std::vector<std::pair<std::string, std::string>> out;
  brova::Error err = db.View([&](kv::Tx& tx) -> brova::Error {
    auto b = tx.Bucket(bucket);
    if (!b) return {};
    return b->ForEach([&](ByteView k, ByteView v) -> brova::Error {
      out.emplace_back(Text(k), Text(v));
      return {};
    });
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

std::vector<std::string> Keys(kv::DB& db, std::string_view bucket) {
  std::vector<std::string> out;
  for (auto& [k, v] : Entries(db, bucket)) out.push_back(k);
  return out;
}

std::optional<std::string> Value(kv::DB& db, std::string_view bucket, const std::string& key) {
  for (auto& [k, v] : Entries(db, bucket)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// A fresh home and handle per test, with the draw cache's resets counted by its generation.
class BlockStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Phone.store(false);
    NoDB.store(false);
    forgets_from_ = Generation();
  }
  void TearDown() override {
    bc_.connector.fetch_block = nullptr;
    Phone.store(false);
    NoDB.store(false);
  }

  void Put(uint32_t h, const Block& b) {
    brova::Error err = blockPut(bc_, h, Encoded(b));
    ASSERT_FALSE(err) << err.Message();
  }

  // The draw cache's generation: each reset moves it on by one.
  static uint64_t Generation() { return drawCache().Find(0, ROUsage::kWorkerQueue).generation; }
  // The draw cache's resets since the test began or since forgets_from_ was set.
  uint64_t Forgets() const { return Generation() - forgets_from_; }

  TempHome home_;
  chaintest::TestChain bc_;
  uint64_t forgets_from_ = 0;
};

TEST_F(BlockStoreTest, FileHasModeAndTheBucketsOutsideToolsSee) {
  const mode_t old = umask(0);
  kv::DB& db = blockDB();
  umask(old);
  EXPECT_EQ(&db, &blockDB()) << "one handle per file";
  const std::string path = home_.data("ch.db");
  EXPECT_EQ(db.Path(), path);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + "-lock"), 0600u);

  Block b = MakeBlock(1, DID(1), {DID(2)});
  Put(1, b);
  ASSERT_FALSE(db.Update([&](kv::Tx& tx) {
    std::vector<const TX*> none;
    if (brova::Error e = landedPut(tx, 1, none)) return e;
    EXPECT_FALSE(tx.Bucket("landed")) << "an empty list creates no buckets";
    TX t;
    t.From = DID(2);
    t.To = DID(3);
    t.Balance = 5;
    const std::vector<TX> txs{t};
    return landedPut(tx, 1, txs);
  }));

  const testutil::Tool mdb_stat = testutil::FindTool("mdb_stat");
  VIMO_REQUIRE_TOOL(mdb_stat);
  const std::string stat = mdb_stat.Output("-n -a " + testutil::ShellQuote(path));
  for (const char* name : {"blocks", "byhash", "byauth", "bypk", "landed", "landedat"}) {
    EXPECT_NE(stat.find("Status of " + std::string(name) + "\n"), std::string::npos)
        << name << "\n"
        << stat;
  }
}

TEST_F(BlockStoreTest, PutGetTopAndHashIndex) {
  auto top = blockTop(bc_);
  ASSERT_TRUE(top.has_value()) << top.error().Message();
  EXPECT_FALSE(top->has_value()) << "an empty store has no top";

  std::vector<Block> chain = MakeChain(0, 3);
  for (const Block& b : chain) Put(b.Head().Height, b);

  for (const Block& b : chain) {
    auto got = blockGet(bc_, b.Head().Height);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, Encoded(b));
    EXPECT_EQ(HeightOfHash(bc_, BlockHash(b)), b.Head().Height);
  }
  auto missing = blockGet(bc_, 4);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(*Height_In_Disk(bc_, 3));
  EXPECT_FALSE(*Height_In_Disk(bc_, 4));
  EXPECT_EQ(*blockTop(bc_), std::optional<uint32_t>(3));
  EXPECT_FALSE(HeightOfHash(bc_, common::Hash{}).has_value());
  EXPECT_EQ(Forgets(), 0u) << "appending replaces nothing";

  // A "byhash" value that is not 4 bytes reads as not found.
  ASSERT_FALSE(blockDB().Update([&](kv::Tx& tx) {
    return tx.Bucket("byhash")->Put(BlockHash(chain[2]), std::string("\x00\x02", 2));
  }));
  EXPECT_FALSE(HeightOfHash(bc_, BlockHash(chain[2])).has_value());
}

// A scan gives every height of its range in order, once, with the stored bytes or with
// nothing for a hole, passing over keys that are no height, and ends when told to.
TEST_F(BlockStoreTest, ScanWalksARangeOfHeights) {
  std::vector<Block> chain = MakeChain(0, 6);
  for (const Block& b : chain) {
    if (b.Head().Height != 4) Put(b.Head().Height, b);
  }
  ASSERT_FALSE(blockDB().Update([&](kv::Tx& tx) {
    if (brova::Error e = tx.Bucket("blocks")->Put(std::string("\x00\x00\x02", 3), std::string("x"))) {
      return e;
    }
    return tx.Bucket("blocks")->Put(BE(5) + "z", std::string("y"));
  }));
  const auto scan = [&](uint32_t first, uint32_t last, uint32_t stopAt) {
    std::vector<std::string> seen;
    brova::Error err = blockScan(bc_, first, last, [&](uint32_t h, std::optional<ByteView> bytes) {
      const bool same = bytes && Text(*bytes) == Text(Encoded(chain[h]));
      seen.push_back(std::to_string(h) + (bytes ? (same ? " ours" : " other") : " none"));
      return h != stopAt;
    });
    EXPECT_FALSE(err) << err.Message();
    return seen;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(scan(0, 6, 99), (V{"0 ours", "1 ours", "2 ours", "3 ours", "4 none", "5 ours", "6 ours"}));
  EXPECT_EQ(scan(3, 9, 99), (V{"3 ours", "4 none", "5 ours", "6 ours", "7 none", "8 none", "9 none"}));
  EXPECT_EQ(scan(1, 6, 2), (V{"1 ours", "2 ours"}));
  EXPECT_EQ(scan(5, 4, 99), V{});
  EXPECT_EQ(scan(0xfffffffe, 0xffffffff, 99), (V{"4294967294 none", "4294967295 none"}));
}

// Replacing a block unindexes the old one: its rows, its author and its hash (only while the
// hash still points to this height).
TEST_F(BlockStoreTest, ReplaceRemovesTheOldBlocksEntries) {
  const Block a = MakeBlock(5, DID(1), {DID(10), DID(11)});
  const Block b = MakeBlock(5, DID(2), {DID(12)});
  Put(5, a);
  // The same bytes under height 6 take over a's hash entry.
  Put(6, a);
  ASSERT_EQ(Value(blockDB(), "byhash", HashKey(a)), BE(6));
  const Block c = MakeBlock(7, DID(3));
  Put(7, c);

  forgets_from_ = Generation();
  Put(5, b);
  EXPECT_EQ(Forgets(), 2u) << "the draw cache is emptied before and after";
  EXPECT_EQ(**blockGet(bc_, 5), Encoded(b));

  EXPECT_EQ(Keys(blockDB(), "bypk"),
            (std::vector<std::string>{DIDKey(DID(10), 6), DIDKey(DID(11), 6),
                                      DIDKey(DID(12), 5)}));
  EXPECT_EQ(Keys(blockDB(), "byauth"),
            (std::vector<std::string>{DIDKey(DID(1), 6), DIDKey(DID(2), 5), DIDKey(DID(3), 7)}));
  EXPECT_EQ(Value(blockDB(), "byhash", HashKey(a)), BE(6)) << "height 6's entry stays";
  EXPECT_EQ(Value(blockDB(), "byhash", HashKey(b)), BE(5));

  // Now a's hash entry points to this height, so replacing height 6 removes it.
  Put(6, c);
  EXPECT_FALSE(Value(blockDB(), "byhash", HashKey(a)).has_value());
  EXPECT_EQ(Value(blockDB(), "byhash", HashKey(c)), BE(6));
}

TEST_F(BlockStoreTest, DeleteCases) {
  const Block a = MakeBlock(3, DID(1), {DID(10)});
  const Block b = MakeBlock(4, DID(1), {DID(11)});
  Put(3, a);
  Put(4, b);
  Put(9, a);  // a's hash now indexes height 9

  struct Case {
    const char* name;
    uint32_t height;
    bool found;
  };
  const Case cases[] = {
      {"a height that holds nothing", 5, false},
      {"a block whose hash entry points elsewhere", 3, true},
      {"a block with its own hash entry", 4, true},
      {"the same height again", 4, false},
  };
  for (const Case& c : cases) {
    forgets_from_ = Generation();
    brova::Result<bool> found = blockDel(bc_, c.height);
    ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().Message();
    EXPECT_EQ(*found, c.found) << c.name;
    EXPECT_EQ(Forgets(), 2u) << c.name << ": emptied before and after, whatever the path";
    EXPECT_FALSE(blockGet(bc_, c.height)->has_value()) << c.name;
  }
  EXPECT_EQ(Value(blockDB(), "byhash", HashKey(a)), BE(9));
  EXPECT_FALSE(Value(blockDB(), "byhash", HashKey(b)).has_value());
  EXPECT_EQ(Keys(blockDB(), "byauth"), std::vector<std::string>{DIDKey(DID(1), 9)});
  EXPECT_EQ(Keys(blockDB(), "bypk"), std::vector<std::string>{DIDKey(DID(10), 9)});
  EXPECT_EQ(*blockTop(bc_), std::optional<uint32_t>(9));
}

TEST_F(BlockStoreTest, UndecodableBytesAreStoredWithoutIndexEntries) {
  const std::string junk = "not a block at all";
  ASSERT_FALSE(blockPut(bc_, 2, ByteView(reinterpret_cast<const uint8_t*>(junk.data()),
                                           junk.size())));
  EXPECT_EQ(Text(**blockGet(bc_, 2)), junk);
  for (const char* idx : {"byhash", "byauth", "bypk"}) {
    EXPECT_TRUE(Keys(blockDB(), idx).empty()) << idx;
  }
  // Replacing and deleting such a block works as well.
  Put(2, MakeBlock(2, DID(4), {DID(5)}));
  EXPECT_EQ(Keys(blockDB(), "byauth").size(), 1u);
  EXPECT_TRUE(*blockDel(bc_, 2));
  EXPECT_TRUE(Keys(blockDB(), "byauth").empty());
}

TEST_F(BlockStoreTest, AuthoredWalksBackFromTop) {
  const std::string author = DID(7);
  // The author's blocks at 3, 7 (passive) and 12, among other authors' blocks, one of them
  // by a DID that sorts right after the author's.
  for (uint32_t h = 1; h <= 14; ++h) {
    if (h == 3 || h == 12) {
      Put(h, MakeBlock(h, author, {DID(100 + h)}));
    } else if (h == 7) {
      Put(h, MakeBlock(h, author, {}, {}, false));
    } else {
      Put(h, MakeBlock(h, DID(h % 2 == 0 ? 8 : 6)));
    }
  }
  struct Case {
    uint32_t low, top;
    std::vector<uint32_t> heights;
    std::vector<uint8_t> types;
  };
  const Case cases[] = {
      {5, 12, {12, 7}, {1, 0}},
      {5, 11, {7}, {0}},
      {13, 20, {}, {}},
      {0, UINT32_MAX, {12, 7, 3}, {1, 0, 1}},
      {3, 3, {3}, {1}},
      {0, 2, {}, {}},
  };
  for (const Case& c : cases) {
    AuthoredBlocks got = Authored(bc_, author, c.low, c.top);
    EXPECT_EQ(got.heights, c.heights) << c.low << ".." << c.top;
    EXPECT_EQ(got.types, c.types) << c.low << ".." << c.top;
  }
  EXPECT_TRUE(Authored(bc_, DID(9), 0, UINT32_MAX).heights.empty());
}

TEST_F(BlockStoreTest, LandedEntries) {
  TX t, u;
  t.From = DID(1);
  t.To = DID(2);
  t.Balance = 100;
  u = t;
  u.Balance = 200;
  auto apply = [&](auto fn) {
    brova::Error err = blockDB().Update(fn);
    ASSERT_FALSE(err) << err.Message();
  };
  apply([&](kv::Tx& tx) {
    const std::vector<TX> txs{t, u};
    return landedPut(tx, 10, txs);
  });
  EXPECT_FALSE(landedBelow(t, 10));
  EXPECT_TRUE(landedBelow(t, 11));
  EXPECT_TRUE(LandedBelow(bc_, u, 11));
  EXPECT_EQ(Entries(blockDB(), "landedat").size(), 2u);

  // u lands again at 12: removing height 10 must leave that entry.
  apply([&](kv::Tx& tx) {
    const std::vector<TX> txs{u};
    return landedPut(tx, 12, txs);
  });
  apply([&](kv::Tx& tx) { return landedDel(tx, 10); });
  for (uint32_t h : {0u, 10u, 11u, 100u}) EXPECT_FALSE(landedBelow(t, h)) << h;
  EXPECT_TRUE(landedBelow(u, 13));
  auto at = Entries(blockDB(), "landedat");
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0].first.substr(0, 4), BE(12));

  // A DB-less or phone node answers no without opening anything.
  NoDB.store(true);
  EXPECT_FALSE(landedBelow(u, 13));
  NoDB.store(false);
  Phone.store(true);
  EXPECT_FALSE(landedBelow(u, 13));
}

// A ch.db that has "blocks" but no "byauth" is reindexed before any other use: a block that
// does not decode gets no entries, and a 2-byte key that an outside tool put into "blocks"
// is skipped and reported.
TEST_F(BlockStoreTest, OpeningRebuildsMissingIndexes) {
  const testutil::Tool mdb_load = testutil::FindTool("mdb_load");
  VIMO_REQUIRE_TOOL(mdb_load);
  const std::string path = utils::GetRealPath("ch.db");
  const Block b1 = MakeBlock(1, DID(1), {DID(10), DID(11)});
  const Block b2 = MakeBlock(2, DID(2), {DID(12)});
  {
    auto db = kv::Open(path);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_FALSE((*db)->Update([&](kv::Tx& tx) -> brova::Error {
      auto blocks = tx.CreateBucket("blocks");
      if (!blocks) return blocks.error();
      // Stale entries of an index that is to be rebuilt.
      auto bypk = tx.CreateBucket("bypk");
      if (!bypk) return bypk.error();
      if (auto e = bypk->Put("stale", "")) return e;
      if (auto e = blocks->Put(BE(1), Encoded(b1))) return e;
      if (auto e = blocks->Put(BE(2), Encoded(b2))) return e;
      return blocks->Put(BE(3), "undecodable");
    }));
    ASSERT_FALSE((*db)->Close());
  }
  const std::string dump = home_.path() + "/short.dump";
  WriteRaw(dump,
           "VERSION=3\nformat=bytevalue\ntype=btree\nHEADER=END\n 7a7a\n 00\nDATA=END\n");
  const testutil::ToolRun load = mdb_load.Run("-n -s blocks -f " + testutil::ShellQuote(dump) +
                                               " " + testutil::ShellQuote(path));
  ASSERT_TRUE(load.ok()) << load;

  LogCapture log;
  kv::DB& db = blockDB();
  EXPECT_EQ(Keys(db, "bypk"),
            (std::vector<std::string>{DIDKey(DID(10), 1), DIDKey(DID(11), 1),
                                      DIDKey(DID(12), 2)}));
  EXPECT_EQ(Entries(db, "byauth"),
            (std::vector<std::pair<std::string, std::string>>{{DIDKey(DID(1), 1), "\x01"},
                                                              {DIDKey(DID(2), 2), "\x01"}}));
  EXPECT_EQ(Entries(db, "byhash").size(), 2u);
  EXPECT_EQ(Value(db, "byhash", HashKey(b2)), BE(2));
  EXPECT_TRUE(log.Has("_KVSHORT_ reindex key: value of 2 bytes, a number needs 4")) << log.All();

  // The stray key sorts above every height; the top is still the last real one.
  EXPECT_EQ(*blockTop(bc_), std::optional<uint32_t>(3));
  EXPECT_TRUE(log.Has("_KVSHORT_ blockTop key")) << log.All();
}

// ---- Phone mode ----

class PhoneStoreTest : public BlockStoreTest {
 protected:
  void SetUp() override {
    BlockStoreTest::SetUp();
    Phone.store(true);
    NoDB.store(true);
    bc_.connector.fetch_block = [this](uint32_t h) -> BlockPtr {
      ++fetches_;
      auto it = remote_.find(h);
      return it == remote_.end() ? nullptr : std::make_shared<Block>(it->second);
    };
  }

  std::map<uint32_t, Block> remote_;  // what the connector answers
  std::atomic<int> fetches_{0};
};

TEST_F(PhoneStoreTest, OperationsGoToTheRing) {
  std::vector<Block> chain = MakeChain(1, 6);
  for (const Block& b : chain) Put(b.Head().Height, b);
  EXPECT_TRUE(Exists(home_.data("h4.blk")));
  EXPECT_TRUE(Exists(home_.data("r6.blk")));
  EXPECT_EQ(*blockTop(bc_), std::optional<uint32_t>(6));
  EXPECT_EQ(**blockGet(bc_, 5), Encoded(chain[4]));

  // No tip yet: found is false even though the file goes.
  EXPECT_FALSE(*blockDel(bc_, 6));
  EXPECT_FALSE(Exists(home_.data("r6.blk")));
  UpdateLatest(bc_, std::make_shared<Block>(chain[4]));
  forgets_from_ = Generation();
  EXPECT_TRUE(*blockDel(bc_, 5));
  EXPECT_EQ(Forgets(), 2u);
  EXPECT_FALSE(*blockDel(bc_, 6)) << "above the tip";

  EXPECT_FALSE(HeightOfHash(bc_, BlockHash(chain[0])).has_value());
  EXPECT_TRUE(Authored(bc_, chain[0].Head().NodeID, 0, 10).heights.empty());
  EXPECT_FALSE(Exists(home_.data("ch.db"))) << "a phone keeps no chain database";
  EXPECT_EQ(fetches_, 0);
}

TEST_F(PhoneStoreTest, ScanReadsTheRing) {
  std::vector<Block> chain = MakeChain(1, 3);
  for (const Block& b : chain) Put(b.Head().Height, b);
  UpdateLatest(bc_, std::make_shared<Block>(chain.back()));
  std::vector<uint32_t> seen;
  ASSERT_FALSE(blockScan(bc_, 2, 3, [&](uint32_t h, std::optional<ByteView> bytes) {
    EXPECT_TRUE(bytes && Text(*bytes) == Text(Encoded(chain[h - 1]))) << h;
    seen.push_back(h);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(fetches_, 0);
}

TEST_F(PhoneStoreTest, GenesisNeedsNoFileOrConnector) {
  auto g = blockGet(bc_, 0);
  ASSERT_TRUE(g.has_value() && g->has_value());
  std::shared_ptr<Block> b = BlockFromBytes(**g);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BlockHash(*b), BlockHash(*GetGenesisBlock()));
  EXPECT_EQ(fetches_, 0);
}

TEST_F(PhoneStoreTest, FetchesOnlyUpToTheTipAndOnlyLinkedBlocks) {
  std::vector<Block> chain = MakeChain(98, 102);  // heights 98..102
  const Block& b100 = chain[2];
  const Block& b101 = chain[3];
  UpdateLatest(bc_, std::make_shared<Block>(chain[4]));
  remote_[99] = chain[1];
  remote_[100] = b100;
  remote_[103] = MakeBlock(103, DID(1));

  // Above the tip: nothing, and the connector is not asked.
  EXPECT_FALSE(blockGet(bc_, 103)->has_value());
  EXPECT_EQ(fetches_, 0);

  // Not held, fetched, not written to the ring.
  EXPECT_EQ(**blockGet(bc_, 100), Encoded(b100));
  EXPECT_EQ(fetches_, 1);
  EXPECT_FALSE(ringGet(100).has_value());

  // With 101 held, a 100 whose hash is not 101's previous hash is refused.
  ringPut(101, Encoded(b101));
  EXPECT_EQ(**blockGet(bc_, 100), Encoded(b100)) << "the linked one is accepted";
  remote_[100] = MakeBlock(100, DID(9));
  EXPECT_FALSE(blockGet(bc_, 100)->has_value());

  // A connector answering another height is refused; no connector, nothing.
  remote_[99] = MakeBlock(98, DID(1));
  EXPECT_FALSE(blockGet(bc_, 99)->has_value());
  bc_.connector.fetch_block = nullptr;
  EXPECT_FALSE(blockGet(bc_, 98)->has_value());

  // A held file that does not decode is reported and fetched instead.
  remote_.clear();
  bc_.connector.fetch_block = [&](uint32_t h) -> BlockPtr {
    return h == 102 ? std::make_shared<Block>(chain[4]) : nullptr;
  };
  WriteRaw(home_.data("r102.blk"), "torn");
  LogCapture log;
  EXPECT_EQ(**blockGet(bc_, 102), Encoded(chain[4]));
  EXPECT_TRUE(log.Has("r102.blk does not decode, read as absent")) << log.All();
}

// ---- Other processes ----

// Written by the putting child once its first put is done.
constexpr const char* kPuttingFile = "putting";

// What the tests below run in a child process.
VIMO_CHILD(block_store_task) {
  const std::string task = args.at(0);
  chaintest::TestChain bc;
  if (task == "open") {
    blockDB();
    std::printf("opened\n");
    std::fflush(stdout);
    _exit(0);
  }
  if (task == "put-forever") {
    auto top = blockTop(bc);
    if (!top) _exit(3);
    uint32_t h = top->has_value() ? **top + 1 : 1;
    for (bool first = true;; ++h, first = false) {
      Block b = MakeBlock(h, DID(h % 5), {DID(2 * h), DID(2 * h + 1)});
      if (blockPut(bc, h, Encoded(b))) _exit(4);
      if (first) std::ofstream(utils::GetRealPath(kPuttingFile)) << "1";
    }
  }
  _exit(2);
}

// While this process holds ch.db, another one's open waits out the 5 s time-out and stops
// with the store's "timeout"; this one keeps writing all along.
TEST_F(BlockStoreTest, SecondProcessTimesOut) {
  Put(1, MakeBlock(1, DID(1)));
  const std::string log = home_.path() + "/child.log";
  const auto start = std::chrono::steady_clock::now();
  testutil::ChildProcess child("block_store_task", {"open"}, {.log = log});
  ASSERT_TRUE(child.started());
  uint32_t h = 2;
  std::optional<int> status;
  for (;;) {
    Put(h, MakeBlock(h, DID(h)));
    ++h;
    if ((status = child.Poll())) break;
    // Paces the writes over the child's 5 s wait; the child's end is what the loop waits for.
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string out = ReadFile(log);
  EXPECT_NE(*status, 0) << out;
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_NE(out.find("timeout"), std::string::npos) << out;
  EXPECT_EQ(out.find("opened"), std::string::npos) << out;
  EXPECT_EQ(*blockTop(bc_), std::optional<uint32_t>(h - 1));
  EXPECT_GT(h, 100u) << "the first process kept writing";
}

// A child appends blocks as fast as it can and is killed at a random moment, again and
// again: the store always opens, every committed height is whole and indexed, and the
// heights stay contiguous.
TEST_F(BlockStoreTest, KillDuringPutsNeverBreaksTheStore) {
  const std::string path = utils::GetRealPath("ch.db");
  std::mt19937 rng(5);
  uint32_t seen = 0;
  const std::string putting = utils::GetRealPath(kPuttingFile);
  for (int round = 0; round < 10; ++round) {
    std::filesystem::remove(putting);
    testutil::ChildProcess child("block_store_task", {"put-forever"},
                                 {.log = home_.path() + "/child.log"});
    ASSERT_TRUE(child.started());
    // A loaded machine may take long to start the child: the marker file is the event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Exists(putting) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_TRUE(Exists(putting)) << child.Output();
    // Not a wait for anything: the kill must land at a random moment of the puts.
    std::this_thread::sleep_for(milliseconds(rng() % 150));
    child.Kill();
    ASSERT_EQ(child.Wait(), -SIGKILL) << child.Output();

    auto db = kv::Open(path, kv::Options{.timeout = std::chrono::seconds(2)});
    ASSERT_TRUE(db.has_value()) << "round " << round << ": " << db.error().Message();
    auto blocks = Entries(**db, "blocks");
    ASSERT_GE(blocks.size(), seen) << "committed blocks lost";
    seen = static_cast<uint32_t>(blocks.size());
    std::map<std::string, std::string> byhash, byauth;
    for (auto& [k, v] : Entries(**db, "byhash")) byhash[k] = v;
    for (auto& [k, v] : Entries(**db, "byauth")) byauth[k] = v;
    size_t rows = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const uint32_t h = static_cast<uint32_t>(i + 1);
      ASSERT_EQ(blocks[i].first, BE(h)) << "heights not contiguous";
      std::shared_ptr<Block> b = BlockFromBytes(
          ByteView(reinterpret_cast<const uint8_t*>(blocks[i].second.data()),
                   blocks[i].second.size()));
      ASSERT_NE(b, nullptr) << "H_" << h << " torn";
      ASSERT_EQ(b->Head().Height, h);
      EXPECT_EQ(byhash[HashKey(*b)], BE(h));
      EXPECT_EQ(byauth[DIDKey(b->Head().NodeID, h)], "\x01");
      rows += b->Payload->Nodes.size();
    }
    EXPECT_EQ(byauth.size(), blocks.size()) << "index entries without blocks";
    EXPECT_EQ(byhash.size(), blocks.size());
    EXPECT_EQ(Entries(**db, "bypk").size(), rows);
    ASSERT_FALSE((*db)->Close());
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace blockchain
