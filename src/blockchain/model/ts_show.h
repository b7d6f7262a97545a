// TsShow: the one-line rendering of a block time stamp, "YYYY-MM-DD hh:mm:ss" in the
// process's local zone (UTC for the node).
#pragma once

#include <cstdint>
#include <string>

namespace blockchain {

// A stamp within ±999,999,999,999 counts seconds since the epoch, any other counts
// nanoseconds; the time is rounded to the nearest second, halves up. Seconds far beyond what
// 64-bit nanoseconds can hold still render their true date.
std::string TsShow(int64_t ts);

}  // namespace blockchain
