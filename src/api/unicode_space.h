// White space as user texts meet it: the Unicode White_Space characters (tab, line feed,
// vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Pasted keys, notes and backups come from chat and
// mail programs that put any of these around or inside a text.
//
// Pure functions, safe from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace api {

bool IsSpace(char32_t r);

// The text without white space at both ends (a view into `text`).
std::string_view TrimSpace(std::string_view text);

// The runs of text between white space, none empty (views into `text`).
std::vector<std::string_view> Fields(std::string_view text);

}  // namespace api
