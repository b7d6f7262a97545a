// Clock-block forwarding: a clock block moves from a node to its own connectors and to the
// centres it serves over UDP, through the pacing queue (held sends), and to the centres that
// hold a TCP session with it, over those sessions. passDownCB runs for every admitted clock
// block; sendCB for the ones this node sends or forwards itself.
//
// Thread safety: the route cache has its own mutex, held only to read or replace it; the
// centre-session map's lock is held only to copy it or to remove one entry, never while
// sending; a session's freshness set is under its cbMu.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

// The route for the tip: this node's connectors, then the centres it serves (each once, never
// this node), and the served set; both empty without a tip. Cached per tip hash.
struct Route {
  std::vector<std::string> route;
  std::set<std::string> served;
};
Route routeForTip(RelayLayer& s);

// The one route held: the tip hash's text it was computed for, and the route.
class RouteCache {
 public:
  // The cached route when it was computed for `tip` and is not empty.
  std::optional<Route> get(const std::string& tip);
  void put(std::string tip, Route route);

 private:
  std::mutex mu_;
  std::string tip_;  // guarded by mu_
  Route route_;      // guarded by mu_
};

// Forwards a received clock block along the route and to the centre sessions; the count of
// UDP receivers.
int passDownCB(RelayLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb,
               std::string_view senderIP, const std::string& senderDID);
// The same, and the count goes to the round's push counter; 0 without a raw form.
int sendCB(RelayLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb,
           std::string_view senderIP, const std::string& senderDID);
// The UDP receivers handed to the pacing queue.
int forwardReceivers(RelayLayer& s, const blockchain::ClockBlock& cb, brova::ByteView raw,
                     std::string_view senderIP, const std::string& senderDID);
// The push to the centre sessions.
void ingressFeed(RelayLayer& s, const blockchain::ClockBlock& cb, brova::ByteView raw,
                 std::string_view senderIP, const std::string& senderDID);
// True the first time `hash` is offered on the session at its current clock-block height.
bool cbFresh(Session& sess, uint32_t h, const common::Hash& hash);
// The centres this node serves (its mesh entry's Up), without empty IDs and this node.
std::set<std::string> cbServed(RelayLayer& s);
// cbServed plus every centre session's ID, without this node (the header push's targets).
std::set<std::string> headerTargets(RelayLayer& s);
// True when id stands in worker-queue row 0, 1 or 2.
bool talks(const std::vector<std::vector<blockchain::WorkerPair>>& workerQueue,
           std::string_view id);

}  // namespace service
