// The population count store: how many distinct IPs the registry held ("n") and how many
// DIDs were registered ("pk") at the sampling heights of the population rules, in the store
// file data/count/countdb. Keys are 4-byte big-endian heights, values 8-byte big-endian
// counts. Height 0 of both buckets holds the genesis block's counts, rewritten at every
// start.
//
// A height that was never sampled reads as the nearest lower sample; removing blocks cuts
// the samples above the new tip.
//
// Thread safety: every function may be called from any task; each read or write is one
// transaction of countdb, and the table of open files (registries.h, countDBs) is guarded by
// its mutex. countPut may count twice when two tasks ask for a missing sample at once; both
// store the same count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "brova/base/error.h"
#include "kv/kv.h"

namespace blockchain {

inline constexpr std::string_view kCountIPs = "n";
inline constexpr std::string_view kCountDIDs = "pk";

// The open handle of the count store: opened (mode 0600, a 5 s lock time-out) and seeded on
// first use, then kept for the life of the process. Failing to open or seed it is fatal.
kv::DB& countDB();

// The genesis block's counts: distinct hosts of the full rows' addresses (empty hosts left
// out) and distinct row DIDs.
struct GenesisCounts {
  uint64_t ips = 0;
  uint64_t dids = 0;
};
GenesisCounts genesisCounts();

// The sample stored at exactly `height`; nothing when absent, not 8 bytes, or unreadable.
std::optional<uint64_t> countGet(std::string_view bucket, uint32_t height);

// Counts on demand: the count, and an error when it could not be taken (the count is then
// still what the counter gives back).
using Counter = std::function<std::pair<uint64_t, brova::Error>()>;

// The sample at `height`, taking and storing it with `counter` when there is none. A
// counter error is logged and its count returned unstored, so the next call counts again.
uint64_t countPut(std::string_view bucket, uint32_t height, const Counter& counter);

// The sample at `height`, else the nearest lower readable one (logged as such); 0 and not
// found when nothing at or below it is readable.
std::pair<uint64_t, bool> countAt(std::string_view bucket, uint32_t height);

// Drops every sample above `height`, the cached ones (ramNs) first. Nothing on a DB-less
// node.
void countCut(uint32_t height);

}  // namespace blockchain
