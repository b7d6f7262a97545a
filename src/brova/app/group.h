// The group file: a public list of server entries, from which a roster is built.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/roster.h"

namespace brova::app {

struct ServerServiceConfig {
  std::string Public;
  std::string Suite;

  BROVA_RECORD(ServerServiceConfig, "app.ServerServiceConfig", BROVA_FIELD(Public),
               BROVA_FIELD(Suite));
};

struct ServerToml {
  network::Address Address;
  std::string Suite;
  std::string Public;  // hex
  std::string Description;
  std::map<std::string, ServerServiceConfig> Services;
  std::string URL;

  BROVA_RECORD(ServerToml, "app.ServerToml", BROVA_FIELD(Address), BROVA_FIELD(Suite),
               BROVA_FIELD(Public), BROVA_FIELD(Description), BROVA_FIELD(Services),
               BROVA_FIELD(URL, "URL", ::brova::kOmitEmpty));

  // The entry as an identity with its ID and its services' public keys. Service entries that
  // do not read are left out (logged at level 2); a suite mismatch with the registered
  // service is an error.
  Result<network::ServerIdentity> ToServerIdentity() const;
  // The entry's TOML, with a placeholder description when it has none.
  std::string String() const;
};

struct GroupToml {
  std::vector<ServerToml> Servers;

  BROVA_RECORD(GroupToml, "app.GroupToml", BROVA_FIELD(Servers, "servers"));

  // The TOML; entries without a description get "Description of your server" first.
  std::string String();
  // Writes String() to `file` (mode 0666 less the umask: the file is public).
  // "creating file: %v", "writing file: %v".
  Error Save(const std::string& file);
};

// A group file as read: the roster in file order (null for a file without servers) and
// each server's description.
struct Group {
  std::shared_ptr<brova::Roster> Roster;
  std::map<network::ServerIdentityID, std::string> Description;

  // The description of a member, "" when there is none.
  std::string GetDescription(const network::ServerIdentity& si) const;
};

Result<Group> ReadGroupDescToml(std::istream& in);
Result<Group> ReadGroupDescToml(std::string_view text);

}  // namespace brova::app
