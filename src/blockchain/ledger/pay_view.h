// PayView: a member's wallet as the node shows it, the JSON that a wallet request carries in
// its reply: the balance, the height pay is collected through, and the newest history lines.
// The node service fills it; the command line and the local web UI read it.
//
// Thread safety: a plain record; one task at a time per value.
#pragma once

#include <cstdint>
#include <vector>

#include "blockchain/ledger/ledger_queries.h"
#include "brova/base/fields.h"

namespace blockchain {

struct PayView {
  int64_t Balance = 0;
  uint32_t Paid = 0;               // pay collected through this height; 0 for none
  std::vector<LedgerEntry> Ledger;  // oldest first
  std::vector<LedgerEntry> Fast;    // listed apart, added to the balance
  BROVA_RECORD(PayView, "blockchain.PayView", BROVA_FIELD(Balance, "balance"),
               BROVA_FIELD(Paid, "paid"), BROVA_FIELD(Ledger, "ledger", brova::kOmitEmpty),
               BROVA_FIELD(Fast, "fast", brova::kOmitEmpty));
};

}  // namespace blockchain
