// The session messages every session reader and writer shares: the bare {"type"} a reader
// dispatches on, and the envelope carried over a session.
//
// Thread safety: values; any task.
#pragma once

#include <string>

#include "brova/base/fields.h"
#include "brova/base/json.h"

namespace service {

// The bare type of a session message.
struct SyncEnvelope {
  std::string Type;
  BROVA_RECORD(SyncEnvelope, "service.syncEnvelope", BROVA_FIELD(Type, "type"));
};

// One UDP envelope over a session, embedded as JSON; To names the DID it is finally meant
// for when that is not the session's peer.
struct SessionEnvelope {
  std::string Type = "envelope";
  brova::json::RawJSON Env;
  std::string To;
  BROVA_RECORD(SessionEnvelope, "service.sessionEnvelope",
               BROVA_FIELD(Type, "type"),
               BROVA_FIELD(Env, "env"),
               BROVA_FIELD(To, "to", brova::kOmitEmpty));
};

}  // namespace service
