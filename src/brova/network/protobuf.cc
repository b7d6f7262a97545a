/*
 * Holds the parts of the protobuf codec that need no template: the multi-byte varint reader, the
 * skipping of unwanted values, and the building of error texts. The templates in the header call
 * in here when the one-byte fast path does not apply, when a key matches no field, or when
 * something fails. Error builders return a new Error around the cause they are given, so callers
 * can add context level by level.
 */
#include "brova/network/protobuf.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>

namespace brova::network::pb {

// Gathers seven bits per byte, lowest group first: AC 02 gives 0x2C, then 2 << 7, so 300. On
// failure v is untouched, but the bytes read so far stay consumed.
bool Reader::VarintSlow(uint64_t& v) {
  uint64_t result = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p_ == end_) return false;
    const uint8_t byte = *p_++;
    // The tenth byte may only hold the top bit of a 64-bit value.
    if (shift == 63 && byte > 1) return false;
    result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) {
      v = result;
      return true;
    }
  }
  return false;
}

Error Reader::Skip(uint32_t wire) {
  switch (wire) {
    case kVarint: {
      uint64_t v;
      if (!Varint(v)) return Malformed("bad protobuf varint value");
      return {};
    }
    case kFixed64: {
      uint64_t v;
      if (!LittleEndian(v)) return Malformed("bad protobuf 64-bit value");
      return {};
    }
    case kLength: {
      ByteView b;
      return ReadLength(*this, b);
    }
    case kFixed32: {
      uint32_t v;
      if (!LittleEndian(v)) return Malformed("bad protobuf 32-bit value");
      return {};
    }
    // Wire types 3, 4, 6 and 7 have no length this reader can work out, so decoding has to stop
    // here.
    default:
      return Malformed("unknown protobuf wire-type");
  }
}

std::string TypeName(std::type_index type) {
  int status = 0;
  // The demangler returns memory from malloc, hence std::free as deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

Error Malformed(const char* text) { return Error::New(text); }

Error InField(const Error& cause, std::string_view field) {
  std::string text = cause.Message();
  text += " (field ";
  text += field;
  text += ')';
  return Error::Wrap(std::move(text), cause);
}

Error DecodingField(std::string_view field, uint32_t number, const Error& cause) {
  std::string text = "Error while decoding field {Name:";
  text += field;
  text += " ID:";
  text += std::to_string(number);
  text += "}: ";
  text += cause.Message();
  return Error::Wrap(std::move(text), cause);
}

Error NoConstructor(std::type_index type) {
  return Error::New("no constructor for interface " + TypeName(type));
}

Error TooDeep() { return Error::New("protobuf: nesting too deep"); }

}  // namespace brova::network::pb
