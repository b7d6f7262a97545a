// Where the program keeps its files: the home folder, the chain's "data" folder inside it,
// the store files below that, the height-tagged folders of the node-registry leaves and, for
// the desktop app on macOS, the app's chosen home.
//
// The home is ZORVANE_HOME (as the process-wide environment table holds it) when set and not
// empty, else the app home when the executable runs inside a macOS app bundle, else the
// folder of the executable. An unknown home is fatal in every function that builds a path
// from it: a store must never land in whatever folder the process happens to run in.
//
// Thread safety: every function may be called from any task. The home is read from the
// process-wide environment table on each call (it holds its own lock); the app home's cache
// (registries.h, macHome) is guarded by its mutex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brova/base/error.h"

namespace utils {

// The path of the running executable (/proc/self/exe on Linux, without the mark of a
// replaced file).
brova::Result<std::string> selfExe();

// The home folder; "" when the executable's path cannot be obtained (logged at level 5).
std::string GetPWD();

namespace paths_internal {
std::string FilePath(std::span<const std::string_view> elems);
std::string RealPath(std::span<const std::string_view> elems);
std::string PathWithHeight(uint32_t height, std::span<const std::string_view> elems);
}  // namespace paths_internal

// home/data/top/parts..., joined with "/" and cleaned (empty elements dropped).
template <class... P>
std::string GetFilePath(std::string_view top, const P&... parts) {
  std::array<std::string_view, 1 + sizeof...(P)> elems{top, std::string_view(parts)...};
  return paths_internal::FilePath(elems);
}

// home/data/top.
std::string GetAbsPath(std::string_view top);

// GetFilePath(top, parts...) after creating its parent folder (mode 0755) when missing. ""
// when the folder cannot be created (logged at level 5).
template <class... P>
std::string GetRealPath(std::string_view top, const P&... parts) {
  std::array<std::string_view, 1 + sizeof...(P)> elems{top, std::string_view(parts)...};
  return paths_internal::RealPath(elems);
}

// home/data/top/sub.../file, where `names` are the sub-folders followed by the file name.
// Each sub-folder this call creates gets a "TAG" file holding `height` as 4 little-endian
// bytes; folders that exist already are left alone, their TAG included. A folder or file
// that cannot be made is fatal. The store file itself is left to its opener.
template <class... N>
std::string GetPathWithHeight(uint32_t height, std::string_view top, const N&... names) {
  static_assert(sizeof...(N) >= 1, "GetPathWithHeight needs at least the file name");
  std::array<std::string_view, 1 + sizeof...(N)> elems{top, std::string_view(names)...};
  return paths_internal::PathWithHeight(height, elems);
}

// Removes the folder of the file `path` when it holds nothing or only its TAG, and returns
// the folder; returns "" and removes nothing when the folder holds anything else. A folder
// that cannot be listed or removed is fatal.
std::string RemoveDirWithTag(const std::string& path);

// Whether the executable at `exe` runs inside a macOS app bundle (never on other systems).
bool InMacApp(std::string_view exe);
// Whether `exe` is a copy that macOS runs from its quarantine location.
bool MacTranslocated(std::string_view exe);

// The desktop app's home: found once (see FindMacAppHome) for the user's home folder, then
// cached.
std::string MacAppHome();
// Records `folder` as the app home in the user's pointer file and in the cache.
brova::Error SetMacAppHome(const std::string& folder);

// ---- Building blocks of the above, public so that they can be tested on every system.

// Lexical cleaning as Go's path.Clean: doubled separators and "." dropped, ".." resolved
// against its parent; "" becomes ".".
std::string CleanPath(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::span<const std::string_view> elems);
// The folder part of `path`, cleaned ("." when there is none).
std::string DirPath(std::string_view path);
// Creates `path` and its missing ancestors with `mode`; a folder that appears meanwhile (made
// by another task) is success.
brova::Error MakeDirAll(const std::string& path, uint32_t mode);

// `home`, or a fatal stop with a clear message when it is empty.
std::string RequireHome(std::string home);

// The bundle test behind InMacApp: the path lies in an app's Contents/MacOS folder.
bool InAppBundle(std::string_view exe);
// Replaces "&amp;", "&lt;" and "&gt;" in one pass, so "&amp;lt;" becomes "&lt;".
std::string UnescapeXML(std::string_view text);
// The first program argument of a launch-agent property list, unescaped.
std::optional<std::string> AgentProgram(std::string_view plist);
// The pointer file and the desktop app's launch-agent file under a user's home folder.
std::string MacPointerPath(const std::string& user_home);
std::string MacAgentPath(const std::string& user_home);
// The app-home search for `user_home`: the pointer file's absolute path, else the folder of
// the launch agent's program when that is not an app and holds "key", else user_home/Vimo.
// "" for an unknown user home.
std::string FindMacAppHome(const std::string& user_home);
// Writes `folder` and a newline to the pointer file under `user_home`.
brova::Error WriteMacAppHome(const std::string& user_home, const std::string& folder);

}  // namespace utils
