/*
 * Shortens a text to its two ends: ASCII is cut by bytes, other text is decoded into code points,
 * cut and encoded again through brova::utf8.
 */
#include "utils/short_form.h"

#include "brova/base/utf8.h"

#include <cstdint>
#include <vector>

namespace utils {

std::string Short(std::string_view text) {
  // DIDs and hash texts are ASCII: one byte per character.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  if (ascii) {
    // Nine characters are the first to change: 123456789 becomes 1234_6789, which is no shorter.
    if (text.size() <= 8) return std::string(text);
    std::string out(text.substr(0, 4));
    out += '_';
    out += text.substr(text.size() - 4);
    return out;
  }
  std::vector<char32_t> runes;
  runes.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const brova::utf8::Decoded r = brova::utf8::Decode(text, at);
    runes.push_back(r.rune);
    at += r.size;
  }
  // Counted in characters, not bytes: eight two-byte letters come back whole.
  if (runes.size() <= 8) return std::string(text);
  std::string out;
  for (size_t i = 0; i < 4; ++i) brova::utf8::Append(out, runes[i]);
  out += '_';
  for (size_t i = runes.size() - 4; i < runes.size(); ++i) brova::utf8::Append(out, runes[i]);
  return out;
}

}  // namespace utils
