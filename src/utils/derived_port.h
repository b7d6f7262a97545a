// A port derived from a text: the same text gives the same port on every node, so that a
// peer's port can be computed from its name instead of being exchanged.
//
// A pure function: safe to call from any thread.
#pragma once

#include <string_view>

namespace utils {

// A port in 32768..65535 derived from SHA-256 of `text`.
int TLS_Port(std::string_view text);

}  // namespace utils
