// The program's command-line application: main's six commands, the global debug option and
// the before-hook that sets the framework log from it, and the argument reordering that lets
// the debug and domain options be typed anywhere.
//
// One function builds the application from an action table, so tests run the real command
// table with actions of their own. The record it builds is read-only once made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"

namespace pellan {

// The build tag the application reports as its version.
inline constexpr std::string_view kGitTag = "v1";

// The actions of main's own commands. An action that is not part of this program yet fails
// with NotBuilt's error.
struct MainActions {
  app::Action run_node;       // "client", and the default action: a client node
  app::Action keypair;        // "keypair"
  app::Action restore;        // "restore"
  app::Action encrypt_key;    // "encrypt"
  app::Action check_key;      // "checkkey"
  app::Action run_full_node;  // "server"
};

// The program's own actions.
MainActions DefaultMainActions();

// An action that fails with "<what>: not built yet in this program".
app::Action NotBuilt(std::string what);

// Stand-ins for views of the node whose table is not part of this program yet (the hidden
// "_watch"); the views' own table takes their place.
std::vector<app::Command> ViewStandIns();

// The application record: name, usage, version, the default action, main's six commands,
// then `views` in their order, the global option "debug, d" (default 1) and the before-hook.
app::Application BuildApplication(const MainActions& actions, std::vector<app::Command> views);

// The argument list with every "-d"/"-debug" option (and its value) moved to the front and
// every "-dn" option to the end, the program name staying first.
std::vector<std::string> AnyOrder(const std::vector<std::string>& args);

// The framework log level for a debug value: below 5 gives -100 (every line hidden).
int QuietBelow5(int64_t d);

// The before-hook: time stamps on, the log's visible level QuietBelow5(debug).
void BeforeHook(const app::CliContext& ctx);

// Nil, or "Vimo cannot run when built in 32-bit mode" when the native integer is narrower
// than 64 bits.
brova::Error RefuseNarrowBuild(int native_int_bits);

}  // namespace pellan
