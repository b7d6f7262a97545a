// The display switches and their watcher: income_on/off and block_on/off set or clear a switch
// file in the data folder (INCOME_ON, BLOCK_ON) and start or stop a detached copy of the
// program, the hidden command `_watch <kind>`, which prints what is new in the node's
// income.txt or latest.txt to the window the switch was turned on in. One watcher per kind
// runs: it holds the lock of WATCH_<kind> (lockFile) and keeps its process id in it.
//
// Thread safety: the actions run once on the command's task; the polling loops are the
// watcher process's only work.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "brova/base/error.h"

namespace app {

brova::Error incomeOn(const CliContext& c);
brova::Error incomeOff(const CliContext& c);
brova::Error blockOn(const CliContext& c);
brova::Error blockOff(const CliContext& c);
// The action of `_watch`: its first argument is the kind.
brova::Error watch(const CliContext& c);

// runDir()/INCOME_ON or runDir()/BLOCK_ON.
std::string switchFile(std::string_view kind);
// Switch on, then end a running watcher of the kind and start a new one.
brova::Error clockOn(std::string_view kind);
// Switch off and end the watcher.
brova::Error clockOff(std::string_view kind);
// Ends a running watcher of the kind: only the process that holds the lock and whose id the
// lock file names is signalled, so a stale id now owned by another process is left alone.
// Waits about a second at most for the lock to come free.
void stopClock(std::string_view kind);

// The polling loops; each pass first asks `on` whether to go on.
using OnCheck = std::function<bool()>;
void watchIncome(const OnCheck& on);
void watchBlock(const OnCheck& on);

// "YYYY/MM/DD hh:mm:ss" in the process's time zone as Unix seconds.
std::optional<int64_t> ReadTimeText(const std::string& text);

}  // namespace app
