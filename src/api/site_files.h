// A node's public files, which other nodes fetch in parts and the local web UI shows: the web
// page files in the site folder, the moment files in "moments" beside it, and the advert
// "advert.html" in the site folder's parent.
//
// These files are served to anyone who asks, so no symbolic link is ever followed: a listing
// keeps regular files as lstat sees them, and a file is opened without following a link and
// judged by fstat of what was opened.
//
// The helpers only read and keep no state: safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace api {

// The largest part ReadSitePart reads at once (1 MiB).
inline constexpr int64_t kSitePartMax = 1 << 20;

// True when name is a servable file name: 1 to 64 characters, the first an ASCII letter or
// digit, the others ASCII letters, digits, '.', '_' or '-' (the pattern
// "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$"). Such a name never leaves its folder.
bool SiteName(std::string_view name);

// The content type for a file name by its lower-cased extension, "" when the extension is not
// known or there is none. Only the last path element counts.
std::string SiteType(std::string_view name);

// One servable file of a folder.
struct SiteFile {
  std::string Name;
  int64_t Size = 0;
  brova::Time ModTime{};
};

// The regular files directly in dir whose names pass SiteName, sorted by name (bytes,
// ascending). A folder that cannot be read gives an empty list.
std::vector<SiteFile> SiteList(const std::string& dir);

// For "site/<name>": (name, SiteName(name)); for any other path: (path, false).
std::pair<std::string, bool> SitePath(std::string_view path);
// The same with the prefix "m/".
std::pair<std::string, bool> MomentPath(std::string_view path);

// One part of a public file of the site folder dir, and the file's whole size.
struct SitePart {
  brova::Bytes Data;
  int64_t Size = 0;
};

// Reads at most kSitePartMax bytes from off of the public file that path names:
// "a/advert.html", "m/<name>" or "site/<name>". Errors: "%q is not a homepage file", "its
// homepage has no %s", "offset %d past %s's %d bytes", or the open or read failure. A file
// that shrinks while it is read gives the bytes actually read.
brova::Result<SitePart> ReadSitePart(const std::string& dir, std::string_view path, int64_t off);

}  // namespace api
