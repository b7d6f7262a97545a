/*
 * Turns records into bytes and back. aubiEncode builds a body from a header and a signature, and
 * aubiPut frames a body with height, mask and length. aubiParse and aubiComplete share one walker,
 * so the records that are read and the length a file is cut to always agree on where the last
 * complete record ends.
 */
#include "service/payload/aubi_record.h"

namespace service {

namespace {

// High byte first, keeping the low 16 bits: 300 becomes 1, 44. Lengths passed here must stay below
// 65536.
void put16(brova::Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(brova::Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put64(brova::Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
template <class Range>
void putRaw(brova::Bytes& out, const Range& r) {
  out.insert(out.end(), r.begin(), r.end());
}

// Walks the records; `each` gets every complete one. Returns the bytes they take.
template <class Fn>
size_t walk(brova::ByteView b, Fn&& each) {
  size_t at = 0;
  while (b.size() - at >= 7) {
    const uint32_t h = uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 |
                       uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]};
    const uint8_t bits = b[at + 4];
    const size_t l = size_t{b[at + 5]} << 8 | size_t{b[at + 6]};
    if (b.size() - at - 7 < l) break;
    each(h, bits, b.subspan(at + 7, l));
    at += 7 + l;
  }
  return at;
}

}  // namespace

std::optional<brova::Bytes> aubiEncode(const blockchain::ClockBlockHeader& hdr,
                                       brova::ByteView sig) {
  // Three fields at the limit give 87 + 3 * 4096 = 12375 bytes, which fits the two-byte length
  // that aubiPut writes.
  if (hdr.NodeID.size() > kAubiFieldMax || hdr.Address.size() > kAubiFieldMax ||
      sig.size() > kAubiFieldMax) {
    return std::nullopt;
  }
  brova::Bytes out;
  out.reserve(kAubiBodyFixed + hdr.NodeID.size() + hdr.Address.size() + sig.size());
  put16(out, hdr.NodeID.size());
  putRaw(out, hdr.NodeID);
  put16(out, hdr.Address.size());
  putRaw(out, hdr.Address);
  put32(out, hdr.Height);
  putRaw(out, hdr.NewBlockHash);
  // The cast keeps the bit pattern, so a negative timestamp is stored in two's complement.
  put64(out, static_cast<uint64_t>(hdr.Timestamp));
  out.push_back(hdr.IsFull ? 1 : 0);
  put32(out, hdr.Version);
  putRaw(out, hdr.RelSum);
  put16(out, sig.size());
  putRaw(out, sig);
  return out;
}

void aubiPut(brova::Bytes& out, const AUBIRecord& r) {
  put32(out, r.H);
  out.push_back(r.Bits);
  put16(out, r.Body.size());
  putRaw(out, r.Body);
}

std::vector<AUBIRecord> aubiParse(brova::ByteView bytes) {
  std::vector<AUBIRecord> out;
  walk(bytes, [&](uint32_t h, uint8_t bits, brova::ByteView body) {
    out.push_back(AUBIRecord{h, bits, brova::Bytes(body.begin(), body.end())});
  });
  return out;
}

size_t aubiComplete(brova::ByteView bytes) {
  return walk(bytes, [](uint32_t, uint8_t, brova::ByteView) {});
}

}  // namespace service
