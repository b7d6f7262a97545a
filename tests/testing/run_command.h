// Shell commands for tests that check our output against outside tools (uuidgen, protoc,
// python3, openssl, curl, ...).
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace testutil {

struct CommandResult {
  std::string out;  // all of standard output
  int status = -1;  // the exit code; -1 when it could not start or did not exit normally
};

// Runs cmd under /bin/sh and waits for it.
inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return r;
}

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
