// DIDs as texts: lower-case hexadecimal as written, compared without regard to letter case
// wherever a file may hold one in capitals.
//
// Pure functions, safe from any task.
#pragma once

#include <string>
#include <string_view>

namespace api {

// ASCII letters lowered (a DID has no others).
std::string LowerDID(std::string_view did);
// Equal but for the case of ASCII letters.
bool SameDID(std::string_view a, std::string_view b);

}  // namespace api
