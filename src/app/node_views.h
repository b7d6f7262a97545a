// The views of the local node itself: `whoami` (its key) and `myip` (its public address as
// its connectors see it), with the two texts made of the node's observed-address report.
//
// Thread safety: the actions run once on the command's task; the text builders are pure.
#pragma once

#include <string>
#include <string_view>

#include "app/command_line.h"

namespace app {

brova::Error whoami(const CliContext& c);
brova::Error myip(const CliContext& c);

// The full account of an observed-address report, and its one-line summary.
std::string myipText(std::string_view report);
std::string myipShort(std::string_view report);

}  // namespace app
