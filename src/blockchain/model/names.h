// The rules a registered name's text must follow.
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

// "" when the text is acceptable as a registered name, else the first reason it is not.
std::string NameErr(std::string_view name);

}  // namespace blockchain
