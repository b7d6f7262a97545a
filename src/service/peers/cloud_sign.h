// Purpose-bound signatures of the node's key: the cloud relay's WAIT and CALL lines, the
// invitation links and the personal cloud's certificates each sign under a purpose of their
// own, so that a signature made for one can never stand for another. The digest signed is
// the SHA-256 of "vimo-cloud ", the purpose, "\n" and the message. DIDs inside a signed
// message are always lower case.
//
// Thread safety: all functions may be called from any task; they read only what the service
// sets once in its constructor (sanctionSign, sanctionVerify) and the clock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace service {

class ServiceCore;

// How far a line's stamp may lie from the local clock, either way (both ends included).
inline constexpr int64_t kCloudStampWindow = 300;

// SHA-256("vimo-cloud " + purpose + "\n" + message).
std::array<uint8_t, 32> cloudDigest(std::string_view purpose, std::string_view message);

// The node's signature over the digest; "Vimo is not running yet: open your key first"
// while the node has no signer.
brova::Result<brova::Bytes> CloudSign(ServiceCore& s, std::string_view purpose,
                                      std::string_view message);
// No error when `sig` is did's signature over the digest; "Vimo is not running yet" while
// the node has no verifier.
brova::Error CloudVerify(ServiceCore& s, std::string_view did, std::string_view purpose,
                         std::string_view message, brova::ByteView sig);
// True when the hex decodes and CloudVerify passes.
bool cloudSigOK(ServiceCore& s, std::string_view did, std::string_view purpose,
                std::string_view message, std::string_view sigHex);
// True when `ts` is a decimal 64-bit number of Unix seconds within kCloudStampWindow of now.
bool cloudTS(const brova::Clock& clock, std::string_view ts);

}  // namespace service
