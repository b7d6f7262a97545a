// The terminal passphrase prompt: echo off with the system's stty on standard input, the
// prompt on standard output, one line through the shared standard-input reader, echo on
// again. Where stty cannot switch echo off (no such command, or standard input is no
// terminal) nothing is prompted and no passphrase is given. SIGINT, SIGTERM and SIGHUP that
// arrive while echo is off switch it back on before they take their usual effect.
//
// Safe from any task: prompts run one at a time under a lock of their own, which also
// guards the saved terminal state the signal handlers read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellan {

// The typed line without its final carriage returns and line feeds; none when echo could not
// be switched off.
std::optional<std::string> ReadPass(std::string_view prompt);

// What the commands and the terminal unlock prompt with: ReadPass, or a test's own.
using PassReader = std::function<std::optional<std::string>(std::string_view prompt)>;

}  // namespace pellan
