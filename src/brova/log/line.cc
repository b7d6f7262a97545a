#include "brova/log/line.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "brova/log/log.h"

namespace brova::log {

std::string LevelMark(int level) {
  switch (level) {
    case kLevelWarn:
      return "W";
    case kLevelError:
      return "E";
    case kLevelFatal:
      return "F";
    case kLevelPanic:
      return "P";
    case kLevelInfo:
      return "I";
    default:
      break;
  }
  std::string mark = std::to_string(std::abs(static_cast<long long>(level)));
  if (level < 0) mark.push_back('!');
  return mark;
}

std::string TimeStamp(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  if (nanos < 0) {  // before 1970: the fraction counts forward from the earlier second
    nanos += 1'000'000'000;
    secs -= std::chrono::seconds(1);
  }
  const time_t t = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&t, &local);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d.%09lld", local.tm_year % 100,
                local.tm_mday, local.tm_mon + 1, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(nanos));
  return buf;
}

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string FormatLine(int level, std::string_view time, std::string_view caller, int width,
                       std::string_view message) {
  std::string line = LevelMark(level);
  if (line.size() < 2) line.resize(2, ' ');
  line.append(time);
  line.append(": ");
  line.append(caller);
  const size_t have = CodePoints(caller);
  if (width > 0 && have < static_cast<size_t>(width)) {
    line.append(static_cast<size_t>(width) - have, ' ');
  }
  line.append(" - ");
  line.append(message);
  return line;
}

}  // namespace brova::log
