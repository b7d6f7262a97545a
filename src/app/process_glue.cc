/*
 * Starts detached children and handles the file lock that tells processes of each other. A watcher
 * takes the lock with lockFile and keeps the returned object alive, since its destructor closes
 * the descriptor and so drops the lock. Another process finds the holder with lockHolder and can
 * end it with termPID.
 */
#include "app/process_glue.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "brova/base/format.h"
#include "utils/process_env.h"

namespace app {

brova::Error startDetached(const DetachedChild& child) {
  std::string exe = "/proc/self/exe";
  if (::access(exe.c_str(), X_OK) != 0 && !child.args.empty()) exe = child.args[0];
  std::vector<std::string> env = utils::Env().Entries();
  for (const std::string& set : child.env) {
    // The name keeps its "=", so setting "A=1" removes "A=0" but leaves "AB=2". Removing first
    // avoids two entries for one name.
    const std::string name = set.substr(0, set.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(set);
  }
  // These arrays point into child.args and env, so neither may change before posix_spawn returns.
  std::vector<char*> argv, envp;
  for (const std::string& a : child.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (child.quiet_stderr) {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A session of its own: the Linux form of a detached process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return brova::Errorf("fork/exec %s: %s", exe, std::strerror(rc));
  return {};
}

LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes at explicit offsets, so the file position does not matter; short writes go on from done.
// A failure midway leaves the file truncated or partly written.
brova::Error LockedFile::Rewrite(const std::string& text) {
  if (::ftruncate(fd_, 0) != 0) return brova::Errorf("truncate: %s", std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return brova::Errorf("write: %s", std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

namespace {

struct flock FirstByte(short type) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  return l;
}

}  // namespace

std::optional<LockedFile> lockFile(const std::string& path) {
  // The data folder may hold a planted link: the lock file is never reached through one.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  LockedFile file(fd);
  struct flock l = FirstByte(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &l) != 0) return std::nullopt;
  return file;
}

// Probes with a write lock, which conflicts with any lock of another process. Not for the holder
// itself: its own lock is not reported, and the close would release it.
std::optional<pid_t> lockHolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock l = FirstByte(F_WRLCK);
  const int rc = ::fcntl(fd, F_GETLK, &l);
  ::close(fd);
  if (rc != 0 || l.l_type == F_UNLCK || l.l_pid <= 0) return std::nullopt;
  return l.l_pid;
}

void termPID(pid_t pid) {
  // For kill, 0 and negative numbers address process groups, hence the guard.
  if (pid > 0) (void)::kill(pid, SIGTERM);
}

}  // namespace app
