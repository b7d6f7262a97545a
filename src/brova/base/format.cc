/*
 * Turns Go-style format texts and operands into text. Format, Concat and FormatError each run one
 * Printer: DoPrintf parses a directive into flags_, and PrintArg calls the operand's print
 * function with the Printer, whose typed methods check the verb and leave width, sign and padding
 * to a short-lived Fmt over the same buffer and flags. Wrong verbs, missing operands and bad
 * indexes are reported as %! notes inside the output. The flags are shared state, reset for each
 * directive, so code that changes them for one call has to put them back.
 */
#include "brova/base/format.h"

#include "brova/base/utf8.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

namespace brova {
namespace fmt_internal {
namespace {

using utf8::kMaxRune;
using utf8::kRuneError;
// Index 16 holds the letter of the 0x prefix, so choosing a table settles the case of digits and
// prefix together.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";

// Go's limit on widths, precisions and argument indexes: larger numbers are format errors.
bool TooLarge(int64_t x) { return x > 1000000 || x < -1000000; }

// ---- UTF-8 ----------------------------------------------------------------------------

using utf8::Decoded;
using utf8::ValidRune;
Decoded DecodeRune(std::string_view s) { return utf8::Decode(s); }
void AppendRune(std::string& out, char32_t r) { utf8::Append(out, r); }

int RuneCount(std::string_view s) { return static_cast<int>(utf8::Count(s)); }

// Declared ahead because it is defined after its long table, near the end. Both unnamed namespaces
// inside fmt_internal are one and the same, so this declares that very function.
bool IsPrint(char32_t r);

// Writes exactly `digits` hex digits, highest first and with leading zeros; bits above them are
// dropped. For v = 0xA and digits = 2 the shifts are 4 and 0, which gives "0a".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// Appends r escaped as Go's strconv does inside a quoted text or character.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // The delimiter and the backslash are tested first because both are printable and would
  // otherwise go out unescaped by the next test.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // Other code points, control characters included, as \uXXXX (invalid UTF-8 bytes, which
  // are no code points, stay \xNN).
  if (!ValidRune(r) || r < 0x10000) {
    // A value that ValidRune refuses is written as kRuneError, so four digits do even when the
    // value itself is large.
    out += "\\u";
    AppendHex(out, ValidRune(r) ? r : kRuneError, 4);
  } else {
    // From 0x10000 on, four digits are too few: U+1F600 becomes \U0001f600 when it has to be
    // escaped.
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Go's strconv.Quote (or QuoteToASCII): invalid UTF-8 bytes become \xNN.
void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s.substr(i));
    // The size tells a broken byte from a genuine U+FFFD in the text, whose encoding takes three
    // bytes; just the broken byte gets the \x form.
    if (d.size == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    i += d.size;
  }
  out += '"';
}

// Back quotes allow no escapes, so each character must be able to stand as it is: no back quote,
// no control character but tab, no DEL, no byte order mark (U+FEFF) and no broken UTF-8. An empty
// text qualifies.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s.substr(i));
    i += d.size;
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// ---- Floats ---------------------------------------------------------------------------

// The decimal digits of a finite |v|: value = 0.d[0]d[1]... * 10^dp, no trailing zeros
// (nd == 0 for zero).
struct Digits {
  // ASCII digits without a point, most significant first: 0.00025 is d = "25" with dp = -3.
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

// From a to_chars scientific text "d.ddde+XX".
Digits ParseScientific(std::string_view s) {
  Digits digs;
  const size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') digs.d += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over: "e+03" is read from
  // "03" and "e-03" from "-03".
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // The text has one digit before the point and Digits has none, so the exponent grows by one:
  // "1.5e+03" gives d = "15" and dp = 4.
  digs.dp = exp + 1;
  while (!digs.d.empty() && digs.d.back() == '0') digs.d.pop_back();
  // Zero arrives as "0e+00" and loses its one digit to the trimming; clearing dp leaves a single
  // form of zero for the callers.
  if (digs.d.empty()) digs.dp = 0;
  return digs;
}

// The shortest digits that read back as the same float32 or float64.
Digits ShortestDigits(double v, int size) {
  // A double's shortest form has at most 17 digits besides point and exponent, so 64 bytes are
  // plenty and the error code needs no look.
  char buf[64];
  // The cast picks the float overload. As a double, 0.1f would need 1.0000000149011612e-01 to read
  // back, while as a float 1e-01 is enough.
  const auto r = size == 32
                     ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                     std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return ParseScientific(std::string_view(buf, r.ptr - buf));
}

// v correctly rounded to n significant digits (n >= 1).
Digits RoundedDigits(double v, int n) {
  std::string buf(static_cast<size_t>(n) + 32, '\0');
  // The precision of to_chars counts digits after the point and one more stands before it, hence n
  // - 1: 1234.5 with n = 3 gives "1.23e+03".
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                               std::chars_format::scientific, n - 1);
  return ParseScientific(std::string_view(buf.data(), r.ptr - buf.data()));
}

// Writes at least two exponent digits: 5 gives e+05, -7 gives e-07 and 100 gives e+100.
void AppendExponent(std::string& out, int exp, char e) {
  out += e;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// %e from digits with prec digits after the point.
void FormatE(std::string& out, const Digits& digs, int prec, char e) {
  // An empty digit string means zero, so there is no d[0] to read.
  out += digs.nd() == 0 ? '0' : digs.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    // Copies the digits at hand, at most prec of them after the first, and lets the loop fill the
    // rest. Digits "15" with prec 3 give m = 2, so "5" is copied and two zeros follow: 1.500.
    const int m = std::min(digs.nd(), prec + 1);
    if (i < m) {
      out.append(digs.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  // dp places the point before the first digit and the printed form has it after that digit, hence
  // dp - 1. Zero has no digits and takes exponent 0.
  AppendExponent(out, digs.nd() == 0 ? 0 : digs.dp - 1, e);
}

// %f from digits with prec digits after the point.
void FormatF(std::string& out, const Digits& digs, int prec) {
  if (digs.dp > 0) {
    // Digits that end before the point are filled up with zeros: "15" with dp = 4 prints 15 and
    // then two zeros, 1500.
    const int m = std::min(digs.nd(), digs.dp);
    out.append(digs.d, 0, m);
    for (int i = m; i < digs.dp; ++i) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Place i after the point holds digit dp + i - 1. For 0.0025 (d = "25", dp = -2) places 1
      // and 2 give j = -2 and -1, which print zeros, and place 3 gives j = 0, the 2.
      const int j = digs.dp + i - 1;
      out += (j >= 0 && j < digs.nd()) ? digs.d[j] : '0';
    }
  }
}

// Go's strconv.AppendFloat for a finite |v| and the verbs e E f F g G (prec -1: shortest).
void AppendDecimal(std::string& out, double v, int size, char verb, int prec) {
  // Setting bit 0x20 lowers an ASCII letter, so one comparison covers both cases of a verb and F
  // prints like f.
  const char lower = static_cast<char>(verb | 0x20);
  const char e = verb == 'E' || verb == 'G' ? 'E' : 'e';
  if (prec >= 0 && lower == 'f') {
    // The largest double has 309 digits before the point, so 330 extra bytes cover the whole part
    // and the point at any precision.
    std::string buf(static_cast<size_t>(prec) + 330, '\0');
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
    out.append(buf.data(), r.ptr);
    return;
  }
  if (prec >= 0 && lower == 'e') {
    std::string buf(static_cast<size_t>(prec) + 32, '\0');
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, prec);
    std::string_view s(buf.data(), r.ptr - buf.data());
    // to_chars writes a lower-case e, which %E has to exchange.
    if (e == 'E') {
      const size_t at = s.find('e');
      out.append(s.substr(0, at));
      out += 'E';
      out.append(s.substr(at + 1));
    } else {
      out.append(s);
    }
    return;
  }
  const bool shortest = prec < 0;
  Digits digs;
  if (shortest) {
    digs = ShortestDigits(v, size);
  } else {
    // For %g the precision counts significant digits, of which there must be one, so %.0g behaves
    // as %.1g. Zero skips the rounding and goes on as an empty Digits.
    if (prec == 0) prec = 1;
    digs = v == 0 ? Digits{} : RoundedDigits(v, prec);
  }
  if (lower == 'e') {
    // The shortest form takes as many places as there are digits after the first; max keeps zero,
    // which has no digits, from asking for -1.
    FormatE(out, digs, shortest ? std::max(digs.nd() - 1, 0) : prec, e);
    return;
  }
  if (lower == 'f') {
    // Places are needed just for digits behind the point: 12.5 has nd = 3 and dp = 2, so one
    // place, while 1500 has nd = 2 and dp = 4 and gets none.
    FormatF(out, digs, shortest ? std::max(digs.nd() - digs.dp, 0) : prec);
    return;
  }
  // %g: %e for small and large exponents, %f otherwise.
  if (shortest) prec = digs.nd();
  // eprec is the exponent at which %e takes over. It is normally the precision, so %.3g prints 100
  // plainly (exp = 2) but 1000 as 1e+03 (exp = 3).
  int eprec = prec;
  if (eprec > digs.nd() && digs.nd() >= digs.dp) eprec = digs.nd();
  // The digit count would be a poor limit for the shortest form, as 100 has a single digit. With 6
  // instead, 100000 prints plainly and 1000000 as 1e+06.
  if (shortest) eprec = 6;
  const int exp = digs.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > digs.nd()) prec = digs.nd();
    FormatE(out, digs, std::max(prec - 1, 0), e);
    return;
  }
  // prec still counts significant digits, while FormatF wants places after the point. Cutting it
  // to nd drops trailing zeros: %.5g of 12.5 gets prec = 3, minus dp = 2 leaves one place, and the
  // result is 12.5 and not 12.500.
  if (prec > digs.dp) prec = digs.nd();
  FormatF(out, digs, std::max(prec - digs.dp, 0));
}

// Go's %b of a float: mantissa "p" binary exponent.
void AppendBinaryFloat(std::string& out, double v, int size) {
  uint64_t mant;
  int exp;
  if (size == 32) {
    uint32_t bits;
    const float f = static_cast<float>(v);
    // memcpy reads the bit pattern without breaking the aliasing rules. Below, the low 23 bits are
    // the fraction and the next 8 the biased exponent.
    std::memcpy(&bits, &f, sizeof bits);
    mant = bits & ((1u << 23) - 1);
    exp = static_cast<int>((bits >> 23) & 0xFF);
    if (exp == 0) {
      // An exponent field of 0 marks zero and subnormal numbers. They have no implicit leading one
      // but share the scale of field 1, so the field is raised and mant stays as it is.
      ++exp;
    } else {
      mant |= 1u << 23;
    }
    // Takes off the bias of 127 and moves the point behind the 23 fraction bits, which makes mant
    // a whole number: 1.0f has field 127 and prints as 8388608p-23.
    exp += -127 - 23;
  } else {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    mant = bits & ((uint64_t{1} << 52) - 1);
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t{1} << 52;
    }
    // The same for a double, with bias 1023 and 52 fraction bits: 1.0 prints as
    // 4503599627370496p-52.
    exp += -1023 - 52;
  }
  out += std::to_string(mant);
  out += 'p';
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

// Go's %x of a float: 0x1.8p+01.
void AppendHexFloat(std::string& out, double v, int size, char verb, int prec) {
  // Large enough because an explicit precision is capped at 60 digits in the calls below.
  char buf[128];
  std::to_chars_result r;
  if (size == 32) {
    r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::hex)
                 : std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::hex,
                                 std::min(prec, 60));
  } else {
    r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::hex)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::hex, std::min(prec, 60));
  }
  // to_chars writes neither the 0x prefix nor a second exponent digit, so the text is put together
  // again here: 1.5 comes as "1.8p+0" and leaves as 0x1.8p+00.
  std::string_view s(buf, r.ptr - buf);
  const size_t p = s.find('p');
  std::string text = "0x";
  text.append(s.substr(0, p));
  text += 'p';
  // The exponent's sign is written even when it is a plus, so its digits start at p + 2.
  text += s[p + 1];
  std::string_view digits = s.substr(p + 2);
  if (digits.size() < 2) text += '0';
  text.append(digits);
  if (verb == 'X') {
    // Raises the whole text, prefix and exponent letter included: 0X1.8P+00.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  out += text;
}

// ---- Durations and times ----------------------------------------------------------------

// Appends the fraction of v / 10^prec (".12345", trailing zeros dropped, nothing when zero)
// to the reversed text `rev` and returns the integer part.
uint64_t FracBackwards(std::string& rev, uint64_t v, int prec) {
  // Turns on at the first non-zero digit from the right and stays on, so trailing zeros vanish and
  // inner ones stay. With v = 1500000 and prec = 6 five zeros are skipped, rev gets "5." and 1 is
  // returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void IntBackwards(std::string& rev, uint64_t v) {
  // The loop below writes nothing for zero, which still needs a digit, as in the minutes of
  // 1h0m5s.
  if (v == 0) {
    rev += '0';
    return;
  }
  for (; v > 0; v /= 10) rev += static_cast<char>('0' + v % 10);
}

// Go's time.Duration.String.
std::string DurationString(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negating the unsigned value also works for the smallest int64, whose magnitude 2^63 doesn't
  // fit a signed one.
  if (neg) u = -u;
  std::string rev;  // built from the end
  if (u < 1000000000) {
    // The number of decimal places between nanoseconds and the chosen unit, which is the largest
    // that keeps the whole part above zero: 1500 ns has prec = 3 and prints as 1.5µs.
    int prec;
    rev += 's';
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The final reversal works byte by byte, so the two UTF-8 bytes have to go in swapped.
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FracBackwards(rev, u, prec);
    IntBackwards(rev, u);
  } else {
    // From one second up, the units are peeled off from the smallest. Once a larger unit shows,
    // the smaller ones are written even when zero: 90.5 s gives 1m30.5s and 3600 s gives 1h0m0s.
    rev += 's';
    u = FracBackwards(rev, u, 9);
    IntBackwards(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      IntBackwards(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        IntBackwards(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// The width counts digits and the minus sign comes on top of it: -5 at width 4 gives -0005.
void AppendPadded(std::string& out, int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(s.size()); i < width; ++i) out += '0';
  out += s;
}

// Go's time.Time.String in UTC: "2026-12-19 02:21:55.123456789 +0000 UTC".
std::string TimeString(Time t) {
  using namespace std::chrono;
  // floor rather than a truncating cast puts times before 1970 on the earlier day and keeps of_day
  // from going negative: one nanosecond before the epoch is 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{sys_days(day)};
  const int64_t of_day = (t - day).count();
  std::string out;
  AppendPadded(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(ymd.day()), 2);
  out += ' ';
  const int64_t secs = of_day / 1000000000;
  AppendPadded(out, secs / 3600, 2);
  out += ':';
  AppendPadded(out, secs / 60 % 60, 2);
  out += ':';
  AppendPadded(out, secs % 60, 2);
  int64_t frac = of_day % 1000000000;
  // Fills nine digits from the right and then trims zeros: 120000000 becomes .12 and 5 becomes
  // .000000005. A zero fraction must not get here, since trimming would empty the string.
  if (frac != 0) {
    std::string digits(9, '0');
    for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += " +0000 UTC";
  return out;
}

// ---- Padding and the basic conversions (one verb, its flags and width) ------------------

class Fmt {
 public:
  // Keeps references to the Printer's buffer and flags, so text is appended in place and a later
  // flag change shows at once; a Fmt must not outlive its Printer.
  Fmt(std::string& buf, Printer::Flags& f) : buf_(buf), f_(f) {}

  void WritePadding(int n) {
    // A negative count means the text is already wider than the width and needs no padding. The
    // zero flag works for texts too, unless the caller clears it first.
    if (n > 0) buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }

  // Writes s padded to the width, counted in code points.
  void Pad(std::string_view s) {
    if (!f_.wid_present || f_.wid == 0) {
      buf_.append(s);
      return;
    }
    // Counts code points and not bytes, so "é" at width 3 gets two blanks although it takes two
    // bytes.
    const int width = f_.wid - RuneCount(s);
    if (!f_.minus) {
      WritePadding(width);
      buf_.append(s);
    } else {
      buf_.append(s);
      WritePadding(width);
    }
  }

  // Pads without zeros (numbers handle their own leading zeros).
  void PadSpaces(std::string_view s) {
    // The flags also serve the elements that follow in the same directive, so the zero flag is
    // cleared for this one call and then restored.
    const bool old_zero = f_.zero;
    f_.zero = false;
    Pad(s);
    f_.zero = old_zero;
  }

  void Boolean(bool v) { Pad(v ? "true" : "false"); }

  // The precision of a text: at most prec code points, never cutting a sequence.
  std::string_view Truncate(std::string_view s) const {
    if (!f_.prec_present) return s;
    size_t i = 0;
    // Moves on by whole code points, so %.1s of "éa" keeps both bytes of the é. Precision 0 keeps
    // nothing.
    for (int n = 0; i < s.size() && n < f_.prec; ++n) i += DecodeRune(s.substr(i)).size;
    return s.substr(0, i);
  }

  void S(std::string_view s) { Pad(Truncate(s)); }

  // Hex of a text's or byte string's bytes; `% x` puts blanks between bytes, # adds 0x.
  void Sbx(std::string_view s, std::string_view digits) {
    // Here the precision counts input bytes and not hex digits: %.2x of "abc" gives 6162.
    int length = static_cast<int>(s.size());
    if (f_.prec_present && f_.prec < length) length = f_.prec;
    int width = 2 * length;
    if (width > 0) {
      // The final length is computed first because the output goes straight into the buffer. Three
      // bytes take 6 characters, 8 with % x, and 14 with %# x, where each byte has its own 0x.
      if (f_.space) {
        if (f_.sharp) width *= 2;
        width += length - 1;
      } else if (f_.sharp) {
        width += 2;
      }
    } else {
      // With no bytes to show, the padding alone is written, without a 0x prefix.
      if (f_.wid_present) WritePadding(f_.wid);
      return;
    }
    if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
    // Unless the space flag repeats it per byte in the loop, this one prefix serves the whole
    // text: %#x of "ab" gives 0x6162.
    if (f_.sharp) {
      buf_ += '0';
      buf_ += digits[16];
    }
    for (int i = 0; i < length; ++i) {
      if (f_.space && i > 0) {
        buf_ += ' ';
        if (f_.sharp) {
          buf_ += '0';
          buf_ += digits[16];
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      buf_ += digits[c >> 4];
      buf_ += digits[c & 0xF];
    }
    if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
  }

  // A double-quoted text (%#q: back-quoted when it can be; %+q: ASCII only).
  void Q(std::string_view s) {
    // Cut before quoting, so the precision counts the text's own code points, while the width in
    // Pad counts the result with its quotes and escapes.
    s = Truncate(s);
    std::string q;
    if (f_.sharp && CanBackquote(s)) {
      q += '`';
      q.append(s);
      q += '`';
    } else {
      AppendQuoted(q, s, f_.plus);
    }
    Pad(q);
  }

  void Integer(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits) {
    // u holds the operand's raw bits, so the sign is read from the top bit of a signed one. The
    // unsigned negation after it gives the right magnitude for the smallest int64 as well.
    const bool negative = is_signed && static_cast<int64_t>(u) < 0;
    if (negative) u = -u;
    // Two ways to ask for leading zeros: %.3d or %03d; with both, the zero flag yields.
    int prec = 0;
    if (f_.prec_present) {
      prec = f_.prec;
      // Precision 0 with value 0 prints no digit at all, just the width in blanks; a missing width
      // is 0 and adds nothing.
      if (prec == 0 && u == 0) {
        const bool old_zero = f_.zero;
        f_.zero = false;
        WritePadding(f_.wid);
        f_.zero = old_zero;
        return;
      }
    } else if (f_.zero && !f_.minus && f_.wid_present) {
      // A zero-padded width becomes a precision, so the zeros land between sign and digits: %05d
      // of -42 gets prec = 4, digits 0042 and then the sign, -0042. The final padding finds
      // nothing left to fill.
      prec = f_.wid;
      if (negative || f_.plus || f_.space) --prec;  // room for the sign
    }
    // Built from the last digit to the first, so prefixes and sign are added after the digits and
    // in mirror order ("b0" for 0b).
    std::string rev;
    do {
      rev += digits[u % base];
      u /= base;
    } while (u > 0);
    while (static_cast<int>(rev.size()) < prec) rev += '0';
    if (f_.sharp) {
      if (base == 2) {
        rev += "b0";
      } else if (base == 8) {
        // # asks for one leading zero in octal; a zero put there by the precision, or the value 0
        // itself, is enough.
        if (rev.back() != '0') rev += '0';
      } else if (base == 16) {
        rev += digits[16];
        rev += '0';
      }
    }
    if (verb == 'O') rev += "o0";
    if (negative) {
      rev += '-';
    } else if (f_.plus) {
      rev += '+';
    } else if (f_.space) {
      rev += ' ';
    }
    // PadSpaces because the zeros asked for are already in place; what is left of the width must
    // be blanks.
    PadSpaces(std::string(rev.rbegin(), rev.rend()));
  }

  void C(uint64_t u) {
    std::string s;
    // Compared before the cast, as char32_t holds 32 bits and a larger value would wrap round to
    // an unrelated character.
    AppendRune(s, u > kMaxRune ? kRuneError : static_cast<char32_t>(u));
    Pad(s);
  }

  void Qc(uint64_t u) {
    char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
    // Some values below the maximum are no code points either, so ValidRune is asked as well
    // before anything is quoted.
    if (!ValidRune(r)) r = kRuneError;
    std::string s = "'";
    AppendEscapedRune(s, r, '\'', f_.plus);
    s += '\'';
    Pad(s);
  }

  // U+0041, with # also the character: U+0041 'A'.
  void Unicode(uint64_t u) {
    std::string s = "U+";
    std::string hex;
    // The test on hex makes even 0 yield a digit. The zeros added next bring the number to four
    // digits or to a larger precision: 0 gives U+0000, and %.6U of 0x41 gives U+000041.
    for (uint64_t v = u; v > 0 || hex.empty(); v >>= 4) hex += kUpperHex[v & 0xF];
    const int prec = f_.prec_present && f_.prec > 4 ? f_.prec : 4;
    while (static_cast<int>(hex.size()) < prec) hex += '0';
    s.append(hex.rbegin(), hex.rend());
    if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
      s += " '";
      AppendRune(s, static_cast<char32_t>(u));
      s += '\'';
    }
    PadSpaces(s);
  }

  // Go's fmt.fmtFloat: sign and flag handling around strconv's text.
  void Float(double v, int size, char32_t verb, int prec) {
    // An explicit precision replaces the verb's default that Printer::Float passes in.
    if (f_.prec_present) prec = f_.prec;
    std::string num;
    if (std::isnan(v)) {
      num = "+NaN";
    } else if (std::isinf(v)) {
      num = v < 0 ? "-Inf" : "+Inf";
    } else {
      // num starts with a sign whatever the flags say, and the steps below rely on finding the
      // number at index 1. signbit, unlike v < 0, also sees the sign of -0.
      num = std::signbit(v) ? "-" : "+";
      const double a = std::fabs(v);
      if (verb == 'b') {
        AppendBinaryFloat(num, a, size);
      } else if (verb == 'x' || verb == 'X') {
        AppendHexFloat(num, a, size, static_cast<char>(verb), prec);
      } else {
        AppendDecimal(num, a, size, static_cast<char>(verb), prec);
      }
    }
    // The blank takes the place of the plus, so the later test on num[0] treats it as a sign to
    // print.
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
    // A finite number has a digit right after the sign, so a letter at index 1 singles out Inf and
    // NaN.
    if (num[1] == 'I' || num[1] == 'N') {
      // Infinities and NaN are not numbers to pad with zeros.
      std::string_view s = num;
      // NaN drops its plus unless a flag asked for a sign, while positive infinity prints as +Inf
      // even without one.
      if (num[1] == 'N' && !f_.space && !f_.plus) s.remove_prefix(1);
      PadSpaces(s);
      return;
    }
    if (f_.sharp && verb != 'b') SharpFloat(num, verb, prec);
    // Reached with a sign to show. %08.2f of -3.14159 has num = "-3.14", five characters, so the
    // sign goes first, then three zeros and 3.14, giving -0003.14; Pad alone would put the zeros
    // before the sign.
    if (f_.plus || num[0] != '+') {
      // With zero padding the sign goes before the zeros.
      if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
        buf_ += num[0];
        WritePadding(f_.wid - static_cast<int>(num.size()));
        buf_.append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    // A plus nobody asked for is cut off before padding, so it takes no room in the width: %06.2f
    // of 3.14 gives 003.14.
    Pad(std::string_view(num).substr(1));
  }

 private:
  // %#g and friends keep the decimal point and the trailing zeros.
  static void SharpFloat(std::string& num, char32_t verb, int prec) {
    // Counts the significant digits still owed. Verbs other than those listed next owe none, so
    // %#e and %#f are just given a point if they lack one.
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false, nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // The exponent is taken off so that point and zeros land before it, and it returns at the
        // end. In hex text e is a digit, so there just p starts an exponent.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        // Leading zeros aren't significant: %#g of 0.5 owes 6 digits, counts the 5 alone and adds
        // five zeros, giving 0.500000.
        if (c != '0') nonzero = true;
        if (nonzero) --digits;
      }
    }
    if (!has_point) {
      // A lone 0 does count as a digit although the loop passed over it, so %#g of zero gets five
      // zeros: 0.00000.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    for (; digits > 0; --digits) num += '0';
    num += tail;
  }

  std::string& buf_;
  Printer::Flags& f_;
};

// The verbs that a value's text form can answer. Errors, times and durations share this test and
// so accept the same set.
bool IsStringerVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

}  // namespace

// ---- Printer ----------------------------------------------------------------------------

bool Printer::UseStringer(char32_t verb) const {
  // Off inside a BadVerb note, where the plain value is wanted, and under %#v.
  return !erroring_ && !flags_.sharp_v && IsStringerVerb(verb);
}

void Printer::PrintArg(const Arg& arg, char32_t verb) {
  // current_ tells BadVerb which operand its note is about. Operands can nest, so the outer one is
  // put back afterwards.
  const Arg* saved = current_;
  current_ = &arg;
  // %T is answered here without calling the operand's print function; the type's name is laid out
  // as a text with the directive's width and precision.
  if (verb == 'T') {
    std::string name;
    arg.type_name(name, arg.value);
    Fmt(buf_, flags_).S(name);
  } else {
    arg.print(*this, arg.value, verb);
  }
  current_ = saved;
}

// For elements inside an operand: like PrintArg but without the %T case. The flags stay as they
// are, so a width applies to each element.
void Printer::PrintNested(const Arg& arg, char32_t verb) {
  const Arg* saved = current_;
  current_ = &arg;
  arg.print(*this, arg.value, verb);
  current_ = saved;
}

// The caller owns first and sets it to true once per list; it is cleared here so that a blank goes
// before each later element.
void Printer::Item(bool& first, const Arg& value, char32_t verb) {
  if (!first) buf_ += ' ';
  first = false;
  PrintNested(value, verb);
}

void Printer::MapItem(bool& first, const Arg& key, const Arg& value, char32_t verb) {
  if (!first) buf_ += ' ';
  first = false;
  PrintNested(key, verb);
  buf_ += ':';
  PrintNested(value, verb);
}

void Printer::Field(bool& first, std::string_view name, const Arg& value, char32_t verb) {
  if (!first) buf_ += ' ';
  first = false;
  // Names appear with %+v alone; plain %v prints the bare values separated by blanks.
  if (flags_.plus_v) {
    buf_.append(name);
    buf_ += ':';
  }
  PrintNested(value, verb);
}

void Printer::BadVerb(char32_t verb) {
  const bool saved = erroring_;
  // While this is set, durations print as bare numbers and errors without their source locations.
  erroring_ = true;
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += '(';
  if (current_ != nullptr) {
    current_->type_name(buf_, current_->value);
    buf_ += '=';
    // The typed methods here all accept v, so the value inside the note doesn't set off another
    // note.
    current_->print(*this, current_->value, 'v');
  } else {
    buf_ += "<nil>";
  }
  buf_ += ')';
  erroring_ = saved;
}

void Printer::Nil(char32_t verb) {
  if (verb == 'v') {
    Fmt(buf_, flags_).Pad("<nil>");
  } else {
    BadVerb(verb);
  }
}

void Printer::NilInterface(char32_t verb) {
  if (verb == 'v') {
    Fmt(buf_, flags_).Pad("<nil>");
    return;
  }
  // An empty interface has no type to name, so this note is written without BadVerb, which would
  // put a type name and = before the value.
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += "(<nil>)";
}

void Printer::Bool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Fmt(buf_, flags_).Boolean(v);
  } else {
    BadVerb(verb);
  }
}

void Printer::Integer(uint64_t bits, bool is_signed, char32_t verb) {
  Fmt f(buf_, flags_);
  switch (verb) {
    case 'v':
    case 'd': f.Integer(bits, 10, is_signed, verb, kLowerHex); break;
    case 'b': f.Integer(bits, 2, is_signed, verb, kLowerHex); break;
    case 'o':
    case 'O': f.Integer(bits, 8, is_signed, verb, kLowerHex); break;
    case 'x': f.Integer(bits, 16, is_signed, verb, kLowerHex); break;
    case 'X': f.Integer(bits, 16, is_signed, verb, kUpperHex); break;
    // A negative number would look like a huge unsigned one; it is passed as one past the last
    // code point, which Fmt turns into kRuneError. The q case does the same.
    case 'c': f.C(is_signed && static_cast<int64_t>(bits) < 0 ? uint64_t{kMaxRune} + 1 : bits); break;
    case 'q': f.Qc(is_signed && static_cast<int64_t>(bits) < 0 ? uint64_t{kMaxRune} + 1 : bits); break;
    case 'U': f.Unicode(bits); break;
    default: BadVerb(verb);
  }
}

void Printer::Float(double v, int size, char32_t verb) {
  Fmt f(buf_, flags_);
  // The last argument is the default precision: -1 asks for the shortest digits that read back as
  // the same value, 6 for six places after the point.
  switch (verb) {
    case 'v': f.Float(v, size, 'g', -1); break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': f.Float(v, size, verb, -1); break;
    case 'f':
    case 'e':
    case 'E':
    case 'F': f.Float(v, size, verb, 6); break;
    default: BadVerb(verb);
  }
}

void Printer::Text(std::string_view v, char32_t verb) {
  Fmt f(buf_, flags_);
  switch (verb) {
    case 'v':
      // %#v shows a text quoted and escaped, as %q does, while plain %v prints it bare.
      if (flags_.sharp_v) {
        f.Q(v);
      } else {
        f.S(v);
      }
      break;
    case 's': f.S(v); break;
    case 'x': f.Sbx(v, kLowerHex); break;
    case 'X': f.Sbx(v, kUpperHex); break;
    case 'q': f.Q(v); break;
    default: BadVerb(verb);
  }
}

void Printer::ByteString(ByteView v, char32_t verb) {
  // Views the same bytes as characters, without a copy, for the text and hex verbs.
  const std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
  Fmt f(buf_, flags_);
  switch (verb) {
    case 'v':
    case 'd':
      buf_ += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf_ += ' ';
        // Width and flags apply to each byte and not to the list: %3d of the bytes 1 and 20 gives
        // [  1  20].
        f.Integer(v[i], 10, false, verb, kLowerHex);
      }
      buf_ += ']';
      break;
    case 's': f.S(text); break;
    case 'x': f.Sbx(text, kLowerHex); break;
    case 'X': f.Sbx(text, kUpperHex); break;
    case 'q': f.Q(text); break;
    default: {
      // Any other verb applies to each byte, as to any list.
      buf_ += '[';
      bool first = true;
      for (const uint8_t& b : v) Item(first, MakeArg(b), verb);
      buf_ += ']';
    }
  }
}

void Printer::ByteArray(ByteView v, char32_t verb) {
  // For these four verbs an array acts as one byte string. The rest, v and d included, go element
  // by element through Item, which makes the single byte the current operand.
  if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    ByteString(v, verb);
    return;
  }
  buf_ += '[';
  bool first = true;
  for (const uint8_t& b : v) Item(first, MakeArg(b), verb);
  buf_ += ']';
}

void Printer::ErrorValue(const Error& e, char32_t verb) {
  // An absent error prints like an empty interface: <nil> for v and a note for other verbs.
  if (!e) {
    NilInterface(verb);
  } else if (verb == 'v' && flags_.plus_v && !erroring_) {
    // %+v adds the places where the error was made and wrapped; inside a BadVerb note the plain
    // message is used instead.
    Fmt(buf_, flags_).S(e.Detail());
  } else if (IsStringerVerb(verb)) {
    // v is passed on as s, because Text would quote the message under %#v.
    Text(e.Message(), verb == 'v' ? 's' : verb);
  } else {
    BadVerb(verb);
  }
}

void Printer::DurationValue(Duration d, char32_t verb) {
  // For 1.5 seconds v and s give 1.5s, while d and %#v give the count, 1500000000. Verbs that suit
  // neither form end in Integer's BadVerb.
  if (UseStringer(verb)) {
    Text(DurationString(d), verb);
  } else {
    Integer(static_cast<uint64_t>(d.count()), true, verb);
  }
}

void Printer::TimeValue(Time t, char32_t verb) { StringOnly(TimeString(t), verb); }

// For values that have a text form but no number to fall back on, so a verb such as d ends in
// BadVerb, unlike in DurationValue.
void Printer::StringOnly(const std::string& text, char32_t verb) {
  if (IsStringerVerb(verb)) {
    Text(text, verb == 'v' ? 's' : verb);
  } else {
    BadVerb(verb);
  }
}

void Printer::Pointer(const void* ptr, char32_t verb) {
  const auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
  Fmt f(buf_, flags_);
  switch (verb) {
    case 'v':
      if (ptr == nullptr) {
        f.Pad("<nil>");
        break;
      }
      [[fallthrough]];
    case 'p':
      // Turning # round makes the 0x prefix the default and lets %#p drop it. f refers to the same
      // flags_, so it sees the change, and the second flip restores the flag for later elements.
      flags_.sharp = !flags_.sharp;
      f.Integer(u, 16, false, 'v', kLowerHex);
      flags_.sharp = !flags_.sharp;
      break;
    case 'b': f.Integer(u, 2, false, verb, kLowerHex); break;
    case 'o': f.Integer(u, 8, false, verb, kLowerHex); break;
    case 'd': f.Integer(u, 10, false, verb, kLowerHex); break;
    case 'x': f.Integer(u, 16, false, verb, kLowerHex); break;
    case 'X': f.Integer(u, 16, false, verb, kUpperHex); break;
    default: BadVerb(verb);
  }
}

// ---- Format texts -------------------------------------------------------------------------

namespace {

struct Num {
  int value = 0;
  bool present = false;
  // Where parsing goes on. For a refused number this is the end of the range, which leaves the
  // caller nothing more to read there.
  size_t next = 0;
};

// Digits at s[start, end); a number too large ends the whole format (Go's rule).
Num ParseNum(std::string_view s, size_t start, size_t end) {
  Num n{0, false, start};
  if (start >= end) return {0, false, end};
  for (; n.next < end && s[n.next] >= '0' && s[n.next] <= '9'; ++n.next) {
    // Checked before the multiplication, so value is at most 1000000 here and ten times that plus
    // a digit still fits an int.
    if (TooLarge(n.value)) return {0, false, end};
    n.value = n.value * 10 + (s[n.next] - '0');
    n.present = true;
  }
  return n;
}

// The operand as a width or precision ('*').
struct IntArg {
  int value = 0;
  bool ok = false;
};

IntArg IntFromArg(std::span<const Arg> args, size_t& arg_num) {
  IntArg r;
  if (arg_num < args.size()) {
    const Arg& a = args[arg_num];
    if (a.is_int && !TooLarge(a.int_value)) {
      r.value = static_cast<int>(a.int_value);
      r.ok = true;
    }
    // Used up even when it can't serve as a number, so that the verb takes the operand after it.
    ++arg_num;
  }
  return r;
}

}  // namespace

// Each round copies plain text up to a %, then reads flags, index, width, precision, another index
// and the verb, in that order. arg_num is the next operand to use; an index moves it and later
// directives go on from there, so "%[2]d %d" prints the second and third operands.
void Printer::DoPrintf(std::string_view format, std::span<const Arg> args) {
  const size_t end = format.size();
  size_t arg_num = 0;
  // True right after an index has been read. A verb or a * has to follow it; a width in digits or
  // a point makes the directive a BADINDEX.
  bool after_index = false;
  reordered_ = false;

  // An explicit operand index "[n]" at i.
  auto arg_number = [&](size_t i) -> size_t {
    after_index = false;
    if (i >= end || format[i] != '[') return i;
    // Set even when the index turns out bad: once operands are picked by number, the unused ones
    // aren't reported at the end.
    reordered_ = true;
    for (size_t j = i + 1; j < end; ++j) {
      if (format[j] == ']') {
        const Num n = ParseNum(format, i + 1, j);
        if (!n.present || n.next != j) {
          // A bad index just marks the directive. Parsing goes on past the bracket, so that the
          // note can name the verb and the next directive starts at the right place.
          good_arg_num_ = false;
          return j + 1;
        }
        const int index = n.value - 1;
        if (index >= 0 && static_cast<size_t>(index) < args.size()) {
          arg_num = static_cast<size_t>(index);
          after_index = true;
        } else {
          good_arg_num_ = false;
          after_index = true;
        }
        return j + 1;
      }
    }
    // Without a closing bracket just the [ is skipped, and what follows is read as the rest of the
    // directive.
    good_arg_num_ = false;
    return i + 1;
  };

  for (size_t i = 0; i < end;) {
    // Reset for each directive, so one bad index doesn't spoil the following ones.
    good_arg_num_ = true;
    const size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf_.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // the '%'
    flags_ = Flags{};

    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        flags_.sharp = true;
      } else if (c == '0') {
        flags_.zero = !flags_.minus;  // zeros pad on the left only
      } else if (c == '+') {
        flags_.plus = true;
      } else if (c == '-') {
        flags_.minus = true;
        // Together with the test in the 0 case this lets - win in either order: %-05d and %0-5d
        // mean the same.
        flags_.zero = false;
      } else if (c == ' ') {
        flags_.space = true;
      } else {
        break;
      }
    }

    i = arg_number(i);

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      const IntArg w = IntFromArg(args, arg_num);
      flags_.wid = w.value;
      flags_.wid_present = w.ok;
      // The note goes out ahead of the value, and the directive goes on without a width.
      if (!w.ok) buf_ += "%!(BADWIDTH)";
      if (flags_.wid < 0) {
        // A negative width means left-justify.
        flags_.wid = -flags_.wid;
        flags_.minus = true;
        flags_.zero = false;
      }
      // The index belonged to the star, so the verb may have its own: "%[2]*[1]d" prints the first
      // operand with the second as its width.
      after_index = false;
    } else {
      const Num n = ParseNum(format, i, end);
      flags_.wid = n.value;
      flags_.wid_present = n.present;
      i = n.next;
      if (after_index && flags_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      i = arg_number(i);
      if (i < end && format[i] == '*') {
        ++i;
        const IntArg p = IntFromArg(args, arg_num);
        flags_.prec = p.value;
        flags_.prec_present = p.ok;
        // A negative precision from an operand counts as none given, unlike a negative width,
        // which still sets a width.
        if (flags_.prec < 0) {
          flags_.prec = 0;
          flags_.prec_present = false;
        }
        if (!p.ok) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        const Num n = ParseNum(format, i, end);
        // A point without digits means precision 0 and not the default, so %.f is %.0f.
        flags_.prec = n.present ? n.value : 0;
        flags_.prec_present = true;
        i = n.next;
      }
    }

    // The last place for an index, directly before the verb. Right after another index it isn't
    // looked for, so in "%[1][2]d" the second [ is taken as the verb.
    if (!after_index) i = arg_number(i);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    // A verb may be any code point; a longer one is decoded so that the note shows it whole and no
    // stray bytes of it are printed as text.
    if (verb >= 0x80) {
      const Decoded d = DecodeRune(format.substr(i));
      verb = d.rune;
      size = d.size;
    }
    i += size;

    if (verb == '%') {
      buf_ += '%';  // takes no operand and ignores width and precision
      continue;
    }
    // A refused index leaves arg_num where it was, so going on would print an operand the format
    // didn't ask for.
    if (!good_arg_num_) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
      continue;
    }
    // Doesn't end the format: the remaining text is still copied, and each further directive
    // without an operand gets its own note.
    if (arg_num >= args.size()) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
      continue;
    }
    const Arg& arg = args[arg_num++];
    if (verb == 'w' || verb == 'v') {
      // For v, # and + choose another form of the whole value. Moving them out of sharp and plus
      // keeps the numbers inside it from being printed with 0x or a sign.
      flags_.sharp_v = flags_.sharp;
      flags_.sharp = false;
      flags_.plus_v = flags_.plus;
      flags_.plus = false;
    }
    if (verb == 'w') {
      // Outside Errorf, or for the operand that becomes the cause, %w is %v; any other
      // operand of Errorf's %w is a wrong operand.
      if (!wrap_errs_) {
        verb = 'v';
      } else if (arg.error != nullptr && *arg.error) {
        // The first error given to %w becomes the cause; a later one is printed as text but not
        // linked. An operand that is no error, or an absent one, keeps the verb w.
        if (wrapped_ == nullptr) wrapped_ = arg.error;
        verb = 'v';
      }
    }
    PrintArg(arg, verb);
  }

  // Operands left over are listed with type and value, unless an index appeared anywhere in the
  // format, since then some may be left out on purpose.
  if (!reordered_ && arg_num < args.size()) {
    // Otherwise the last directive's width and flags would shape this list.
    flags_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      std::string name;
      args[k].type_name(name, args[k].value);
      if (name == "<nil>") {
        buf_ += name;
        continue;
      }
      buf_ += name;
      buf_ += '=';
      PrintArg(args[k], 'v');
    }
    buf_ += ')';
  }
}

void Printer::DoPrint(std::span<const Arg> args, bool always_spaced) {
  bool prev_text = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const bool is_text = args[k].is_text;
    // Without always_spaced a blank goes just between two neighbours that are both no texts: "a",
    // 1, 2, "b" gives a1 2b.
    if (k > 0 && (always_spaced || (!is_text && !prev_text))) buf_ += ' ';
    flags_ = Flags{};
    PrintArg(args[k], 'v');
    prev_text = is_text;
  }
}

std::string Format(std::string_view format, std::span<const Arg> args) {
  Printer p;
  p.DoPrintf(format, args);
  return p.Take();
}

std::string Concat(std::span<const Arg> args, bool always_spaced) {
  Printer p;
  p.DoPrint(args, always_spaced);
  return p.Take();
}

Error FormatError(const FormatText& format, std::span<const Arg> args) {
  Printer p;
  // Has to come before DoPrintf, which otherwise treats %w as plain %v and records no cause.
  p.AllowWrap();
  p.DoPrintf(format.text(), args);
  // This pointer was taken from an operand and doesn't refer to the Printer's text, so the Take()
  // below leaves it usable.
  const Error* cause = p.wrapped();
  std::string message = p.Take();
  // The location is passed on explicitly, because the default argument would record this line for
  // Detail() instead of the one kept with the format.
  if (cause != nullptr) return Error::Wrap(std::move(message), *cause, format.where());
  return Error::New(std::move(message), format.where());
}

void AppendPrettyName(std::string& out, std::string_view pretty_function) {
  // GCC: "void brova::fmt_internal::PrettyName(std::string&) [with T = ns::sub::Type; ...]"
  constexpr std::string_view kWith = "[with T = ";
  size_t start = pretty_function.find(kWith);
  // A function text without the expected part gives "?" as the type's name.
  if (start == std::string_view::npos) {
    out += "?";
    return;
  }
  start += kWith.size();
  size_t stop = start;
  // Counts open < and ( so that a ; or ] inside template arguments doesn't end the name: for
  // Box<int[3]> the search runs on to the ] that closes the whole list.
  int depth = 0;
  for (; stop < pretty_function.size(); ++stop) {
    const char c = pretty_function[stop];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && (c == ';' || c == ']')) break;
  }
  const std::string_view name = pretty_function.substr(start, stop - start);
  // Go names a type by its package and name: keep the last two scopes.
  std::vector<std::string_view> parts;
  // Splits at each :: outside brackets: a::b::Map<c::D> yields a, b and Map<c::D>, and the last
  // two are joined as b.Map<c::D>.
  depth = 0;
  size_t from = 0;
  for (size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && k + 1 < name.size() && name[k + 1] == ':') {
      parts.push_back(name.substr(from, k - from));
      from = k + 2;
      // Together with the loop's own step this passes both colons.
      ++k;
    }
  }
  parts.push_back(name.substr(from));
  // A type outside any scope, such as int, has a single part and gets no prefix.
  if (parts.size() >= 2) {
    out.append(parts[parts.size() - 2]);
    out += '.';
  }
  out.append(parts.back());
}

// ---- Printable code points ------------------------------------------------------------------

namespace {

struct RuneRange {
  // Both ends belong to the range, so a single code point has lo == hi. The ranges in the table
  // must stay sorted and apart, because IsPrint finds its one candidate by binary search.
  char32_t lo, hi;
};

// Letters, marks, numbers, punctuation, symbols and U+0020: the code points %q keeps as they
// are (Go's strconv.IsPrint), generated from the Unicode character database.
constexpr RuneRange kPrintable[] = {
    {0x20, 0x7E}, {0xA1, 0xAC}, {0xAE, 0x377}, {0x37A, 0x37F}, {0x384, 0x38A}, {0x38C, 0x38C},
    {0x38E, 0x3A1}, {0x3A3, 0x52F}, {0x531, 0x556}, {0x559, 0x58A}, {0x58D, 0x58F},
    {0x591, 0x5C7}, {0x5D0, 0x5EA}, {0x5EF, 0x5F4}, {0x606, 0x61B}, {0x61D, 0x6DC},
    {0x6DE, 0x70D}, {0x710, 0x74A}, {0x74D, 0x7B1}, {0x7C0, 0x7FA}, {0x7FD, 0x82D},
    {0x830, 0x83E}, {0x840, 0x85B}, {0x85E, 0x85E}, {0x860, 0x86A}, {0x870, 0x88E},
    {0x898, 0x8E1}, {0x8E3, 0x983}, {0x985, 0x98C}, {0x98F, 0x990}, {0x993, 0x9A8},
    {0x9AA, 0x9B0}, {0x9B2, 0x9B2}, {0x9B6, 0x9B9}, {0x9BC, 0x9C4}, {0x9C7, 0x9C8},
    {0x9CB, 0x9CE}, {0x9D7, 0x9D7}, {0x9DC, 0x9DD}, {0x9DF, 0x9E3}, {0x9E6, 0x9FE},
    {0xA01, 0xA03}, {0xA05, 0xA0A}, {0xA0F, 0xA10}, {0xA13, 0xA28}, {0xA2A, 0xA30},
    {0xA32, 0xA33}, {0xA35, 0xA36}, {0xA38, 0xA39}, {0xA3C, 0xA3C}, {0xA3E, 0xA42},
    {0xA47, 0xA48}, {0xA4B, 0xA4D}, {0xA51, 0xA51}, {0xA59, 0xA5C}, {0xA5E, 0xA5E},
    {0xA66, 0xA76}, {0xA81, 0xA83}, {0xA85, 0xA8D}, {0xA8F, 0xA91}, {0xA93, 0xAA8},
    {0xAAA, 0xAB0}, {0xAB2, 0xAB3}, {0xAB5, 0xAB9}, {0xABC, 0xAC5}, {0xAC7, 0xAC9},
    {0xACB, 0xACD}, {0xAD0, 0xAD0}, {0xAE0, 0xAE3}, {0xAE6, 0xAF1}, {0xAF9, 0xAFF},
    {0xB01, 0xB03}, {0xB05, 0xB0C}, {0xB0F, 0xB10}, {0xB13, 0xB28}, {0xB2A, 0xB30},
    {0xB32, 0xB33}, {0xB35, 0xB39}, {0xB3C, 0xB44}, {0xB47, 0xB48}, {0xB4B, 0xB4D},
    {0xB55, 0xB57}, {0xB5C, 0xB5D}, {0xB5F, 0xB63}, {0xB66, 0xB77}, {0xB82, 0xB83},
    {0xB85, 0xB8A}, {0xB8E, 0xB90}, {0xB92, 0xB95}, {0xB99, 0xB9A}, {0xB9C, 0xB9C},
    {0xB9E, 0xB9F}, {0xBA3, 0xBA4}, {0xBA8, 0xBAA}, {0xBAE, 0xBB9}, {0xBBE, 0xBC2},
    {0xBC6, 0xBC8}, {0xBCA, 0xBCD}, {0xBD0, 0xBD0}, {0xBD7, 0xBD7}, {0xBE6, 0xBFA},
    {0xC00, 0xC0C}, {0xC0E, 0xC10}, {0xC12, 0xC28}, {0xC2A, 0xC39}, {0xC3C, 0xC44},
    {0xC46, 0xC48}, {0xC4A, 0xC4D}, {0xC55, 0xC56}, {0xC58, 0xC5A}, {0xC5D, 0xC5D},
    {0xC60, 0xC63}, {0xC66, 0xC6F}, {0xC77, 0xC8C}, {0xC8E, 0xC90}, {0xC92, 0xCA8},
    {0xCAA, 0xCB3}, {0xCB5, 0xCB9}, {0xCBC, 0xCC4}, {0xCC6, 0xCC8}, {0xCCA, 0xCCD},
    {0xCD5, 0xCD6}, {0xCDD, 0xCDE}, {0xCE0, 0xCE3}, {0xCE6, 0xCEF}, {0xCF1, 0xCF2},
    {0xD00, 0xD0C}, {0xD0E, 0xD10}, {0xD12, 0xD44}, {0xD46, 0xD48}, {0xD4A, 0xD4F},
    {0xD54, 0xD63}, {0xD66, 0xD7F}, {0xD81, 0xD83}, {0xD85, 0xD96}, {0xD9A, 0xDB1},
    {0xDB3, 0xDBB}, {0xDBD, 0xDBD}, {0xDC0, 0xDC6}, {0xDCA, 0xDCA}, {0xDCF, 0xDD4},
    {0xDD6, 0xDD6}, {0xDD8, 0xDDF}, {0xDE6, 0xDEF}, {0xDF2, 0xDF4}, {0xE01, 0xE3A},
    {0xE3F, 0xE5B}, {0xE81, 0xE82}, {0xE84, 0xE84}, {0xE86, 0xE8A}, {0xE8C, 0xEA3},
    {0xEA5, 0xEA5}, {0xEA7, 0xEBD}, {0xEC0, 0xEC4}, {0xEC6, 0xEC6}, {0xEC8, 0xECD},
    {0xED0, 0xED9}, {0xEDC, 0xEDF}, {0xF00, 0xF47}, {0xF49, 0xF6C}, {0xF71, 0xF97},
    {0xF99, 0xFBC}, {0xFBE, 0xFCC}, {0xFCE, 0xFDA}, {0x1000, 0x10C5}, {0x10C7, 0x10C7},
    {0x10CD, 0x10CD}, {0x10D0, 0x1248}, {0x124A, 0x124D}, {0x1250, 0x1256}, {0x1258, 0x1258},
    {0x125A, 0x125D}, {0x1260, 0x1288}, {0x128A, 0x128D}, {0x1290, 0x12B0}, {0x12B2, 0x12B5},
    {0x12B8, 0x12BE}, {0x12C0, 0x12C0}, {0x12C2, 0x12C5}, {0x12C8, 0x12D6}, {0x12D8, 0x1310},
    {0x1312, 0x1315}, {0x1318, 0x135A}, {0x135D, 0x137C}, {0x1380, 0x1399}, {0x13A0, 0x13F5},
    {0x13F8, 0x13FD}, {0x1400, 0x167F}, {0x1681, 0x169C}, {0x16A0, 0x16F8}, {0x1700, 0x1715},
    {0x171F, 0x1736}, {0x1740, 0x1753}, {0x1760, 0x176C}, {0x176E, 0x1770}, {0x1772, 0x1773},
    {0x1780, 0x17DD}, {0x17E0, 0x17E9}, {0x17F0, 0x17F9}, {0x1800, 0x180D}, {0x180F, 0x1819},
    {0x1820, 0x1878}, {0x1880, 0x18AA}, {0x18B0, 0x18F5}, {0x1900, 0x191E}, {0x1920, 0x192B},
    {0x1930, 0x193B}, {0x1940, 0x1940}, {0x1944, 0x196D}, {0x1970, 0x1974}, {0x1980, 0x19AB},
    {0x19B0, 0x19C9}, {0x19D0, 0x19DA}, {0x19DE, 0x1A1B}, {0x1A1E, 0x1A5E}, {0x1A60, 0x1A7C},
    {0x1A7F, 0x1A89}, {0x1A90, 0x1A99}, {0x1AA0, 0x1AAD}, {0x1AB0, 0x1ACE}, {0x1B00, 0x1B4C},
    {0x1B50, 0x1B7E}, {0x1B80, 0x1BF3}, {0x1BFC, 0x1C37}, {0x1C3B, 0x1C49}, {0x1C4D, 0x1C88},
    {0x1C90, 0x1CBA}, {0x1CBD, 0x1CC7}, {0x1CD0, 0x1CFA}, {0x1D00, 0x1F15}, {0x1F18, 0x1F1D},
    {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57}, {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B},
    {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4}, {0x1FB6, 0x1FC4}, {0x1FC6, 0x1FD3},
    {0x1FD6, 0x1FDB}, {0x1FDD, 0x1FEF}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFE}, {0x2010, 0x2027},
    {0x2030, 0x205E}, {0x2070, 0x2071}, {0x2074, 0x208E}, {0x2090, 0x209C}, {0x20A0, 0x20C0},
    {0x20D0, 0x20F0}, {0x2100, 0x218B}, {0x2190, 0x2426}, {0x2440, 0x244A}, {0x2460, 0x2B73},
    {0x2B76, 0x2B95}, {0x2B97, 0x2CF3}, {0x2CF9, 0x2D25}, {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D},
    {0x2D30, 0x2D67}, {0x2D6F, 0x2D70}, {0x2D7F, 0x2D96}, {0x2DA0, 0x2DA6}, {0x2DA8, 0x2DAE},
    {0x2DB0, 0x2DB6}, {0x2DB8, 0x2DBE}, {0x2DC0, 0x2DC6}, {0x2DC8, 0x2DCE}, {0x2DD0, 0x2DD6},
    {0x2DD8, 0x2DDE}, {0x2DE0, 0x2E5D}, {0x2E80, 0x2E99}, {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5},
    {0x2FF0, 0x2FFB}, {0x3001, 0x303F}, {0x3041, 0x3096}, {0x3099, 0x30FF}, {0x3105, 0x312F},
    {0x3131, 0x318E}, {0x3190, 0x31E3}, {0x31F0, 0x321E}, {0x3220, 0xA48C}, {0xA490, 0xA4C6},
    {0xA4D0, 0xA62B}, {0xA640, 0xA6F7}, {0xA700, 0xA7CA}, {0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3},
    {0xA7D5, 0xA7D9}, {0xA7F2, 0xA82C}, {0xA830, 0xA839}, {0xA840, 0xA877}, {0xA880, 0xA8C5},
    {0xA8CE, 0xA8D9}, {0xA8E0, 0xA953}, {0xA95F, 0xA97C}, {0xA980, 0xA9CD}, {0xA9CF, 0xA9D9},
    {0xA9DE, 0xA9FE}, {0xAA00, 0xAA36}, {0xAA40, 0xAA4D}, {0xAA50, 0xAA59}, {0xAA5C, 0xAAC2},
    {0xAADB, 0xAAF6}, {0xAB01, 0xAB06}, {0xAB09, 0xAB0E}, {0xAB11, 0xAB16}, {0xAB20, 0xAB26},
    {0xAB28, 0xAB2E}, {0xAB30, 0xAB6B}, {0xAB70, 0xABED}, {0xABF0, 0xABF9}, {0xAC00, 0xD7A3},
    {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D}, {0xFA70, 0xFAD9}, {0xFB00, 0xFB06},
    {0xFB13, 0xFB17}, {0xFB1D, 0xFB36}, {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41},
    {0xFB43, 0xFB44}, {0xFB46, 0xFBC2}, {0xFBD3, 0xFD8F}, {0xFD92, 0xFDC7}, {0xFDCF, 0xFDCF},
    {0xFDF0, 0xFE19}, {0xFE20, 0xFE52}, {0xFE54, 0xFE66}, {0xFE68, 0xFE6B}, {0xFE70, 0xFE74},
    {0xFE76, 0xFEFC}, {0xFF01, 0xFFBE}, {0xFFC2, 0xFFC7}, {0xFFCA, 0xFFCF}, {0xFFD2, 0xFFD7},
    {0xFFDA, 0xFFDC}, {0xFFE0, 0xFFE6}, {0xFFE8, 0xFFEE}, {0xFFFC, 0xFFFD}, {0x10000, 0x1000B},
    {0x1000D, 0x10026}, {0x10028, 0x1003A}, {0x1003C, 0x1003D}, {0x1003F, 0x1004D},
    {0x10050, 0x1005D}, {0x10080, 0x100FA}, {0x10100, 0x10102}, {0x10107, 0x10133},
    {0x10137, 0x1018E}, {0x10190, 0x1019C}, {0x101A0, 0x101A0}, {0x101D0, 0x101FD},
    {0x10280, 0x1029C}, {0x102A0, 0x102D0}, {0x102E0, 0x102FB}, {0x10300, 0x10323},
    {0x1032D, 0x1034A}, {0x10350, 0x1037A}, {0x10380, 0x1039D}, {0x1039F, 0x103C3},
    {0x103C8, 0x103D5}, {0x10400, 0x1049D}, {0x104A0, 0x104A9}, {0x104B0, 0x104D3},
    {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563}, {0x1056F, 0x1057A},
    {0x1057C, 0x1058A}, {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1},
    {0x105A3, 0x105B1}, {0x105B3, 0x105B9}, {0x105BB, 0x105BC}, {0x10600, 0x10736},
    {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785}, {0x10787, 0x107B0},
    {0x107B2, 0x107BA}, {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835},
    {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855}, {0x10857, 0x1089E},
    {0x108A7, 0x108AF}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5}, {0x108FB, 0x1091B},
    {0x1091F, 0x10939}, {0x1093F, 0x1093F}, {0x10980, 0x109B7}, {0x109BC, 0x109CF},
    {0x109D2, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A13}, {0x10A15, 0x10A17},
    {0x10A19, 0x10A35}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A48}, {0x10A50, 0x10A58},
    {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6}, {0x10AEB, 0x10AF6}, {0x10B00, 0x10B35},
    {0x10B39, 0x10B55}, {0x10B58, 0x10B72}, {0x10B78, 0x10B91}, {0x10B99, 0x10B9C},
    {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2},
    {0x10CFA, 0x10D27}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9},
    {0x10EAB, 0x10EAD}, {0x10EB0, 0x10EB1}, {0x10F00, 0x10F27}, {0x10F30, 0x10F59},
    {0x10F70, 0x10F89}, {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6}, {0x11000, 0x1104D},
    {0x11052, 0x11075}, {0x1107F, 0x110BC}, {0x110BE, 0x110C2}, {0x110D0, 0x110E8},
    {0x110F0, 0x110F9}, {0x11100, 0x11134}, {0x11136, 0x11147}, {0x11150, 0x11176},
    {0x11180, 0x111DF}, {0x111E1, 0x111F4}, {0x11200, 0x11211}, {0x11213, 0x1123E},
    {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D}, {0x1128F, 0x1129D},
    {0x1129F, 0x112A9}, {0x112B0, 0x112EA}, {0x112F0, 0x112F9}, {0x11300, 0x11303},
    {0x11305, 0x1130C}, {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330},
    {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133B, 0x11344}, {0x11347, 0x11348},
    {0x1134B, 0x1134D}, {0x11350, 0x11350}, {0x11357, 0x11357}, {0x1135D, 0x11363},
    {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11400, 0x1145B}, {0x1145D, 0x11461},
    {0x11480, 0x114C7}, {0x114D0, 0x114D9}, {0x11580, 0x115B5}, {0x115B8, 0x115DD},
    {0x11600, 0x11644}, {0x11650, 0x11659}, {0x11660, 0x1166C}, {0x11680, 0x116B9},
    {0x116C0, 0x116C9}, {0x11700, 0x1171A}, {0x1171D, 0x1172B}, {0x11730, 0x11746},
    {0x11800, 0x1183B}, {0x118A0, 0x118F2}, {0x118FF, 0x11906}, {0x11909, 0x11909},
    {0x1190C, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935}, {0x11937, 0x11938},
    {0x1193B, 0x11946}, {0x11950, 0x11959}, {0x119A0, 0x119A7}, {0x119AA, 0x119D7},
    {0x119DA, 0x119E4}, {0x11A00, 0x11A47}, {0x11A50, 0x11AA2}, {0x11AB0, 0x11AF8},
    {0x11C00, 0x11C08}, {0x11C0A, 0x11C36}, {0x11C38, 0x11C45}, {0x11C50, 0x11C6C},
    {0x11C70, 0x11C8F}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06},
    {0x11D08, 0x11D09}, {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D},
    {0x11D3F, 0x11D47}, {0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68},
    {0x11D6A, 0x11D8E}, {0x11D90, 0x11D91}, {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9},
    {0x11EE0, 0x11EF8}, {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FF1}, {0x11FFF, 0x12399},
    {0x12400, 0x1246E}, {0x12470, 0x12474}, {0x12480, 0x12543}, {0x12F90, 0x12FF2},
    {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E},
    {0x16A60, 0x16A69}, {0x16A6E, 0x16ABE}, {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED},
    {0x16AF0, 0x16AF5}, {0x16B00, 0x16B45}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61},
    {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F}, {0x16E40, 0x16E9A}, {0x16F00, 0x16F4A},
    {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1},
    {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3},
    {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B150, 0x1B152},
    {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C},
    {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1BC9C, 0x1BC9F}, {0x1CF00, 0x1CF2D},
    {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3}, {0x1D000, 0x1D0F5}, {0x1D100, 0x1D126},
    {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245}, {0x1D2E0, 0x1D2F3},
    {0x1D300, 0x1D356}, {0x1D360, 0x1D378}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C},
    {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC},
    {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505},
    {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539},
    {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546}, {0x1D54A, 0x1D550},
    {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D7CB}, {0x1D7CE, 0x1DA8B}, {0x1DA9B, 0x1DA9F},
    {0x1DAA1, 0x1DAAF}, {0x1DF00, 0x1DF1E}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018},
    {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E100, 0x1E12C},
    {0x1E130, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F}, {0x1E290, 0x1E2AE},
    {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB},
    {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8D6},
    {0x1E900, 0x1E94B}, {0x1E950, 0x1E959}, {0x1E95E, 0x1E95F}, {0x1EC71, 0x1ECB4},
    {0x1ED01, 0x1ED3D}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22},
    {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37},
    {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47},
    {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52},
    {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B},
    {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64},
    {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C},
    {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3},
    {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1EEF0, 0x1EEF1}, {0x1F000, 0x1F02B},
    {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF}, {0x1F0C1, 0x1F0CF},
    {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD}, {0x1F1E6, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F6D7},
    {0x1F6DD, 0x1F6EC}, {0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F773}, {0x1F780, 0x1F7D8},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F800, 0x1F80B}, {0x1F810, 0x1F847},
    {0x1F850, 0x1F859}, {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1},
    {0x1F900, 0x1FA53}, {0x1FA60, 0x1FA6D}, {0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7C},
    {0x1FA80, 0x1FA86}, {0x1FA90, 0x1FAAC}, {0x1FAB0, 0x1FABA}, {0x1FAC0, 0x1FAC5},
    {0x1FAD0, 0x1FAD9}, {0x1FAE0, 0x1FAE7}, {0x1FAF0, 0x1FAF6}, {0x1FB00, 0x1FB92},
    {0x1FB94, 0x1FBCA}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0xE0100, 0xE01EF},
};

bool IsPrint(char32_t r) {
  // The first range, which holds every printable ASCII character, without the search.
  if (r < 0x80) return r >= 0x20 && r <= 0x7E;
  // Finds the first range that starts after r, so the range before it is the sole one that can
  // hold r. For U+00AD that is 0xA1 to 0xAC, which ends too early, so the character counts as not
  // printable.
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

}  // namespace
}  // namespace fmt_internal
}  // namespace brova
