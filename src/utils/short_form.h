// Short: the display form of an identifier (DID, hash text, signature) in log lines and user
// texts: up to 8 characters as they are, longer ones as their first four, "_" and last four.
//
// A pure function: safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Characters are Unicode code points of the UTF-8 text; a byte that does not start a valid
// sequence counts as one character and is shown as U+FFFD when it lands in a shortened end.
std::string Short(std::string_view text);

}  // namespace utils
