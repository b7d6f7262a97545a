#include "kv/short_values.h"

#include <map>
#include <mutex>
#include <string>

#include "brova/log/log.h"
#include "kv/registries.h"

namespace kv {

namespace {


}  // namespace

uint64_t noteKVShort(std::string_view label, size_t found, size_t needed) {
  uint64_t n;
  {
    ShortCounts& s = shortCounts();
    std::lock_guard lock(s.mu);
    auto it = s.count.find(label);
    if (it == s.count.end()) it = s.count.emplace(std::string(label), 0).first;
    n = ++it->second;
  }
  // Logged after the lock is released: a slow console must not hold up other readers.
  if (n % 100 == 1) {
    brova::log::Lvlf5("_KVSHORT_ %s: value of %d bytes, a number needs %d — read as not there (%d so far)",
                      label, found, needed, n);
  }
  return n;
}

}  // namespace kv
