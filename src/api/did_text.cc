/*
 * Lowers and compares DIDs by one shared ASCII rule that ignores the locale, so texts that SameDID
 * calls equal also have equal LowerDID results.
 */
#include "api/did_text.h"

namespace api {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string LowerDID(std::string_view did) {
  std::string out(did);
  for (char& c : out) c = Lower(c);
  return out;
}

bool SameDID(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace api
