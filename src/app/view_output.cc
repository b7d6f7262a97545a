#include "app/view_output.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>

namespace app {
namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// The length of the valid UTF-8 sequence at s[i] (2 to 4), or 0.
size_t MultiByteAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// The index just past the escape sequence that starts at s[i] (an ESC).
size_t PastEscape(std::string_view s, size_t i) {
  const size_t n = s.size();
  size_t k = i + 1;
  if (k >= n) return n;
  const char kind = s[k];
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    ++k;
    while (k < n && s[k] >= 0x30 && s[k] <= 0x3F) ++k;
    while (k < n && s[k] >= 0x20 && s[k] <= 0x2F) ++k;
    if (k < n && s[k] >= 0x40 && s[k] <= 0x7E) ++k;
    return k;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A string up to BEL or ST (ESC \); an unterminated one runs to the end.
    for (++k; k < n; ++k) {
      if (s[k] == '\a') return k + 1;
      if (static_cast<unsigned char>(s[k]) == kEsc) return (k + 1 < n && s[k + 1] == '\\') ? k + 2 : k;
    }
    return n;
  }
  // ESC, intermediates, one final byte (ESC c, ESC ( B ...).
  while (k < n && s[k] >= 0x20 && s[k] <= 0x2F) ++k;
  if (k < n && s[k] >= 0x30 && s[k] <= 0x7E) ++k;
  return k;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed terminal or pipe: the view has no one left to tell
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Printable ASCII, line feeds and tabs in one run.
    size_t run = i;
    while (run < n) {
      const unsigned char c = static_cast<unsigned char>(s[run]);
      if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') {
        ++run;
      } else {
        break;
      }
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == kEsc) {
      i = PastEscape(s, i);
    } else if (c < 0x80) {
      ++i;  // other C0 controls and DEL
    } else if (size_t len = MultiByteAt(s, i); len == 0) {
      out += kReplacement;
      ++i;
    } else {
      // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
      const bool c1 = c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
      if (!c1) out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, TerminalSafe(text)); }
void PrintErr(std::string_view text) { WriteAll(STDERR_FILENO, TerminalSafe(text)); }
void PrintRaw(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

}  // namespace app
