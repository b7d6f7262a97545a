// The bounds of the overlay's tables. Peers can fill every one of them, so each has a cap;
// entries that wait for something from a peer also expire after the tree storage's
// time-out.
#pragma once

#include <chrono>
#include <cstddef>

namespace brova::overlay_limits {

// Protocol messages queued until their tree arrives; the oldest goes first when full.
inline constexpr size_t kMaxPendingMessages = 1024;
// Tree IDs asked of a peer and not answered yet; the oldest goes first when full.
inline constexpr size_t kMaxTreeReservations = 1024;
// Rosters with trees waiting for them, and trees waiting per roster.
inline constexpr size_t kMaxPendingTreeRosters = 256;
inline constexpr size_t kMaxPendingTreesPerRoster = 16;
// Configurations that came before their run; the oldest goes first when full.
inline constexpr size_t kMaxPendingConfigs = 1024;
// Closed token IDs remembered so that late messages of a run are dropped (least recently
// closed forgotten first).
inline constexpr size_t kMaxClosedTokens = 16384;
// How long the overlay's tree storage keeps an unused tree; queued entries expire with it.
inline constexpr std::chrono::seconds kTreeStorageTimeout{600};

}  // namespace brova::overlay_limits
