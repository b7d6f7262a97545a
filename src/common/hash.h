// Hash: the 32-byte digest that names blocks, rows and payloads.
//
// Its text form is the lower-case hexadecimal of the bytes in reverse order (byte 31 first),
// so comparing texts orders hashes as 256-bit numbers whose most significant byte is 31.
// The all-zero value stands for "no hash set". The type adds no members to the array, so the
// codecs write it as a fixed 32-byte value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "brova/base/kinds.h"

namespace common {

struct Hash : std::array<uint8_t, 32> {
  // The 64-character reversed hexadecimal text.
  std::string String() const;
  // A fresh copy of the bytes in forward order.
  brova::Bytes ToB() const;
};

// -1, 0 or +1 as the text forms of a and b compare.
int Compare(const Hash& a, const Hash& b);

// Equality of two hashes either of which may be absent: two absent ones are equal, an absent
// and a present one are not.
bool Equal(const Hash* a, const Hash* b);

}  // namespace common

template <>
struct std::hash<common::Hash> {
  size_t operator()(const common::Hash& h) const noexcept {
    // The bytes are a digest already; eight of them spread well.
    size_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | h[i];
    return v;
  }
};
