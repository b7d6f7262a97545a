// The names of persona folders (and the content of CURRENT): the whole text matches
// "^[0-9a-f_]{1,140}(-[0-9]+)?$", so that no name can leave the persona folder or carry a
// line feed.
//
// A pure function, safe from any task.
#pragma once

#include <string_view>

namespace pellan {

inline constexpr std::string_view kNamePattern = "^[0-9a-f_]{1,140}(-[0-9]+)?$";

// The whole text matches kNamePattern. Matched by hand: a regular expression engine that
// recurses per character would let a long CURRENT file exhaust the stack.
bool IsPersonaName(std::string_view name);

}  // namespace pellan
