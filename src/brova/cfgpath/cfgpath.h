// Per-user folders of an application: a configuration folder and a "data" folder inside it.
//
// Windows keeps them under %APPDATA%, macOS under ~/Library/Application Support and every
// other system under $XDG_DATA_HOME (or ~/.local/share). Nothing here creates a folder; the
// caller does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brova/base/error.h"

namespace brova::cfgpath {

// The configuration folder of `app_name`. An empty name is a programming error (Panic).
std::string GetConfigPath(std::string_view app_name);
// GetConfigPath(app_name) + "/data".
std::string GetDataPath(std::string_view app_name);

// ---- The rule behind GetConfigPath, for any system, so that each can be tested anywhere.

enum class Platform { kLinux, kMacOS, kWindows };

// The platform this program was built for (other Unix systems count as kLinux).
Platform CurrentPlatform();

// What the rule reads from the process. Each is asked only when the rule needs it.
struct Sources {
  // The value of an environment variable, "" when unset.
  std::function<std::string(std::string_view)> env;
  // The home folder of the current user's account, when it can be determined.
  std::function<std::optional<std::string>()> account_home;
  // The current working directory.
  std::function<Result<std::string>()> working_dir;
};

// The process's own environment, account database and working directory.
Sources SystemSources();

std::string ConfigPathFor(Platform platform, std::string_view app_name, const Sources& sources);

}  // namespace brova::cfgpath
