// Shared by the chain storage tests: temporary homes, a log collector, block builders and
// real child processes (the test binary itself, run again with one test selected).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/block_bytes.h"
#include "blockchain/hash_rules.h"
#include "blockchain/records.h"
#include "brova/log/log.h"
#include "testing/run_command.h"

extern char** environ;

namespace blockchain::storetest {

// A fresh home folder, set as ZORVANE_HOME for the test's life and removed afterwards.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vimo-store-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    if (const char* old = std::getenv("ZORVANE_HOME")) old_ = old;
    setenv("ZORVANE_HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      setenv("ZORVANE_HOME", old_->c_str(), 1);
    } else {
      unsetenv("ZORVANE_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string Data(std::string_view rest = "") const {
    return path_ + "/data" + (rest.empty() ? "" : "/" + std::string(rest));
  }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

// Collects every log line up to level 5 while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { key_ = brova::log::RegisterLogger(sink_); }
  ~LogCapture() { brova::log::UnregisterLogger(key_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines that contain `needle`.
  std::vector<std::string> Lines(std::string_view needle) const {
    std::lock_guard lock(sink_->mu);
    std::vector<std::string> out;
    for (const std::string& l : sink_->lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Has(std::string_view needle) const { return !Lines(needle).empty(); }
  std::string All() const {
    std::lock_guard lock(sink_->mu);
    std::string out;
    for (const std::string& l : sink_->lines) out += l + "\n";
    return out;
  }

 private:
  class Sink : public brova::log::Logger {
   public:
    void Close() override {}
    brova::log::LoggerInfo& GetLoggerInfo() override { return info_; }
    void Log(int, std::string_view text) override {
      std::lock_guard lock(mu);
      lines.emplace_back(text);
    }
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu

   private:
    brova::log::LoggerInfo info_{.DebugLvl = 5, .Padding = false};
  };
  std::shared_ptr<Sink> sink_;
  int key_ = 0;
};

// A DID-shaped text: 256 lower-case hexadecimal characters, distinct for each n.
inline std::string DID(unsigned n) {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016x", n);
  return std::string(240, 'a') + tail;
}

// A block at height h by `author`, carrying one registration row per DID in `rows`. A
// passive block (active = false) has no payload.
inline Block MakeBlock(uint32_t h, const std::string& author,
                       const std::vector<std::string>& rows = {}, common::Hash prev = {},
                       bool active = true) {
  Block b;
  b.Header->Height = h;
  b.Header->Type = active ? 1 : 0;
  b.Header->NodeID = author;
  b.Header->PrevHash = prev;
  b.Header->Timestamp = 1'700'000'000'000'000'000 + int64_t{h};
  if (active) {
    b.Signature = Bytes(64, 0x5a);
    b.Payload = std::make_shared<Payload>();
    b.Payload->Height = h == 0 ? 0 : h - 1;
    for (const std::string& did : rows) {
      Node n;
      n.ID = did;
      n.IsFull = true;
      n.Address = "127.0.0.1:17939";
      n.Connectors.emplace();
      n.RegHeight = h;
      n.Signature = Bytes(64, 0x33);
      b.Payload->Nodes.push_back(std::move(n));
      b.Payload->Attrs.push_back(Attr::REGISTRATION);
    }
  }
  return b;
}

inline Bytes Encoded(const Block& b) { return BlockToBytes(&b); }

// A chain of blocks from..to, each linked to the one before (the first to `prev`).
inline std::vector<Block> MakeChain(uint32_t from, uint32_t to, common::Hash prev = {}) {
  std::vector<Block> out;
  for (uint32_t h = from; h <= to; ++h) {
    out.push_back(MakeBlock(h, DID(h % 3), {DID(1000 + h)}, prev));
    prev = BlockHash(out.back());
  }
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteRaw(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The standard output and exit status of a shell command.
inline std::string RunCommand(const std::string& cmd, int* status) {
  testutil::CommandResult r = testutil::RunCommand(cmd);
  *status = r.status;
  return std::move(r.out);
}

inline bool HaveTool(const std::string& name) {
  int status = 0;
  RunCommand("command -v " + name + " >/dev/null 2>&1", &status);
  return status == 0;
}

// The environment variable that tells a test it runs as a child, and what to do.
inline constexpr const char* kChildVar = "VIMO_STORE_CHILD";

// The child's task, or "" in the parent.
inline std::string ChildTask() {
  const char* v = std::getenv(kChildVar);
  return v != nullptr ? v : "";
}

// Starts this test binary again, running only `test` (a gtest filter) with kChildVar =
// `task` and the current ZORVANE_HOME; its output goes to `log`.
inline pid_t SpawnChild(const std::string& test, const std::string& task, const std::string& log) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
  }
  setenv(kChildVar, task.c_str(), 1);
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  execve("/proc/self/exe", argv, environ);
  _exit(127);
}

// The child's exit status, or -signal when a signal ended it.
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1000;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1001;
}

}  // namespace blockchain::storetest
