// UTF-8 as the whole code base reads it (Go's rules): an invalid, overlong, surrogate or cut
// short sequence decodes as U+FFFD taking one byte, so that bad input is replaced or counted
// one byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brova::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  size_t size;  // bytes taken: 1 for invalid input
  // An invalid sequence (as opposed to a real U+FFFD, which takes three bytes).
  bool Invalid() const { return size == 1 && rune == kRuneError; }
};

// The code point at s[pos]; pos < s.size().
Decoded Decode(std::string_view s, size_t pos = 0);

// A code point that UTF-8 can carry (not a surrogate, not above U+10FFFF).
constexpr bool ValidRune(char32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }

// Appends r's UTF-8 form; a code point that is not valid is written as U+FFFD.
void Append(std::string& out, char32_t r);

// The number of code points, each invalid byte counting as one.
size_t Count(std::string_view s);

}  // namespace brova::utf8
