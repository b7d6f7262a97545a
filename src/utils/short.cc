/*
 * Shortens a text to its first four characters, an underscore and its last four, unless it has
 * eight or fewer. Plain ASCII is cut by bytes; anything else is decoded into code points by
 * DecodeRune, cut there and written back by AppendUtf8, so a multi-byte character is not split.
 */
#include "utils/short.h"

#include <cstdint>
#include <vector>

namespace utils {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One decoded code point and the bytes it took; invalid input takes one byte.
struct Rune {
  char32_t cp;
  size_t width;
};

// The caller keeps at below s.size(), since the first byte is read unchecked. The lead byte gives
// the length and the top bits, and each later byte adds six: E2 82 AC starts at 2, becomes 0x82,
// then 0x20AC.
Rune DecodeRune(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  // min is the smallest value that needs n bytes, so C0 80, which decodes to 0, fails against
  // 0x80.
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() - at < n) return {kReplacement, 1};
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {kReplacement, 1};
  return {cp, n};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Short(std::string_view text) {
  // DIDs and hash texts are ASCII: one byte per character.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  if (ascii) {
    if (text.size() <= 8) return std::string(text);
    std::string out(text.substr(0, 4));
    out += '_';
    out += text.substr(text.size() - 4);
    return out;
  }
  std::vector<char32_t> runes;
  runes.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Rune r = DecodeRune(text, at);
    runes.push_back(r.cp);
    at += r.width;
  }
  // Returned as it came, so invalid bytes in a short text are kept rather than replaced.
  if (runes.size() <= 8) return std::string(text);
  std::string out;
  for (size_t i = 0; i < 4; ++i) AppendUtf8(out, runes[i]);
  out += '_';
  for (size_t i = runes.size() - 4; i < runes.size(); ++i) AppendUtf8(out, runes[i]);
  return out;
}

}  // namespace utils
