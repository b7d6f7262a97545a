// A stored number (a 4-byte height key, an 8-byte count, a holder entry) that is shorter than
// its width is never decoded: its reader treats the entry as absent and reports it here, so
// that damaged stores show up in the logs without flooding them.
//
// Thread safety: noteKVShort may be called from any task; the counts (registries.h,
// shortCounts) are guarded by their mutex, and the log line is written after it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv {

// Counts one short value met under `label` and logs the 1st, 101st, 201st... report of the
// label at level 5. Returns the label's new count.
uint64_t noteKVShort(std::string_view label, size_t found, size_t needed);

}  // namespace kv
