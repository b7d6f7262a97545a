#include "pellan/stdin_lines.h"

#include <unistd.h>

#include <cerrno>

namespace pellan {

std::string LineReader::ReadLine() {
  std::lock_guard lock(mu_);
  size_t scanned = 0;
  for (;;) {
    const size_t nl = buffered_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return line;
    }
    scanned = buffered_.size();
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string rest;
      rest.swap(buffered_);
      return rest;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

LineReader& Stdin() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

}  // namespace pellan
