// The text rules of registered names and of typed addresses: one lower-casing, white space
// as Go defines it, and what a name's text must be. UTF-8 is read with the framework's
// decoder (brova/utf8.h).
//
// Pure functions: safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace blockchain {

// A name has at most this many characters (code points) and bytes.
inline constexpr size_t kNameMaxChars = 32;
inline constexpr size_t kNameMaxBytes = 128;

// The one lower-casing of names and typed queries: each code point by its simple lower-case
// mapping in the pinned table of names.cc (Unicode 14.0), bytes that are not UTF-8 kept.
std::string NameLower(std::string_view text);
char32_t NameLowerRune(char32_t r);

// White space as Go's unicode.IsSpace defines it: the ASCII blanks, U+0085, U+00A0 and the
// other White_Space characters.
bool IsSpace(char32_t r);

// The text without white space at either end (bytes that are not UTF-8 end the trim).
std::string_view TrimSpace(std::string_view s);

// "" when the text is acceptable as a registered name, else the first reason it is not.
std::string NameErr(std::string_view name);

}  // namespace blockchain
