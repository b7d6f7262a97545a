// Removing blocks from the top over real stores: the answers of each removal operation, the
// registry taken back to exactly what it was before the block (registrations, updates,
// mirrored centres, names), the order of OnPop, and removals that fail before the block is
// deleted and must then report failure and change nothing.
#include "blockchain/chain/chain_remove.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/chain/named_call_dispatch.h"
#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/chain_removal_mark.h"
#include "blockchain/store/registries.h"
#include "blockchain/store/tip.h"
#include "brova/base/record.h"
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

class ChainRemoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tip = LoadBlock(bc_);
    ASSERT_TRUE(tip && *tip);
    dumps_[0] = handletest::RegistryDump();
  }

  // Appends generated blocks up to `to`, keeping the registry's dump at each height.
  void GrowTo(uint32_t to) {
    while (Tip() < to) {
      ASSERT_TRUE(Append_Block(bc_, GenBlock(*GetLatest(bc_))));
      dumps_[Tip()] = handletest::RegistryDump();
    }
  }
  uint32_t Tip() { return GetLatest(bc_)->Head().Height; }
  uint32_t Top() {
    auto top = blockTop(bc_);
    EXPECT_TRUE(top && *top);
    return top && *top ? **top : 0;
  }

  TempHome home_;
  chaintest::TestChain bc_;
  std::map<uint32_t, std::string> dumps_;
};

TEST_F(ChainRemoveTest, OnlyTheTipIsRemoved) {
  GrowTo(5);
  LogLines log;
  EXPECT_EQ(Remove_Height(bc_, 3), "not the top");
  EXPECT_EQ(log.With("Remove_Height: H_3 under latest H_5 — refused (a hole)").size(), 1u);
  EXPECT_THAT(log.LevelsOf("Remove_Height: "), ElementsAre(5));
  EXPECT_EQ(Remove_Height(bc_, 7), "");
  EXPECT_EQ(Top(), 5u);
  EXPECT_EQ(handletest::RegistryDump(), dumps_[5]);

  // The genesis node is named as connector by the new row of every block, so the mirror
  // gives it a version at every height.
  const std::vector<std::string> centres4 = pkAsOfLocal(Genesis_NodeID(), 4).value()->Centers;
  ASSERT_NE(pkAsOfLocal(Genesis_NodeID(), 5).value()->Centers, centres4);

  ramNs.Set(kIPPeriodA, PopSample{5, 99});
  ramNs.Set(kIPPeriodB, PopSample{4, 98});
  EXPECT_EQ(Remove_Height(bc_, 5), "");
  EXPECT_EQ(Tip(), 4u);
  EXPECT_EQ(Top(), 4u);
  EXPECT_EQ(handletest::RegistryDump(), dumps_[4]);
  EXPECT_EQ(log.With("removeBlock: Removed block_").size(), 1u);
  EXPECT_THAT(log.LevelsOf("removeBlock: Removed block_"), ElementsAre(5));
  EXPECT_EQ(pkAsOfLocal(Genesis_NodeID(), kLatestHeight).value()->Centers, centres4);
  EXPECT_FALSE(ramNs.Get(kIPPeriodA));
  EXPECT_TRUE(ramNs.Get(kIPPeriodB));
  EXPECT_FALSE(handletest::Exists(removalMarkPath()));
}

TEST(ChainRemoveGenesis, TheGenesisBlockStays) {
  TempHome home;
  chaintest::TestChain bc;
  ASSERT_TRUE(LoadBlock(bc));
  const std::string dump = handletest::RegistryDump();
  EXPECT_EQ(Remove_Height(bc, 0), "");
  EXPECT_EQ(RollbackTo(bc, 0), true);
  EXPECT_FALSE(Remove_HeightS(bc, 0, 0));
  ASSERT_NE(readHeightLocal(bc, 0), nullptr);
  EXPECT_EQ(GetLatest(bc)->Head().Height, 0u);
  EXPECT_EQ(handletest::RegistryDump(), dump);
}

TEST_F(ChainRemoveTest, RemovalsFromAboveTheTipPopDownToTheLowestHeight) {
  GrowTo(10);
  std::vector<uint32_t> popped;
  bool writing_seen = false;
  bc_.events.popped = [&](const BlockPtr& b) { popped.push_back(b->Head().Height); };
  bc_.events.row_changed = [&](const std::string&) { writing_seen = writing_seen || IsWriting(bc_); };
  {
    std::lock_guard write(bc_.writeMu);  // fork choice holds it
    EXPECT_FALSE(removeHeightS(bc_, 12, 8));
  }
  EXPECT_THAT(popped, ElementsAre(10, 9, 8));
  EXPECT_EQ(Tip(), 7u);
  EXPECT_EQ(Top(), 7u);
  EXPECT_EQ(handletest::RegistryDump(), dumps_[7]);
  EXPECT_TRUE(writing_seen);
  EXPECT_FALSE(IsWriting(bc_));

  popped.clear();
  EXPECT_FALSE(Remove_HeightS(bc_, 3, 5));  // from below down: nothing
  EXPECT_TRUE(popped.empty());
  EXPECT_EQ(Tip(), 7u);
}

TEST_F(ChainRemoveTest, RollbackTo) {
  GrowTo(6);
  EXPECT_TRUE(RollbackTo(bc_, 6));
  EXPECT_EQ(Top(), 6u);
  EXPECT_FALSE(RollbackTo(bc_, 8));
  EXPECT_EQ(Top(), 6u);
  EXPECT_TRUE(RollbackTo(bc_, 2));
  EXPECT_EQ(Tip(), 2u);
  EXPECT_EQ(Top(), 2u);
  EXPECT_EQ(handletest::RegistryDump(), dumps_[2]);

  Remove_But_1(bc_, Tip());
  EXPECT_EQ(Tip(), 1u);
  EXPECT_EQ(handletest::RegistryDump(), dumps_[1]);
  Remove_But_1(bc_, Tip());
  EXPECT_EQ(Tip(), 1u);
}

TEST_F(ChainRemoveTest, UndoingARegistrationRemovesTheDIDUndoingAnUpdateOnlyItsVersion) {
  GrowTo(3);
  const std::string fresh = DID(500), old = DID(2);
  NodePtr before = pkAsOfLocal(old, kLatestHeight).value_or(nullptr);
  ASSERT_NE(before, nullptr);
  ASSERT_TRUE(Append_Block(bc_, MakeBlock(*GetLatest(bc_), {{Row(fresh, 4), Attr::REGISTRATION},
                                                           {Row(old, 4, {fresh + "|4"}), Attr::UPDATE}})));
  ASSERT_TRUE(AddressDBHas(fresh));
  const LeafIndex leaf = pkIndex(fresh);

  EXPECT_EQ(Remove_Height(bc_, 4), "");
  EXPECT_EQ(pkAsOfLocal(fresh, kLatestHeight).value_or(nullptr), nullptr);
  EXPECT_FALSE(AddressDBHas(fresh));
  auto reg = pkRegHeightLocal(fresh);
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->found);
  const auto leaves = leafFiles();
  if (pkIndex(old) != leaf && pkIndex(Genesis_NodeID()) != leaf) {
    EXPECT_EQ(std::count(leaves.begin(), leaves.end(), leaf), 0) << "the emptied leaf stays";
  }

  NodePtr after = pkAsOfLocal(old, kLatestHeight).value_or(nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(brova::Equal(*after, *before));
  EXPECT_TRUE(AddressDBHas(old));
  EXPECT_EQ(handletest::RegistryDump(), dumps_[3]);
}

TEST_F(ChainRemoveTest, UndoTakesBackNamesAndWallets) {
  GrowTo(3);
  // DID(1) registers "alice" at 4, DID(2) "bob" at 5; at 6 DID(2) gives "bob" to "alice",
  // which then stands for DID(1).
  const auto with_names = [&](std::vector<TX> names) {
    BlockPtr b = GenBlock(*GetLatest(bc_));
    b->Payload->Names = std::move(names);
    ASSERT_TRUE(Append_Block(bc_, b));
    dumps_[Tip()] = handletest::RegistryDump();
  };
  const auto registration = [](const std::string& from, const std::string& name) {
    TX tx;
    tx.From = from;
    tx.Name = name;
    tx.Balance = kNameFee;
    return tx;
  };
  with_names({registration(DID(1), "alice")});
  with_names({registration(DID(2), "bob")});
  TX give;
  give.From = DID(2);
  give.To = "alice";
  give.Name = "bob";
  with_names({give});
  ASSERT_THAT(pkAsOfLocal(DID(1), kLatestHeight).value()->Names, ElementsAre("alice|4", "bob|6"));
  ASSERT_EQ(NameOwnerAt(bc_, "bob", 7)->PK, DID(1));
  ASSERT_EQ(wNext(bc_), 7u);

  EXPECT_EQ(Remove_Height(bc_, 6), "");
  EXPECT_THAT(pkAsOfLocal(DID(1), kLatestHeight).value()->Names, ElementsAre("alice|4"));
  EXPECT_THAT(pkAsOfLocal(DID(2), kLatestHeight).value()->Names, ElementsAre("bob|5"));
  EXPECT_EQ(NameOwnerAt(bc_, "bob", 7)->PK, DID(2)) << "the name history of 6 is gone";
  EXPECT_EQ(wNext(bc_), 6u) << "the wallets are back at 6";
  EXPECT_EQ(handletest::RegistryDump(), dumps_[5]);
}

TEST_F(ChainRemoveTest, ARemovalThatCannotStartReportsFailureAndChangesNothing) {
  GrowTo(5);
  // The mark cannot be written where a folder stands: the block must then stay, with its
  // state, and no lower height may be popped or removed after it.
  std::filesystem::create_directories(removalMarkPath() + "/blocked");
  std::vector<uint32_t> popped;
  bc_.events.popped = [&](const BlockPtr& b) { popped.push_back(b->Head().Height); };

  EXPECT_NE(Remove_Height(bc_, 5), "");
  brova::Error err = Remove_HeightS(bc_, 5, 3);
  EXPECT_TRUE(err);
  EXPECT_THAT(popped, ElementsAre(5));
  EXPECT_FALSE(RollbackTo(bc_, 4));
  EXPECT_EQ(Tip(), 5u);
  EXPECT_EQ(Top(), 5u);
  EXPECT_NE(readHeightLocal(bc_, 5), nullptr);
  EXPECT_EQ(handletest::RegistryDump(), dumps_[5]);

  std::filesystem::remove_all(removalMarkPath());
  EXPECT_TRUE(RollbackTo(bc_, 4));
  EXPECT_EQ(handletest::RegistryDump(), dumps_[4]);
}

TEST_F(ChainRemoveTest, AFailedWalletRemovalStopsTheCutAndTheNextStartFinishesIt) {
  GrowTo(5);
  handletest::BreakLandedAt(5);

  EXPECT_EQ(Remove_Height(bc_, 5), "walletRemove H_5: incompatible value");
  EXPECT_TRUE(Remove_HeightS(bc_, 5, 3));  // stops at once: nothing lower goes
  EXPECT_EQ(Tip(), 5u) << "the tip moved although the removal failed";
  EXPECT_TRUE(readRemovalMark().has_value()) << "the unfinished removal left no mark";

  // While the store stays broken, a start fails with the removal's error and keeps the mark.
  {
    chaintest::TestChain failed;
    auto tip = LoadBlock(failed);
    ASSERT_FALSE(tip);
    EXPECT_THAT(tip.error().Message(),
                ::testing::HasSubstr("the interrupted removal of H_5: walletRemove H_5"));
    EXPECT_TRUE(readRemovalMark().has_value()) << "the failed start dropped the mark";
  }

  // The store is back: a restart finishes the removal from its mark.
  handletest::RepairLandedAt(5);
  chaintest::TestChain restarted;
  auto tip = LoadBlock(restarted);
  ASSERT_TRUE(tip && *tip);
  EXPECT_EQ((*tip)->Head().Height, 4u);
  EXPECT_FALSE(readRemovalMark().has_value());
  EXPECT_EQ(handletest::RegistryDump(), dumps_[4]);
}

TEST_F(ChainRemoveTest, DiskLatestFindsTheTopOfAContiguousStoreAndRemovesNothing) {
  LogLines log;
  EXPECT_EQ(Disk_Latest(bc_), nullptr) << "genesis alone: nothing above it is read";
  EXPECT_TRUE(log.Has("Disk_Latest:Remove_HeightS: 1: 1")) << log.All();
  GrowTo(5);
  log.Clear();
  BlockPtr top = Disk_Latest(bc_);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(BlockHash(*top), BlockHash(*GetLatest(bc_)));
  EXPECT_THAT(log.With("Disk_Latest:"), ElementsAre("Disk_Latest:Remove_HeightS: 6: 6"));
  EXPECT_THAT(log.LevelsOf("Disk_Latest:"), ElementsAre(5));
  EXPECT_EQ(Tip(), 5u);
  EXPECT_EQ(handletest::RegistryDump(), dumps_[5]);

  // A stray block above a missing height is not reached, and stays.
  BlockPtr stray = GenBlock(*GetLatest(bc_));
  stray->Header->Height = 7;
  ASSERT_FALSE(blockPut(bc_, 7, BlockToBytes(stray.get())));
  top = Disk_Latest(bc_);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->Head().Height, 5u);
  EXPECT_EQ(Top(), 7u);
  EXPECT_EQ(Tip(), 5u);

  // No peer can ask for it.
  brova::Result<std::string> called = Call(bc_, "Disk_Latest", "null");
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().Message(), "unknown function \"Disk_Latest\"");
}

TEST_F(ChainRemoveTest, ABlockThatIsNotStoredIsNotFound) {
  GrowTo(2);
  BlockPtr ghost = GenBlock(*GetLatest(bc_));
  brova::Error err;
  {
    std::lock_guard write(bc_.writeMu);
    err = removeBlock(bc_, *ghost);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "removeBlock:block.Height 3 not found");
  EXPECT_EQ(Tip(), 2u);
  EXPECT_EQ(handletest::RegistryDump(), dumps_[2]);
}

}  // namespace
}  // namespace blockchain
