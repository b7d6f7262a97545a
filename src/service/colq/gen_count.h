// The generation count of a DID: how many blocks it authored, signed or passive, in a window
// of heights ending at the reply's ChainH, with a one-line text of each when asked. Finger
// adverts and the connector side of op "gen" fill their replies with it. A node without a
// chain database asks its connectors (genRemote).
//
// Thread safety: no state of its own; chain reads take the chain's locks. Any task.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/records.h"
#include "service/core/forward.h"

namespace service {

// Heights counted when n is 0, and the most n may ask for.
inline constexpr uint32_t kGenWindow = 1000;
inline constexpr uint32_t kGenWindowMax = 100'000;
// GenList of a phone node whose connectors could not count.
inline constexpr std::string_view kGenNotCounted =
    "Generated:   not counted (no ReachableVia node could count it)";

// Fills GenWindow, GenSigned, GenPassive, GenLastH and (n != 0) GenList of `reply`; nothing
// when reply.ChainH is 0.
void countGenerated(ColqLayer& s, std::string_view id, uint32_t n, api::AdvertReply& reply);

}  // namespace service
