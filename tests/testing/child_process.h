// Child-process entry points of a test binary, and the processes that run them.
//
// A test that needs another process (one to kill half-way through a write, one holding a
// lock, a server outside this one) runs a function of its own binary there:
//
//   VIMO_CHILD(append_forever) {         // args: const std::vector<std::string>&
//     ...
//     return 0;                          // the child's exit status
//   }
//
//   TEST(Store, KillDuringAppends) {
//     testutil::ChildProcess child("append_forever", {"x"}, {.log = dir + "/child.log"});
//     ...
//     child.Kill();
//     EXPECT_EQ(child.Wait(), -SIGKILL) << child.Output();
//   }
//
// The binary's main (tests/testing/test_main.cc, linked into every test) runs the entry
// named by `--vimo-child=<name>` instead of the tests. Entries are not tests: ctest neither
// lists them nor reports them skipped. A child starts with the parent's environment and
// working folder (ZORVANE_HOME and the like carry over) plus the variables given.
//
// The same class runs an outside program that a test talks to while it runs:
//
//   testutil::ChildProcess client(testutil::Program{python.path()}, {script, url});
//
// Thread safety: entries are registered before main runs. A ChildProcess belongs to one task.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testutil {

using ChildEntry = std::function<int(const std::vector<std::string>& args)>;

// Files an entry under `name`; VIMO_CHILD does it. Two entries of one name abort.
bool RegisterChild(std::string name, ChildEntry entry);

// For main: when argv asks for an entry (argv[1] is --vimo-child=<name>), runs it with the
// words after it and gives its exit status; nullopt otherwise. An unknown name gives 127.
std::optional<int> RunChildIfAsked(int argc, char** argv);

struct ChildOptions {
  // Standard output and error go to this file (made or emptied); when empty they go to a
  // pipe that ReadUntil and ReadLine read.
  std::string log;
  // Variables set in the child's environment, replacing any of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from it.
  std::vector<std::string> unset;
  // Give the child a pipe as standard input (Write, CloseInput); otherwise /dev/null.
  bool input = false;
  // Leave the child's standard error on the test's own, out of the output read (for a
  // child that talks on standard output and logs on standard error).
  bool errors_apart = false;
};

// An outside program run as a ChildProcess (a Tool's path, say), for a tool the test talks
// to while it runs.
struct Program {
  std::string path;
};

class ChildProcess {
 public:
  // This binary's entry `entry` (VIMO_CHILD) with `args`.
  ChildProcess(const std::string& entry, const std::vector<std::string>& args = {},
               ChildOptions options = {});
  // The program with `args`.
  ChildProcess(const Program& program, const std::vector<std::string>& args = {},
               ChildOptions options = {});
  // Kills a child still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes to the child's standard input; false once it is closed or gone.
  bool Write(std::string_view text);
  // Ends the child's standard input.
  void CloseInput();

  // Reads the child's output until `text` comes (after what earlier reads took): everything
  // read so far, or nullopt when the output ended or `limit` passed first (the limit only
  // bounds a hang). ReadLine goes on after `text`.
  std::optional<std::string> ReadUntil(std::string_view text,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The next line of output without its newline; nullopt as for ReadUntil.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // All output read so far (pipe; once the child has ended, all of it), or the log file as it
  // stands.
  std::string Output() const;

  void Kill(int signal = SIGKILL);
  // Waits for the child: its exit code, or -signal when a signal ended it.
  int Wait();
  // The same without waiting: nullopt while it runs.
  std::optional<int> Poll();

 private:
  void Start(const std::string& path, std::vector<std::string> argv, const ChildOptions& options);
  bool Fill(std::chrono::steady_clock::time_point deadline);
  // Reads the rest of the output of a child that has ended (a grandchild may hold the pipe:
  // bounded).
  void Drain();

  pid_t pid_ = -1;
  std::optional<int> status_;
  int to_ = -1;
  int from_ = -1;
  std::string log_;
  std::string read_;    // everything read from the pipe
  size_t consumed_ = 0;  // what ReadLine handed out
};

}  // namespace testutil

#define VIMO_CHILD_CONCAT2(a, b) a##b
#define VIMO_CHILD_CONCAT(a, b) VIMO_CHILD_CONCAT2(a, b)

// Defines the child entry `name` (a plain word) with the body that follows.
#define VIMO_CHILD(name)                                                               \
  static int VIMO_CHILD_CONCAT(vimo_child_, name)(const std::vector<std::string>& args); \
  [[maybe_unused]] static const bool VIMO_CHILD_CONCAT(vimo_child_filed_, name) =      \
      ::testutil::RegisterChild(#name, VIMO_CHILD_CONCAT(vimo_child_, name));           \
  static int VIMO_CHILD_CONCAT(vimo_child_, name)([[maybe_unused]] const std::vector<std::string>& args)
