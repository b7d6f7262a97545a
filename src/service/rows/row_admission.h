// Admission of node rows: the one rule (nodeUpdateAllow) by which every registration and
// update row is checked wherever it is met (staging, own row, packing, payload checks), the
// committer's turning of staged rows into the rows its payload writes (nodeUpdateWith), and
// the questions around them (sameCol, isNodeInFlight).
//
// A refusal is never an error of the caller: it is a verdict with a reason and log lines. A
// hard refusal (a row that is not authentic or changes its persona) refuses a whole payload
// at verification; a soft one (connector cap, domain, address throttle) only leaves the row
// out.
//
// Thread safety: no state of its own. isNodeInFlight holds the service's `mu` while it walks
// the payload pools; the rest reads the registry through the chain's own locks. Callable from
// any task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "service/core/forward.h"

namespace service {

// The row admission's verdict (nodeUpdateAllow): whether the row may enter at the target
// height, the three change heights it carries, and whether a refusal is hard (a row that is
// not authentic or changes its persona refuses a whole payload; a soft one does not).
struct Admission {
  bool allowed = false;
  uint32_t reg = 0;
  uint32_t addr = 0;
  uint32_t col = 0;
  bool hard = false;
  std::string reason;
};

// The verdict for a candidate row against the registered row of its DID (null for none) at
// the height it would apply.
Admission nodeUpdateAllow(RowsLayer& s, const blockchain::Node* existing,
                          const blockchain::Node* candidate, uint32_t target);
// Both columns name the same connector DIDs at every position (hosts and heights aside).
bool sameCol(const std::vector<std::string>& a, const std::vector<std::string>& b);
// A row with this DID is carried by a committed payload or a signed payload's.
bool isNodeInFlight(RowsLayer& s, const std::string& id);
// The rows a committer's payload carries, from the staged rows (staged: ID -> the kind its
// message was staged under; missing is kind 0). The rows' signatures are checked together
// first; only when that fails is each row checked alone.
std::vector<blockchain::Node> nodeUpdateWith(RowsLayer& s, const std::vector<blockchain::Node>& rows,
                                             uint32_t target,
                                             const std::map<std::string, blockchain::Attr>& staged);

// "_REJECT_ pk %s H:%d %s %s: %v" for a refused node row (row may be null).
void rejectPK(std::string_view stage, uint32_t h, const blockchain::Node* row,
              std::string_view kind, const brova::Error& reason);

}  // namespace service
