// The store file's lock between processes: flock on the file itself (LMDB locks its own
// "-lock" file with record locks, which flock does not touch). Writers take it exclusively,
// read-only openers shared. The kernel drops it when the process dies, so a killed node never
// leaves its store locked.
//
// Thread safety: a FileLock belongs to the DB that opened the file; the lock is between
// processes, not between the tasks of one.
#pragma once

#include <string>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace kv {

class FileLock {
 public:
  // Opens `path` (creating it with `mode` unless `read_only`) and locks it, retrying until
  // `timeout` has passed (zero: for ever); ErrTimeout when another process keeps it.
  static brova::Result<FileLock> Acquire(const std::string& path, bool read_only, uint32_t mode,
                                         brova::Duration timeout);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kv
