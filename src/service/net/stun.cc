/*
 * Parses, builds and authenticates STUN messages held in byte buffers. parseStun checks the
 * framing and returns views into the datagram, which integrityOK walks again to rebuild the bytes
 * its digest covers. In the other direction StunOut starts from a header, add appends attributes,
 * and seal comes last because it moves the buffer out. stunReply skips the full parse and answers
 * straight from the header.
 */
#include "service/net/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>

namespace service::net {
namespace {

constexpr size_t kIntegrityLen = 20;
constexpr uint32_t kFingerprintXor = 0x5354554E;

// Big-endian read without a bounds test: the caller must know that both bytes exist.
uint16_t Get16(ByteView b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t Get32(ByteView b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}
// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t Pad4(size_t n) { return (n + 3) & ~size_t(3); }

bool HasCookie(ByteView d) { return Get32(d, 4) == kStunCookie; }

std::array<uint8_t, kIntegrityLen> HmacSha1(ByteView key, ByteView data) {
  std::array<uint8_t, kIntegrityLen> out{};
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// The cookie followed by the transaction ID: what IPv6 addresses are XORed with.
std::array<uint8_t, 16> XorMask(const StunTid& tid) {
  std::array<uint8_t, 16> m{};
  Put32(m.data(), kStunCookie);
  std::copy(tid.begin(), tid.end(), m.begin() + 4);
  return m;
}

}  // namespace

const StunAttr* StunMsg::first(uint16_t t) const {
  for (const StunAttr& a : attrs) {
    if (a.t == t) return &a;
  }
  return nullptr;
}

std::optional<StunMsg> parseStun(ByteView d) {
  if (d.size() < kStunHeader) return std::nullopt;
  // The size test above makes the cookie at bytes 4 to 7 readable. A first byte of 0x40 or more
  // has one of the top two bits set, which are zero in STUN.
  if (d[0] >= 0x40 || !HasCookie(d)) return std::nullopt;
  const size_t len = Get16(d, 2);
  if (len % 4 != 0 || len + kStunHeader > d.size()) return std::nullopt;
  StunMsg m;
  m.typ = Get16(d, 0);
  std::copy(d.begin() + 8, d.begin() + 20, m.tid.begin());
  m.raw = d.first(len + kStunHeader);
  const size_t end = m.raw.size();
  for (size_t off = kStunHeader; off + 4 <= end;) {
    const uint16_t t = Get16(d, off);
    const size_t n = Get16(d, off + 2);
    if (off + 4 + n > end) return std::nullopt;
    m.attrs.push_back({t, d.subspan(off + 4, n)});
    // The length field leaves out padding, so a 5-byte value advances off by 12. As end is a
    // multiple of 4, the padding of a value that fits also fits.
    off += 4 + Pad4(n);
  }
  return m;
}

StunOut::StunOut(uint16_t typ, const StunTid& tid) : b(kStunHeader, 0) {
  Put16(b.data(), typ);
  Put32(b.data() + 4, kStunCookie);
  std::copy(tid.begin(), tid.end(), b.begin() + 8);
}

void StunOut::add(uint16_t t, ByteView v) {
  const size_t at = b.size();
  b.resize(at + 4 + Pad4(v.size()), 0);
  Put16(b.data() + at, t);
  Put16(b.data() + at + 2, uint16_t(v.size()));
  std::copy(v.begin(), v.end(), b.begin() + at + 4);
  Put16(b.data() + 2, uint16_t(b.size() - kStunHeader));
}

Bytes StunOut::seal(ByteView key) {
  if (!key.empty()) {
    // The digest covers a header whose length already counts the attribute it goes into.
    Put16(b.data() + 2, uint16_t(b.size() - kStunHeader + 4 + kIntegrityLen));
    const std::array<uint8_t, kIntegrityLen> mac = HmacSha1(key, b);
    add(kAttrIntegrity, mac);
  }
  // The checksum, too, needs its own 8 bytes counted beforehand. With one 12-byte attribute and a
  // key, b grows from 32 to 56 bytes and the length field goes from 12 to 36, then to 44 here.
  Put16(b.data() + 2, uint16_t(b.size() - kStunHeader + 8));
  const uint32_t crc = uint32_t(::crc32(0L, b.data(), uInt(b.size()))) ^ kFingerprintXor;
  uint8_t fp[4];
  Put32(fp, crc);
  add(kAttrFingerprint, fp);
  return std::move(b);
}

bool integrityOK(const StunMsg& m, ByteView key) {
  const ByteView raw = m.raw;
  for (size_t off = kStunHeader; off + 4 <= raw.size();) {
    const uint16_t t = Get16(raw, off);
    const size_t n = Get16(raw, off + 2);
    if (t == kAttrIntegrity) {
      if (n != kIntegrityLen || off + 4 + n > raw.size()) return false;
      Bytes head(raw.begin(), raw.begin() + off);
      // Restores the length seal had written when it took the digest, since a later FINGERPRINT
      // has raised it. The change is made in a copy, so the datagram stays as received.
      Put16(head.data() + 2, uint16_t(off - kStunHeader + 4 + kIntegrityLen));
      const std::array<uint8_t, kIntegrityLen> want = HmacSha1(key, head);
      uint8_t diff = 0;
      for (size_t i = 0; i < kIntegrityLen; ++i) diff |= uint8_t(want[i] ^ raw[off + 4 + i]);
      return diff == 0;
    }
    off += 4 + Pad4(n);
  }
  return false;
}

Bytes xorAddr(const Endpoint& e, const StunTid& tid) {
  const Endpoint plain = plainEndpoint(e);
  // The port is XORed with the cookie's upper half, 0x2112: port 3478 (0x0D96) becomes 0x2C84.
  const uint16_t port = uint16_t(plain.port() ^ (kStunCookie >> 16));
  if (plain.address().is_v4()) {
    Bytes v(8, 0);
    v[1] = 0x01;
    Put16(v.data() + 2, port);
    Put32(v.data() + 4, plain.address().to_v4().to_uint() ^ kStunCookie);
    return v;
  }
  Bytes v(20, 0);
  v[1] = 0x02;
  Put16(v.data() + 2, port);
  const auto a = plain.address().to_v6().to_bytes();
  const std::array<uint8_t, 16> mask = XorMask(tid);
  for (size_t i = 0; i < 16; ++i) v[4 + i] = a[i] ^ mask[i];
  return v;
}

std::optional<Endpoint> unxorAddr(ByteView v, const StunTid& tid) {
  if (v.size() < 8) return std::nullopt;
  const uint16_t port = uint16_t(Get16(v, 2) ^ (kStunCookie >> 16));
  if (v[1] == 0x01) {
    return Endpoint(boost::asio::ip::address_v4(Get32(v, 4) ^ kStunCookie), port);
  }
  // The first size test covers only the IPv4 form; the IPv6 form needs 16 address bytes after the
  // first 4.
  if (v[1] != 0x02 || v.size() < 20) return std::nullopt;
  boost::asio::ip::address_v6::bytes_type a;
  const std::array<uint8_t, 16> mask = XorMask(tid);
  for (size_t i = 0; i < 16; ++i) a[i] = v[4 + i] ^ mask[i];
  return Endpoint(boost::asio::ip::address_v6(a), port);
}

std::optional<Bytes> stunReply(ByteView d, const Endpoint& from) {
  // Only the type and the cookie are read: a request is answered whatever its length says.
  if (d.size() < kStunHeader || Get16(d, 0) != kStunBinding || !HasCookie(d)) return std::nullopt;
  StunTid tid;
  std::copy(d.begin() + 8, d.begin() + 20, tid.begin());
  StunOut out(kStunSuccess | kStunBinding, tid);
  out.add(kAttrXorMapped, xorAddr(from, tid));
  // The buffer leaves without seal, so the reply has neither digest nor checksum: 32 bytes for an
  // IPv4 sender, 44 for IPv6.
  return std::move(out.b);
}

}  // namespace service::net
