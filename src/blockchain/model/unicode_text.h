// The few Unicode rules that names and addresses need: decoding UTF-8 strictly, white space
// as Go's unicode.IsSpace defines it, lower-casing by code point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace blockchain {

// Decodes the sequence at s[pos] into r and returns its length; 0 when the bytes there are
// not valid UTF-8 (overlong, surrogate, above U+10FFFF, cut short).
size_t DecodeUTF8(std::string_view s, size_t pos, char32_t& r);

// True when the whole text is valid UTF-8.
bool ValidUTF8(std::string_view s);

// White space: the ASCII blanks, U+0085, U+00A0 and the other White_Space characters.
bool IsSpace(char32_t r);

// The text with every code point replaced by its lower-case form (invalid bytes kept): the
// one lower-casing of names and addresses (NameLower's table).
std::string ToLower(std::string_view s);

// The text without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace blockchain
