// The record of the first-seen files (aubi.col, wonhdr.col): a won clock block's header and
// signature with the mask of the connectors that delivered it. All integers big-endian:
//
//   H (4) | Bits (1) | L (2) | Body (L)
//   Body: A (2) NodeID (A) | B (2) Address (B) | Height (4) | NewBlockHash (32, stored order) |
//         Timestamp (8, signed) | IsFull (1) | Version (4) | RelSum (32) | C (2) signature (C)
//
// so L = 87 + A + B + C. The organizer attendance proofs are not kept.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/kinds.h"

namespace service {

// No field of a record body (NodeID, Address, signature) may be longer: L stays below 12376.
inline constexpr size_t kAubiFieldMax = 4096;
// The fixed part of a body.
inline constexpr size_t kAubiBodyFixed = 87;

struct AUBIRecord {
  uint32_t H = 0;
  uint8_t Bits = 0;
  brova::Bytes Body;
};

// The body of a won clock block's header and signature; none when NodeID, Address or the
// signature is longer than kAubiFieldMax.
std::optional<brova::Bytes> aubiEncode(const blockchain::ClockBlockHeader& hdr,
                                       brova::ByteView sig);
// Appends the record's bytes to out.
void aubiPut(brova::Bytes& out, const AUBIRecord& r);
// The complete records of the bytes, in order; a record cut short ends the parse.
std::vector<AUBIRecord> aubiParse(brova::ByteView bytes);
// How many leading bytes the complete records take.
size_t aubiComplete(brova::ByteView bytes);

}  // namespace service
