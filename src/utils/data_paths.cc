#include "utils/data_paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <vector>

#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "utils/process_env.h"
#include "utils/registries.h"

namespace utils {

namespace {

constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kFileMode = 0644;

bool Exists(const std::string& path) {
  struct stat st;
  // Only "does not exist" counts as missing; any other failure is left to the path's user.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


// The user's home folder as $HOME gives it; "" when unset.
std::string UserHome() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}


std::string Join2(std::string_view a, std::string_view b) {
  std::array<std::string_view, 2> e{a, b};
  return JoinPath(e);
}

}  // namespace

brova::Result<std::string> selfExe() {
#if defined(__linux__)
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return brova::Fail(brova::PathError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The kernel marks a replaced executable; its folder is still the right one.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
#elif defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return brova::Fail(brova::Error::New("executable path does not fit"));
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  char real[PATH_MAX];
  if (::realpath(buf.c_str(), real) == nullptr) return brova::Fail(brova::PathError("realpath", buf, errno));
  return std::string(real);
#else
  return brova::Fail(brova::Error::New("executable path not known on this system"));
#endif
}

brova::Error MakeDirAll(const std::string& path, uint32_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return brova::PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirPath(path);
  if (parent != path && parent != "." && parent != "/") {
    if (brova::Error err = MakeDirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    if (e == EEXIST && IsDir(path)) return {};
    return brova::PathError("mkdir", path, e);
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(std::span<const std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : "";
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string RequireHome(std::string home) {
  if (home.empty()) {
    brova::log::Fatal(
        "No home folder for the program's files: the executable's path is unknown; set "
        "ZORVANE_HOME to the folder to use");
  }
  return home;
}

std::string GetPWD() {
  // The current persona's home, set at run time: read through the process-wide table.
  if (std::string env = Env().Get(kHomeVar); !env.empty()) return env;
  brova::Result<std::string> exe = selfExe();
  if (!exe) {
    brova::log::Lvlf5("Executable error: %+v, debug", exe.error());
    return "";
  }
  if (InMacApp(*exe)) return MacAppHome();
  return DirPath(*exe);
}

namespace paths_internal {

std::string FilePath(std::span<const std::string_view> elems) {
  std::string home = RequireHome(GetPWD());
  std::vector<std::string_view> all{home, "data"};
  all.insert(all.end(), elems.begin(), elems.end());
  return JoinPath(all);
}

std::string RealPath(std::span<const std::string_view> elems) {
  std::string p = FilePath(elems);
  std::string dir = DirPath(p);
  if (Exists(dir)) return p;
  if (brova::Error err = MakeDirAll(dir, kDirMode)) {
    brova::log::Lvlf5("Cannot create directory: %s %+v, debug", dir, err);
    return "";
  }
  return p;
}

std::string PathWithHeight(uint32_t height, std::span<const std::string_view> elems) {
  std::string path = GetAbsPath(elems.front());
  if (!Exists(path)) {
    if (brova::Error err = MakeDirAll(path, kDirMode)) {
      brova::log::Fatalf("Cannot create directory: %s %+v", path, err);
    }
  }
  const std::array<uint8_t, 4> tag{static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
                                   static_cast<uint8_t>(height >> 16),
                                   static_cast<uint8_t>(height >> 24)};
  for (size_t i = 1; i + 1 < elems.size(); ++i) {
    path = Join2(path, elems[i]);
    if (Exists(path)) continue;
    if (::mkdir(path.c_str(), kDirMode) != 0) {
      int e = errno;
      // Another task made it first: it is that task's folder and its TAG.
      if (e == EEXIST && IsDir(path)) continue;
      brova::log::Fatalf("Cannot create directory: %s %+v", path, brova::PathError("mkdir", path, e));
    }
    std::string tag_file = Join2(path, "TAG");
    if (Exists(tag_file)) continue;
    if (brova::Error err = brova::WriteFileAtomic(tag_file, tag, kFileMode)) {
      brova::log::Fatalf("Cannot create file: %s %+v", tag_file, err);
    }
  }
  return Join2(path, elems.back());
}

}  // namespace paths_internal

std::string GetAbsPath(std::string_view top) {
  std::string home = RequireHome(GetPWD());
  std::array<std::string_view, 3> e{home, "data", top};
  return JoinPath(e);
}

std::string RemoveDirWithTag(const std::string& path) {
  std::string folder = DirPath(path);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) brova::log::Fatal(brova::PathError("open", folder, errno).Message());
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) brova::log::Fatal(brova::PathError("readdirent", folder, e).Message());
  if (!names.empty() && !(names.size() == 1 && names[0] == "TAG")) return "";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) brova::log::Fatal(brova::PathError("remove", folder, ec.value()).Message());
  return folder;
}

bool InAppBundle(std::string_view exe) { return exe.find(".app/Contents/MacOS/") != exe.npos; }

bool InMacApp(std::string_view exe) {
#ifdef __APPLE__
  return InAppBundle(exe);
#else
  (void)exe;
  return false;
#endif
}

bool MacTranslocated(std::string_view exe) { return exe.find("/AppTranslocation/") != exe.npos; }

std::string UnescapeXML(std::string_view text) {
  struct Entity {
    std::string_view from;
    char to;
  };
  constexpr std::array<Entity, 3> kEntities{{{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const Entity& ent : kEntities) {
        if (text.substr(i).starts_with(ent.from)) {
          out += ent.to;
          i += ent.from.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::optional<std::string> AgentProgram(std::string_view plist) {
  static const std::regex kAgentProg(
      R"(<key>ProgramArguments</key>\s*<array>\s*<string>([^<]+)</string>)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(plist.begin(), plist.end(), m, kAgentProg)) return std::nullopt;
  return UnescapeXML(std::string_view(&*m[1].first, static_cast<size_t>(m[1].length())));
}

std::string MacPointerPath(const std::string& user_home) {
  std::array<std::string_view, 5> e{user_home, "Library", "Application Support", "Vimo", "home"};
  return JoinPath(e);
}

std::string MacAgentPath(const std::string& user_home) {
  // The launch agent is named after the desktop app's bundle identifier.
  std::array<std::string_view, 4> e{user_home, "Library", "LaunchAgents",
                                    "org.zorvane.vimo.plist"};
  return JoinPath(e);
}

std::string FindMacAppHome(const std::string& user_home) {
  // Without a user home every answer would be relative to the current folder.
  if (user_home.empty()) return "";
  if (std::optional<std::string> ptr = ReadSmallFile(MacPointerPath(user_home))) {
    std::string_view p = Trim(*ptr);
    if (!p.empty() && p.front() == '/') return std::string(p);
  }
  if (std::optional<std::string> agent = ReadSmallFile(MacAgentPath(user_home))) {
    if (std::optional<std::string> prog = AgentProgram(*agent)) {
      std::string dir = DirPath(*prog);
      if (!InAppBundle(*prog) && Exists(Join2(dir, "key"))) return dir;
    }
  }
  return Join2(user_home, "Vimo");
}

brova::Error WriteMacAppHome(const std::string& user_home, const std::string& folder) {
  std::string ptr = MacPointerPath(user_home);
  (void)MakeDirAll(DirPath(ptr), kDirMode);  // a failure shows in the write below
  return brova::WriteFileAtomic(ptr, folder + "\n", kFileMode);
}

std::string MacAppHome() {
  MacHome& h = macHome();
  std::lock_guard lock(h.mu);
  if (!h.home) h.home = FindMacAppHome(UserHome());
  return *h.home;
}

brova::Error SetMacAppHome(const std::string& folder) {
  std::string user_home = UserHome();
  if (user_home.empty()) return brova::PathError("stat", "$HOME", ENOENT);
  if (brova::Error err = WriteMacAppHome(user_home, folder)) return err;
  MacHome& h = macHome();
  std::lock_guard lock(h.mu);
  h.home = folder;
  return {};
}

}  // namespace utils
