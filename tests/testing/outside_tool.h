// Outside programs that check our formats (protoc, jq, uuidgen, openssl, curl, mdb_*, node,
// python3 and its modules, ...): found, run and their output captured in one way.
//
// A test states what it needs before it starts:
//
//   const testutil::Tool protoc = testutil::FindTool("protoc");
//   VIMO_REQUIRE_TOOL(protoc);
//   EXPECT_EQ(protoc.Output("--decode_raw", bytes), want);
//
// A tool that is missing skips the test, unless VIMO_REQUIRE_TOOLS is set (.ci/run sets it):
// then the test fails and names the tool, so that CI never turns a lost check into a pass.
// A tool that is there but fails is a failure either way, never a skip. VIMO_REQUIRE does the
// same for a need that is not a program (root, a network namespace).
//
// Thread safety: the functions and a Tool's members may be called from any task at once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace testutil {

// What one run of a command gave.
struct ToolRun {
  std::string command;  // as /bin/sh was given it
  int status = -1;      // the exit code; -1 when it did not start or did not exit by itself
  std::string out;      // all of standard output
  std::string err;      // all of standard error
  std::string failure;  // why status is -1: not started, a signal, the time limit

  bool ok() const { return status == 0; }
};

// "`command` exited with 1; stderr: ..." (or how it ended instead).
std::ostream& operator<<(std::ostream& os, const ToolRun& run);

// The longest a command may run; it only bounds a hang.
inline constexpr std::chrono::seconds kToolLimit{120};

// Runs `command` under /bin/sh with `input` on its standard input and waits for it. A run
// still going after `limit` is killed with every process it started.
ToolRun RunShell(const std::string& command, std::string_view input = {},
                 std::chrono::seconds limit = kToolLimit);

// `text` as one word for /bin/sh.
std::string ShellQuote(std::string_view text);

// Whether a need that is not met fails the test instead of skipping it: VIMO_REQUIRE_TOOLS
// is set to anything but "" or "0".
bool ToolsRequired();

// The message of a need that is not met, saying whether the test skips or fails.
std::string UnmetNeed(std::string_view what);

// One outside program, found or not.
class Tool {
 public:
  Tool(std::string name, std::string path, std::string missing)
      : name_(std::move(name)), path_(std::move(path)), missing_(std::move(missing)) {}

  bool found() const { return !path_.empty(); }
  // What messages call it: "protoc", "python3 with websockets".
  const std::string& name() const { return name_; }
  // The program; empty when not found.
  const std::string& path() const { return path_; }
  // What is missing and where it comes from, for VIMO_REQUIRE_TOOL.
  const std::string& missing() const { return missing_; }

  // Runs the program with `args` (shell words: quote data with ShellQuote) and `input` on
  // its standard input.
  ToolRun Run(const std::string& args, std::string_view input = {}) const;
  // The standard output of a run that must succeed. A failed run adds a test failure naming
  // the tool, the command and what it wrote on standard error, and gives "".
  std::string Output(const std::string& args, std::string_view input = {}) const;

 private:
  std::string name_;
  std::string path_;
  std::string missing_;
};

// The program `name` on PATH (a name holding a slash is taken as it stands). `package` is
// the Debian package scripts/setup installs it from, for the message; the tools the tests
// use are known without it.
Tool FindTool(const std::string& name, std::string_view package = "");

// A python3 that imports every one of `modules`: Debian's /usr/bin/python3, which has the
// modules scripts/setup installs, before any other python3 on PATH (a pyenv one lacks them).
Tool FindPython(std::initializer_list<std::string_view> modules = {});

}  // namespace testutil

// In a test body or SetUp: when `met` is false the test is skipped, or fails naming `what`
// when tools are required (CI).
#define VIMO_REQUIRE(met, what)                                               \
  do {                                                                        \
    if (!(met)) {                                                             \
      if (::testutil::ToolsRequired()) GTEST_FAIL() << ::testutil::UnmetNeed(what); \
      GTEST_SKIP() << ::testutil::UnmetNeed(what);                            \
    }                                                                         \
  } while (0)

// The same for a Tool: a missing one skips, or fails naming it in CI.
#define VIMO_REQUIRE_TOOL(tool) VIMO_REQUIRE((tool).found(), (tool).missing())
