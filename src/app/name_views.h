// The `name` command (look up, list, register and give names through the local node's
// loopback-only request) and the `replay` view (the three roles at a height, each member
// marked by its dd signature).
//
// Thread safety: the actions run once on the command's task; nameText is pure.
#pragma once

#include <string>

#include "api/records.h"
#include "app/command_line.h"

namespace app {

brova::Error nameCmd(const CliContext& c);
brova::Error replay(const CliContext& c);

// The one line the command shows for a reply (possibly empty).
std::string nameText(const api::NameRequest& request, const api::NameReply& reply);

}  // namespace app
