// The wallet listing (client request PayRequest): a member's balance, paid-through height and
// newest history lines, each line completed with the short form of its other party and the
// time stamp of its block. Anyone may ask; the view travels as the JSON of a PayView.
//
// Thread safety: safe from any task; it reads the chain through its locked operations and,
// on a phone, asks its connectors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api/records.h"
#include "blockchain/ledger/ledger_queries.h"
#include "brova/base/error.h"
#include "service/core/forward.h"

namespace service {

// Lines of a listing at most, and when the request names no count.
inline constexpr int32_t kListPayMax = 1000;
inline constexpr int32_t kListPayDefault = 10;

// Every refusal is a text in the reply's Error.
brova::Result<std::shared_ptr<api::PayReply>> ListPay(PayloadLayer& s, const api::PayRequest& r);

// Completes the lines: "w" of every line with an "o", and a missing "t" from the block at
// "h" (on a phone, from one question to the connectors for all the lines' heights).
void completeLines(PayloadLayer& s, std::vector<blockchain::LedgerEntry>& lines);

}  // namespace service
