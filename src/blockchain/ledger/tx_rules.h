// Transactions: their four kinds, the checks that decide whether one may enter the block at a
// height, the admission of a block's list after an unlanded payload, and the application of a
// landed block's transactions to the ledger of its height.
//
// A check runs on a working ledger (wallet.h) of the block's height, so the effects of the
// transactions admitted before it in the same block are already booked: coins received in a
// block cannot be spent in it, and a balance is never spent twice.
//
// Thread safety: a TXAdmit and its ledger belong to the task that made it; each caller
// (packer, verifier, senders, query server) makes its own. The checks may run from any task:
// the stores they read take their own locks. payApply runs inside walletApply, under the
// wallet lock (ledger/registries.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"

namespace blockchain {

// The slash fine: 100 coins.
inline constexpr uint64_t kSlashFine = 100 * kCoin;

// Decided in this order by the fields set.
enum class TXKind { kSlash, kName, kTransfer, kPaycheck };
TXKind KindOf(const TX& tx);
// "slash", "name", "pay" or "paycheck", as refusal lines name them.
std::string_view KindLabel(TXKind kind);

// The recomputed work of a paycheck.
struct ClaimWork {
  uint32_t From = 0;  // claimed heights
  uint32_t To = 0;
  uint32_t Center = 0;  // heights paid to the centre
  bool Full = false;
  std::map<std::string, uint64_t> OCs;  // OC DID -> amount
  uint64_t DD = 0;                      // attendance pay
  std::vector<uint32_t> DDH;            // attendance heights paid
  uint64_t Amt = 0;                     // what the payee receives
};

// The height a claim pays through: the greatest run end and attendance proof height + 3
// (32-bit wrap-around as the rules count it); 0 when both are empty.
uint32_t ClaimThrough(const std::vector<CellRun>& runs, const std::vector<Attend>& proofs);
// ClaimThrough of a paycheck's runs and proofs.
uint32_t PayEnd(const TX& tx);
// The greatest run end of a paycheck, 0 without runs: the "P" of its pay line.
uint32_t ClaimEnd(const TX& tx);

// "%.8s: no wallet and no such name (a name must be registered)".
brova::Error errNoSuchName(std::string_view text);

// The 32 raw bytes of the transaction's hash, as a text key.
std::string TXKey(const TX& tx);

// ---- Checks on a ledger ----

// The DID a party text stands for at the ledger's height: itself when it is longer than 128
// bytes or has a wallet, else the owner of the name before h - 1.
brova::Result<std::string> party(ledger& l, std::string_view text);
brova::Error transferCheck(ledger& l, const TX& tx);
// The check of one transaction; the work of an admitted paycheck. `apply` is true only when a
// landed block is applied.
brova::Result<std::optional<ClaimWork>> txCheckWork(ledger& l, bool apply, const TX& tx);
// Books an admitted transaction's effect (paychecks are credited only when applied).
void effect(ledger& l, const TX& tx);

// Applies a landed block's transactions in AllTXs order: a transaction that fails its check,
// or that already took effect (earlier in the block, or in a block below it), is voided and
// logged, the rest apply. Only a paycheck whose replay fails stops the block.
brova::Error payApply(ledger& l, const Block& block);
// payApply over the block's AllTXs list, already computed.
brova::Error payApplyList(ledger& l, const Block& block, const std::vector<const TX*>& txs);

// ---- Admission ----

// The admission of one block's transactions, after the transactions of the unlanded payload
// before it. Belongs to the task that made it.
class TXAdmit {
 public:
  TXAdmit(BlockChain& bc, uint32_t h);

  // Admits one transaction; on success its effect is in the ledger.
  brova::Error Try(const TX& tx);

  ledger& Ledger() { return l_; }
  uint32_t Height() const { return h_; }

 private:
  friend TXAdmit NewTXAdmit(BlockChain& bc, const std::vector<TX>& prior, uint32_t h);
  // Remembers a prior transaction and books its effect when it passes its check.
  void Prior(const TX& tx);

  uint32_t h_;
  ledger l_;
  std::unordered_set<std::string> seen_;
};

// Syncs the wallets to the tip, then makes the admission of the block at h after `prior`.
TXAdmit NewTXAdmit(BlockChain& bc, const std::vector<TX>& prior, uint32_t h);

// The first error of the transactions as the block at h after an unlanded payload holding
// `prior`; in phone mode a connector's verdict.
brova::Error TXCheckAfter(BlockChain& bc, const std::vector<TX>& prior, const std::vector<TX>& txs,
                          uint32_t h);
brova::Error TXCheck(BlockChain& bc, const std::vector<TX>& txs, uint32_t h);

}  // namespace blockchain
