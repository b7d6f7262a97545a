/*
 * Maps a requested public path to a regular file on disk and reads one bounded part of it.
 * ReadSitePart finds the file by one of three routes: the fixed advert path, a moment name that
 * passes SiteName, or a site name present in SiteList's listing. The size seen at that look-up
 * limits both the offset and the part, and the file is judged again once it is open, since it can
 * change in between. A caller collects a large file by calling again with off advanced by the
 * bytes it received.
 */
#include "api/site_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "brova/base/format.h"

namespace api {
namespace {

constexpr std::string_view kAdvertPath = "a/advert.html";

// Keys are lower case and keep their dot, the form in which SiteType looks them up.
const std::map<std::string_view, std::string_view>& SiteTypes() {
  static const std::map<std::string_view, std::string_view> types = {
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},
      {".mov", "video/quicktime"},  {".webm", "video/webm"},
      {".3gp", "video/3gpp"},       {".mp3", "audio/mpeg"},
      {".mpga", "audio/mpeg"},      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},        {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},       {".wav", "audio/wav"},
      {".flac", "audio/flac"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".png", "image/png"},
      {".gif", "image/gif"},        {".webp", "image/webp"},
      {".svg", "image/svg+xml"},    {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
  };
  return types;
}

// Plain ranges keep the answer independent of the locale, and bytes above 127 fail.
bool AsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

brova::Time ModTimeOf(const struct stat& st) {
  return brova::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The folder that holds dir; "." for a bare name.
std::string ParentOf(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // With trailing slashes gone, "/srv/site/" gives "/srv", "/site" gives "/" and "site" gives ".".
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

// The size of path when it is a regular file itself (not a link to one).
std::optional<int64_t> RegularSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Closes the descriptor on every way out.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  // A copy would close the same descriptor number twice, perhaps after it had been reused for
  // another file.
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// With the prefix "m/", "m/a.jpg" gives ("a.jpg", true) and "m/../x" gives ("../x", false), so the
// name may be used only when the flag is true.
std::pair<std::string, bool> PrefixedName(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return {std::string(path), false};
  std::string name(path.substr(prefix.size()));
  // Checked before the return moves name away.
  const bool ok = SiteName(name);
  return {std::move(name), ok};
}

}  // namespace

bool SiteName(std::string_view name) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (name.empty() || name.size() > 64 || !AsciiAlnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return AsciiAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string SiteType(std::string_view name) {
  const size_t slash = name.rfind('/');
  // Cutting the folders off first keeps their dots out: "a.d/file" has no extension, while
  // "a.d/clip.MP4" gives ".mp4" and so "video/mp4".
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  auto it = SiteTypes().find(ext);
  return it == SiteTypes().end() ? "" : std::string(it->second);
}

std::vector<SiteFile> SiteList(const std::string& dir) {
  std::vector<SiteFile> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  // This descriptor belongs to d and is closed by closedir, so it must not be closed separately.
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!SiteName(name)) continue;  // also drops "." and ".."
    struct stat st;
    // An entry removed since readdir returned it fails here and is left out.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(SiteFile{std::string(name), static_cast<int64_t>(st.st_size), ModTimeOf(st)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const SiteFile& a, const SiteFile& b) { return a.Name < b.Name; });
  return out;
}

std::pair<std::string, bool> SitePath(std::string_view path) { return PrefixedName(path, "site/"); }

std::pair<std::string, bool> MomentPath(std::string_view path) { return PrefixedName(path, "m/"); }

brova::Result<SitePart> ReadSitePart(const std::string& dir, std::string_view path, int64_t off) {
  std::string file;
  std::optional<int64_t> size;
  if (path == kAdvertPath) {
    file = ParentOf(dir) + "/advert.html";
    size = RegularSize(file);
  } else if (auto [name, ok] = MomentPath(path); ok) {
    file = ParentOf(dir) + "/moments/" + name;
    size = RegularSize(file);
  } else if (auto [site_name, site_ok] = SitePath(path); site_ok) {
    // Going through the listing means that exactly the files SiteList shows can be read.
    for (const SiteFile& f : SiteList(dir)) {
      if (f.Name == site_name) {
        file = dir + "/" + f.Name;
        size = f.Size;
        break;
      }
    }
  } else {
    return brova::Fail(brova::Errorf("%q is not a homepage file", path));
  }
  if (!size) return brova::Fail(brova::Errorf("its homepage has no %s", path));
  // An offset equal to the size is allowed and gives an empty part, which also lets an empty file
  // be read at 0.
  if (off < 0 || off > *size) {
    return brova::Fail(brova::Errorf("offset %d past %s's %d bytes", off, path, *size));
  }

  // A link put in place since the look-up above is refused here, not followed.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return brova::Fail(brova::Errorf("open %s: %s", file, std::strerror(errno)));
  FileCloser closer(fd);
  struct stat st;
  // Judges what was really opened. O_NONBLOCK keeps the open from waiting on a FIFO put in the
  // file's place, and this test then refuses it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return brova::Fail(brova::Errorf("its homepage has no %s", path));
  }

  SitePart part;
  part.Size = *size;
  // For 2,500,000 bytes and offset 2,097,152 this is 402,848 bytes. The offset check above keeps
  // the difference from going negative, so the cast cannot wrap.
  part.Data.resize(static_cast<size_t>(std::min(*size - off, kSitePartMax)));
  size_t got = 0;
  // One pread may return fewer bytes than asked, so the loop goes on until the part is full or the
  // file ends.
  while (got < part.Data.size()) {
    const ssize_t n = ::pread(fd, part.Data.data() + got, part.Data.size() - got,
                              static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return brova::Fail(brova::Errorf("read %s: %s", file, std::strerror(errno)));
    if (n == 0) break;  // the file shrank: what was there is the part
    got += static_cast<size_t>(n);
  }
  // Drops the tail that was sized but never filled.
  part.Data.resize(got);
  return part;
}

}  // namespace api
