#include "pellan/persona_name.h"

#include <algorithm>

namespace pellan {

bool IsPersonaName(std::string_view name) {
  const size_t dash = name.find('-');
  const std::string_view head = name.substr(0, dash);
  if (head.empty() || head.size() > 140) return false;
  const bool head_ok = std::all_of(head.begin(), head.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '_';
  });
  if (!head_ok) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view tail = name.substr(dash + 1);
  return !tail.empty() &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace pellan
