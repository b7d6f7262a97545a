#include "brova/log/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "brova/log/log.h"

namespace brova::log {

namespace {

// Resets every attribute, which gives back the terminal's own colours.
constexpr std::string_view kReset = "\x1b[0m";

// Debug levels 1 to 5 by absolute value: yellow, cyan, green, blue, cyan.
constexpr std::string_view kDebugColors[] = {"\x1b[33m", "\x1b[36m", "\x1b[32m", "\x1b[34m",
                                             "\x1b[36m"};
constexpr std::string_view kDebugBrightColors[] = {"\x1b[93m", "\x1b[96m", "\x1b[92m",
                                                   "\x1b[94m", "\x1b[96m"};

std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int ConsoleFd(int level) { return level < kLevelInfo ? STDERR_FILENO : STDOUT_FILENO; }

std::string_view ColorCode(int level) {
  switch (level) {
    case kLevelWarn:
      return "\x1b[92m";
    case kLevelError:
      return "\x1b[31m";
    case kLevelFatal:
    case kLevelPanic:
      return "\x1b[91m";
    case kLevelInfo:
      return "\x1b[97m";
    default:
      break;
  }
  if (level >= 1 && level <= 5) return kDebugColors[level - 1];
  if (level >= -5 && level <= -1) return kDebugBrightColors[-level - 1];
  return {};
}

std::string_view BareMark(int level) {
  switch (level) {
    case kLevelWarn:
      return "[-]";
    case kLevelError:
      return "[!]";
    case kLevelFatal:
      return "[X]";
    case kLevelPanic:
      return "[Q]";
    case kLevelInfo:
      return "[+]";
    default:
      return {};
  }
}

void WriteLine(int level, std::string_view text, bool colors) {
  std::string_view color = colors ? ColorCode(level) : std::string_view();
  std::string buf;
  buf.reserve(text.size() + color.size() + kReset.size() + 1);
  if (colors) buf.append(color);
  buf.append(text);
  if (colors) buf.append(kReset);
  buf.push_back('\n');
  std::lock_guard<std::mutex> hold(OutputMutex());
  WriteAll(ConsoleFd(level), buf);
}

}  // namespace brova::log
