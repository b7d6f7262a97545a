/*
 * Decodes, checks and trims UTF-8 text for the name and address rules. DecodeUTF8 is the base:
 * ValidUTF8 and TrimSpace walk a text by the lengths it returns and stop at 0, since a zero step
 * would never advance. Lower-casing is handed to NameLower.
 */
#include "blockchain/model/unicode_text.h"

#include "blockchain/model/names.h"
#include "brova/utf8.h"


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


std::string ToLower(std::string_view s) { return NameLower(s); }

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
    // The sequence must end exactly at end. For a space followed by a stray byte 0x80, b steps
    // back to the space, n is 1 and b + n falls one short of end, so both bytes stay.
    const size_t n = DecodeUTF8(s, b, r);
    if (n == 0 || b + n != end || !IsSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

}  // namespace blockchain
