/*
 * Compares how this node is seen from outside with what its row says. checkReachable only warns,
 * judging by the time since the last inbound sync session and by the rows that name this node. The
 * two address checks ask the column's connectors which address they see and hand a differing one
 * to submitSelfUpdate. checkOwnAddress first tries the address the row already has, while
 * checkClientAddress goes straight to the connectors.
 */
#include "service/rows/reach_checks.h"

#include <chrono>
#include <string>

#include "blockchain/model/column_entry.h"
#include "blockchain/registry/registry_walk.h"
#include "blockchain/handle/registries.h"
#include "brova/log/log.h"
#include "brova/network/address.h"
#include "service/base/timing.h"
#include "service/peers/columns.h"
#include "service/peers/observed_addr.h"
#include "service/peers/public_addr.h"
#include "service/peers/sessions.h"
#include "service/rows/col_upkeep.h"
#include "service/rows/register_msgs.h"
#include "service/rows/rows_layer.h"
#include "utils/short_form.h"

namespace service {

namespace {

constexpr std::string_view kSyncPort = "28633";
constexpr std::string_view kHelloPort = "21488";

// The first connector of the column (other than this node) whose probe gives an observed
// address that splits into host and port, with that connector's ID.
bool firstObserved(RowsLayer& s, const blockchain::Node& self, std::string& id,
                   std::string& observed) {
  for (const std::string& entry : columnOf(self)) {
    std::string addr;
    if (!colEntryAddr(s, entry, id, addr) || id == s.NodeID()) continue;
    brova::Result<probeResult> r = probeConnector(s, id, addr);
    if (!r || r->observed.empty()) continue;
    if (!brova::network::SplitHostPort(r->observed)) continue;
    observed = r->observed;
    return true;
  }
  return false;
}

void submitAddress(RowsLayer& s, const std::string& address) {
  submitSelfUpdate(s, "addr", [address](blockchain::Node& row) {
    // The row given here is the copy about to be submitted, not the `self` the caller compared, so
    // the address is tested again; false means nothing is sent.
    if (row.Address == address) return false;
    row.Address = address;
    return true;
  });
}

}  // namespace

void checkReachable(RowsLayer& s) {
  const int64_t now = s.clock.UnixNano();
  int64_t from = 0;
  // The exchange succeeds only while the field is 0 and so sets the start once; later calls fail
  // and get the stored start in `from`. Without this start, a node that never had an inbound
  // session would measure its quiet time from 0 and warn at once.
  if (s.colUpkeep.reachWatchFrom.compare_exchange_strong(from, now)) from = now;
  int64_t last = s.tcp.lastInboundSync.load();
  if (last == 0) last = from;
  const brova::Duration quiet{now - last};
  if (quiet < timing::Of(timing::kReachQuiet)) return;
  if (blockchain::NoDB.load()) return;
  const std::string me = s.NodeID();
  int named = 0;
  (void)blockchain::pkForEachLocal([&](const blockchain::Node& row) {
    if (row.ID == me) return brova::Error();
    for (const std::string& entry : columnOf(row)) {
      if (blockchain::ColEntryID(entry) == me) {
        ++named;
        // One match is enough: a row counts once even if its column names this node twice.
        break;
      }
    }
    return brova::Error();
  });
  // When no row names this node, the lack of sessions says nothing about its reachability.
  if (named == 0) return;
  brova::log::Lvlf5(
      "[REACH] %d rows name this full server as ReachableVia, but no node has opened a session "
      "to its :%s for %v — it is probably NOT reachable from the internet: open TCP %s, TCP %s "
      "and UDP %s (cloud security list, host firewall)",
      named, kSyncPort, brova::Duration(std::chrono::round<std::chrono::seconds>(quiet)), kSyncPort,
      kHelloPort, kRowPort);
}

void checkOwnAddress(RowsLayer& s, const blockchain::Node& self) {
  if (self.Address.empty()) return;
  // An address that is not public is never dialled here; it goes straight to the connectors.
  if (isPublicAddr(self.Address) && roundTripOK(s, s.NodeID(), self.Address)) return;
  std::string id, observed;
  if (!firstObserved(s, self, id, observed)) return;
  // Only the host is taken from the observation; the port is replaced by kRowPort.
  const std::string address = brova::network::JoinHostPort(hostOf(observed), kRowPort);
  // The connector confirms the row's address here, so a failed round trip alone submits nothing.
  if (address == self.Address) return;
  brova::log::Lvlf5("[LANIP] own address %s not answering; connector %s sees this node at %s — "
                    "submitting it",
                    self.Address, utils::Short(id), address);
  submitAddress(s, address);
}

void checkClientAddress(RowsLayer& s, const blockchain::Node& self) {
  std::string id, observed;
  if (!firstObserved(s, self, id, observed)) return;
  // Only the IP counts: with the same IP, port 4000 in the row and 5000 observed leave the row as
  // it is. Once the IP differs, the observed address is submitted with its port.
  if (sameIP(observed, self.Address)) return;
  brova::log::Lvlf5("_CLIP_ connector %s sees this node at %s, its row says %s — submitting it",
                    utils::Short(id), observed, self.Address);
  submitAddress(s, observed);
}

}  // namespace service
