// Node bring-up: the client and full-server commands turned into a running node. It picks
// the persona folder, makes sure a key is at hand (the plain key file, the sealed key opened
// on the terminal, or a wait until the local web UI opens, makes or restores one), starts the
// web UI on a task of its own, builds the framework server from the key and runs it until
// it closes (SIGTERM and SIGINT close it). Every failure before the server runs ends the
// process with a fatal line, which reaches standard error at every debug level.
//
// Run on the program's main task, once per process: it writes the node service's settings
// (service::Full, OwnDomain, ClientRestart) and TouchServer before the server, and so the
// service, is built. The web UI's tasks and the profiler's task run beside it.
#pragma once

#include <functional>
#include <string_view>

#include "app/command_line.h"
#include "brova/base/error.h"
#include "pellan/web_ui.h"
#include "service/core/registries.h"

namespace pellan {

// The marker that the node waits for the web UI to supply a key, in the program home.
inline constexpr std::string_view kLockedFile = "LOCKED";
inline constexpr std::string_view kLockedText = "waiting for the passphrase\n";

// Where a full server's profiler listens, only with BROVA_ALLOW_PPROF set.
inline constexpr std::string_view kProfilerAddress = "127.0.0.1:6060";

// What bring-up calls of the features around it.
struct BringUp {
  WebUI web_ui;
  // The restart hook a client node keeps for after a self-update (service::ClientRestart);
  // empty while no desktop launcher installs one.
  service::RestartHook::Fn desk_restart;
  // Runs before the node opens its stores; empty: nothing.
  std::function<void()> raise_fd_limit;
};

// The program's own: DefaultWebUI(), no restart hook, and RaiseFdLimit on Linux.
BringUp DefaultBringUp();

// The default action and "client": a client node.
brova::Error RunNode(const app::CliContext& ctx);
// "server": a full server, with the -dn option as its domain name.
brova::Error RunFullNode(const app::CliContext& ctx);

// The bring-up itself. Gives no error once the framework server has run and closed; Start's
// error when it could not listen.
brova::Error RunServer(bool is_full, std::string_view dn, const BringUp& hooks);

// Raises the soft open-files limit to the hard one: the registry's walks open many leaves.
brova::Error RaiseFdLimit();

}  // namespace pellan
