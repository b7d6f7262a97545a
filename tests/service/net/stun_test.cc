/*
 * Checks the STUN codec: parsing, sealing, integrity checks, XOR-ed addresses and the Binding
 * reply. Header and Cat build datagrams by hand, so that malformed ones can be made, while StunOut
 * builds the well-formed ones that parseStun then reads back. Sealed messages are compared with
 * what a Python script makes of the same bytes, and the addresses with hex worked out by hand as
 * well as by round trips. The tests share only the constant kTid and can run in any order.
 */
#include "service/net/stun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "brova/base/hex.h"
#include "testing/outside_tool.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using service::net::Endpoint;
using namespace service::net;

// Twelve different bytes, so that a shifted or reordered copy of the transaction ID would not
// compare equal.
const StunTid kTid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Writes type, length and cookie big-endian, then kTid from byte 8. The length goes in as given,
// with no check against what follows, which lets the tests declare lengths that are wrong.
Bytes Header(uint16_t typ, uint16_t len, uint32_t cookie = kStunCookie) {
  Bytes b(kStunHeader);
  const uint8_t head[8] = {uint8_t(typ >> 8),     uint8_t(typ),          uint8_t(len >> 8),
                           uint8_t(len),          uint8_t(cookie >> 24), uint8_t(cookie >> 16),
                           uint8_t(cookie >> 8), uint8_t(cookie)};
  std::copy(std::begin(head), std::end(head), b.begin());
  std::copy(kTid.begin(), kTid.end(), b.begin() + 8);
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Endpoint Ep(const char* ip, uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(ip), port);
}

// Each refused case breaks one thing: 19 bytes is one short of a header, 0x40 sets one of the two
// top bits that STUN keeps zero, 6 is no multiple of 4, and 12 is more than the 8 bytes present.
// In the "declared end" case the datagram does hold the whole 12-byte attribute, but the header
// declares only 8, so the declared length is what bounds it.
TEST(ParseStun, FiveRules) {
  const Bytes attr = {0x00, 0x06, 0x00, 0x03, 'a', 'b', 'c', 0x00};  // USERNAME "abc", padded
  struct Case {
    std::string name;
    Bytes d;
    bool ok;
    // Expected size of the message without trailing bytes; read only where ok is true. In the
    // 30-byte case it is 20 + 8 = 28, and the last two bytes are left out.
    size_t raw = 0;
  };
  const Bytes bare = Header(0x0001, 0);
  Bytes high = bare;
  high[0] = 0x40;
  const std::vector<Case> cases = {
      {"19 bytes", Bytes(bare.begin(), bare.end() - 1), false},
      {"first byte 0x40", high, false},
      {"wrong cookie", Header(0x0001, 0, 0x2112A443), false},
      {"length 6", Cat(Header(0x0001, 6), attr), false},
      {"length past the datagram", Cat(Header(0x0001, 12), attr), false},
      {"attribute past the declared end",
       Cat(Header(0x0001, 8), Bytes{0x00, 0x06, 0x00, 0x08, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}),
       false},
      {"length 8 in 30 bytes", Cat(Cat(Header(0x0001, 8), attr), Bytes{9, 9}), true, 28},
      {"header alone", Header(0x0111, 0), true, 20},
  };
  for (const Case& c : cases) {
    std::optional<StunMsg> m = parseStun(c.d);
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->raw.size(), c.raw) << c.name;
    // raw points into the caller's datagram and is no copy, so the datagram must outlive the
    // parsed message.
    EXPECT_EQ(m->raw.data(), c.d.data()) << c.name;
    EXPECT_EQ(m->tid, kTid) << c.name;
  }
  // Picks cases by position: 6 is the one with trailing bytes, 7 the lone header. Inserting a case
  // before them means changing these indexes.
  std::optional<StunMsg> m = parseStun(cases[6].d);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attrs.size(), 1u);
  // The value has its declared 3 bytes; the padding byte that fills it up to 4 is not part of it.
  EXPECT_EQ(std::string(m->attrs[0].v.begin(), m->attrs[0].v.end()), "abc");
  // The type mixes class and method bits: 0x0111 is the error class 0x0110 together with method
  // 0x0001.
  EXPECT_EQ(parseStun(cases[7].d)->cls(), kStunErrorResponse);
  EXPECT_EQ(parseStun(cases[7].d)->method(), kStunBinding);
}

// The two kAttrXorPeer values differ in size, 1 and 3 bytes, so the size alone shows which of them
// first() returned. An attribute that is absent gives nullptr.
TEST(ParseStun, DuplicatesKeptInOrderReadersTakeTheFirst) {
  StunOut out(0x0003, kTid);
  out.add(kAttrXorPeer, Bytes{1});
  out.add(kAttrNonce, Bytes{2, 2});
  out.add(kAttrXorPeer, Bytes{3, 3, 3});
  std::optional<StunMsg> m = parseStun(out.b);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attrs.size(), 3u);
  EXPECT_EQ(m->attrs[2].t, kAttrXorPeer);
  EXPECT_EQ(m->attrs[2].v.size(), 3u);
  ASSERT_NE(m->first(kAttrXorPeer), nullptr);
  EXPECT_EQ(m->first(kAttrXorPeer)->v.size(), 1u);
  EXPECT_EQ(m->first(kAttrUsername), nullptr);
}

// RFC 5389's closing attributes written out by Python's hmac and zlib: the message as our
// seal must give it, from the same unsealed bytes and key.
const char* kSealPy = R"(
import hmac, hashlib, zlib, struct, sys
msg = bytearray.fromhex(sys.argv[1]); key = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 else b""
def setlen(extra): struct.pack_into(">H", msg, 2, len(msg) - 20 + extra)
if key:
    setlen(24); mac = hmac.new(key, bytes(msg), hashlib.sha1).digest()
    msg += struct.pack(">HH", 0x0008, 20) + mac
setlen(8); crc = (zlib.crc32(bytes(msg)) ^ 0x5354554E) & 0xffffffff
msg += struct.pack(">HHI", 0x8028, 4, crc); setlen(0)
print(msg.hex())
)";

// Python repeats the length field's steps. The 36 unsealed bytes get length 36 - 20 + 24 = 40 for
// the HMAC, as if the message ended with MESSAGE-INTEGRITY. With that attribute added there are 60
// bytes, and the CRC is taken with length 48, which counts the 8 bytes of FINGERPRINT too. Setting
// either length later would change the digest or the checksum.
TEST(Seal, MatchesPythonsHmacAndCrc) {
  const testutil::Tool python = testutil::FindPython({"hmac", "zlib"});
  VIMO_REQUIRE_TOOL(python);
  const Bytes key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  for (const Bytes& k : {key, Bytes{}}) {
    StunOut out(0x0103, kTid);
    out.add(kAttrLifetime, Bytes{0, 0, 0x0e, 0x10});
    out.add(kAttrUsername, Bytes{'u', 's', 'e'});
    // Taken before seal, because Python must start from the bytes without the closing attributes.
    const std::string unsealed = brova::HexEncode(out.b);
    const Bytes sealed = out.seal(k);
    std::string args = "- " + unsealed;
    // An empty key is left off the command line; the script then finds no second argument and
    // skips the HMAC, as seal must.
    if (!k.empty()) args += " " + brova::HexEncode(k);
    std::string want = python.Output(args, kSealPy);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(brova::HexEncode(sealed), want) << "key " << brova::HexEncode(k);
    EXPECT_EQ(size_t(sealed[2] << 8 | sealed[3]), sealed.size() - 20);
    // Header 20, lifetime 4 + 4, username 4 + 3 + 1 of padding, then 24 for MESSAGE-INTEGRITY if
    // there is a key and 8 for FINGERPRINT: 68 bytes with a key, 44 without.
    EXPECT_EQ(sealed.size(), 20 + 8 + 8 + (k.empty() ? 0 : 24) + 8u);
    ASSERT_TRUE(parseStun(sealed));
    // Without a key the message has no MESSAGE-INTEGRITY, and its absence counts as a failed
    // check.
    EXPECT_EQ(integrityOK(*parseStun(sealed), key), !k.empty());
  }
}

// The final length field also counts FINGERPRINT, here 40, but the HMAC was made with 32. The
// "good" case therefore passes only if the check uses the length as it was at MESSAGE-INTEGRITY.
TEST(IntegrityOK, AcceptsTheKeyOnlyOverUnchangedBytes) {
  const Bytes key = {'k', 'e', 'y'};
  StunOut out(0x0003, kTid);
  out.add(kAttrUsername, Bytes{'n', 'a', 'm', 'e'});
  const Bytes good = out.seal(key);
  // good has 20 + 8 + 24 + 8 = 60 bytes, so MESSAGE-INTEGRITY starts at 28.
  const size_t mi = good.size() - 8 - 24;  // MESSAGE-INTEGRITY, then FINGERPRINT

  Bytes badFingerprint = good;
  badFingerprint.back() ^= 0xff;
  Bytes changedBefore = good;
  // Byte 24 is the first one of the username, after the 20-byte header and the 4-byte attribute
  // header; the message still parses and only its HMAC is wrong.
  changedBefore[24] ^= 0x01;
  Bytes short16 = Bytes(good.begin(), good.begin() + mi);
  short16 = Cat(short16, Bytes{0x00, 0x08, 0x00, 0x10});
  short16.resize(short16.size() + 16, 0xaa);
  // The length must fit the new size, 48 - 20 = 28, or parseStun would refuse the message before
  // integrityOK saw it. One byte is enough, as the high byte is already 0.
  short16[3] = uint8_t(short16.size() - 20);

  struct Case {
    std::string name;
    Bytes d;
    size_t cut;  // raw ends this many bytes early (0: the whole message)
    Bytes key;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"good", good, 0, key, true},
      {"damaged fingerprint after it", badFingerprint, 0, key, true},
      {"other key", good, 0, Bytes{'k', 'e', 'x'}, false},
      {"changed byte before it", changedBefore, 0, key, false},
      {"length 16", short16, 0, key, false},
      {"value past raw", good, 8 + 4, key, false},
      {"none", Header(0x0001, 0), 0, key, false},
  };
  for (const Case& c : cases) {
    std::optional<StunMsg> m = parseStun(c.d);
    ASSERT_TRUE(m) << c.name;
    // Shortened after parsing, so the attribute list still names a MESSAGE-INTEGRITY that raw no
    // longer holds whole: its value covers bytes 32 to 51, and raw now ends after 48.
    m->raw = m->raw.first(m->raw.size() - c.cut);
    EXPECT_EQ(integrityOK(*m, c.key), c.ok) << c.name;
  }
}

TEST(XorAddr, RoundTripsAndRefusesBadValues) {
  const Bytes v4 = xorAddr(Ep("127.0.0.1", 40000), kTid);
  EXPECT_EQ(brova::HexEncode(v4), "0001" "bd52" "5e12a443");  // 40000 ^ 0x2112, 127.0.0.1 ^ cookie
  // An IPv4-mapped IPv6 address is written as plain IPv4, in 8 bytes and not 20.
  EXPECT_EQ(xorAddr(Ep("::ffff:127.0.0.1", 40000), kTid), v4);
  EXPECT_EQ(xorAddr(Ep("2001:db8::7", 1), kTid).size(), 20u);

  for (const char* ip : {"127.0.0.1", "198.18.0.2", "::1", "2001:db8::7", "fe80::1:2"}) {
    const Endpoint e = Ep(ip, 17939);
    EXPECT_EQ(unxorAddr(xorAddr(e, kTid), kTid), e) << ip;
  }
  EXPECT_EQ(unxorAddr(xorAddr(Ep("::ffff:10.1.2.3", 5), kTid), kTid), Ep("10.1.2.3", 5));
  // Another transaction ID gives another IPv6 address, and the same IPv4 one.
  StunTid other = kTid;
  // IPv4 is XOR-ed with the cookie alone, IPv6 with the cookie and then the transaction ID. The
  // ID's last byte meets the address's last byte, so flipping its lowest bit turns ::1 into ::.
  other[11] ^= 1;
  EXPECT_NE(unxorAddr(xorAddr(Ep("::1", 9), kTid), other), Ep("::1", 9));
  EXPECT_EQ(unxorAddr(v4, other), Ep("127.0.0.1", 40000));

  Bytes family3 = v4;
  family3[1] = 0x03;
  Bytes family2Short = v4;
  // Family 2 is IPv6 and needs 20 bytes; only 8 are here.
  family2Short[1] = 0x02;
  for (const Bytes& bad : {Bytes(v4.begin(), v4.end() - 1), family3, family2Short}) {
    EXPECT_EQ(unxorAddr(bad, kTid), std::nullopt) << brova::HexEncode(bad);
  }
}

// The expected reply has type 0x0101 and length 12: a 4-byte attribute header and the 8-byte IPv4
// value. For IPv6 the value has 20 bytes, which makes 20 + 4 + 20 = 44.
TEST(StunReply, AnswersBindingRequestsOnly) {
  const Bytes request = Header(0x0001, 0);
  std::optional<Bytes> v4 = stunReply(request, Ep("127.0.0.1", 40000));
  ASSERT_TRUE(v4);
  EXPECT_EQ(brova::HexEncode(*v4), "0101000c" "2112a442" + brova::HexEncode(kTid) +
                                       "00200008" "0001bd52" "5e12a443");
  EXPECT_EQ(stunReply(request, Ep("::ffff:127.0.0.1", 40000)), v4);

  std::optional<Bytes> v6 = stunReply(request, Ep("::1", 40000));
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 44u);
  std::optional<StunMsg> m = parseStun(*v6);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attrs.size(), 1u);
  EXPECT_EQ(m->attrs[0].t, kAttrXorMapped);
  EXPECT_EQ(unxorAddr(m->attrs[0].v, kTid), Ep("::1", 40000));

  // The length field is not read: a length the datagram does not hold is answered too.
  Bytes odd = Header(0x0001, 7);
  EXPECT_TRUE(stunReply(odd, Ep("127.0.0.1", 1)));
  // In order: a Binding indication, a Binding success response, a wrong cookie, a request of
  // another method, and a header one byte short. None of them gets a reply.
  for (const Bytes& no : {Header(0x0011, 0), Header(0x0101, 0), Header(0x0001, 0, 0x2112A443),
                          Header(0x0003, 0), Bytes(request.begin(), request.end() - 1)}) {
    EXPECT_EQ(stunReply(no, Ep("127.0.0.1", 1)), std::nullopt) << brova::HexEncode(no);
  }
}

}  // namespace
