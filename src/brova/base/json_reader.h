// The low-level half of the JSON decoder. Input is first checked whole (Validate), so that a
// syntax error is reported as such even when a field before it would not fit its type, and
// so that the depth limit holds before any decoding recursion starts. The Reader then pulls
// tokens from the checked text; it trusts the grammar but never reads out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace brova::json {

// Nested arrays and objects allowed by default.
inline constexpr int kMaxDepth = 128;

// The kind of the next value.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd };

// "string", "number", "bool", "array", "object" (as type errors name what was found).
std::string_view KindName(Kind k);

// Checks that text is exactly one JSON value with white space around it, nested at most
// max_depth deep. Errors use Go's texts ("unexpected end of JSON input", "invalid character
// 'x' looking for beginning of value", "exceeded max depth").
Error Validate(std::string_view text, int max_depth = kMaxDepth);

class Reader {
 public:
  // text must have passed Validate.
  explicit Reader(std::string_view text) : in_(text) {}

  // The kind of the next value (white space skipped).
  Kind Peek();
  // Skips the next value whole.
  void SkipValue();
  // The bytes of the next value, which is skipped.
  std::string_view RawValue();
  // The next value, a true or false literal.
  bool Bool();
  // The next value, a number: its literal text.
  std::string_view Number();
  // The next value, a string, unquoted: a view into the input when it holds no escapes and
  // is valid UTF-8, else into scratch. Invalid UTF-8 and lone surrogates become U+FFFD.
  std::string_view String(std::string& scratch);

  // Enters the object that is the next value; NextKey then yields its keys in turn (the
  // caller reads or skips each key's value) and returns false after the closing brace.
  void BeginObject();
  bool NextKey(std::string& scratch, std::string_view& key);
  // The same for arrays: NextElement is true while an element follows.
  void BeginArray();
  bool NextElement();

 private:
  void SkipSpace();
  char At(size_t i) const { return i < in_.size() ? in_[i] : '\0'; }

  std::string_view in_;
  size_t pos_ = 0;
};

// Standard base64 with padding; errors "illegal base64 data at input byte N".
Result<Bytes> DecodeBase64(std::string_view text);

// An RFC 3339 date and time ("2026-12-19T02:21:55.123456789Z", any offset, fraction
// optional) within Time's range.
Result<Time> ParseTime(std::string_view text);

}  // namespace brova::json
