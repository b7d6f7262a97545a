// The process-wide environment table. Variables that the program changes while it runs (the
// current persona's root, home and data folder) are changed here and never with setenv:
// getenv is not safe against a setenv on another task, and the program has tasks from its
// first seconds on. The table holds the changes; a variable it has not changed reads as the
// process's environment holds it, which nobody changes once a second task exists (the
// program entry sets its few variables before that). A child process gets the process's
// environment overlaid by the table.
//
// Safe for concurrent access from any task: one lock guards the table.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils {

// The persona variables.
inline constexpr std::string_view kRootVar = "ZORVANE_ROOT";
inline constexpr std::string_view kHomeVar = "ZORVANE_HOME";
inline constexpr std::string_view kDataPathVar = "ZORVANE_DATA_PATH";

class ProcessEnv {
 public:
  ProcessEnv() = default;
  ProcessEnv(const ProcessEnv&) = delete;
  ProcessEnv& operator=(const ProcessEnv&) = delete;

  // The value of a variable; none when it is not set.
  std::optional<std::string> Lookup(std::string_view name) const;
  // The value, "" when it is not set.
  std::string Get(std::string_view name) const;

  void Set(std::string_view name, std::string_view value);
  // Several variables in one change, so that no reader sees half of it.
  void SetAll(std::initializer_list<std::pair<std::string_view, std::string_view>> values);
  void Unset(std::string_view name);
  // Drops the table's change of a variable: it reads as the process's environment again.
  void Forget(std::string_view name);

  // Every variable as "NAME=value", in byte order of the names: a child's environment.
  std::vector<std::string> Entries() const;

 private:
  mutable std::mutex mu_;
  // A value set at run time, or none for a variable removed at run time. Guarded by mu_.
  std::map<std::string, std::optional<std::string>, std::less<>> changed_;
};

// The process's table.
ProcessEnv& Env();

// The folder of the device-wide files that all personas share (the social apps' RING
// marker): ZORVANE_ROOT when it is set and not empty, else `home`.
std::string DeviceRoot(std::string_view home);

}  // namespace utils
