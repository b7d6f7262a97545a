// The cell verdict lines: per settled height, which connectors of the own column co-signed the
// won block, how many co-signatures went to losing blocks or were refused, and for how many
// centres this node signed as a connector; per pay claim, at how many heights the centre was
// online and what each connector earns. Pure reporting: nothing is changed.
//
// Thread safety: functions over their arguments; logCell's caller holds the evidence lock
// that guards what it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "blockchain/ledger/paycheck.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/records.h"
#include "common/hash.h"

namespace service {

// Held co-signatures of one height: block hash → connector DID → signature.
using CandOfHeight = std::map<common::Hash, std::map<std::string, brova::Bytes>>;

// The list joined with single spaces; "none" when empty.
std::string orNone(const std::vector<std::string>& list);

// What the cell line of a height reads (the evidence state as it stands at its settle).
struct CellView {
  uint32_t h = 0;
  common::Hash won{};
  const blockchain::Node* row = nullptr;       // none: not registered yet
  const std::set<std::string>* wrote = nullptr;  // keys "hex|DID" written since h won
  const CandOfHeight* cand = nullptr;
  const std::map<std::string, int64_t>* rej = nullptr;
  const std::set<std::string>* signedFor = nullptr;
};
std::string cellLine(const CellView& v);
void logCell(const CellView& v);

// The claim line of heights f..to; "" when work is none or to < f. blockAt reads the chain's
// block at a height (null for none).
std::string cellClaimLine(uint32_t f, uint32_t to, const blockchain::ClaimWork* work,
                          const blockchain::EvidenceByHeight& ev,
                          const std::function<blockchain::BlockPtr(uint32_t)>& blockAt);
void logCellClaim(uint32_t f, uint32_t to, const blockchain::ClaimWork* work,
                  const blockchain::EvidenceByHeight& ev,
                  const std::function<blockchain::BlockPtr(uint32_t)>& blockAt);

}  // namespace service
