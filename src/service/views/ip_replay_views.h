// Two views of the client request table over the registry and the organizer rows: the
// holders of the IP index (ListIP) and, for a past height, who sat in the three organizer
// rows around it and whether each delivered its proof (Replay).
//
// Both read the chain through its locked operations; any number may run at once.
#pragma once

#include <memory>

#include "api/records.h"
#include "brova/base/error.h"
#include "service/core/forward.h"

namespace service {


// The holder row of the IP, or of every IP of the index when IP is empty, with the tip
// height.
brova::Result<std::shared_ptr<api::IPReply>> ListIP(ViewsLayer& s, const api::IPRequest& r);

// The signers, organizers and dd-ers of heights H, H + 1 and H + 2; a height too close to
// either end of the chain is refused in Error, a row that cannot be drawn fails the request.
brova::Result<std::shared_ptr<api::ReplayReply>> Replay(ViewsLayer& s, const api::ReplayRequest& r);

}  // namespace service
