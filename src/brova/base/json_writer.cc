/*
 * Turns numbers, text, bytes and times into JSON text. The Writer methods here each append one
 * complete value to out_, with quotes where it is text and no separator around it. EncodeBase64
 * and FormatTime build strings of their own, which Base64 and TimeText then quote. The date
 * arithmetic runs the reverse way to that of ParseTime.
 */
#include "brova/base/json_writer.h"

#include "brova/base/utf8.h"

#include <charconv>
#include <cmath>

namespace brova::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes written as they are inside a quoted text: printable ASCII other than the quote, the
// backslash and the three HTML-sensitive characters.
constexpr bool PlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof(esc));
    }
  }
}

// Go's float text: 'f' or 'e' notation by magnitude, shortest digits, and a one-digit
// negative exponent without its leading zero ("1e-7", not "1e-07").
template <class F>
void AppendFloat(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  const F a = std::fabs(v);
  // Zero is kept out of the small range, so it prints as "0". F is the caller's own type, so a
  // float gets the shortest digits that identify a float: 0.1f prints as "0.1".
  const bool sci = a != 0 && (a < F(1e-6) || a >= F(1e21));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's algorithm).
Civil CivilFromDays(int64_t z) {
  // Day 0 becomes 719468, counted from March 1 of year 0. Then era is 4, doe 135080, yoe 369, doy
  // 306 and mp 10, which gives d = 1, m = 1 and, with the year carried for January, 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Digits come out lowest first and are appended in reverse. width is a minimum: a longer number is
// written whole.
void AppendDigits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace



void Writer::Int(int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  // Most numbers written are below 1000 (each byte of a hash is one): digits by hand.
  if (v < 1000) {
    char buf[3];
    size_t n = 0;
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    // The test is on v, not on the digit, so 705 keeps its middle zero.
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
    out_.append(buf, n);
    return;
  }
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
}

void Writer::ByteNumbers(ByteView b) {
  // Hashes are written this way in every message: the whole array in one append.
  const size_t at = out_.size();
  // Makes room for the largest result, two brackets and up to four characters a byte, and the last
  // resize trims it: {7, 255} gets 10 and uses 7. The pointer is taken afterwards because resize
  // may move the buffer.
  out_.resize(at + 2 + 4 * b.size());
  char* p = out_.data() + at;
  *p++ = '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) *p++ = ',';
    const unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  *p++ = ']';
  out_.resize(static_cast<size_t>(p - out_.data()));
}

void Writer::Double(double v) { AppendFloat(out_, v); }
void Writer::Float(float v) { AppendFloat(out_, v); }

void Writer::String(std::string_view s) {
  out_.push_back('"');
  size_t i = 0, start = 0;
  // start marks the first byte not yet written. Plain bytes and valid UTF-8 only move i, so whole
  // runs are copied in one append when an escape or the end is reached.
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (PlainByte(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out_.append(s.substr(start, i - start));
      AppendEscape(out_, c);
      start = ++i;
      continue;
    }
    const auto [r, n] = utf8::Decode(s, i);
    if (n == 1 || r == 0x2028 || r == 0x2029) {
      out_.append(s.substr(start, i - start));
      out_.append(n == 1 ? "\\ufffd" : (r == 0x2028 ? "\\u2028" : "\\u2029"));
      start = i + n;
    }
    i += n;
  }
  out_.append(s.substr(start));
  out_.push_back('"');
}

void Writer::Base64(ByteView b) {
  out_.push_back('"');
  // No escaping is needed, as the base64 alphabet and padding hold no character that JSON escapes.
  out_.append(EncodeBase64(b));
  out_.push_back('"');
}

void Writer::TimeText(Time t) {
  out_.push_back('"');
  out_.append(FormatTime(t));
  out_.push_back('"');
}

std::string EncodeBase64(ByteView b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  const size_t rest = b.size() - i;
  // One leftover byte gives two characters and "==", two give three and "=": the byte 0x4D becomes
  // "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string FormatTime(Time t) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  constexpr int64_t kSecondsPerDay = 86'400;
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  // Division truncates toward zero, so times before 1970 borrow a second here and a day below. For
  // ns = -1 this gives 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  int64_t days = secs / kSecondsPerDay;
  int64_t sod = secs % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  }
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(32);
  // Time's range (years 1677 to 2262) keeps the year at four digits.
  AppendDigits(out, static_cast<uint64_t>(c.year), 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, static_cast<uint64_t>(sod / 3600), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(sod / 60 % 60), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(sod % 60), 2);
  if (frac != 0) {
    out.push_back('.');
    AppendDigits(out, static_cast<uint64_t>(frac), 9);
    while (out.back() == '0') out.pop_back();
  }
  out.push_back('Z');
  return out;
}

}  // namespace brova::json
