// The length of Time_5: 8 s, nudged by at most 200 ms so that a quiet chain's blocks stay on
// the minute grid (times of the default network; see timing.h).
//
// Thread safety: no state; callable from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace service {

struct Nudge {
  int64_t nudge = 0;  // ms added to Time_5
  int64_t phase = 0;  // ms of the last stamp from its grid point, -30 000 to 29 999
  bool quiet = false;
};

// The nudge from block stamps in Unix nanoseconds, in height order; only the last 11 count.
Nudge nudgeMs(std::span<const int64_t> stamps);

// A block stamp in nanoseconds: one of magnitude at most 999 999 999 999 is in seconds.
int64_t StampNs(int64_t stamp);

// Time_5 in ms for the chain whose latest height is `latest` (none without a latest block);
// stampAt(h) gives the stamp of the block at h, or none when it or its header is missing.
// Logs the "_NUDGE_" line whenever it had the 11 stamps.
int64_t time5Ms(std::optional<uint32_t> latest,
                const std::function<std::optional<int64_t>(uint32_t)>& stampAt);

}  // namespace service
