// Shell commands for tests (stat, rm, and outside tools a test has already found; see
// testing/outside_tool.h for finding them).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "testing/outside_tool.h"

namespace testutil {

using CommandResult = ToolRun;

// Runs cmd under /bin/sh and waits for it.
inline CommandResult RunCommand(const std::string& cmd) { return RunShell(cmd); }

// The standard output of cmd, or nullopt unless it exits with 0.
inline std::optional<std::string> CommandOutput(const std::string& cmd) {
  CommandResult r = RunCommand(cmd);
  if (r.status != 0) return std::nullopt;
  return std::move(r.out);
}

// Tools end their answer with a newline; comparisons want the bare text.
inline std::string TrimNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace testutil
