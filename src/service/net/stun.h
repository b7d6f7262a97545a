// STUN messages as the node's UDP port carries them: the parser of received messages, the
// builder that closes a message with MESSAGE-INTEGRITY and FINGERPRINT, the check of a
// received MESSAGE-INTEGRITY, the XOR address codec, and the Binding responder every node
// runs on its UDP port (the TURN relay of a full server reads and writes the same messages).
//
// Where the node departs from RFC 5389: a declared length that is not a multiple of 4 is no
// message (a Binding request is answered whatever its length field says); FINGERPRINT is never
// checked and REALM never read on received messages; unknown comprehension-required
// attributes are ignored (no 420); Binding responses carry XOR-MAPPED-ADDRESS alone; readers
// take the first attribute of a type and duplicates are kept.
//
// Thread safety: pure functions and values; a StunMsg refers into the datagram it was parsed
// from and is valid only while that datagram is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "brova/base/kinds.h"
#include "service/net/udp_address.h"

namespace service::net {

using brova::Bytes;
using brova::ByteView;

inline constexpr uint32_t kStunCookie = 0x2112A442;
inline constexpr size_t kStunHeader = 20;

// Attribute types the node reads or writes.
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrIntegrity = 0x0008;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrChannelNumber = 0x000C;
inline constexpr uint16_t kAttrLifetime = 0x000D;
inline constexpr uint16_t kAttrXorPeer = 0x0012;
inline constexpr uint16_t kAttrData = 0x0013;
inline constexpr uint16_t kAttrRealm = 0x0014;
inline constexpr uint16_t kAttrNonce = 0x0015;
inline constexpr uint16_t kAttrXorRelayed = 0x0016;
inline constexpr uint16_t kAttrRequestedTransport = 0x0019;
inline constexpr uint16_t kAttrXorMapped = 0x0020;
inline constexpr uint16_t kAttrFingerprint = 0x8028;

// Message classes (type AND 0x0110) and the Binding method.
inline constexpr uint16_t kStunRequest = 0x0000;
inline constexpr uint16_t kStunIndication = 0x0010;
inline constexpr uint16_t kStunSuccess = 0x0100;
inline constexpr uint16_t kStunErrorResponse = 0x0110;
inline constexpr uint16_t kStunBinding = 0x0001;

using StunTid = std::array<uint8_t, 12>;

struct StunAttr {
  uint16_t t = 0;
  ByteView v;  // the value without padding, inside the datagram
};

struct StunMsg {
  uint16_t typ = 0;
  StunTid tid{};
  std::vector<StunAttr> attrs;  // in wire order, duplicates kept
  ByteView raw;                 // header and exactly the declared attribute length

  uint16_t cls() const { return typ & 0x0110; }
  uint16_t method() const { return typ & 0x3EEF; }
  // The first attribute of type t; null without one.
  const StunAttr* first(uint16_t t) const;
};

// The message of a datagram; none when it breaks a rule of the format.
std::optional<StunMsg> parseStun(ByteView datagram);

// A message under construction: the header, then padded attributes. Its length field always
// counts the attributes added so far.
struct StunOut {
  Bytes b;

  StunOut(uint16_t typ, const StunTid& tid);
  void add(uint16_t t, ByteView v);
  // Appends MESSAGE-INTEGRITY under a non-empty key, then FINGERPRINT, and hands the bytes
  // over (b is left empty).
  Bytes seal(ByteView key);
};

// Whether the first MESSAGE-INTEGRITY of the message matches the key (compared in constant
// time); attributes after it are ignored.
bool integrityOK(const StunMsg& m, ByteView key);

// The XOR address value of an endpoint: the IPv4 form (8 bytes) for an IPv4 or IPv4-mapped
// address, else the IPv6 form (20 bytes).
Bytes xorAddr(const Endpoint& e, const StunTid& tid);
// The endpoint of a received XOR address value; none for a short value or another family.
std::optional<Endpoint> unxorAddr(ByteView v, const StunTid& tid);

// The Binding success response to a Binding request from `from`; none for any other datagram.
std::optional<Bytes> stunReply(ByteView datagram, const Endpoint& from);

}  // namespace service::net
