// The dials of a sync server and of a connector (or seed) for a column query: the proven
// session on port 28633 of the address's host, within OCDial. A non-empty expected DID must
// be the one the handshake proves ("peer ID mismatch: expected %s, got %s"); an empty one
// takes whatever DID is proven.
//
// Thread safety: no state; any task.
#pragma once

#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "service/core/forward.h"

namespace service {

brova::Result<SessionPtr> syncDial(PeersLayer& s, std::string_view id, std::string_view addr);
brova::Result<SessionPtr> ocDial(PeersLayer& s, std::string_view id, std::string_view addr);

}  // namespace service
