#include "utils/process_env.h"

#include <unistd.h>

#include <cstdlib>

namespace utils {

std::optional<std::string> ProcessEnv::Lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (auto it = changed_.find(name); it != changed_.end()) return it->second;
  // Nobody calls setenv once a second task exists, so this read races with nothing.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string ProcessEnv::Get(std::string_view name) const { return Lookup(name).value_or(""); }

void ProcessEnv::Set(std::string_view name, std::string_view value) { SetAll({{name, value}}); }

void ProcessEnv::SetAll(
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::lock_guard lock(mu_);
  for (const auto& [name, value] : values) {
    // A name that a child could not read back is not stored.
    if (name.empty() || name.find('=') != std::string_view::npos) continue;
    changed_.insert_or_assign(std::string(name), std::string(value));
  }
}

void ProcessEnv::Unset(std::string_view name) {
  std::lock_guard lock(mu_);
  changed_.insert_or_assign(std::string(name), std::nullopt);
}

void ProcessEnv::Forget(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = changed_.find(name); it != changed_.end()) changed_.erase(it);
}

std::vector<std::string> ProcessEnv::Entries() const {
  std::lock_guard lock(mu_);
  std::map<std::string_view, std::string_view> all;
  for (char* const* e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    all.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // the first of a name wins
  }
  for (const auto& [name, value] : changed_) {
    if (value) {
      all.insert_or_assign(name, *value);
    } else {
      all.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [name, value] : all) out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

ProcessEnv& Env() {
  static ProcessEnv table;
  return table;
}

std::string DeviceRoot(std::string_view home) {
  std::string root = Env().Get(kRootVar);
  return root.empty() ? std::string(home) : root;
}

}  // namespace utils
