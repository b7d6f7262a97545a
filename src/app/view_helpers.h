// What every command-line view shares: the local node's group file, the user text of a
// request error, the prompt that narrows a short key, the rule that tells a public address
// from a local one, and the data folder.
//
// Thread safety: parseConfig ends the process on failure and refineTarget reads standard
// input, so both belong to a view's own task; the others keep no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brova/app/group.h"
#include "brova/base/error.h"

namespace app {

// The data folder: the node service's (ZORVANE_DATA_PATH when set and not empty, else the
// program's folder).
std::string runDir();

// True when ZORVANE_APP_BG is set and not empty: this run is the background copy.
bool inBG();

// The group of runDir()/key/public.toml. Stops the process when the file is missing (status
// 255), unreadable or names no node (status 1); the fatal line reaches standard error at any
// debug level.
brova::app::Group parseConfig();

// The texts joined by sep.
std::string JoinList(const std::vector<std::string>& texts, std::string_view sep);

// The node's reason as sent when the error carries a refusal, else "Error: " and the text.
std::string zorvaneSays(const brova::Error& err);

// Lists why and the matches, then asks for more of the key; "" when the user only pressed
// Enter or the run is in the background.
std::string refineTarget(const std::string& why, const std::vector<std::string>& matches);

// False for private, loopback, unspecified, link-local and carrier-grade NAT addresses (a
// mapped IPv4 address counts as IPv4); true for every other address and for names.
bool pkdbPublic(std::string_view hostport);
// "-" for "", the address when public, else "(LAN address, not listed)".
std::string pkdbShow(std::string_view address);

}  // namespace app
