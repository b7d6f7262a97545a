#include "common/hash.h"

namespace common {

std::string Hash::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t b = (*this)[31 - i];
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

brova::Bytes Hash::ToB() const { return brova::Bytes(begin(), end()); }

int Compare(const Hash& a, const Hash& b) {
  // The text puts byte 31 first, and hexadecimal digits sort like the nibbles they stand for.
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool Equal(const Hash* a, const Hash* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return static_cast<const std::array<uint8_t, 32>&>(*a) ==
         static_cast<const std::array<uint8_t, 32>&>(*b);
}

}  // namespace common
