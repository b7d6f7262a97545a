/*
 * Tests the wallet history from the block level down to single rows. Each DID has one row per
 * height that touched it, kept in its leaf file, while ch.db holds an index of these rows by
 * height and a mark, read with wNext, for the next height to apply. Applying a block moves the
 * mark up and removing the tip moves it back; walletSync catches up from the mark through stored
 * blocks, also when called from several threads. The Rows tests then use the row functions and the
 * in-memory ledger directly, without blocks.
 */
#include "blockchain/ledger/wallet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/rules/draws.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "kv/kv.h"
#include "../handle_test_util.h"
#include "../ledger_test_util.h"

namespace blockchain {
namespace {

using handletest::LogLines;
using ledgertest::Chain;
using ledgertest::Did;
using ledgertest::Transfer;

// Unsigned like the coin amounts; comparisons with balances cast the finished sum to int64_t.
constexpr uint64_t kGrant = kRegistrationGrant;

// The height comes first in big-endian form, so byte order sorts the index by height and the
// entries of the newest block stand at the end.
std::string IndexKey(uint32_t h, const std::string& did) { return BE32(h) + did; }

// The keys of a bucket of ch.db.
std::vector<std::string> Keys(std::string_view bucket) {
  std::vector<std::string> out;
  EXPECT_FALSE(blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> b = tx.Bucket(bucket);
    // A bucket that does not exist reads as one without keys.
    if (!b) return {};
    return b->ForEach([&](kv::ByteView k, kv::ByteView) -> brova::Error {
      out.emplace_back(AsText(k));
      return {};
    });
  }));
  return out;
}

// Reads the mark as stored, so a test can compare it with what wNext reports; empty when it was
// never written.
std::optional<std::string> MetaNext() {
  std::optional<std::string> out;
  EXPECT_FALSE(blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> b = tx.Bucket("walletmeta");
    if (!b) return {};
    if (auto v = b->Get("next")) out = std::string(AsText(*v));
    return {};
  }));
  return out;
}

TEST(WalletHistory, FreshStoreGrantsTheGenesisNodeAtHeightZero) {
  Chain c;
  const std::string& g = Genesis_NodeID();
  EXPECT_EQ(wNext(c.bc), 1u);
  EXPECT_EQ(MetaNext(), BE32(1));
  // Genesis is already applied when the fixture is ready: its grant is the single row at height 0,
  // and the mark points to 1.
  EXPECT_EQ(Keys("bywallet"), std::vector<std::string>{IndexKey(0, g)});
  const WalletAsOf row = walletAsOf(g, 0);
  ASSERT_TRUE(row.ok);
  EXPECT_EQ(row.at, 0u);
  EXPECT_EQ(row.row.Credit, kGrant);
  EXPECT_EQ(row.row.Debit, 0u);
  EXPECT_EQ(walletAt(g, 0).balance, static_cast<int64_t>(kGrant));
  EXPECT_EQ(WalletOf(c.bc, g).balance, static_cast<int64_t>(kGrant));
}

TEST(WalletHistory, ABlockAwayFromTheMarkWritesNothing) {
  Chain c;
  BlockPtr b = c.Next({Did(1)});
  // The mark is at 1, so a block labelled 5 is out of turn. That is no error: walletApply reports
  // success and leaves both index and mark alone.
  b->Header->Height = 5;
  ASSERT_FALSE(walletApply(c.bc, *b));
  EXPECT_EQ(wNext(c.bc), 1u);
  EXPECT_EQ(Keys("bywallet").size(), 1u);
}

TEST(WalletHistory, TransfersMoveCoinsAndLogPayLines) {
  Chain c;
  LogLines log;
  const std::string a = Did(1), b = Did(2), d = Did(3);
  c.Append({a, b, d});
  EXPECT_EQ(walletAt(a, 1).balance, static_cast<int64_t>(kGrant));
  EXPECT_EQ(walletAt(a, 1).paid, 0u) << "registered at 1: paid through 0";

  c.Append({}, {Transfer(a, b, 10 * kCoin), Transfer(b, d, 5 * kCoin + 1)});
  EXPECT_EQ(walletAt(a, 2).balance, static_cast<int64_t>(kGrant - 10 * kCoin));
  // B receives 10 coins and sends 5 coins and one unit, ending at 1004.99999999.
  EXPECT_EQ(walletAt(b, 2).balance, static_cast<int64_t>(kGrant + 10 * kCoin - 5 * kCoin - 1));
  EXPECT_EQ(walletAt(d, 2).balance, static_cast<int64_t>(kGrant + 5 * kCoin + 1));
  // The later block adds rows at its own height and leaves the one at 1 untouched, so older
  // balances stay readable.
  EXPECT_EQ(walletAt(a, 1).balance, static_cast<int64_t>(kGrant)) << "as of the height before";
  EXPECT_TRUE(log.Has("_PAY_ H:2 sent 10.00000000 a0000001 → a0000002, balance 990.00000000"))
      << log.All();
  EXPECT_TRUE(log.Has("_PAY_ H:2 sent 5.00000001 a0000002 → a0000003, balance 1004.99999999"))
      << log.All();

  const WalletAsOf row = walletAsOf(b, 2);
  ASSERT_TRUE(row.ok);
  // A row holds what came in and went out at its height, not a running balance: debit and credit
  // stay apart and are summed when a balance is asked for.
  EXPECT_EQ(row.row.Debit, 5 * kCoin + 1);
  EXPECT_EQ(row.row.Credit, 10 * kCoin);
  const std::vector<std::string> at2 = {IndexKey(2, a), IndexKey(2, b), IndexKey(2, d)};
  std::vector<std::string> index = Keys("bywallet");
  // The four entries before these belong to genesis and to the three registrations at height 1.
  index.erase(index.begin(), index.end() - 3);
  EXPECT_EQ(index, at2) << "one entry per row, in byte order";
  EXPECT_EQ(wNext(c.bc), 3u);
}

// A transfer that no longer fits when its block is applied does not fail the block: it moves
// nothing, the others go through, and it still counts as landed.
TEST(WalletHistory, AnUnfundedTransferIsVoidedAndStillLands) {
  Chain c;
  LogLines log;
  const std::string a = Did(1), b = Did(2), d = Did(3), e = Did(4);
  c.Append({a, b, d, e});
  // Each alone is fundable; together only one of the first two is.
  const TX first = Transfer(a, b, 600 * kCoin), second = Transfer(a, d, 600 * kCoin);
  const TX other = Transfer(e, d, 1 * kCoin);
  // D is credited by two of the transfers, which is why the expected balances below add a coin
  // when the receiver is D.
  BlockPtr block = c.Append({}, {first, second, other});

  // The ledger applies in AllTXs order; find which of A's two came second.
  std::vector<const TX*> order = block->PayloadTXs(Requester(c.bc));
  ASSERT_EQ(order.size(), 3u);
  // The first of A's transfers in applying order finds 1000 coins and succeeds; the second finds
  // 400.
  const TX* applied = nullptr;
  const TX* voided = nullptr;
  for (const TX* tx : order) {
    if (tx->From != a) continue;
    (applied == nullptr ? applied : voided) = tx;
  }
  ASSERT_NE(voided, nullptr);
  EXPECT_EQ(walletAt(a, 2).balance, static_cast<int64_t>(kGrant - 600 * kCoin));
  EXPECT_EQ(walletAt(applied->To, 2).balance,
            static_cast<int64_t>(kGrant + 600 * kCoin + (applied->To == d ? kCoin : 0)));
  EXPECT_EQ(walletAt(voided->To, 2).balance,
            static_cast<int64_t>(kGrant + (voided->To == d ? kCoin : 0)));
  EXPECT_EQ(walletAt(e, 2).balance, static_cast<int64_t>(kGrant - kCoin)) << "the rest applies";
  EXPECT_TRUE(log.Has(brova::Sprintf(
      "_REJECT_ pay apply H:2 %s voided: %s: spendable 40000000000, sends 60000000000",
      a.substr(0, 9), a.substr(0, 8))))
      << log.All();
  // landedBelow is strict: what landed at 2 is below 3 but not below 2.
  EXPECT_TRUE(landedBelow(*voided, 3)) << "a voided transaction counts as landed";
  EXPECT_TRUE(landedBelow(*applied, 3));
  EXPECT_FALSE(landedBelow(*voided, 2));
}

// Blocks of consecutive labels are packed before either lands, so one transaction can reach
// two of them (or one block twice): it takes effect once, and its first landing stays the one
// recorded, also after the later block is taken back.
TEST(WalletHistory, ATransactionCarriedAgainTakesEffectOnce) {
  Chain c;
  LogLines log;
  const std::string a = Did(1), b = Did(2), d = Did(3);
  c.Append({a, b, d});
  const TX paid = Transfer(a, b, 7 * kCoin);
  c.Append({}, {paid});
  c.Append({}, {paid, Transfer(d, b, kCoin)});
  EXPECT_EQ(walletAt(a, 3).balance, static_cast<int64_t>(kGrant - 7 * kCoin));
  // Of the 8 coins, 7 come from block 2 and 1 from D; the repeated 7 add nothing.
  EXPECT_EQ(walletAt(b, 3).balance, static_cast<int64_t>(kGrant + 8 * kCoin)) << "the rest applies";
  EXPECT_TRUE(log.Has(brova::Sprintf("_REJECT_ pay apply H:3 %s voided: %s: already landed",
                                     a.substr(0, 9), a.substr(0, 8))))
      << log.All();

  ASSERT_EQ(Remove_Height(c.bc, 3), "");
  EXPECT_TRUE(landedBelow(paid, 3)) << "taking back the later block leaves the first landing";
  // The first landing is still on record, so the repeat is voided once more and B stays at 1007
  // coins.
  c.Append({}, {paid});
  EXPECT_EQ(walletAt(b, 3).balance, static_cast<int64_t>(kGrant + 7 * kCoin));

  const TX twice = Transfer(b, d, 2 * kCoin);
  // Within one block the second copy is caught by a different rule, with its own text in the log.
  c.Append({}, {twice, twice});
  EXPECT_EQ(walletAt(d, 4).balance, static_cast<int64_t>(kGrant + 2 * kCoin));
  EXPECT_TRUE(log.Has(brova::Sprintf("_REJECT_ pay apply H:4 %s voided: %s: one TX twice",
                                     b.substr(0, 9), b.substr(0, 8))))
      << log.All();
}

TEST(WalletHistory, CoinsReceivedInABlockAreNotSpendableInIt) {
  Chain c;
  LogLines log;
  const std::string a = Did(1), b = Did(2), d = Did(3);
  c.Append({a, b, d});
  // B holds 1000 and receives 600 in the block; it cannot send 1100 on in the same block.
  c.Append({}, {Transfer(a, b, 600 * kCoin), Transfer(b, d, 1100 * kCoin)});
  // The 600 coins from A arrive although B's own transfer in the same block was voided.
  EXPECT_EQ(walletAt(b, 2).balance, static_cast<int64_t>(kGrant + 600 * kCoin));
  EXPECT_EQ(walletAt(d, 2).balance, static_cast<int64_t>(kGrant));
  EXPECT_TRUE(log.Has("spendable 100000000000, sends 110000000000")) << log.All();
  // In the next block the coins are its own (the voided transfer itself has landed).
  c.Append({}, {Transfer(b, a, 1100 * kCoin)});
  // 1600 - 1100 = 500 coins. The amounts match the voided transfer but the receiver differs, so
  // this is a new transaction.
  EXPECT_EQ(walletAt(b, 3).balance, static_cast<int64_t>(500 * kCoin));
}

TEST(WalletHistory, RemovingTheTipTakesExactlyItsHeightBack) {
  Chain c;
  const std::string a = Did(1), b = Did(2);
  c.Append({a, b});
  c.Append({}, {Transfer(a, b, 7 * kCoin)});
  const TX moved = Transfer(b, a, 3 * kCoin);
  c.Append({}, {moved});
  ASSERT_EQ(wNext(c.bc), 4u);
  const std::vector<std::string> before3 = [] {
    std::vector<std::string> k = Keys("bywallet");
    // Block 3 touched A and B, and its two entries are the last in the index; without them this is
    // the state that the removal has to restore.
    return std::vector<std::string>(k.begin(), k.end() - 2);
  }();

  // Remove_Height reports success with an empty string.
  ASSERT_EQ(Remove_Height(c.bc, 3), "");
  EXPECT_EQ(wNext(c.bc), 3u) << "the mark moves back to the removed height";
  EXPECT_EQ(Keys("bywallet"), before3);
  EXPECT_EQ(walletAsOf(a, 3).at, 2u) << "the row at 3 is gone, the one at 2 stays";
  EXPECT_EQ(walletAsOf(b, 0xFFFFFFFF).at, 2u);
  // A height far above the tip sums every row that is left.
  EXPECT_EQ(walletAt(a, 9).balance, static_cast<int64_t>(kGrant - 7 * kCoin));
  EXPECT_FALSE(landedBelow(moved, 9)) << "its landed entry goes with it";

  // The same height applies again.
  c.Append({}, {moved});
  EXPECT_EQ(wNext(c.bc), 4u);
  // 1000 - 7 + 3 = 996 coins. The transaction applies again because its landed entry went with the
  // removed block.
  EXPECT_EQ(walletAt(a, 3).balance, static_cast<int64_t>(kGrant - 4 * kCoin));
}

TEST(WalletHistory, RemovingABlockAboveTheMarkChangesNothing) {
  Chain c;
  const std::string a = Did(1), b = Did(2);
  c.Append({a, b});
  c.Append({}, {Transfer(a, b, 7 * kCoin)});
  const std::vector<std::string> index = Keys("bywallet");
  BlockPtr above = c.Next({}, {Transfer(b, a, kCoin)});
  // Height 9 was never applied to the wallets, as the mark stands at 3, so there is nothing to
  // take back, and the call succeeds without touching a row.
  above->Header->Height = 9;
  ASSERT_FALSE(walletRemove(c.bc, *above));
  EXPECT_EQ(wNext(c.bc), 3u);
  EXPECT_EQ(Keys("bywallet"), index);
  EXPECT_EQ(walletAt(a, 9).balance, static_cast<int64_t>(kGrant - 7 * kCoin));
}

TEST(WalletHistory, AFailedRemovalTransactionLeavesEverythingAsItWas) {
  Chain c;
  const std::string a = Did(1), b = Did(2);
  c.Append({a, b});
  const TX moved = Transfer(a, b, 7 * kCoin);
  BlockPtr tip = c.Append({}, {moved});
  const std::vector<std::string> index = Keys("bywallet");
  // Makes the landed store unusable at height 2, so the removal fails partway.
  handletest::BreakLandedAt(2);

  const brova::Error err = walletRemove(c.bc, *tip);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "walletRemove H_2: incompatible value");
  // The mark, the index, the rows and the landed entries have to agree with each other after the
  // error. Were one of them changed alone, a later removal or sync would work from a half-undone
  // height.
  EXPECT_EQ(wNext(c.bc), 3u);
  EXPECT_EQ(Keys("bywallet"), index);
  EXPECT_EQ(walletAsOf(a, 2).at, 2u);
  EXPECT_TRUE(landedBelow(moved, 3));

  handletest::RepairLandedAt(2);
  // Once repaired, the same call for the same block completes, so a failed removal can simply be
  // repeated.
  ASSERT_FALSE(walletRemove(c.bc, *tip));
  EXPECT_EQ(wNext(c.bc), 2u);
  EXPECT_EQ(walletAsOf(a, 2).at, 1u);
}

TEST(WalletSync, StopsAtAMissingBlockAndResumesThere) {
  Chain c;
  LogLines log;
  const std::string a = Did(1), b = Did(2);
  // Blocks appended while the wallets are not synced leave the mark behind.
  c.AppendUnsynced({a, b});
  c.AppendUnsynced({}, {Transfer(a, b, kCoin)});
  // The blocks are on disk but no wallet has seen them, so the mark is still just above genesis.
  ASSERT_EQ(wNext(c.bc), 1u);

  walletSync(c.bc, 5);
  EXPECT_TRUE(log.Has("[WALLET] H_1..H_5 from the chain")) << log.All();
  EXPECT_TRUE(log.Has("[WALLET] H_3 not on disk — stopped at it")) << log.All();
  // Heights 1 and 2 were applied before the gap at 3, and the mark rests on 3, from where a later
  // sync goes on.
  EXPECT_EQ(wNext(c.bc), 3u);
  EXPECT_EQ(walletAt(b, 2).balance, static_cast<int64_t>(kGrant + kCoin));
}

TEST(WalletSync, FromOutsideTheWriteLockNeverPassesTheTip) {
  Chain c;
  const std::string a = Did(1);
  c.Append({a});
  // Stored, but not appended: its rows are not in the registry yet.
  BlockPtr pending = c.Next({Did(2)});
  ASSERT_FALSE(blockPut(c.bc, 2, BlockToBytes(pending.get())));
  // The caller has no block of its own to name, so the sync goes to the tip and no further, though
  // block 2 can already be read from disk.
  walletSyncTip(c.bc);
  EXPECT_EQ(wNext(c.bc), 2u);
  // The appender's sync names the block it appends.
  walletSync(c.bc, 2);
  // With the height given explicitly, the stored block above the tip is applied.
  EXPECT_EQ(wNext(c.bc), 3u);
}

TEST(WalletSync, DropsTheRetiredPayrollStore) {
  Chain c;
  LogLines log;
  const std::string pr = c.home.data("pr");
  // A nested directory with a file in it shows that the whole tree is deleted.
  std::filesystem::create_directories(pr + "/inner");
  std::ofstream(pr + "/inner/x") << "old";
  // Target 0 leaves no height to apply, and the clean-up still runs.
  walletSync(c.bc, 0);
  EXPECT_FALSE(std::filesystem::exists(pr));
  EXPECT_TRUE(log.Has("[WALLET] pr.db deleted: the wallet is a column of the DID's row"));
}

TEST(WalletSync, ConcurrentSyncsApplyEachHeightOnce) {
  Chain c;
  const std::string a = Did(1), b = Did(2);
  c.AppendUnsynced({a, b});
  // The amounts differ by single units so that each transfer is a distinct transaction; equal ones
  // would be voided as already landed.
  for (int i = 0; i < 6; ++i) c.AppendUnsynced({}, {Transfer(a, b, kCoin + static_cast<uint64_t>(i))});
  std::vector<std::thread> syncs;
  // All four threads start from the same mark and compete for the same seven heights.
  for (int i = 0; i < 4; ++i) syncs.emplace_back([&] { walletSyncTip(c.bc); });
  for (std::thread& t : syncs) t.join();
  EXPECT_EQ(wNext(c.bc), 8u);
  // Six coins plus 0+1+2+3+4+5 = 15 units. A height applied twice or skipped would show in this
  // sum or in the number of rows.
  EXPECT_EQ(walletAt(b, 7).balance, static_cast<int64_t>(kGrant + 6 * kCoin + 15));
  size_t rows = 0;
  walletBack(b, [&](uint32_t, uint64_t, uint64_t, uint32_t) { return ++rows, true; });
  // One row for the registration at 1 and one for each of the six transfers.
  EXPECT_EQ(rows, 7u);
}

// Admission contexts sync from their own tasks while blocks come and go at the tip: a block
// they apply must have its registry rows (else a new DID misses its grant) and must not be
// one that is being removed.
TEST(WalletSync, AdmissionSyncsRaceAppendsAndRemovals) {
  Chain c;
  const std::string a = Did(1);
  c.Append({a});
  // Widens the moment in which a block is stored but not yet the tip: each row it writes
  // holds the append up.
  c.bc.events.row_changed = [](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // Atomic, because one thread polls it while another sets it.
  std::atomic<bool> stop{false};
  std::thread admit([&] {
    while (!stop.load()) walletSyncTip(c.bc);
  });
  // Each round puts a block with a new DID at height 2 and takes it off again, so the syncing
  // thread meets height 2 in all its states.
  for (unsigned round = 0; round < 40; ++round) {
    const std::string fresh = Did(100 + round);
    c.Append({fresh}, {Transfer(a, fresh, 1 + round)});
    ASSERT_EQ(Remove_Height(c.bc, 2), "");
  }
  const std::string last = Did(999);
  c.Append({last}, {Transfer(a, last, 5)});
  stop.store(true);
  // Joined first, so that no other thread is working on the chain when the hook is taken off.
  admit.join();
  c.bc.events.row_changed = nullptr;
  walletSyncTip(c.bc);
  EXPECT_EQ(wNext(c.bc), 3u);
  // The grant shows that the registry row was there when the wallet was applied; the 5 units show
  // that the transfer was too.
  EXPECT_EQ(walletAt(last, 2).balance, static_cast<int64_t>(kGrant + 5));
  EXPECT_EQ(walletAt(a, 2).balance, static_cast<int64_t>(kGrant - 5));
  EXPECT_EQ(Keys("bywallet").size(), 4u) << "genesis, A at 1, A and the last DID at 2";
  for (unsigned round = 0; round < 40; ++round) {
    // None of the forty removed DIDs may keep a row, whatever moment the sync ran in.
    EXPECT_FALSE(walletSum(Did(100 + round), 99).found) << round;
  }
}

// A sync from outside the write lock in the moment a removal has taken a block back but not
// yet moved the tip down, while the next append's block already lies at that height without
// its registry rows: it must apply neither block.
TEST(WalletSync, FromOutsideTheWriteLockLeavesARemovedTipAlone) {
  Chain c;
  const std::string a = Did(1), gone = Did(2), fresh = Did(3);
  const BlockPtr below = c.Append({a});
  const BlockPtr removed = c.Append({gone}, {Transfer(a, gone, 3)});
  // From here the test plays the steps of a removal and an append by hand, to stop between them.
  // The flag says that a write is under way.
  c.bc.writing.store(true);
  ASSERT_FALSE(takeBlockOff(c.bc, *removed));
  // The new block stands on the one below the removed tip, so it takes the same height 2 while the
  // tip still names the old block there.
  const BlockPtr next = ledgertest::NextBlock(*below, {fresh}, {Transfer(a, fresh, 4)});
  ASSERT_FALSE(blockPut(c.bc, 2, BlockToBytes(next.get())));
  walletSyncTip(c.bc);
  // The removal moved the mark to 2. Applying the old block would bring back what was taken off,
  // and applying the new one would miss the grant of a DID without a row.
  EXPECT_EQ(wNext(c.bc), 2u);

  UpdateLatest(c.bc, below);
  c.bc.writing.store(false);
  {
    // The append runs under the write lock, the lock the outside sync above did not hold.
    std::lock_guard write(c.bc.writeMu);
    applyBlockState(c.bc, *next);  // the rows, then the appender's own sync
    UpdateLatest(c.bc, next);
  }
  EXPECT_EQ(wNext(c.bc), 3u);
  EXPECT_EQ(walletAt(fresh, 2).balance, static_cast<int64_t>(kGrant + 4));
  EXPECT_EQ(walletAt(a, 2).balance, static_cast<int64_t>(kGrant - 4));
  // The DID of the removed block has no rows left at any height.
  EXPECT_FALSE(walletSum(gone, 99).found);
}

// ---- The row store ----

class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The draw cache is shared by the whole process, so entries from an earlier test's chain have
    // to go before this one starts.
    drawCache().Forget();
    // Registered at 2: without a paid height of its own this DID counts as paid through 1, which
    // the tests below expect.
    ASSERT_FALSE(pkInsert(bc, handletest::Row(did, 2)));
  }
  void Put(uint32_t h, Wallet row) {
    WalletPut put = walletPut(did, h, row);
    // written and err are separate answers, since a put can write nothing and still report no
    // error.
    ASSERT_TRUE(put.written);
    ASSERT_FALSE(put.err);
  }

  handletest::TempHome home;
  chaintest::TestChain bc;
  const std::string did = Did(7);
};

TEST_F(Rows, AsOfTakesTheRowAtOrBelow) {
  Put(3, {.Credit = 50});
  Put(7, {.Debit = 20});
  Put(9, {.Credit = 1, .Paid = 8});
  struct Case {
    uint32_t h;
    bool ok;
    uint32_t at;
  } cases[] = {{2, false, 0}, {3, true, 3}, {5, true, 3},         {7, true, 7},
               {8, true, 7},  {9, true, 9}, {0xFFFFFFFF, true, 9}};
  // Below the first row there is no answer, on a row's height that row counts, and between two
  // rows the lower one does.
  for (const Case& k : cases) {
    const WalletAsOf got = walletAsOf(did, k.h);
    EXPECT_EQ(got.ok, k.ok) << k.h;
    if (k.ok) {
      EXPECT_EQ(got.at, k.at) << k.h;
    }
  }
  EXPECT_EQ(walletAsOf(did, 8).row.Debit, 20u);
}

TEST_F(Rows, SumsAndThePaidFallback) {
  EXPECT_EQ(walletAt(did, 100).balance, 0);
  EXPECT_EQ(walletAt(did, 100).paid, 1u) << "registration height - 1 without paid rows";
  // found tells a DID without rows from one whose rows add up to zero; the balance is 0 in both.
  EXPECT_FALSE(walletSum(did, 100).found);
  Put(3, {.Credit = 50});
  Put(7, {.Debit = 80});
  Put(9, {.Credit = 1, .Paid = 8});
  EXPECT_EQ(walletSum(did, 2).found, false);
  // 50 - 80 = -30: the sum is signed and not cut off at zero.
  EXPECT_EQ(walletSum(did, 7).balance, -30) << "a balance can be negative";
  // The rows at 3 and 7 carry Paid 0, which means no paid height is set, so the answer still comes
  // from the registration until the row at 9.
  EXPECT_EQ(walletAt(did, 8).paid, 1u);
  EXPECT_EQ(walletAt(did, 9).paid, 8u);
  EXPECT_EQ(walletAt(did, 9).balance, -29);
  // Genesis-registered DIDs fall back to 0.
  EXPECT_EQ(walletAt(Genesis_NodeID(), 5).paid, 0u);
}

TEST_F(Rows, BackVisitsNewestFirstAndStops) {
  Put(3, {.Credit = 3});
  Put(7, {.Credit = 7});
  Put(9, {.Credit = 9});
  std::vector<uint32_t> seen;
  walletBack(did, [&](uint32_t h, uint64_t, uint64_t c, uint32_t) {
    EXPECT_EQ(c, h);
    seen.push_back(h);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{9, 7, 3}));
  seen.clear();
  walletBack(did, [&](uint32_t h, uint64_t, uint64_t, uint32_t) {
    seen.push_back(h);
    // Returning false ends the walk after the current row: 7 is still seen, 3 is not.
    return h != 7;
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{9, 7}));
}

TEST_F(Rows, DIDsSharingAPrefixInOneLeafStayApart) {
  // Two texts, one the other's prefix, in the same leaf file.
  std::mt19937_64 rng(7);
  std::string shorter, longer;
  for (;;) {
    shorter = handletest::DID(static_cast<unsigned>(rng())).substr(0, 255);
    longer = shorter + "0";
    // The two must share a leaf, otherwise separate files would keep them apart and the test would
    // show nothing.
    if (pkIndex(shorter) == pkIndex(longer)) break;
  }
  ASSERT_FALSE(pkInsert(bc, handletest::Row(shorter, 1)));
  ASSERT_FALSE(pkInsert(bc, handletest::Row(longer, 1)));
  ASSERT_FALSE(walletPut(shorter, 4, {.Credit = 4}).err);
  ASSERT_FALSE(walletPut(longer, 5, {.Credit = 500}).err);
  // The longer DID gets a row at 3, below the shorter one's first row at 4, so a search by bare
  // prefix would wrongly find it.
  ASSERT_FALSE(walletPut(longer, 3, {.Credit = 300}).err);
  EXPECT_EQ(walletSum(shorter, 10).balance, 4);
  EXPECT_EQ(walletSum(longer, 10).balance, 800);
  EXPECT_EQ(walletAsOf(shorter, 3).ok, false) << "the longer DID's row at 3 is not its";
  size_t visits = 0;
  walletBack(shorter, [&](uint32_t, uint64_t, uint64_t, uint32_t) { return ++visits, true; });
  EXPECT_EQ(visits, 1u);

  // Deleting one DID's history leaves the other's.
  brova::Result<std::shared_ptr<kv::DB>> leaf = openLeaf(pkIndex(shorter), false, 0);
  ASSERT_TRUE(leaf && *leaf);
  // Deleting by prefix alone would take the longer DID's rows as well; its 500 + 300
  // coins-in-units must survive.
  ASSERT_FALSE((*leaf)->Update([&](kv::Tx& tx) { return walletDelAll(tx, shorter); }));
  EXPECT_FALSE(walletSum(shorter, 10).found);
  EXPECT_EQ(walletSum(longer, 10).balance, 800);
}

TEST_F(Rows, AMissingLeafWritesNothing) {
  // Did(99) was never registered, so there is no leaf file to write to; the put must not create
  // one and reports that through written.
  const WalletPut put = walletPut(Did(99), 1, {.Credit = 1});
  EXPECT_FALSE(put.written);
  EXPECT_FALSE(put.err);
  EXPECT_FALSE(walletDel(Did(99), 1));
  EXPECT_FALSE(walletSum(Did(99), 5).found);
}

TEST_F(Rows, WritingDropsTheRetiredBuckets) {
  brova::Result<std::shared_ptr<kv::DB>> leaf = openLeaf(PK_Index(did), false, 0);
  // The Result and the pointer inside it are both tested before use.
  ASSERT_TRUE(leaf && *leaf);
  ASSERT_FALSE((*leaf)->Update([](kv::Tx& tx) -> brova::Error {
    for (std::string_view name : {"wallet8", "wallet"}) {
      if (auto b = tx.CreateBucketIfNotExists(name); !b) return b.error();
    }
    return {};
  }));
  // An ordinary put is what drops the old buckets; no separate migration step is called.
  Put(3, {.Credit = 1});
  ASSERT_FALSE((*leaf)->View([](kv::Tx& tx) -> brova::Error {
    EXPECT_FALSE(tx.Bucket("wallet8"));
    EXPECT_FALSE(tx.Bucket("wallet"));
    return {};
  }));
}

// ---- The working ledger ----

TEST_F(Rows, LedgerBooksOnTopOfTheHeightBefore) {
  Put(1, {.Credit = 10 * kCoin});  // below its registration: still counted by the sum
  chaintest::TestChain bc;
  ledger l(bc, 5);
  // The ledger for 5 starts from the sum through height 4, here 10 coins, and credit returns the
  // balance after booking, 15.
  EXPECT_EQ(l.credit(did, 5 * kCoin), static_cast<int64_t>(15 * kCoin));
  EXPECT_EQ(l.bal(did), static_cast<int64_t>(15 * kCoin));
  // Incoming coins raise the balance but not what can be sent: spendable stays at 10.
  EXPECT_EQ(l.spendable(did), static_cast<int64_t>(10 * kCoin));
  // However its DID is written, a wallet has one account.
  std::string upper = did;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(l.debit(upper, 4 * kCoin), static_cast<int64_t>(11 * kCoin));
  // The debit under the other spelling counts against the same account: 10 - 4 = 6.
  EXPECT_EQ(l.spendable(did), static_cast<int64_t>(6 * kCoin));
  // One name, in the original spelling, although two were used; each touched DID stands for one
  // account.
  EXPECT_EQ(l.touched, std::set<std::string>{did});
  EXPECT_EQ(l.payee(did)->Paid, 1u);
}

TEST_F(Rows, LedgerWalletsFollowRegistration) {
  chaintest::TestChain bc;
  ledger at2(bc, 2);
  ASSERT_NE(at2.wallet(did), nullptr) << "registered at 2";
  EXPECT_EQ(at2.wallet(did)->base, 0);
  EXPECT_EQ(at2.wallet(did)->paid, 1u);
  ledger at1(bc, 1);
  EXPECT_EQ(at1.wallet(did), nullptr) << "registered above the ledger's height";
  // Booking to a DID without a wallet does nothing: the result is 0 and the DID is not marked as
  // touched.
  EXPECT_EQ(at1.credit(did, kCoin), 0);
  EXPECT_TRUE(at1.touched.empty());
  EXPECT_EQ(at1.wallet(Did(1234)), nullptr) << "no row at all";
  EXPECT_FALSE(at1.payee(did));
}

TEST_F(Rows, LedgerProjectionsComeFirst) {
  chaintest::TestChain bc;
  ledger l(bc, 9);
  // Once filled, this map is asked before the stores. An entry without a value says that the DID
  // has no wallet, which differs from having no entry.
  l.proj.emplace();
  (*l.proj)[did] = acct{.base = 77, .paid = 3, .d = 5};
  (*l.proj)[Did(8)] = std::nullopt;
  ASSERT_NE(l.wallet(did), nullptr);
  EXPECT_EQ(l.wallet(did)->base, 77);
  // The projected debit of 5 is not carried over; bookings in the new ledger start from zero.
  EXPECT_EQ(l.wallet(did)->d, 0u) << "a fresh account with the projection's base and paid";
  EXPECT_EQ(l.wallet(Did(8)), nullptr);
}

TEST(Coins, TextOfBalances) {
  EXPECT_EQ(CoinText(0), "0.00000000");
  EXPECT_EQ(CoinText(150'000'000), "1.50000000");
  // The whole-coin part of -50000000 is 0, which has no sign, so the minus has to be written
  // separately.
  EXPECT_EQ(CoinText(-50'000'000), "-0.50000000");
  // The smallest int64_t has no positive counterpart in the type, so its digits cannot be had by
  // plain signed negation.
  EXPECT_EQ(CoinText(std::numeric_limits<int64_t>::min()), "-92233720368.54775808");
}

}  // namespace
}  // namespace blockchain
