// The `finger` view: another node's registration, reachability, generated blocks and advert,
// the advert saved here. It runs in the background (bg): the command returns at once and the
// report follows in the same window, each line tagged with the command line.
//
// Thread safety: the action runs once on the command's task; bg's relay is its one other
// task, and alone writes the real standard output while the action runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/records.h"
#include "app/command_line.h"

namespace app {

// The target and N of the raw arguments, or none for a form that shows the usage.
struct FingerArgs {
  std::string target;
  uint32_t n = 0;
};
std::optional<FingerArgs> fingerArgs(const std::vector<std::string>& args);

brova::Error fingerAdvert(const CliContext& c);

// The report of a reply (who: the name the node is shown under) and whether it is registered.
std::pair<std::string, bool> fingerText(const api::AdvertReply& resp, const std::string& who);

// The advert's file name here: "finger_" + who + "_" + the last element of name, every byte
// but ASCII letters, digits, '.', '_' and '-' turned into '_'.
std::string advertFileName(const std::string& who, const std::string& name);

// An action that runs `action` in a detached copy of the program (see the .cc).
Action bg(Action action);

}  // namespace app
