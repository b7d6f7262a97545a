// The envelope of every message between nodes over UDP (and inside sessions): UDPMessage,
// whose "type" is always the first key so that a receiver can read it from the first bytes,
// and whose "data" is the inner message as JSON copied byte for byte.
//
// An envelope's identity is the SHA-256 of its exact bytes. Nothing that passes a received
// envelope on encodes it again: a new encoding would be a new identity, and every node would
// take the copy for a new message.
//
// Thread safety: values and pure functions; any task may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "brova/base/json.h"
#include "brova/base/kinds.h"
#include "common/hash.h"

namespace service::net {

using brova::Bytes;
using brova::ByteView;

struct UDPMessage {
  std::string Type;
  brova::json::RawJSON Data;
  uint32_t Height = 0;  // 0 for staged items and messages without a height
  uint32_t ReplayFromH = 0;
  uint32_t ReplayOrd = 0;
  std::string ReplayHash;  // 64 lower-case hex digits, first byte first

  BROVA_RECORD(UDPMessage, "service.UDPMessage",
               BROVA_FIELD(Type, "type"),
               BROVA_FIELD(Data, "data"),
               BROVA_FIELD(Height, "height"),
               BROVA_FIELD(ReplayFromH, "rf", brova::kOmitEmpty),
               BROVA_FIELD(ReplayOrd, "ro", brova::kOmitEmpty),
               BROVA_FIELD(ReplayHash, "rh", brova::kOmitEmpty));
};

// The envelope types of the dispatch table.
namespace types {
inline constexpr std::string_view kClockBlock = "CLOCKBLOCK";
inline constexpr std::string_view kSigned = "SIGNED";
inline constexpr std::string_view kOrganized = "ORGANIZED";
inline constexpr std::string_view kDDSig = "DDSIG";
inline constexpr std::string_view kDDHello = "DDHELLO";
inline constexpr std::string_view kRegister = "REGISTER";
inline constexpr std::string_view kRegisterStaged = "REGISTER_STAGED";
inline constexpr std::string_view kUpdateStaged = "UPDATE_STAGED";
inline constexpr std::string_view kTX = "TX";
inline constexpr std::string_view kCellBlock = "CELLBLOCK";
inline constexpr std::string_view kRefused = "REFUSED";
inline constexpr std::string_view kOCCB = "OCCB";
inline constexpr std::string_view kOCHdr = "OCHDR";
inline constexpr std::string_view kTo = "TO";  // a relay frame, not an envelope
}  // namespace types

// SIGNED, ORGANIZED, DDSIG and DDHELLO: the ranked consensus messages of the round.
bool isConsensusType(std::string_view type);
// TX, REGISTER_STAGED and UPDATE_STAGED: items staged by organizers.
bool isStagedType(std::string_view type);
// The seven above: the types whose receptions are recorded.
bool isRecordedType(std::string_view type);

// The type of an envelope read without decoding it: the bytes must begin with exactly
// {"type":" and the type ends at the next quote, found among the following 33 bytes at
// offset 1 or later. None otherwise (so a type of more than 32 bytes is never read this way).
std::optional<std::string_view> sniffType(ByteView raw);
std::optional<std::string_view> sniffType(std::string_view raw);

// The identity of an envelope: SHA-256 of its exact bytes.
common::Hash envelopeID(ByteView raw);

// The envelope's JSON.
Bytes encodeEnvelope(const UDPMessage& m);
// An envelope of the given type, data and height.
Bytes makeEnvelope(std::string_view type, std::string_view dataJSON, uint32_t height);
brova::Result<UDPMessage> decodeEnvelope(ByteView raw);

// The replay position an envelope carries: zero without "rf"; the hash only when "rh" is 64
// hex digits (else all zero).
blockchain::ReplayPos replayPosOf(const UDPMessage* m);
// Stores a position whose from-height is not 0.
void replayPos(UDPMessage& m, const blockchain::ReplayPos& pos);

// The author of an envelope, read from its data by type; "" when the type has none or the
// data does not decode.
std::string authorOf(const UDPMessage& m);

}  // namespace service::net
