// The command table of the views: every command a user runs against the local node, with its
// aliases, flags, defaults and usage text. The program entry appends it after its own
// commands.
//
// The table is built once and read-only afterwards; any task may read it.
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"

namespace app {

// The 25 view commands in table order (the same table on every call).
const std::vector<Command>& Cmds();

}  // namespace app
