// The parts of a formatted log line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brova::log {

// "W", "E", "F", "P", "I" for the user levels; otherwise the absolute value, followed by "!"
// when the level is negative ("5", "3!").
std::string LevelMark(int level);

// Local time as "YY/DD/MM hh:mm:ss.nnnnnnnnn" (year, day, month in that order).
std::string TimeStamp(std::chrono::system_clock::time_point when);

// The mark padded to two characters, the time stamp (may be empty), ": ", the caller padded
// to `width` code points (a longer caller is not cut), " - " and the message.
std::string FormatLine(int level, std::string_view time, std::string_view caller, int width,
                       std::string_view message);

// The number of code points of UTF-8 text.
size_t CodePoints(std::string_view text);

}  // namespace brova::log
