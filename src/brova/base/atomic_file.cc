/*
 * Replaces files through a temporary and a rename, and reads whole files, using plain system
 * calls. WriteFileAtomic runs its steps in a fixed order, each only if the earlier ones succeeded,
 * and removes the temporary when one fails. System call failures on the writing side are reported
 * through PathError.
 */
#include "brova/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace brova {

namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the part before the slash is empty, so the root is returned by name.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error WriteAll(int fd, const std::string& name, std::span<const uint8_t> data) {
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from done; a call interrupted by
  // a signal is repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", name, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Flushes the folder so that a rename inside it is on disk.
Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = PathError("sync", dir, errno);
  ::close(fd);
  return err;
}

}  // namespace

std::optional<std::string> ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a negative value an error; both end the loop and keep what
    // was read.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::system_category().message(errnum);
  return Error::New(std::move(msg));
}

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  return WriteFileAtomic(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      mode);
}

Error WriteFileAtomic(const std::string& path, std::span<const uint8_t> data,
                             uint32_t mode) {
  const std::string dir = DirOf(path);
  // A hidden name next to the target; mkostemp makes it unique, so two writers of the same
  // file never share a temporary.
  std::string tmp = dir + "/." + BaseOf(path) + ".tmp-XXXXXX";
  // mkostemp replaces the X's inside tmp itself, so the later steps and error texts use the real
  // name.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("create", tmp, errno);

  Error err;
  // mkostemp creates the file for its owner only; fchmod sets the wanted bits and, unlike a mode
  // given to open, is not reduced by the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = PathError("chmod", tmp, errno);
  if (!err) err = WriteAll(fd, tmp, data);
  // The data must be on disk before the rename, or a crash could leave the new name pointing at
  // incomplete content.
  if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  // The descriptor is closed even after a failure, but a close error never hides an earlier one.
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename has already happened, so an error from here means the new content is in place but
  // may not survive a power loss.
  return SyncDir(dir);
}

}  // namespace brova
