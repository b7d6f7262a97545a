#include "brova/base/suite.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "brova/base/ed25519.h"

namespace brova {
namespace {

struct SuiteRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Suite>, std::less<>> by_name;  // guarded by mu
};

// Ed25519 is always there: the envelope codec needs it for its built-in kinds, and a static
// library would drop a registration that nothing references.
SuiteRegistry& Registry() {
  static SuiteRegistry registry;
  static std::once_flag builtin;
  std::call_once(builtin, [] {
    std::lock_guard lock(registry.mu);
    auto ed = Ed25519Suite();
    registry.by_name.emplace(std::string(ed->Name()), ed);
  });
  return registry;
}

}  // namespace

void RegisterSuite(std::shared_ptr<const Suite> suite) {
  if (!suite) return;
  SuiteRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  r.by_name.insert_or_assign(std::string(suite->Name()), std::move(suite));
}

std::shared_ptr<const Suite> SuiteByName(std::string_view name) {
  SuiteRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second;
}

}  // namespace brova
