/*
 * Takes the lock by polling flock without blocking, so that the wait can be bounded by a deadline.
 * The lock lives as long as the open descriptor: a move passes the descriptor on, and closing it
 * lets the lock go.
 */
#include "kv/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "kv/errors.h"
#include "brova/base/atomic_file.h"

namespace kv {

brova::Result<FileLock> FileLock::Acquire(const std::string& path, bool read_only, uint32_t mode,
                                          brova::Duration timeout) {
  int flags = (read_only ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return brova::Fail(brova::PathError("open", path, errno));
  // Owned from here on, so the failure returns below close the descriptor.
  FileLock lock(fd);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  constexpr auto kPoll = std::chrono::milliseconds(50);
  for (;;) {
    if (::flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return brova::Fail(brova::PathError("flock", path, errno));
    auto now = Clock::now();
    if (timeout > brova::Duration::zero()) {
      if (now >= deadline) return brova::Fail(ErrTimeout);
      // The last sleep is cut to the time left: a 120 ms timeout sleeps about 50, 50 and 20 ms,
      // then tries once more before ErrTimeout.
      std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
    } else {
      std::this_thread::sleep_for(kPoll);
    }
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kv
