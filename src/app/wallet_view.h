// The wallet statement: this node's or another member's balance, recent payments in and out,
// pay collected and the height it is collected through. `wallet` prints payFormat; the local
// web UI shows payPlain and the rows of payLedgerJSON.
//
// Thread safety: the action runs once on the command's task; the renderings are pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/records.h"
#include "app/command_line.h"
#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/ledger/pay_view.h"

namespace app {

// The wallet view the node sends as JSON in PayReply.View.
using PayView = blockchain::PayView;

// One row of the web UI's wallet page.
struct LedgerRow {
  int64_t t = 0;  // Unix milliseconds
  std::string what;
  std::string sign;
  std::string amount;
  std::string balance;
  std::string kind;
  uint32_t height = 0;
  BROVA_RECORD(LedgerRow, "app.LedgerRow", BROVA_FIELD(t, "t"), BROVA_FIELD(what, "what"),
               BROVA_FIELD(sign, "sign"), BROVA_FIELD(amount, "amount"),
               BROVA_FIELD(balance, "balance"), BROVA_FIELD(kind, "kind"),
               BROVA_FIELD(height, "height"));
};

brova::Error payView(const CliContext& c);
std::string payFormat(const api::PayReply& reply);
std::string payPlain(const api::PayReply& reply);
std::vector<LedgerRow> payLedgerJSON(const PayView& view);

}  // namespace app
