// Column upkeep: what runs after every maintenance pass of the column sessions. A column
// without a reachable connector falls back to a seed session; the first churned connector
// (a client's after 3 failed dials in a row, a full server's once the registry holds no
// full-server row for it) is replaced by the oracle's draw; the own-row update starts when the
// self-row state says something is due; and every 20th pass runs the address and reachability
// checks. A full column's rotation time (its newest entry's block stamp plus a gap drawn once
// per newest entry, kept in local.db "rotgap") lives here too, as does the one operation that
// submits a changed own row (submitSelfUpdate).
//
// Thread safety: ColUpkeep's members are atomics or guarded by its own mutexes; the failure
// counts are read and cleared under ServiceCore::colFailMu first (lock order colFailMu, then
// the counts' own), the liveness lookup under liveMu alone. submitSelfUpdate holds
// SelfUpdate::selfUpdateMu (blocking) across a whole submission, signing and sending
// included. Callable from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "service/core/forward.h"

namespace service {

struct ColUpkeep {
  std::mutex failMu;
  std::map<std::string, int> colFailRAM;  // guarded by failMu: connector -> failed dials
  std::atomic<uint64_t> colPasses{0};
  // The gap drawn for the last newest entry ("DID|height"), so that one entry keeps one
  // rotation time for the run even without local.db.
  std::mutex gapMu;
  std::string gapKey;  // guarded by gapMu
  int64_t gap = 0;     // guarded by gapMu
  // Unix ns of the first reachability check; 0 before it.
  std::atomic<int64_t> reachWatchFrom{0};
};

// A full server's row as the liveness lookup sees it.
struct liveFull {
  std::string Addr;
  uint32_t LastH = 0;  // this node's tip height
};

// The after-pass checks of a pass that found the own row `self`.
void afterColSessionPass(RowsLayer& s, const blockchain::Node& self);
// A connector dial: ok clears the failure count, a failure adds one.
void noteConnectorDial(RowsLayer& s, const std::string& id, bool ok);
// A failure count; setting n <= 0 deletes it. Both take the counts' own mutex.
int colFail(RowsLayer& s, const std::string& id);
void colFailSet(RowsLayer& s, const std::string& id, int n);
// Whether some entry of the column is not this node and either has a literal-IP registry
// address or no failed dial.
bool anyConnectorReachable(RowsLayer& s, const blockchain::Node& self);
// The registry's full-server row of id, if any.
std::optional<liveFull> liveFullOf(RowsLayer& s, const std::string& id);
// Replaces the first churned connector of `self` by the oracle's draw when it answers.
void replaceChurnedConnector(RowsLayer& s, const blockchain::Node& self);
// The rotation time of a full server's column in Unix seconds; 0 for none (a client's row,
// no block at the newest entry height).
int64_t rotationAt(RowsLayer& s, const blockchain::Node& row);
// The rotation time has come by the network clock.
bool rotationDue(RowsLayer& s, const blockchain::Node& row);
// Submits a changed copy of the own row as UPDATE_STAGED when `mutate` changes it; silent
// when refused (in flight, cool-down, the update check). `tag` names the caller in its lines.
void submitSelfUpdate(RowsLayer& s, std::string_view tag,
                      const std::function<bool(blockchain::Node&)>& mutate);

}  // namespace service
