// New node configurations: fresh service key pairs, and an address whose port follows from
// the DID (TLS_Port) and can be listened on now, together with the port after it, where the
// node's client API listens.
//
// Safe from any task; the port probes open and close their own sockets.
#pragma once

#include <optional>
#include <string_view>

#include "brova/app/config.h"
#include "brova/base/error.h"

namespace pellan {

inline constexpr int kMaxKeyTries = 100;

// Suite "Ed25519", address "tcp://<host>:<port>", the description, one key pair per
// registered service. Tries at most 100 key pairs; "no free port for a new key after 100
// tries: <last error>" when no DID's ports are free.
brova::Result<brova::app::KestrumConfig> NewConf(std::string_view host, std::string_view desc);

// The port when a TCP listener on every interface can take it now (logged at level 5).
std::optional<int> GetAvailablePort(int port);

}  // namespace pellan
