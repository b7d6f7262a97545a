// The filter of records that a fork switch popped off the chain: which of the kept node rows,
// transactions and name transactions may enter the payload written at a height, and why each
// refused one may not.
//
// Records are judged in order against a working ledger of that height onto which every
// accepted record is projected, so each is checked against the state the earlier ones would
// leave: a wallet registered by an earlier row, a name given or registered by an earlier name
// transaction, coins already spent. Nothing is written to any store.
//
// Thread safety: PoppedFilter may be called from any task; its ledger belongs to the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/records.h"

namespace blockchain {

// The verdicts, each list exactly as long as its input; a reason is "" for an accepted record.
struct PoppedVerdicts {
  std::vector<bool> rows;
  std::vector<bool> attrs;
  std::vector<bool> txs;
  std::vector<bool> names;
  std::vector<std::string> rowWhy;
  std::vector<std::string> txWhy;
  std::vector<std::string> nameWhy;
};

// What the transactions and name transactions of one call have claimed so far. A refused
// record keeps its claim.
struct PoppedSeen {
  std::unordered_set<std::string> hashes;      // TXKey of each record
  std::unordered_set<std::string> names;       // names of name transactions
  std::unordered_set<std::string> recipients;  // To of each paycheck
};

struct FilterVerdict {
  bool ok = false;
  std::string why;
};

// The verdicts for the payload written at h; with h = 0 nothing is accepted ("no write
// height"). A row's attribute is the attribute at its position, 0 past the list's end.
PoppedVerdicts PoppedFilter(BlockChain& bc, uint32_t h, const std::vector<Node>& rows,
                            const std::vector<Attr>& attrs, const std::vector<TX>& txs,
                            const std::vector<TX>& names);

// One transaction on the filter's ledger (proj and projNames present); an accepted one is
// projected.
FilterVerdict filterTX(ledger& l, PoppedSeen& seen, const TX& tx);

// Books an accepted transaction on the filter's ledger; `work` is the paycheck's claimed work.
void projEffect(ledger& l, const std::optional<ClaimWork>& work, const TX& tx);

}  // namespace blockchain
