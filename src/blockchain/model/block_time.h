// Block time stamps: blocks of early heights count seconds, later ones nanoseconds, and a
// stamp tells which by its size. Their one-line rendering, and arithmetic in either unit.
//
// Pure functions: safe to call from any thread (TsShow reads the process's time zone, which
// the program sets before its first thread starts).
#pragma once

#include <cstdint>
#include <string>

namespace blockchain {

// A stamp within ±999,999,999,999 counts seconds, any other nanoseconds.
inline constexpr int64_t kMaxSecondsStamp = 999'999'999'999;

// "YYYY-MM-DD hh:mm:ss" in the process's local zone (UTC for the node). A stamp within ±999,999,999,999 counts seconds since the epoch, any other counts
// nanoseconds; the time is rounded to the nearest second, halves up. Seconds far beyond what
// 64-bit nanoseconds can hold still render their true date.
std::string TsShow(int64_t ts);
// The same instant as "YYYY/MM/DD hh:mm:ss", as the command-line views write times.
std::string TsShowSlashed(int64_t ts);
// The stamp's instant in whole seconds since the epoch, by TsShow's rule and rounding.
int64_t TsRoundedSeconds(int64_t ts);

// Adds ms milliseconds in the stamp's own unit (ms / 1000 to seconds, ms × 10^6 to
// nanoseconds); saturates at the int64 limits instead of wrapping.
int64_t TsAddMs(int64_t ts, int64_t ms);
// The stamp as Unix nanoseconds; seconds whose nanoseconds do not fit in 64 bits saturate.
int64_t TsNs(int64_t stamp);

}  // namespace blockchain
