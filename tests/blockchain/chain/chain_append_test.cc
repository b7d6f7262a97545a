// Appending blocks over real stores in a temporary home: the refusals that must leave store,
// registry and tip alone, the registry rows a block writes (registrations, re-registrations,
// updates, the centres it mirrors into other rows), the listener and lock contracts, and the
// replay rule that a block's state applied twice writes nothing the second time.
#include "blockchain/chain/chain_append.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "blockchain/chain/chain_load.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/rules/population.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "utils/short_form.h"
#include "../handle_test_util.h"

namespace blockchain {
namespace {

using handletest::DID;
using handletest::GenBlock;
using handletest::LogLines;
using handletest::MakeBlock;
using handletest::Row;
using handletest::TempHome;
using ::testing::ElementsAre;

class ChainAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tip = LoadBlock(bc_);
    ASSERT_TRUE(tip && *tip);
  }

  // Appends n generated blocks on the tip.
  void Grow(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(Append_Block(bc_, GenBlock(*GetLatest(bc_))));
  }

  NodePtr RowAt(const std::string& did, uint32_t h) {
    auto r = pkAsOfLocal(did, h);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }

  TempHome home_;
  LogLines log_;
  chaintest::TestChain bc_;
};

TEST_F(ChainAppendTest, RefusalsChangeNothing) {
  Grow(4);
  const BlockPtr tip = GetLatest(bc_);
  const std::string dump = handletest::RegistryDump();

  BlockPtr wrong_prev = GenBlock(*tip);
  wrong_prev->Header->PrevHash[0] ^= 1;
  BlockPtr skip = GenBlock(*GenBlock(*tip));  // tip + 2
  BlockPtr again = GenBlock(*GetLatest(bc_), 7);
  again->Header->Height = tip->Head().Height;  // the tip's own height
  struct Case {
    const char* name;
    BlockPtr block;
  } cases[] = {{"wrong PrevHash", wrong_prev}, {"tip + 2", skip}, {"tip height", again}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    EXPECT_FALSE(Append_Block(bc_, c.block));
    EXPECT_EQ(log_.With(brova::Sprintf("Append_Block: H_%d not on latest H_%d",
                                       c.block->Head().Height, tip->Head().Height))
                  .size(),
              1u);
    EXPECT_EQ(GetLatest(bc_), tip);
    auto top = blockTop(bc_);
    ASSERT_TRUE(top && *top);
    EXPECT_EQ(**top, tip->Head().Height);
    EXPECT_EQ(handletest::RegistryDump(), dump);
  }
  EXPECT_FALSE(Append_Block(bc_, nullptr));
}

TEST(ChainAppendEmpty, OnlyHeightZeroStartsAChain) {
  TempHome home;
  LogLines log;
  chaintest::TestChain bc;
  BlockPtr genesis = GetGenesisBlock();
  BlockPtr five = GenBlock(*genesis);
  five->Header->Height = 5;
  EXPECT_FALSE(Append_Block(bc, five));
  EXPECT_FALSE(log.Has("Append_Block"));
  EXPECT_EQ(GetLatest(bc), nullptr);
  auto top = blockTop(bc);
  ASSERT_TRUE(top);
  EXPECT_FALSE(*top);
  EXPECT_EQ(handletest::RegistryDump(), "");

  ASSERT_TRUE(Append_Block(bc, genesis));
  EXPECT_EQ(GetLatest(bc), genesis);
  NodePtr g = pkAsOfLocal(Genesis_NodeID(), kLatestHeight).value_or(nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->RegHeight, 0u);
}

TEST_F(ChainAppendTest, RowsOfABlockEnterTheRegistryAtItsHeight) {
  Grow(5);  // heights 1..5
  const std::string d5 = DID(5), d3 = DID(3), d2 = DID(2);

  // Registered at 5: its first version is at 5, none before.
  NodePtr r5 = RowAt(d5, 5);
  ASSERT_NE(r5, nullptr);
  EXPECT_EQ(r5->RegHeight, 5u);
  EXPECT_EQ(RowAt(d5, 4), nullptr);
  EXPECT_TRUE(AddressDBHas(d5));

  // Registered at 3, registered again at 5: the connectors merge, its registration stays.
  NodePtr again = RowAt(d3, 5);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->RegHeight, 3u);
  ASSERT_TRUE(again->Connectors.has_value());
  EXPECT_THAT(*again->Connectors,
              ElementsAre(Genesis_NodeID() + "|3", DID(5) + "|5"));

  // Updated at 5 to name DID(4) and the genesis node.
  NodePtr up = RowAt(d2, 5);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->RegHeight, 2u);
  EXPECT_EQ(up->AddrHeight, 5u);
  NodePtr before = RowAt(d2, 4);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->AddrHeight, 4u);  // the re-registration at 4

  // An update of a DID that was never registered is skipped and said so.
  EXPECT_EQ(RowAt(DID(900005), kLatestHeight), nullptr);
  EXPECT_EQ(log_.With("applyPK H_5: " + utils::Short(DID(900005)) + " UPDATE, but not in PKDB — skipped").size(), 1u);
  EXPECT_THAT(log_.LevelsOf("applyPK "), ElementsAre(5));
}

// Registration rows of one DID in one block merge into one column, also for a DID the block
// registers; the merge stops at a star cell's size (a client's column at its own cap).
TEST_F(ChainAppendTest, RegistrationRowsOfOneDIDMergeUpToTheColumnCap) {
  const auto col = [](unsigned from, unsigned n, uint32_t h) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(DID(700 + from + i) + "|" + std::to_string(h));
    return out;
  };
  const std::string server = DID(81), client = DID(82), newcomer = DID(83);
  ASSERT_TRUE(Append_Block(bc_, MakeBlock(*GetLatest(bc_),
                                          {{Row(server, 1, col(0, 4, 1)), Attr::REGISTRATION},
                                           {Row(client, 1, col(0, 3, 1), false),
                                            Attr::REGISTRATION}})));
  const uint32_t star = ServerStar(bc_, 2);
  ASSERT_GE(star, 8u);
  ASSERT_TRUE(Append_Block(
      bc_, MakeBlock(*GetLatest(bc_),
                     {{Row(server, 2, col(0, star, 2)), Attr::REGISTRATION},
                      {Row(server, 2, col(star, 3, 2)), Attr::REGISTRATION},
                      {Row(client, 2, col(3, 4, 2), false), Attr::REGISTRATION},
                      {Row(newcomer, 2, col(20, 2, 2)), Attr::REGISTRATION},
                      {Row(newcomer, 2, col(21, 2, 2)), Attr::REGISTRATION}})));
  NodePtr s = RowAt(server, 2), c = RowAt(client, 2);
  NodePtr fresh = RowAt(newcomer, 2);
  ASSERT_TRUE(fresh && fresh->Connectors);
  EXPECT_EQ(fresh->RegHeight, 2u);
  std::vector<std::string> both = col(20, 2, 2);
  for (const std::string& e : col(22, 1, 2)) both.push_back(e);
  EXPECT_EQ(*fresh->Connectors, both);
  ASSERT_TRUE(s && s->Connectors && c && c->Connectors);
  std::vector<std::string> want = col(0, 4, 1);
  for (const std::string& e : col(4, star - 4, 2)) want.push_back(e);
  EXPECT_EQ(*s->Connectors, want);
  want = col(0, 3, 1);
  for (const std::string& e : col(3, kClientColumnLimit - 3, 2)) want.push_back(e);
  EXPECT_EQ(*c->Connectors, want);
}

TEST_F(ChainAppendTest, CentresAreMirroredIntoTheNamedRows) {
  const std::string a = DID(1), b = DID(2), c = DID(3);
  // A at one address throughout, so that its entry in a connector's centres stays the same.
  const auto a_row = [&](uint32_t h, std::vector<std::string> column) {
    Node row = Row(a, h, std::move(column));
    row.Address = "127.0.0.9:20000";
    return row;
  };
  ASSERT_TRUE(Append_Block(bc_, MakeBlock(*GetLatest(bc_), {{a_row(1, {}), Attr::REGISTRATION},
                                                           {Row(b, 1), Attr::REGISTRATION},
                                                           {Row(c, 1), Attr::REGISTRATION}})));
  std::map<std::string, int> changed;
  bc_.events.row_changed = [&](const std::string& did) { changed[did]++; };

  // The row of the block takes the mirror's list (none here), not the one it carried; the
  // row it names as connector gets a version of its own at the block's height.
  Node carried = a_row(2, {b + "|2"});
  carried.Centers = {"carried|1"};
  ASSERT_TRUE(Append_Block(bc_, MakeBlock(*GetLatest(bc_), {{carried, Attr::UPDATE}})));
  const std::string a_entry = a + "@127.0.0.9:17939|2";
  EXPECT_THAT(RowAt(a, 2)->Centers, ::testing::IsEmpty());
  EXPECT_THAT(RowAt(b, 2)->Centers, ElementsAre(a_entry));
  EXPECT_THAT(RowAt(b, 1)->Centers, ::testing::IsEmpty());

  // A row whose centres would not change is not written; a DID without a row is passed over.
  changed.clear();
  ASSERT_TRUE(Append_Block(
      bc_, MakeBlock(*GetLatest(bc_), {{a_row(3, {b + "|2", c + "|3", DID(99) + "|3"}), Attr::UPDATE}})));
  EXPECT_EQ(changed.count(b), 0u);
  EXPECT_EQ(changed[c], 1);
  EXPECT_THAT(RowAt(b, 3)->Centers, ElementsAre(a_entry));
  EXPECT_THAT(RowAt(c, 3)->Centers, ElementsAre(a + "@127.0.0.9:17939|3"));
  EXPECT_EQ(RowAt(DID(99), kLatestHeight), nullptr);
  EXPECT_FALSE(log_.Has("mirror"));
}

TEST_F(ChainAppendTest, TheBlockItselfIsNotChanged) {
  BlockPtr b = GenBlock(*GetLatest(bc_));
  const Bytes before = BlockToBytes(b.get());
  ASSERT_TRUE(Append_Block(bc_, b));
  EXPECT_EQ(BlockToBytes(b.get()), before);
  EXPECT_EQ(GetLatest(bc_), b);
  auto stored = blockGet(bc_, 1);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, before);
}

TEST_F(ChainAppendTest, PendingRowsLeaveThePool) {
  BlockPtr b = GenBlock(*GetLatest(bc_));
  bc_.nodeManager->Put(Row(DID(1), 1));
  bc_.nodeManager->Put(Row(DID(77), 1));
  ASSERT_TRUE(Append_Block(bc_, b));
  EXPECT_FALSE(bc_.nodeManager->Get(DID(1)));
  EXPECT_TRUE(bc_.nodeManager->Get(DID(77)));
}

TEST_F(ChainAppendTest, OnAppendedRunsOnceInsideTheWriteLockWithTheNewTip) {
  std::vector<BlockPtr> seen;
  bool lock_free = true, tip_set = false;
  bc_.events.appended = [&](const BlockPtr& b) {
    seen.push_back(b);
    tip_set = GetLatest(bc_) == b;
    if (bc_.writeMu.try_lock()) {
      bc_.writeMu.unlock();
    } else {
      lock_free = false;
    }
  };
  BlockPtr b = GenBlock(*GetLatest(bc_));
  ASSERT_TRUE(Append_Block(bc_, b));
  EXPECT_FALSE(Append_Block(bc_, b));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], b);
  EXPECT_TRUE(tip_set);
  EXPECT_FALSE(lock_free);
}

TEST_F(ChainAppendTest, TheBlockStateAppliesRowsThenWalletsThenNamesBeforeTheTip) {
  // DID(1) is registered by block 1 and holds its grant from then on.
  ASSERT_TRUE(Append_Block(bc_, GenBlock(*GetLatest(bc_))));
  const std::string owner = DID(1);
  BlockPtr b = MakeBlock(*GetLatest(bc_), {{Row(DID(50), 2), Attr::REGISTRATION}});
  TX name;
  name.From = owner;
  name.Name = "order";
  name.Balance = kNameFee;
  b->Payload->Names.push_back(name);

  std::vector<std::string> calls;
  const auto state = [&] {
    BlockPtr tip = GetLatest(bc_);
    return brova::Sprintf("(wallets at %d, tip %d)", wNext(bc_), tip ? tip->Head().Height : 0);
  };
  bc_.events.row_changed = [&](const std::string& did) {
    if (did == DID(50)) calls.push_back("row " + state());
    if (did == owner) calls.push_back("name " + state());
  };
  bc_.events.appended = [&](const BlockPtr&) { calls.push_back("appended " + state()); };
  ASSERT_TRUE(Append_Block(bc_, b));
  EXPECT_THAT(calls, ElementsAre("row (wallets at 2, tip 1)", "name (wallets at 3, tip 1)",
                                 "appended (wallets at 3, tip 2)"));
  EXPECT_THAT(RowAt(owner, 2)->Names, ElementsAre("order|2"));
}

TEST_F(ChainAppendTest, StateAppliedTwiceWritesNothingTheSecondTime) {
  Grow(6);
  const std::string dump = handletest::RegistryDump();
  std::atomic<int> changes{0};
  bc_.events.row_changed = [&](const std::string&) { changes++; };
  for (uint32_t h = 0; h <= 6; ++h) {
    BlockPtr b = readHeightLocal(bc_, h);
    ASSERT_NE(b, nullptr);
    applyBlockState(bc_, *b);
  }
  EXPECT_EQ(changes.load(), 0);
  EXPECT_EQ(handletest::RegistryDump(), dump);
}

// The bytes a run of appends leaves in the leaves and in both indexes, against the bytes the
// row-by-row writers stored for the same blocks (tests/fixtures/chain/append_state.txt;
// VIMO_UPDATE_GOLDEN=1 rewrites it): how a block's rows are coded and committed may change,
// what is stored may not. One block names a name, so a row carries names in the index.
TEST_F(ChainAppendTest, StoredBytesMatchTheRowByRowWriters) {
  Grow(9);
  BlockPtr named = GenBlock(*GetLatest(bc_));
  TX name;
  name.Name = "golden";
  name.From = DID(10);
  named->Payload->Names.push_back(name);
  ASSERT_TRUE(Append_Block(bc_, named));
  Grow(3);
  std::string dump = handletest::LeafDump({leafb::kRowV, leafb::kNameV, leafb::kTag, leafb::kFull, leafb::kMeta});
  for (auto [label, db] : {std::pair{"ip", ipDB()}, std::pair{"name", nameDB()}}) {
    (void)db->View([&](kv::Tx& tx) -> brova::Error {
      for (std::string_view bucket : {std::string_view(label), std::string_view("pk")}) {
        auto b = tx.Bucket(bucket);
        if (!b) continue;
        (void)b->ForEach([&](kv::ByteView k, kv::ByteView v) -> brova::Error {
          dump += brova::Sprintf("%s %s %s=%s\n", label, bucket, handletest::Hex(k), handletest::Hex(v));
          return {};
        });
      }
      return {};
    });
  }
  const std::string path = VIMO_FIXTURES "/chain/append_state.txt";
  if (const char* update = std::getenv("VIMO_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
    std::ofstream(path, std::ios::binary) << dump;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(dump, want.str());
}

TEST_F(ChainAppendTest, AtTipHoldsTheWriteLock) {
  Grow(1);
  std::promise<void> entered;
  std::promise<void> release;
  std::thread holder([&] {
    AtTip(bc_, [&](const BlockPtr& tip) {
      EXPECT_EQ(tip->Head().Height, 1u);
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  auto append = std::async(std::launch::async, [&] { return Append_Block(bc_, GenBlock(*GetLatest(bc_))); });
  EXPECT_EQ(append.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(append.get());
  holder.join();
}

TEST_F(ChainAppendTest, BlockAndClockBlockLists) {
  Grow(2);
  BlockPtr one = readHeightLocal(bc_, 1), two = readHeightLocal(bc_, 2);
  EXPECT_TRUE(MB_In({one, nullptr, two}, *readHeightLocal(bc_, 2)));
  EXPECT_FALSE(MB_In({one}, *two));

  auto cb = std::make_shared<ClockBlock>();
  cb->Header->Height = 3;
  auto other = std::make_shared<ClockBlock>();
  other->Header->Height = 4;
  EXPECT_TRUE(CB_In({other, cb}, *cb));
  EXPECT_FALSE(CB_In({other}, *cb));
  // A clock block without a hash (an absent proof) matches nothing, itself included.
  auto broken = std::make_shared<ClockBlock>();
  broken->Header->OrgSigs.push_back(std::nullopt);
  EXPECT_FALSE(CB_In({broken}, *broken));
}

TEST(ChainAppendDBless, WritersRefuse) {
  TempHome home;
  chaintest::TestChain bc;
  EXPECT_EXIT(
      {
        SetDBlessPhone();
        Append_Block(bc, GetGenesisBlock());
      },
      ::testing::ExitedWithCode(255), "a DB-less client executes no write function");
}

}  // namespace
}  // namespace blockchain
