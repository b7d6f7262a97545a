#include "brova/cfgpath/cfgpath.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brova/log/log.h"

namespace brova::cfgpath {
namespace {

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The home folder, from HOME first and the account database second. On Unix systems a
// relative HOME names no fixed place, so it counts as unset.
std::optional<std::string> Home(const Sources& s, bool need_absolute) {
  std::string home = s.env("HOME");
  if (!home.empty() && (!need_absolute || IsAbsolute(home))) return home;
  std::optional<std::string> account = s.account_home();
  if (account && need_absolute && !IsAbsolute(*account)) return std::nullopt;
  return account;
}

// Where files go when no home can be found: an absolute folder below the working
// directory, never a bare relative name whose meaning changes with the next chdir.
std::string InWorkingDir(std::string_view app_name, const Sources& s) {
  log::Warn("Could not find the home directory. Switching back to current dir.");
  Result<std::string> cwd = s.working_dir();
  if (!cwd) log::Panic("impossible to get the current directory:", cwd.error());
  return Join(*cwd, app_name);
}

}  // namespace

Platform CurrentPlatform() {
#if defined(_WIN32)
  return Platform::kWindows;
#elif defined(__APPLE__)
  return Platform::kMacOS;
#else
  return Platform::kLinux;
#endif
}

Sources SystemSources() {
  Sources s;
  s.env = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v == nullptr ? "" : v);
  };
  s.account_home = []() -> std::optional<std::string> {
#if defined(_WIN32)
    return std::nullopt;
#else
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
#endif
  };
  s.working_dir = []() -> Result<std::string> {
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return Fail(Error::New(std::string("getwd: ") + std::strerror(errno)));
      buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
  };
  return s;
}

std::string ConfigPathFor(Platform platform, std::string_view app_name, const Sources& s) {
  if (app_name.empty()) log::Panic("appName cannot be empty");
  switch (platform) {
    case Platform::kWindows: {
      if (!Home(s, false)) return InWorkingDir(app_name, s);
      return Join(s.env("APPDATA"), app_name);
    }
    case Platform::kMacOS: {
      std::optional<std::string> home = Home(s, true);
      if (!home) return InWorkingDir(app_name, s);
      return Join(Join(*home, "Library/Application Support"), app_name);
    }
    case Platform::kLinux:
      break;
  }
  // A relative XDG_DATA_HOME is to be ignored (XDG base directory rules).
  std::string xdg = s.env("XDG_DATA_HOME");
  if (IsAbsolute(xdg)) return Join(xdg, app_name);
  std::optional<std::string> home = Home(s, true);
  if (!home) return InWorkingDir(app_name, s);
  return Join(Join(*home, ".local/share"), app_name);
}

std::string GetConfigPath(std::string_view app_name) {
  return ConfigPathFor(CurrentPlatform(), app_name, SystemSources());
}

std::string GetDataPath(std::string_view app_name) {
  return Join(GetConfigPath(app_name), "data");
}

}  // namespace brova::cfgpath
