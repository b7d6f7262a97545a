#include "utils/remove_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "brova/base/format.h"

namespace utils {

namespace {

brova::Error Failed(std::string_view what, const std::string& name, int err) {
  return brova::Errorf("%s %s: %s", what, name, ::strerror(err));
}

// Removes `name` inside the folder `dirfd`. Every step is relative to an open folder and
// opens with O_NOFOLLOW, so a link swapped in half-way is removed, never entered.
brova::Error RemoveAt(int dirfd, const std::string& name, int depth) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return Failed("remove", name, errno);
  if (depth > 256) return brova::Errorf("remove %s: folders nested too deep", name);
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? brova::Error() : Failed("open", name, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return Failed("list", name, err);
  }
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n);
  }
  brova::Error first;
  for (const std::string& e : entries) {
    brova::Error err = RemoveAt(::dirfd(dir), e, depth + 1);
    if (err && !first) first = std::move(err);
  }
  ::closedir(dir);
  if (first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Failed("remove", name, errno);
  }
  return {};
}

}  // namespace

brova::Error RemoveTreeNoFollow(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/" || p == "." || p == "..") {
    return brova::Errorf("remove %q: not a removable path", path);
  }
  const size_t slash = p.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name == "." || name == "..") return brova::Errorf("remove %q: not a removable path", path);
  const int dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return errno == ENOENT ? brova::Error() : Failed("open", parent, errno);
  brova::Error err = RemoveAt(dirfd, name, 0);
  ::close(dirfd);
  return err;
}

}  // namespace utils
