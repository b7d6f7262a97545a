#include "kv/short.h"

#include <map>
#include <mutex>
#include <string>

#include "brova/log/log.h"
#include "kv/no_destructor.h"

namespace kv {

namespace {

struct ShortCounts {
  std::mutex mu;
  std::map<std::string, uint64_t, std::less<>> count;  // guarded by mu
};

ShortCounts& kvShort() {
  static NoDestructor<ShortCounts> counts;
  return *counts;
}

}  // namespace

uint64_t noteKVShort(std::string_view label, size_t found, size_t needed) {
  uint64_t n;
  {
    ShortCounts& s = kvShort();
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
