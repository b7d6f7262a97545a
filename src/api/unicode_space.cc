/*
 * Trims and splits UTF-8 text at Unicode white space without copying it. One predicate on code
 * points decides what counts as white space; both text functions step through the bytes with the
 * decoder and ask it about the runes, except that the trim judges ASCII bytes itself. The results
 * point into the caller's buffer, which must outlive them.
 */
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

namespace {

bool AsciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[start]);
    if (b < 0x80) {
      if (!AsciiSpace(b)) break;
      ++start;
      continue;
    }
    const brova::utf8::Decoded d = brova::utf8::Decode(text, start);
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  // Text of white space alone ends here; past this line start is at a code point that is kept.
  if (start == text.size()) return text.substr(0, 0);
  // An ASCII byte is a code point of its own (no sequence takes one), so trailing ASCII white
  // space comes off from the back; past any other byte the code points are read forward.
  size_t end = text.size();
  while (end > start) {
    const unsigned char b = static_cast<unsigned char>(text[end - 1]);
    if (b < 0x80) {
      if (!AsciiSpace(b)) break;
      --end;
      continue;
    }
    // last keeps the end of the latest code point that is not white space. For "a", U+3000 and a
    // space (5 bytes) the loop has cut end to 4, and this pass sets last to 1.
    size_t last = start;
    for (size_t pos = start; pos < end;) {
      const brova::utf8::Decoded d = brova::utf8::Decode(text, pos);
      pos += d.size;
      if (!IsSpace(d.rune)) last = pos;
    }
    end = last;
    break;
  }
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
  // A run that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace api
