// One ingressable IP, one DID: the first DID to hold an IP keeps it. The test row builders
// apply before they admit a full node's row, the refusal line, and the periodic cross-check
// of the chain's IP index against the registry.
//
// Thread safety: ipFCFSHolder keeps no state (the claims map is its caller's). The set of
// logged refusals has its own lock, released before the line is written. Callable from any
// task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "service/core/forward.h"

namespace service {

// At most this many refused (row, holder) pairs are remembered, the oldest forgotten first:
// keys are free to make, so rows naming held IPs could otherwise grow the set without end.
inline constexpr size_t kMaxIPRefusals = 65536;

// The refusals already logged (ipFCFSRefused), "rowID|holderID".
class IPRefusals {
 public:
  // True the first time a pair is seen (and remembers it).
  bool first(const std::string& rowID, const std::string& holder);
  // The number of pairs remembered.
  size_t size();

 private:
  std::mutex mu_;
  std::set<std::string> seen_;     // guarded by mu_
  std::deque<std::string> order_;  // guarded by mu_: oldest first
};

// The DID holding the row's IP before it ("" when none or the rule does not apply); claimed
// maps IPs to the DID that claimed them first in the caller's pass.
std::string ipFCFSHolder(RowsLayer& s, const blockchain::Node& row,
                         const std::map<std::string, std::string>& claimed);
// Logs the refusal once per row ID and holder; where is "committer" or "staging".
void noteIPRefused(RowsLayer& s, std::string_view where, const blockchain::Node& row,
                   const std::string& holder);
// Logs the chain's IP cross-check at height h.
void ipCrossCheck(RowsLayer& s, uint32_t h);

}  // namespace service
