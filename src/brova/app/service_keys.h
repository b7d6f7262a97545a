// Service identities from the per-service key entries of a configuration (key pairs) or a
// group file entry (public keys only), checked against the service registry.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "brova/base/error.h"
#include "brova/network/server_identity.h"

namespace brova::app {

struct ServiceKeyEntry {
  std::string name;
  std::string suite;
  std::string public_hex;
  std::string private_hex;
  bool with_private = false;  // a configuration's key pair rather than a group file's key
};

// One identity per usable entry, in the entries' order. An entry of an unregistered service
// or with keys that do not read is left out with a level-2 line; an entry whose suite is not
// the one its service is registered with fails the whole call, since the node would
// otherwise run with keys its peers cannot use.
Result<std::vector<network::ServiceIdentity>> ServiceIdentities(
    const std::vector<ServiceKeyEntry>& entries);

}  // namespace brova::app
