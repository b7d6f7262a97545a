/*
 * Builds key folder paths and puts files there durably. Both writers fill a temporary through
 * WriteFlushed, move it to its final name and sync the directory, so a reader of that name meets
 * the old state or the complete new file. They differ in the move: WriteFileNoReplace refuses an
 * existing target, ReplaceThrough overwrites it. Failures come back as a PathError carrying the
 * errno of the step that failed.
 */
#include "pellan/key_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "brova/base/atomic_file.h"
#include "utils/data_paths.h"

namespace pellan {
namespace {

using brova::Error;
using brova::PathError;

// Loops because write may accept fewer bytes than asked: of 100 bytes, a first call taking 60
// leaves the next to start at offset 60. EINTR wrote nothing, so the same range is tried again.
Error WriteAll(int fd, const std::string& name, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", name, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Flushing a file does not flush its directory entry; without this a rename could be lost in a
// crash.
Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = PathError("sync", dir, errno);
  ::close(fd);
  return err;
}

// Fills an open file with exactly `mode`, flushes and closes it.
Error WriteFlushed(int fd, const std::string& name, std::string_view data, uint32_t mode) {
  Error err;
  // The mode given at creation is narrowed by the umask, and mkostemp takes none; fchmod sets it
  // exactly, before any data is written.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = PathError("chmod", name, errno);
  if (!err) err = WriteAll(fd, name, data);
  if (!err && ::fsync(fd) != 0) err = PathError("sync", name, errno);
  // Closes on every path, but a close error never hides an earlier one.
  if (::close(fd) != 0 && !err) err = PathError("close", name, errno);
  return err;
}

// Moves `from` to `to` unless `to` exists. renameat2 does it in one step; where the file
// system lacks it, a hard link does the same (link never replaces).
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two codes mean that the flag is unsupported; others, such as EEXIST, are the real
  // answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string KeyDir(std::string_view dir) {
  const std::array<std::string_view, 2> parts{dir, "key"};
  return utils::JoinPath(parts);
}

std::string KeyFile(std::string_view dir, std::string_view name) {
  const std::array<std::string_view, 3> parts{dir, "key", name};
  return utils::JoinPath(parts);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Error MakeKeyDir(const std::string& dir) {
  const std::string target = KeyDir(dir);
  // Parents first, each made owner-only as the key folder is.
  for (size_t slash = target.find('/', 1);; slash = target.find('/', slash + 1)) {
    // For "/a/b/key" this gives "/a", "/a/b" and, once no slash is left, the whole path.
    const std::string part = target.substr(0, slash);
    if (::mkdir(part.c_str(), kKeyDirMode) != 0 && errno != EEXIST) {
      return PathError("mkdir", part, errno);
    }
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return PathError("stat", target, errno);
  // EEXIST above is also what mkdir reports for a plain file of that name, so the type is checked
  // here.
  if (!S_ISDIR(st.st_mode)) return PathError("mkdir", target, ENOTDIR);
  return {};
}

Error WriteFileNoReplace(const std::string& path, std::string_view data, uint32_t mode) {
  const std::string dir = utils::DirPath(path);
  const size_t slash = path.rfind('/');
  // The temporary sits beside its target, since a rename cannot cross file systems. mkostemp
  // overwrites the X's in place, so tmp then holds the real name.
  std::string tmp = dir + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) +
                    ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("create", tmp, errno);
  Error err = WriteFlushed(fd, tmp, data, mode);
  if (!err) {
    if (const int e = RenameNoReplace(tmp, path); e != 0) err = PathError("rename", path, e);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return SyncDir(dir);
}

Error ReplaceThrough(const std::string& tmp, const std::string& path, std::string_view data,
                     uint32_t mode) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", tmp, errno);
  if (Error err = WriteFlushed(fd, tmp, data, mode)) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return PathError("rename", tmp, errno);
  return SyncDir(utils::DirPath(path));
}

brova::Result<KeyFolderLock> KeyFolderLock::Take(const std::string& key_dir) {
  const int fd = ::open(key_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return brova::Fail(PathError("open", key_dir, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(fd);
    return brova::Fail(PathError("lock", key_dir, e));
  }
  return KeyFolderLock(fd);
}

KeyFolderLock::~KeyFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace pellan
