/*
 * Checks JSON text by recursive descent, then pulls values out of it token by token, and turns
 * base64 and RFC 3339 text into bytes and times. Validate runs a Validator over the whole input
 * and returns the first syntax error. A Reader walks the text with one cursor, pos_, and reports
 * no errors of its own. Callers Peek at the kind, call the matching read, and loop on NextKey or
 * NextElement inside containers, so the order of calls has to follow the text.
 */
#include "brova/base/json_reader.h"

#include "brova/base/utf8.h"

#include <algorithm>

#include "brova/base/format.h"
#include "brova/base/json_writer.h"

namespace brova::json {
namespace {

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as Go's scanner quotes it: 'x', '\n', '\x01', '"', '\''.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c == '\\') return "'\\\\'";
  std::string out = "'";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += Sprintf("\\x%02x", static_cast<unsigned>(c));
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c < 0xA0 || c == 0xAD) {
        // A lone byte reads as the Latin-1 code point; these ones do not print.
        out += Sprintf("\\u%04x", static_cast<unsigned>(c));
      } else {
        utf8::Append(out, c);
      }
  }
  out += "'";
  return out;
}

const Error& ErrEnd() {
  static const Error err = Error::New("unexpected end of JSON input");
  return err;
}

// Checks one value by recursive descent; the depth limit bounds the recursion.
class Validator {
 public:
  Validator(std::string_view in, int max_depth) : in_(in), max_depth_(max_depth) {}

  Error Run() {
    SkipSpace();
    if (Error e = Value(0)) return e;
    SkipSpace();
    if (pos_ < in_.size()) return Invalid("after top-level value");
    return {};
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  // Reads without a bounds check, so AtEnd must be ruled out first. Invalid quotes this byte, so
  // pos_ has to stand on the offending one when it is called.
  char Cur() const { return in_[pos_]; }
  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }
  Error Invalid(std::string_view context) const {
    return Error::New("invalid character " + QuoteChar(static_cast<unsigned char>(Cur())) + " " +
                      std::string(context));
  }

  // Picks the rule from the first byte but leaves pos_ on it for that rule to consume. depth
  // counts the containers already open, so the outermost one runs at depth 1: with max_depth 1,
  // "[]" passes and "[[]]" fails.
  Error Value(int depth) {
    if (AtEnd()) return ErrEnd();
    switch (Cur()) {
      case '{': return Object(depth + 1);
      case '[': return Array(depth + 1);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default:
        if (Cur() == '-' || IsDigit(Cur())) return Number();
        return Invalid("looking for beginning of value");
    }
  }

  // Each pass of the loop reads Cur() at once for the key's quote, so the end of input is checked
  // before the loop and again after a comma. A trailing comma therefore fails at the closing
  // brace.
  Error Object(int depth) {
    if (depth > max_depth_) return Error::New("exceeded max depth");
    ++pos_;
    SkipSpace();
    if (AtEnd()) return ErrEnd();
    if (Cur() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      if (Cur() != '"') return Invalid("looking for beginning of object key string");
      if (Error e = String()) return e;
      SkipSpace();
      if (AtEnd()) return ErrEnd();
      if (Cur() != ':') return Invalid("after object key");
      ++pos_;
      SkipSpace();
      if (Error e = Value(depth)) return e;
      SkipSpace();
      if (AtEnd()) return ErrEnd();
      if (Cur() == '}') {
        ++pos_;
        return {};
      }
      if (Cur() != ',') return Invalid("after object key:value pair");
      ++pos_;
      SkipSpace();
      if (AtEnd()) return ErrEnd();
    }
  }

  Error Array(int depth) {
    if (depth > max_depth_) return Error::New("exceeded max depth");
    ++pos_;
    SkipSpace();
    if (AtEnd()) return ErrEnd();
    if (Cur() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      // Value checks for the end of input itself, so no check follows the comma below. In "[1,]"
      // it refuses the bracket.
      if (Error e = Value(depth)) return e;
      SkipSpace();
      if (AtEnd()) return ErrEnd();
      if (Cur() == ']') {
        ++pos_;
        return {};
      }
      if (Cur() != ',') return Invalid("after array element");
      ++pos_;
      SkipSpace();
    }
  }

  // Checks form only: malformed UTF-8 and lone surrogate escapes pass here, and Reader::String
  // later replaces them with U+FFFD.
  Error String() {
    ++pos_;
    for (;;) {
      if (AtEnd()) return ErrEnd();
      const unsigned char c = static_cast<unsigned char>(Cur());
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return ErrEnd();
      const char e = Cur();
      if (e == 'u') {
        ++pos_;
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (AtEnd()) return ErrEnd();
          if (HexValue(Cur()) < 0) return Invalid("in \\u hexadecimal character escape");
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return Invalid("in string escape code");
      }
      ++pos_;
    }
  }

  void Digits() {
    while (!AtEnd() && IsDigit(Cur())) ++pos_;
  }

  // Stops at the first byte that cannot continue the number and leaves it to the caller. A leading
  // zero ends the integer part, so "01" reads as "0" and Run then refuses the '1' after the value.
  Error Number() {
    if (Cur() == '-') {
      ++pos_;
      if (AtEnd()) return ErrEnd();
      if (!IsDigit(Cur())) return Invalid("in numeric literal");
    }
    if (Cur() == '0') {
      ++pos_;
    } else {
      Digits();
    }
    if (!AtEnd() && Cur() == '.') {
      ++pos_;
      if (AtEnd()) return ErrEnd();
      if (!IsDigit(Cur())) return Invalid("after decimal point in numeric literal");
      Digits();
    }
    if (!AtEnd() && (Cur() == 'e' || Cur() == 'E')) {
      ++pos_;
      if (AtEnd()) return ErrEnd();
      if (Cur() == '+' || Cur() == '-') {
        ++pos_;
        if (AtEnd()) return ErrEnd();
      }
      if (!IsDigit(Cur())) return Invalid("in exponent of numeric literal");
      Digits();
    }
    return {};
  }

  Error Literal(std::string_view word) {
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (AtEnd()) return ErrEnd();
      if (Cur() != word[i]) {
        return Invalid("in literal " + std::string(word) + " (expecting " +
                       QuoteChar(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    return {};
  }

  std::string_view in_;
  size_t pos_ = 0;
  int max_depth_;
};

// Needs i below s.size(). Valid non-ASCII characters take at least two bytes, so a decoded size of
// 1 at a byte of 0x80 or above means malformed input; that one byte is replaced and decoding
// resumes at the next.
void AppendUtf8Checked(std::string& out, std::string_view s, size_t& i) {
  const size_t n = utf8::Decode(s, i).size;
  if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
    utf8::Append(out, 0xFFFD);
  } else {
    out.append(s.substr(i, n));
  }
  i += n;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error BadBase64(size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

// Proleptic Gregorian date to days since 1970-01-01 (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative y is shifted to round down. January of year 0
  // has y = -1, giving era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const uint64_t yoe = static_cast<uint64_t>(y - era * 400);
  const uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// m indexes the table and must be 1 to 12, so ParseTime has to check the month before the day.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads n decimal digits at text[pos]; false when they are not all there.
bool ReadFixed(std::string_view text, size_t& pos, int n, int64_t& out) {
  if (pos + static_cast<size_t>(n) > text.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[pos + static_cast<size_t>(i)];
    if (!IsDigit(c)) return false;
    out = out * 10 + (c - '0');
  }
  // pos moves only after all n digits are read, so a failed call leaves it in place, though out
  // may have changed.
  pos += static_cast<size_t>(n);
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
    case Kind::kEnd: break;
  }
  return "end of input";
}

Error Validate(std::string_view text, int max_depth) {
  return Validator(text, max_depth).Run();
}

void Reader::SkipSpace() {
  while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
}

// Moves pos_ over white space only, so repeated calls agree. At gives a zero byte past the end,
// and that, like a closing bracket or another byte that starts no value, yields kEnd.
Kind Reader::Peek() {
  SkipSpace();
  switch (At(pos_)) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: return At(pos_) == '-' || IsDigit(At(pos_)) ? Kind::kNumber : Kind::kEnd;
  }
}

// At kEnd only white space is skipped. Containers use a counter instead of recursion, and both
// bracket kinds share it because Validate has already matched them.
void Reader::SkipValue() {
  const Kind k = Peek();
  if (k == Kind::kEnd) return;
  if (k == Kind::kString) {
    std::string unused;
    String(unused);
    return;
  }
  if (k != Kind::kArray && k != Kind::kObject) {
    // Literals and numbers: letters, digits and the signs and dots of a number.
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || c == 'E' || c == '+' || c == '-' ||
            c == '.')) {
        break;
      }
      ++pos_;
    }
    return;
  }
  int depth = 0;
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    // Strings are stepped over whole, so brackets inside them do not change the depth. A backslash
    // counts for two bytes, which keeps an escaped quote from ending the string.
    if (c == '"') {
      ++pos_;
      while (pos_ < in_.size() && in_[pos_] != '"') pos_ += in_[pos_] == '\\' ? 2 : 1;
      pos_ = std::min(pos_ + 1, in_.size());
      continue;
    }
    ++pos_;
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return;
    }
  }
}

std::string_view Reader::RawValue() {
  SkipSpace();
  const size_t start = pos_;
  SkipValue();
  return in_.substr(start, pos_ - start);
}

bool Reader::Bool() {
  SkipSpace();
  // Only the first letter is tested: any byte but 't' reads as false and moves up to five bytes,
  // so the kind must be known beforehand.
  const bool v = At(pos_) == 't';
  pos_ = std::min(pos_ + (v ? 4 : 5), in_.size());
  return v;
}

std::string_view Reader::Number() {
  SkipSpace();
  const size_t start = pos_;
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (!(IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
    ++pos_;
  }
  return in_.substr(start, pos_ - start);
}

// If only unescaped ASCII lies before the closing quote, returns a slice of the input and leaves
// scratch alone. Otherwise the part scanned so far is copied to scratch and the rest is appended
// decoded; valid non-ASCII text goes this way too, since its UTF-8 is checked there. Such a result
// holds only until scratch changes.
std::string_view Reader::String(std::string& scratch) {
  SkipSpace();
  pos_ = std::min(pos_ + 1, in_.size());  // the opening quote
  const size_t start = pos_;
  while (pos_ < in_.size()) {
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      return in_.substr(start, pos_++ - start);
    }
    if (c == '\\' || c >= 0x80) break;
    ++pos_;
  }
  // Escapes or non-ASCII bytes: build the text.
  scratch.assign(in_.substr(start, pos_ - start));
  while (pos_ < in_.size()) {
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c >= 0x80) {
      AppendUtf8Checked(scratch, in_, pos_);
      continue;
    }
    if (c != '\\') {
      scratch.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    const char e = At(pos_ + 1);
    pos_ = std::min(pos_ + 2, in_.size());
    switch (e) {
      case 'b': scratch.push_back('\b'); continue;
      case 'f': scratch.push_back('\f'); continue;
      case 'n': scratch.push_back('\n'); continue;
      case 'r': scratch.push_back('\r'); continue;
      case 't': scratch.push_back('\t'); continue;
      case 'u': break;
      default: scratch.push_back(e); continue;
    }
    // Leaves pos_ alone, so a second escape can be examined before it is decided whether to
    // consume it.
    const auto hex4 = [&](size_t at, char32_t& out) {
      out = 0;
      for (size_t i = 0; i < 4; ++i) {
        const int h = HexValue(At(at + i));
        if (h < 0) return false;
        out = (out << 4) | static_cast<char32_t>(h);
      }
      return true;
    };
    char32_t r;
    if (!hex4(pos_, r)) {
      utf8::Append(scratch, 0xFFFD);
      continue;
    }
    pos_ = std::min(pos_ + 4, in_.size());
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate counts only with a low one escaped right after it.
      char32_t lo;
      if (At(pos_) == '\\' && At(pos_ + 1) == 'u' && hex4(pos_ + 2, lo) && lo >= 0xDC00 &&
          lo < 0xE000) {
        pos_ = std::min(pos_ + 6, in_.size());
        r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        r = 0xFFFD;
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = 0xFFFD;
    }
    utf8::Append(scratch, r);
  }
  return scratch;
}

void Reader::BeginObject() {
  SkipSpace();
  pos_ = std::min(pos_ + 1, in_.size());
}

// Expects pos_ after the opening brace or after the previous value, so each value must be read or
// skipped before the next call. key may point into scratch and is lost when scratch is reused.
bool Reader::NextKey(std::string& scratch, std::string_view& key) {
  SkipSpace();
  if (At(pos_) == ',') {
    ++pos_;
    SkipSpace();
  }
  if (At(pos_) != '"') {
    pos_ = std::min(pos_ + 1, in_.size());  // the closing brace
    return false;
  }
  key = String(scratch);
  SkipSpace();
  if (At(pos_) == ':') ++pos_;
  return true;
}

void Reader::BeginArray() { BeginObject(); }

// Does not consume the element: a caller that neither reads nor skips it gets true again for the
// same one.
bool Reader::NextElement() {
  SkipSpace();
  if (At(pos_) == ',') {
    ++pos_;
    SkipSpace();
  }
  if (At(pos_) == ']' || pos_ >= in_.size()) {
    pos_ = std::min(pos_ + 1, in_.size());
    return false;
  }
  return true;
}

// Takes groups of four characters, six bits each. Empty text gives empty bytes, and a length that
// is no multiple of four fails at the text's end: "TWE" is refused at byte 3.
Result<Bytes> DecodeBase64(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = i + k;
      if (at >= text.size()) return Fail(BadBase64(at));
      if (text[at] == '=') {
        // Padding: only in the last two places of the last group, and both when two.
        if (k < 2) return Fail(BadBase64(at));
        if (k == 2 && (at + 1 >= text.size() || text[at + 1] != '=')) {
          return Fail(BadBase64(at + 1));
        }
        if (i + 4 != text.size()) return Fail(BadBase64(i + 4));
        break;
      }
      const int d = Base64Value(text[at]);
      if (d < 0) return Fail(BadBase64(at));
      v = (v << 6) | static_cast<uint32_t>(d);
      ++n;
    }
    // Lines up a short group as if it were full. For "TWE=", the values 19, 22 and 4 become
    // 0x4D6100, and n = 3 yields the two bytes 0x4D and 0x61.
    v <<= 6 * (4 - n);
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (n > 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (n > 3) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

Result<Time> ParseTime(std::string_view text) {
  const auto bad = [&](std::string_view what) {
    return Fail(Error::New(Sprintf("parsing time %q%s", text, what)));
  };
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!ReadFixed(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadFixed(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadFixed(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !ReadFixed(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadFixed(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadFixed(text, pos, 2, second)) {
    return bad(" as RFC 3339");
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
      // Digits past the ninth are below a nanosecond: dropped.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad(" as RFC 3339");
    // Scales a short fraction to nanoseconds: ".5" leaves 5 after one digit, and eight more
    // multiplications give 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int64_t sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!ReadFixed(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadFixed(text, pos, 2, om)) {
      return bad(" as RFC 3339");
    }
    if (oh > 23 || om > 59) return bad(": time zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  } else if (!Expect(text, pos, 'Z')) {
    return bad(" as RFC 3339");
  }
  if (pos != text.size()) return bad(" as RFC 3339: extra text");
  if (month < 1 || month > 12) return bad(": month out of range");
  if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) {
    return bad(": day out of range");
  }
  if (hour > 23) return bad(": hour out of range");
  if (minute > 59) return bad(": minute out of range");
  if (second > 59) return bad(": second out of range");
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields hold local time, which is UTC plus offset, so the offset is subtracted:
  // 02:00:00+02:00 is midnight UTC.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  int64_t ns;
  // Signed 64-bit nanoseconds reach about 292 years either side of 1970, so a four-digit year such
  // as 9999 fails here instead of wrapping.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return bad(": outside the representable range");
  }
  return Time(Duration(ns));
}

}  // namespace brova::json
