// Wallets: every registered DID's money as a history of per-height changes, and the working
// ledger through which the transaction rules read balances and book one height's effects.
//
// No running balance is stored. A DID's wallet rows live in its registry leaf, bucket
// "walleth", key DID 0x00 BE32(h), one row per height at which a block changed the wallet.
// The chain file ch.db holds the index of changed wallets ("bywallet": BE32(h) DID -> "") and
// the progress mark ("walletmeta", key "next": BE32 of the next height to apply).
//
// Amounts are unsigned 64-bit counts of 10^-8 coin; balances are signed 64-bit (a fine can
// drive one below zero) and are added up with two's-complement wrap-around, never with
// signed overflow.
//
// Concurrency: applying, syncing and removing wallet effects are serialised by one lock of
// this file, so two callers never apply one height and a removal never interleaves with an
// application. The row reads take no lock: each is one read transaction. Lock order: the
// chain's writeMu and chainLock before the wallet lock, the wallet lock before the tip's
// latestBlockMutex and the stores' own transactions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/name_index.h"
#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "common/hash.h"
#include "kv/tx.h"

namespace blockchain {

// 10^8 units: one coin.
inline constexpr uint64_t kCoin = 100'000'000;
// What a DID registered at a height receives at that height: 1000 coins.
inline constexpr uint64_t kRegistrationGrant = 1000 * kCoin;

// One wallet row: the changes one block made to one DID's wallet.
struct Wallet {
  uint64_t Debit = 0;
  uint64_t Credit = 0;
  uint32_t Paid = 0;  // the height through which the DID is paid, when that block set it

  BROVA_RECORD(Wallet, "blockchain.Wallet", BROVA_FIELD(Debit, "d", brova::kOmitEmpty),
               BROVA_FIELD(Credit, "c", brova::kOmitEmpty),
               BROVA_FIELD(Paid, "p", brova::kOmitEmpty));
};

// "%d.%08d" of the coins and fraction, with a leading "-" for a negative balance.
std::string CoinText(int64_t balance);

// ---- Row store ----

struct WalletPut {
  bool written = false;
  brova::Error err;
};
// Puts one row in one write transaction of the DID's leaf. Not written (and no error) when
// the leaf does not exist; not written with the error when it cannot be opened.
WalletPut walletPut(std::string_view did, uint32_t h, const Wallet& row);
// Deletes the DID's row at h; nothing when the leaf or the bucket is missing.
brova::Error walletDel(std::string_view did, uint32_t h);

struct WalletSum {
  int64_t balance = 0;
  uint32_t paid = 0;
  bool found = false;
};
// Balance and largest Paid over the DID's rows at heights <= h.
WalletSum walletSum(std::string_view did, uint32_t h);

struct WalletBalance {
  int64_t balance = 0;
  uint32_t paid = 0;
};
// walletSum, with a paid-through height of registration height - 1 for a DID whose rows set
// none. Reads the local stores only.
WalletBalance walletAt(std::string_view did, uint32_t h);

struct WalletAsOf {
  Wallet row;
  uint32_t at = 0;
  bool ok = false;
};
// The DID's row with the greatest height <= h, and that height; ok false when there is none
// or it does not decode.
WalletAsOf walletAsOf(std::string_view did, uint32_t h);

// Called for a DID's rows from the newest to the oldest until it answers false.
using WalletVisitor =
    std::function<bool(uint32_t h, uint64_t debit, uint64_t credit, uint32_t paid)>;
void walletBack(std::string_view did, const WalletVisitor& visit);

// The DID's balance and paid-through height now; in phone mode a connector's answer (zeros
// when none answered).
WalletBalance WalletOf(BlockChain& bc, std::string_view did);

// The wallet progress mark: the next height to apply; 0 when missing or malformed.
uint32_t wNext(BlockChain& bc);

// ---- Applying blocks ----

// Writes the block's wallet effects when its height is the mark, then advances the mark. A
// block at any other height is success with nothing done.
brova::Error walletApply(BlockChain& bc, const Block& block);

// Takes back the wallet effects of a removed block at h. The index entries, slash entries,
// landed entries and the mark change in one transaction of ch.db; when it fails, its error is
// returned and nothing has changed. The rows at h are deleted afterwards (failures logged).
// Nothing on DB-less nodes.
brova::Error walletRemove(BlockChain& bc, const Block& block);

// Applies the stored blocks from the mark up to and including `to`, stopping with a log line
// at a missing block or a failed application. Nothing on DB-less nodes. The caller holds the
// chain write lock (appends and the start-up load), which is what lets it name a height above
// the tip: the block being appended. `held`, when given, is a stored block the caller holds:
// its height is applied from it rather than read back from the store. Without `held` it
// first drops the retired payroll store (dropPRDB).
void walletSync(BlockChain& bc, uint32_t to, const Block* held = nullptr);

// walletSync up to the tip as it stands under the wallet lock, for callers without the chain
// write lock. A block that is stored but not yet the tip may still lack its registry rows, so
// it is never applied from here; nor is the tip while a removal runs (it may be the removed
// block, and a new one may follow at its height).
void walletSyncTip(BlockChain& bc);

// Deletes the retired payroll store "pr" in the data folder.
void dropPRDB();

// ---- Working ledger ----

// A DID's account in a working ledger.
struct acct {
  int64_t base = 0;   // balance as of h - 1
  uint32_t paid = 0;  // paid-through height as of h - 1
  uint64_t d = 0;     // debits booked at h
  uint64_t c = 0;     // credits booked at h
  uint32_t p = 0;     // paid-through height set at h by a paycheck; 0 = none
};

// What a paycheck may claim from: the larger of the paid heights.
struct Payee {
  uint32_t Paid = 0;
};

// A slash booked in a ledger: the alarm and the DID fined for it.
struct slashReg {
  common::Hash alarm{};
  std::string alarmer;
};

// The ledger of one height, used by one caller and then dropped. DIDs are keyed by their
// canonical text, so one wallet never has two accounts however its DID is written.
struct ledger {
  ledger(BlockChain& chain, uint32_t height) : bc(chain), h(height) {}

  BlockChain& bc;
  uint32_t h;
  // Looked up by DID text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Accounts = std::unordered_map<std::string, std::optional<acct>, TextHash, std::equal_to<>>;
  // Loaded accounts; a DID known to have no wallet at h maps to none.
  Accounts w;
  // Changed accounts, in byte order.
  std::set<std::string> touched;
  // Projections of the popped-record filter; absent elsewhere.
  std::optional<std::map<std::string, std::optional<acct>>> proj;
  std::optional<std::map<std::string, std::optional<NameRec>>> projNames;
  // Memo of the slash register's answers, and the slashes booked here.
  std::map<common::Hash, bool> slashed;
  std::vector<slashReg> slashes;

  // The DID's account, loaded once; null without a wallet at h. The pointer stays valid for
  // the ledger's life.
  acct* wallet(std::string_view id);
  // The DID's loaded entry in `w` (its key canonical), loaded first when it is not there.
  Accounts::value_type& entry(std::string_view id);
  // The account from the registry and the wallet rows.
  std::optional<acct> liveWallet(std::string_view id) const;
  // The owner record of a name in force before h (or its projection).
  std::optional<NameRec> nameOf(std::string_view name) const;
  // base + c - d; 0 without an account.
  int64_t bal(std::string_view id);
  // base - d: credits booked at h are not spendable at h. 0 without an account.
  int64_t spendable(std::string_view id);
  std::optional<Payee> payee(std::string_view id);
  // Book an amount; without an account nothing happens and the result is 0, else the result
  // is the new bal.
  int64_t credit(std::string_view id, uint64_t amount);
  int64_t debit(std::string_view id, uint64_t amount);
  // Marks a loaded account changed.
  void touch(std::string_view id);
};

}  // namespace blockchain
