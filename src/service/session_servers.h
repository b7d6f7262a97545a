// The node's TCP session servers (Sync on 28633, Hello on 21488) and the server's session
// loop with its table of session messages, which hands each message to the feature that
// serves it; the centre sessions clients open to this node; the reader of a column session
// this node dialled.
//
// Thread safety: StartTCPServers runs once, in the start-up. One task per accepted connection
// runs handleSession. centerSess is touched only under centerSessMu, for one lookup or one
// change, never across a send.
#pragma once

#include <string>

#include "brova/base/error.h"
#include "service/core/forward.h"
#include "service/net/session.h"
#include "service/peers/sessions.h"

namespace service {

// Starts Sync, then Hello; "%s listen on :%s: %w" when one cannot listen (then the other is
// not started).
brova::Error StartTCPServers(Service& s);
// The server's session loop: until a read error or a silence of sessionIdle.
void handleSession(Service& s, net::Role role, const SessionPtr& sess);
// The reader of a column session this node dialled; the session is dropped when it ends.
void readColSession(Service& s, const std::string& connector, const SessionPtr& sess);

}  // namespace service
