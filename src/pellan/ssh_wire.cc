#include "pellan/ssh_wire.h"

namespace pellan {

void SshWriter::U32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
}

void SshWriter::String(brova::ByteView b) {
  U32(static_cast<uint32_t>(b.size()));
  Raw(b);
}

void SshWriter::String(std::string_view s) {
  String(brova::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void SshWriter::Mpint(brova::ByteView magnitude) {
  size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  magnitude = magnitude.subspan(skip);
  const bool pad = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  U32(static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  Raw(magnitude);
}

bool SshReader::Raw(size_t n, brova::ByteView& v) {
  if (in_.size() < n) return false;
  v = in_.first(n);
  in_ = in_.subspan(n);
  return true;
}

bool SshReader::U32(uint32_t& v) {
  brova::ByteView b;
  if (!Raw(4, b)) return false;
  v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return true;
}

bool SshReader::String(brova::ByteView& v) {
  SshReader probe = *this;
  uint32_t n;
  if (!probe.U32(n) || !probe.Raw(n, v)) return false;
  *this = probe;
  return true;
}

bool SshReader::Text(std::string_view& v) {
  brova::ByteView b;
  if (!String(b)) return false;
  v = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  return true;
}

bool SshReader::Mpint(brova::ByteView& magnitude) {
  SshReader probe = *this;
  brova::ByteView b;
  if (!probe.String(b)) return false;
  if (!b.empty() && (b[0] & 0x80) != 0) return false;
  while (!b.empty() && b[0] == 0) b = b.subspan(1);
  magnitude = b;
  *this = probe;
  return true;
}

}  // namespace pellan
