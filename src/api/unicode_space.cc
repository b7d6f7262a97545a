#include "api/unicode_space.h"

#include "brova/base/utf8.h"

namespace api {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  size_t start = text.size(), end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const brova::utf8::Decoded d = brova::utf8::Decode(text, pos);
    if (!IsSpace(d.rune)) {
      if (start == text.size()) start = pos;
      end = pos + d.size;
    }
    pos += d.size;
  }
  if (start >= end) return text.substr(0, 0);
  return text.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    const brova::utf8::Decoded d = brova::utf8::Decode(text, pos);
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += d.size;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace api
