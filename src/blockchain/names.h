// The rules a registered name's text must follow, and the texts shown when a typed address
// matches no node or several.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace blockchain {

// A name has at most this many characters (code points) and bytes.
inline constexpr size_t kNameMaxChars = 32;
inline constexpr size_t kNameMaxBytes = 128;

// "" when the text is acceptable as a registered name, else the first reason it is not.
std::string NameErr(std::string_view name);

// The text for a typed query that matched several nodes.
std::string MatchErr(std::string_view query, const std::vector<std::string>& matches);

// The text for a typed query that matched no node.
std::string NoMatch(std::string_view query);

}  // namespace blockchain
