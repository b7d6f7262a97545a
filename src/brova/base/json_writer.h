// The low-level half of the JSON encoder: tokens appended to one growing text. The record
// walk (json.h) decides what to write; this decides how each scalar looks, so that every
// node writes the same bytes for the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brova/base/kinds.h"

namespace brova::json {

class Writer {
 public:
  void Raw(std::string_view s) { out_.append(s); }
  void Char(char c) { out_.push_back(c); }
  void Null() { out_.append("null"); }
  void Bool(bool v) { out_.append(v ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back to the same value; fixed notation between 1e-6 and 1e21.
  // NaN and the infinities have no JSON form and are written as null.
  void Double(double v);
  void Float(float v);
  // A quoted, escaped text: <, >, & and U+2028/U+2029 escaped so the text can sit inside
  // HTML or JavaScript; invalid UTF-8 written as \ufffd.
  void String(std::string_view s);
  // A fixed byte array: an array of numbers, one per byte.
  void ByteNumbers(ByteView b);
  // A quoted standard base64 text with padding.
  void Base64(ByteView b);
  // A quoted RFC 3339 text in UTC with nanoseconds (trailing zeros of the fraction dropped).
  void TimeText(Time t);

  std::string& text() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};


// Standard base64 with padding.
std::string EncodeBase64(ByteView b);
// "2026-12-19T02:21:55.123456789Z" (the fraction without trailing zeros, absent when zero).
std::string FormatTime(Time t);

}  // namespace brova::json
