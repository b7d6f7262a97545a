// RFC 8032 decoding of an edwards25519 point and its multiple by the cofactor 8, on encodings.
//
// The identity point is picked from bytes that are points of the whole curve, most of them
// outside the prime-order subgroup; libsodium's checked operations refuse those, and its
// unchecked addition decodes and encodes both points for each of the three doublings. Here
// the point is decoded once, doubled three times in extended coordinates and encoded once.
//
// Pure functions on values, safe from any task.
#pragma once

#include <array>
#include <cstdint>

namespace api {

using EdEncoding = std::array<uint8_t, 32>;

// 8·P for the point P that `encoded` holds. False when the bytes are no point by RFC 8032:
// y of p or more, x² without a root, or x = 0 with the sign bit set.
bool TimesCofactor(const EdEncoding& encoded, EdEncoding& out);

}  // namespace api
