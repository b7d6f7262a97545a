#include "brova/base/kind_registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "brova/base/ed25519.h"
#include "brova/base/suite.h"

namespace brova {
namespace {

struct KindTable {
  std::shared_mutex mu;
  std::map<std::string, KindConstructor, std::less<>> by_tag;  // guarded by mu
};

// Built on first use with the Ed25519 kinds, which every node understands. The suite
// registry holds Ed25519 from its own first use and never files a null suite.
KindTable& Kinds() {
  static KindTable table;
  static std::once_flag builtin;
  std::call_once(builtin, [] {
    const std::shared_ptr<const Suite> ed = SuiteByName(kEd25519SuiteName);
    std::lock_guard lock(table.mu);
    table.by_tag.emplace("ed.point", [ed] { return ed->NewPoint(); });
    table.by_tag.emplace("ed.scala", [ed] { return ed->NewScalar(); });
  });
  return table;
}

}  // namespace

void RegisterKindConstructor(std::string_view tag, KindConstructor factory) {
  KindTable& t = Kinds();
  std::lock_guard lock(t.mu);
  t.by_tag.insert_or_assign(std::string(tag), std::move(factory));
}

std::shared_ptr<BinaryMarshaler> NewKindValue(std::string_view tag) {
  KindTable& t = Kinds();
  KindConstructor make;
  {
    std::shared_lock lock(t.mu);
    auto it = t.by_tag.find(tag);
    if (it == t.by_tag.end() || !it->second) return nullptr;
    make = it->second;
  }
  return make();
}

}  // namespace brova
