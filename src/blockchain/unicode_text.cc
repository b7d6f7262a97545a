/*
 * Walks UTF-8 text one code point at a time to validate, lower-case or trim it. All loops rest on
 * DecodeUTF8, whose result of 0 marks an invalid sequence; each caller must handle that case,
 * since adding 0 would never advance.
 */
#include "blockchain/unicode_text.h"

#include "brova/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace blockchain {

size_t DecodeUTF8(std::string_view s, size_t pos, char32_t& r) {
  const brova::utf8::Decoded d = brova::utf8::Decode(s, pos);
  r = d.rune;
  return d.Invalid() ? 0 : d.size;
}

bool ValidUTF8(std::string_view s) {
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    const size_t n = DecodeUTF8(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// The C.UTF-8 locale carries the Unicode case tables; made once, then only read.
locale_t UnicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t LowerRune(char32_t r) {
  // ASCII is mapped by arithmetic and needs no locale.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const locale_t loc = UnicodeLocale();
  // If the locale could not be created, non-ASCII letters stay as they are.
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// Picks the shortest form for the value. U+00E9 takes two bytes: 0xC0 | 3 gives C3, and 0x80 |
// 0x29 gives A9.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    const size_t n = DecodeUTF8(s, i, r);
    if (n == 0) {
      // An invalid byte is copied unchanged and decoding resumes at the next one, so malformed
      // input is preserved.
      out.push_back(s[i++]);
      continue;
    }
    AppendUTF8(out, LowerRune(r));
    i += n;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  char32_t r;
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = DecodeUTF8(s, start, r);
    if (n == 0 || !IsSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    const size_t n = DecodeUTF8(s, b, r);
    // The sequence must finish exactly at the end. In "a", space, stray 0x80, the step back lands
    // on the space, whose size of 1 falls short, so trimming stops and the stray byte is kept.
    if (n == 0 || b + n != end || !IsSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

}  // namespace blockchain
