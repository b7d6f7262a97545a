// Reachability and own-address checks, run every 20th maintenance pass on tasks of their
// own: a full server warns when rows name it as a connector but no node has opened a session
// to it for a while, and submits the address its connectors observe when its registered one
// does not answer; a client submits its observed address when its row names another IP.
//
// Thread safety: no state beyond ColUpkeep::reachWatchFrom (atomic, set once) and the session
// servers' lastInboundSync (atomic); the checks may overlap each other and the next pass.
#pragma once

#include "blockchain/model/records.h"
#include "service/core/forward.h"

namespace service {

// Full servers: "[REACH] …" when named in columns and no inbound session for ReachQuiet.
void checkReachable(RowsLayer& s);
// Full servers: the observed host with port 17939 when the registered address fails.
void checkOwnAddress(RowsLayer& s, const blockchain::Node& self);
// Clients: the observed address as it is when its IP differs from the row's.
void checkClientAddress(RowsLayer& s, const blockchain::Node& self);

}  // namespace service
