// Schnorr signatures in the Ed25519 group, as the framework's TLS identities carry them in
// their certificates: R = r·B, h = SHA-512(R ‖ P ‖ message) reduced mod the group order,
// s = r + h·x; the signature is R ‖ s (64 bytes).
#pragma once

#include "brova/base/ed25519.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace brova {

inline constexpr size_t kSchnorrSize = Ed25519Point::kSize + Ed25519Scalar::kSize;

// Signs `message` with the private scalar `x`; the nonce comes from the secure generator.
Result<Bytes> SchnorrSign(const Ed25519Scalar& x, ByteView message);

// No error when `signature` is x's signature of `message`, P = x·B being `public_key`.
// R and P must be canonical points of the prime-order group (not of small order) and s a
// canonical scalar.
Error SchnorrVerify(const Ed25519Point& public_key, ByteView message, ByteView signature);

}  // namespace brova
