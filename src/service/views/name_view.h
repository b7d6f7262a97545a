// The name view of the client request table: the node's own names, a name's owner and price,
// registering a name and giving one away. Loopback callers only (request_table.h): it spends
// the node's money.
//
// Registering and giving queue a name transaction through the coin transfer queue (the
// Evidence::queueTX) and start its sender (sendTransfer) on a task of its own; nothing is
// reported as queued, and nothing logged as given, that the queue did not take.
//
// Safe to call from several tasks at once: it reads the chain through its locked operations
// and the queue guards itself.
#pragma once

#include <memory>

#include "api/records.h"
#include "brova/base/error.h"
#include "service/core/forward.h"

namespace service {

// Answers every outcome in the reply (its Error text for a refusal); never fails.
brova::Result<std::shared_ptr<api::NameReply>> Name(ViewsLayer& s, const api::NameRequest& r);

}  // namespace service
