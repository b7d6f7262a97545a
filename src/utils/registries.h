// The utils package's package-level state, beside its lock: the desktop app's home, found
// once and then cached (data_paths.h).
//
// Thread safety: each may be used from any task, holding the lock named beside it (a class
// that holds its own mutex takes it itself).
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace utils {

// The app home, cached after the first search.
struct MacHome {
  std::mutex mu;
  std::optional<std::string> home;  // guarded by mu
};
MacHome& macHome();

}  // namespace utils
