// The process glue of the command line on Linux: starting a copy of this program that runs on
// its own (a session of its own, input from /dev/null), and the one cross-process lock of the
// watchers, a non-blocking exclusive fcntl lock on a file's first byte that its holder keeps by
// keeping the file open.
//
// Thread safety: the functions keep no state. fcntl locks belong to the process: closing any
// descriptor of a locked file in the holding process releases its lock, so a process opens a
// lock file once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "brova/base/error.h"

namespace app {

struct DetachedChild {
  // The program's arguments (argv[0] first); the program is the running one, /proc/self/exe,
  // else argv[0].
  std::vector<std::string> args;
  // Set in the child's environment on top of the start environment ("NAME=value").
  std::vector<std::string> env;
  // Standard error to /dev/null instead of shared.
  bool quiet_stderr = false;
};

// Starts the child with standard output shared and does not wait for it.
brova::Error startDetached(const DetachedChild& child);

// An open file whose first byte this process holds locked; closing it releases the lock.
class LockedFile {
 public:
  explicit LockedFile(int fd) : fd_(fd) {}
  LockedFile(LockedFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockedFile& operator=(LockedFile&& o) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  int fd() const { return fd_; }
  // Replaces the file's content with text.
  brova::Error Rewrite(const std::string& text);

 private:
  int fd_;
};

// Opens the file (created 0644 if missing, read and write; a symbolic link is not followed)
// and takes the lock; nothing when another process holds it or the file does not open.
std::optional<LockedFile> lockFile(const std::string& path);

// The process that holds the lock of the file, as the kernel reports it; nothing when none
// does or the file does not open (a link is not followed).
std::optional<pid_t> lockHolder(const std::string& path);

// Sends SIGTERM to pid (above 0); errors are ignored.
void termPID(pid_t pid);

}  // namespace app
