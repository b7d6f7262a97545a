// Shared by the chain tests' helper headers: a temporary home, a log collector, DIDs, rows,
// blocks and child processes (this test binary run again with one test selected).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/log/log.h"
#include "test_chain.h"

extern char** environ;

namespace blockchain::hometest {

// How a TempHome is made and left; the suites differ in what they must forget.
struct HomeOptions {
  std::string_view prefix;        // of the folder's name
  bool in_memory = false;         // under /dev/shm when it exists: the tests need no disk
  bool restore_previous = false;  // put back the ZORVANE_HOME found, instead of unsetting it
  void (*forget)() = nullptr;     // closes what a test opened, as a new process finds it
  bool forget_at_start = false;   // also before the test, for state an earlier test left
};

// A fresh home folder, ZORVANE_HOME while it lives, removed at the end.
class TempHome {
 public:
  explicit TempHome(const HomeOptions& o) : forget_(o.forget), restore_(o.restore_previous) {
    const std::filesystem::path base = o.in_memory && std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / (std::string(o.prefix) + "-XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
    if (const char* old = std::getenv("ZORVANE_HOME")) old_ = old;
    Enter();
    if (o.forget_at_start && forget_ != nullptr) forget_();
  }
  ~TempHome() {
    if (forget_ != nullptr) forget_();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (restore_ && old_) {
      ::setenv("ZORVANE_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("ZORVANE_HOME");
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // Makes this the home of the process again.
  void Enter() const { ::setenv("ZORVANE_HOME", path_.c_str(), 1); }

  const std::string& path() const { return path_; }
  std::string data(std::string_view rel = "") const {
    return path_ + "/data" + (rel.empty() ? "" : "/" + std::string(rel));
  }

 private:
  std::string path_;
  std::optional<std::string> old_;
  void (*forget_)();
  bool restore_;
};

// Collects the log lines up to level 5 while it lives; `raw` keeps only the bare messages.
class LogLines {
 public:
  explicit LogLines(bool raw = true)
      : sink_(std::make_shared<Sink>(raw)), key_(brova::log::RegisterLogger(sink_)) {}
  ~LogLines() { brova::log::UnregisterLogger(key_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines holding `part`.
  std::vector<std::string> With(std::string_view part) const {
    std::lock_guard lock(sink_->mu);
    std::vector<std::string> out;
    for (const std::string& line : sink_->lines) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool Has(std::string_view part) const { return !With(part).empty(); }
  // The position of the first line holding `part` among all lines; npos for none.
  size_t IndexOf(std::string_view part) const {
    std::lock_guard lock(sink_->mu);
    for (size_t i = 0; i < sink_->lines.size(); ++i) {
      if (sink_->lines[i].find(part) != std::string::npos) return i;
    }
    return std::string::npos;
  }
  // The levels of the lines holding `part`, each once.
  std::set<int> LevelsOf(std::string_view part) const {
    std::lock_guard lock(sink_->mu);
    std::set<int> out;
    for (size_t i = 0; i < sink_->lines.size(); ++i) {
      if (sink_->lines[i].find(part) != std::string::npos) out.insert(sink_->levels[i]);
    }
    return out;
  }
  std::string All() const {
    std::lock_guard lock(sink_->mu);
    std::string out;
    for (const std::string& l : sink_->lines) out += l + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard lock(sink_->mu);
    sink_->lines.clear();
    sink_->levels.clear();
  }

 private:
  class Sink : public brova::log::Logger {
   public:
    explicit Sink(bool raw) : info_{.DebugLvl = 5, .Padding = false, .RawMessage = raw} {}
    void Close() override {}
    brova::log::LoggerInfo& GetLoggerInfo() override { return info_; }
    void Log(int level, std::string_view text) override {
      std::lock_guard lock(mu);
      lines.emplace_back(text);
      levels.push_back(level);
    }
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
    std::vector<int> levels;         // guarded by mu; the level of each line

   private:
    brova::log::LoggerInfo info_;
  };
  std::shared_ptr<Sink> sink_;
  int key_ = 0;
};

// A DID-shaped text (256 lower-case hexadecimal characters), distinct for each n; `fill`
// keeps the suites' DIDs apart.
inline std::string DidOf(char fill, unsigned n) {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016x", n);
  return std::string(240, fill) + tail;
}

// A registry row registered, and addressed, at h.
inline Node RowAt(const std::string& did, uint32_t h, bool full, std::string address) {
  Node row;
  row.ID = did;
  row.RegHeight = h;
  row.AddrHeight = h;
  row.IsFull = full;
  row.Address = std::move(address);
  return row;
}

inline constexpr int64_t kStampBase = 1'700'000'000'000'000'000;

// A block at h by `author` linked to `prev`: active ones are signed and carry an empty
// payload, passive ones carry neither.
inline Block BlockAt(uint32_t h, const std::string& author, common::Hash prev = {},
                     bool active = true) {
  Block b;
  b.Header->Type = active ? 1 : 0;
  b.Header->Height = h;
  b.Header->NodeID = author;
  b.Header->PrevHash = prev;
  b.Header->Timestamp = kStampBase + int64_t{h};
  if (active) {
    b.Signature = Bytes(64, 0x5a);
    b.Payload = std::make_shared<Payload>();
    b.Payload->Height = h == 0 ? 0 : h - 1;
  }
  return b;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ---- Child processes, told apart from the parent by the environment variable `var` ----

// The child's task, or "" in the parent.
inline std::string ChildTaskOf(const char* var) {
  const char* v = std::getenv(var);
  return v != nullptr ? v : "";
}

// Starts this test binary again, running only `test` (a gtest filter) with `var` = `task` and
// the current environment (ZORVANE_HOME included); its output goes to `log`.
inline pid_t SpawnChildOf(const char* var, const std::string& test, const std::string& task,
                          const std::string& log) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
  }
  ::setenv(var, task.c_str(), 1);
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  ::execve("/proc/self/exe", argv, environ);
  ::_exit(127);
}

// The child's exit status, or -signal when a signal ended it.
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1000;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1001;
}

}  // namespace blockchain::hometest
