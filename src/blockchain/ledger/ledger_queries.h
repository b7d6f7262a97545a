// Questions about a DID's money: its wallet history as ledger lines, the lines one block wrote
// for it, the paycheck booked at a height, its organizer proof for a height and the height
// through which it is paid.
//
// A node with a chain database answers from its own stores; the lines are rebuilt from the
// blocks at every query (there is no index of them). A phone node asks a connector through
// the handle's remote (FetchPR) instead, and a question nobody answered leaves the asker's
// default.
//
// Thread safety: every query may be called from any task; it reads stores that take their
// own locks and, in phone mode, blocks for the remote's round trip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "brova/base/json.h"

namespace blockchain {

// One line of a wallet's history.
struct LedgerEntry {
  uint32_t H = 0;  // height of the block that wrote the line
  std::string K;   // kind: "name", "gave", "got", "out", "in", "pay", "cell"
  uint64_t A = 0;  // amount in 10^-8 coin
  int64_t B = 0;   // the DID's balance right after this line
  std::string O;   // the other party: a DID, or the text written when it names none
  uint32_t F = 0;  // first and last height of the work a paycheck pays
  uint32_t P = 0;
  std::string W;  // short form of O; left to the wallet view
  int64_t T = 0;  // the block's time stamp
  std::string N;  // the name a name transaction concerns

  BROVA_RECORD(LedgerEntry, "blockchain.LedgerEntry", BROVA_FIELD(H, "h"), BROVA_FIELD(K, "k"),
               BROVA_FIELD(A, "a"), BROVA_FIELD(B, "b"),
               BROVA_FIELD(O, "o", brova::kOmitEmpty), BROVA_FIELD(F, "f", brova::kOmitEmpty),
               BROVA_FIELD(P, "p", brova::kOmitEmpty), BROVA_FIELD(W, "w", brova::kOmitEmpty),
               BROVA_FIELD(T, "t", brova::kOmitEmpty), BROVA_FIELD(N, "n", brova::kOmitEmpty));
};

// Payee as it travels in a "payee" answer.
struct PayeeJSON {
  uint32_t Paid = 0;

  BROVA_RECORD(PayeeJSON, "blockchain.Payee", BROVA_FIELD(Paid, "paid"));
};

// Whether a line of this kind adds its amount to the balance.
bool creditsKind(std::string_view kind);

// The history lines the block's transactions give the DID, in application order, with their
// kinds and fields and the block's height; the parties resolved as of the height before the
// block. One carried again (twice in the block, or above the block it landed in) was voided
// at application and gets none. No balances yet, and no line for credit they do not explain
// (linesOf adds both).
std::vector<LedgerEntry> ledgerWith(BlockChain& bc, const Block& block, std::string_view pk);

// The lines the block wrote for the DID, given its wallet row at the block's height and its
// balance right after that height: ledgerWith's lines, then a "cell" line for credit that
// they do not explain, each with the balance right after it and the block's time stamp.
std::vector<LedgerEntry> linesOf(BlockChain& bc, const Block& block, std::string_view did,
                                 const Wallet& row, int64_t balanceAfter);

// The DID's newest n lines, oldest first; none for n <= 0.
std::vector<LedgerEntry> Ledger(BlockChain& bc, std::string_view did, int64_t n);
// The lines the block at h wrote for the DID; none where its wallet did not change.
std::vector<LedgerEntry> LinesAt(BlockChain& bc, std::string_view did, uint32_t h);
// The "pay" line at h that pays work through p.
std::optional<LedgerEntry> PaidAt(BlockChain& bc, std::string_view did, uint32_t h, uint32_t p);
// "1" when the DID, a member of the organizer row of h - 1, delivered its proof for h; "0"
// when it did not; "" when that cannot be told.
std::string DDAt(BlockChain& bc, std::string_view did, uint32_t h);

// The height through which a registered DID has been paid; none for a DID without a row.
std::optional<Payee> PayeeOf(BlockChain& bc, std::string_view did);

// ---- Phone path ----

// A connector's raw answer through the handle's remote (FetchPR); nothing without a remote or
// when none answered.
std::optional<std::string> fetchPR(BlockChain& bc, const PRQuery& query);

// Asks the query and decodes the answer into dst; false (dst unchanged) when nothing answered
// or the answer does not decode.
template <class T>
bool prAsk(BlockChain& bc, T& dst, const PRQuery& query) {
  std::optional<std::string> raw = fetchPR(bc, query);
  if (!raw || raw->empty()) return false;
  return !brova::json::DecodeInto(*raw, dst);
}

// A connector's answer to the "wallet" query: balance and paid-through height; nothing when
// none answered or the answer is not a pair in range.
std::optional<WalletBalance> walletOfRemote(BlockChain& bc, std::string_view did);

}  // namespace blockchain
