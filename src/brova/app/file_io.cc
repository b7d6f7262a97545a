/*
 * Reads and writes whole files through POSIX descriptors, looping until all bytes are moved and
 * retrying reads and writes that a signal interrupts. Failures become error texts naming the
 * operation and the path.
 */
#include "brova/app/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brova/base/format.h"

namespace brova::app {
namespace {

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::New(Sprintf("%s %s: %s", op, path, std::strerror(errnum)));
}

}  // namespace

Result<Bytes> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Bytes out;
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close(), which may overwrite errno.
      Error err = PathError("read", path, errno);
      ::close(fd);
      return Fail(err);
    }
    // Zero bytes means end of file; an empty file thus gives empty Bytes, not an error.
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Error WriteFilePlain(const std::string& path, std::string_view data, unsigned mode,
                     std::string_view create_failure, std::string_view write_failure) {
  // mode counts only when the file is created; an existing one keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("%s: %w", create_failure, PathError("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = PathError("write", path, errno);
      ::close(fd);
      return Errorf("%s: %w", write_failure, err);
    }
    // write() may take fewer bytes than offered: after 4096 of 10000, the next call starts at
    // offset 4096.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts here.
  if (::close(fd) != 0) {
    return Errorf("%s: %w", write_failure, PathError("close", path, errno));
  }
  return Error();
}

}  // namespace brova::app
