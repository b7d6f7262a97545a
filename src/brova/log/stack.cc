/*
 * Renders the calling thread's stack as text: raw return addresses are captured first, then turned
 * into symbol strings, and the C++ name inside each string is made readable.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "brova/log/log.h"

namespace brova::log {

namespace {

// Frees the buffers that __cxa_demangle and backtrace_symbols obtain from malloc and leave to the
// caller.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// "file(mangled+0x1f) [0x...]" with the mangled name replaced by its demangled form; other
// shapes (no symbol) are kept as they are.
std::string Demangled(std::string_view frame) {
  const size_t open = frame.find('(');
  const size_t plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  // A frame such as "file(+0x1f)" has nothing between the two marks to demangle.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  const std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, FreeDeleter> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
  // A C function's name, such as "main", is not a mangled name, so the frame stays unchanged.
  if (status != 0 || !name) return std::string(frame);
  std::string out(frame.substr(0, open + 1));
  out.append(name.get());
  out.append(frame.substr(plus));
  return out;
}

}  // namespace

std::string Stack() {
  constexpr int kMaxFrames = 128;
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, n));
  std::string out;
  // Frame 0 is Stack itself.
  for (int i = 1; i < n; ++i) {
    // backtrace_symbols gives null when it cannot allocate; the bare addresses are printed then.
    if (symbols) {
      out.append(Demangled(symbols.get()[i]));
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out.append(buf);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace brova::log
