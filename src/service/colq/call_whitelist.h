// The chain functions a connector runs for its clients, and the rule each one's input must
// pass before it runs: the whole of what a client may ask in op "call". The list is fixed
// when the program is built.
//
// Thread safety: constant tables and pure functions; safe from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/fields.h"

namespace service {

// The three inputs that carry a payload are refused above this many bytes, before decoding.
inline constexpr size_t kCallMaxPayloadIn = 8 * 1024 * 1024;
// PackCore's counts.
inline constexpr size_t kPackCoreMaxRows = 16384;
inline constexpr size_t kPackCoreMaxTXs = 32768;
// The refusals a connector answers; every one begins with "call: ".
inline constexpr std::string_view kCallUnknown = "call: unknown function";
inline constexpr std::string_view kCallBadInput = "call: bad input";
inline constexpr std::string_view kCallBadOutput = "call: bad output";

// The input of "VerifyPayload": the payload, and the height its transactions are checked at
// (0: the payload alone).
struct verifyPayloadIn {
  std::shared_ptr<blockchain::Payload> P;
  uint32_t H = 0;

  BROVA_RECORD(verifyPayloadIn, "service.verifyPayloadIn",
               BROVA_FIELD(P, "p"),
               BROVA_FIELD(H, "h"));
};

// Whether a client may call `fn` (names match exactly).
bool callAllowed(std::string_view fn);
// Whether `in` (raw JSON) passes fn's input rule; false for a name outside the list.
bool callInputOK(std::string_view fn, std::string_view in);
// The number of names in the list.
size_t callAllowedCount();

}  // namespace service
