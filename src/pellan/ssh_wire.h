// The SSH wire encoding (RFC 4251): 32-bit numbers, length-prefixed strings and mpints, as
// public key blobs, signatures and the OpenSSH private-key format are made of.
//
// Plain values: a writer or reader belongs to one task.
#pragma once

#include <cstdint>
#include <string_view>

#include "brova/base/kinds.h"

namespace pellan {

class SshWriter {
 public:
  void U32(uint32_t v);
  void Byte(uint8_t v) { out_.push_back(v); }
  void Raw(brova::ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void String(brova::ByteView b);
  void String(std::string_view s);
  // A non-negative number from its big-endian magnitude (leading zeros dropped, a zero byte
  // added where the top bit is set).
  void Mpint(brova::ByteView magnitude);
  size_t size() const { return out_.size(); }
  const brova::Bytes& bytes() const { return out_; }
  brova::Bytes Take() { return std::move(out_); }

 private:
  brova::Bytes out_;
};

// Every read is checked: false, and nothing taken, when the input is too short.
class SshReader {
 public:
  explicit SshReader(brova::ByteView in) : in_(in) {}
  bool U32(uint32_t& v);
  bool String(brova::ByteView& v);
  bool Text(std::string_view& v);
  // A non-negative mpint as its magnitude without leading zeros; negatives are refused.
  bool Mpint(brova::ByteView& magnitude);
  bool Raw(size_t n, brova::ByteView& v);
  bool Empty() const { return in_.empty(); }
  brova::ByteView Rest() const { return in_; }

 private:
  brova::ByteView in_;
};

}  // namespace pellan
