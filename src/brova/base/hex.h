// Lower-case hexadecimal text of bytes, and its decoding, in the forms and error texts that
// every key, DID and ID text of the system shares.
#pragma once

#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace brova {

std::string HexEncode(ByteView bytes);

// Accepts both letter cases. A bad digit is reported before an odd length, since it comes
// earlier in the text: "encoding/hex: invalid byte: U+0067 'g'", else
// "encoding/hex: odd length hex string".
Result<Bytes> HexDecode(std::string_view text);

}  // namespace brova
