/*
 * Turns bytes into lower-case hex text and back, two digits per byte with the high half first.
 * Decoding stops at the first bad character and returns an error, not the bytes read so far.
 */
#include "brova/base/hex.h"

#include <cstdint>

#include "brova/base/format.h"

namespace brova {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(char c) {
  // Going through unsigned char keeps bytes from 0x80 up positive where char is signed: 0xE9
  // prints as U+00E9.
  const auto bad = static_cast<int32_t>(static_cast<unsigned char>(c));
  return Errorf("encoding/hex: invalid byte: U+%04X '%c'", bad, bad);
}

}  // namespace

std::string HexEncode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Written as i + 1 because size() - 1 would wrap round on empty text.
  for (; i + 1 < text.size(); i += 2) {
    const int hi = Digit(text[i]), lo = Digit(text[i + 1]);
    if (hi < 0) return Fail(InvalidByte(text[i]));
    if (lo < 0) return Fail(InvalidByte(text[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < text.size()) {
    if (Digit(text[i]) < 0) return Fail(InvalidByte(text[i]));
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace brova
