// STUN datagrams of any bytes: parseStun must either refuse them or give a message that obeys
// its rules (raw a prefix of the datagram, every attribute value inside raw, in order);
// integrityOK and unxorAddr run on whatever it gives; the responder answers only a Binding
// request, always with the sender's own address; and a message rebuilt from the parsed
// attributes and sealed must parse again, with them and the two it adds, and pass integrityOK.
#include <cstdint>
#include <string>

#include "harness.h"
#include "service/net/stun.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using namespace service::net;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

Bytes Message(uint16_t typ, std::initializer_list<std::pair<uint16_t, std::string>> attrs) {
  StunOut out(typ, StunTid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  for (const auto& [t, v] : attrs) out.add(t, vimo_fuzz::AsBytes(v));
  return out.b;
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("binding", Message(0x0001, {}));
  w.Write("allocate", Message(0x0003, {{kAttrUsername, "1:ab:cd"},
                                       {kAttrNonce, "0123456789abcdef01234567"},
                                       {kAttrRequestedTransport, std::string("\x11\0\0\0", 4)}}));
  w.Write("peers", Message(0x0008, {{kAttrXorPeer, std::string("\0\x01\x21\x13\x5e\x12\xa4\x43", 8)},
                                    {kAttrXorPeer, std::string(20, '\x02')}}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView d(data, size);
  const Endpoint from(boost::asio::ip::make_address("198.18.0.2"), 40000);
  if (std::optional<Bytes> reply = stunReply(d, from)) {
    if (size < kStunHeader || d[0] != 0 || d[1] != 1) Wrong("answered a datagram that is no Binding request", Hex(d));
    std::optional<StunMsg> r = parseStun(*reply);
    if (!r || r->attrs.size() != 1 || unxorAddr(r->attrs[0].v, r->tid) != from) {
      Wrong("the answer does not name the sender", Hex(*reply));
    }
  }
  std::optional<StunMsg> m = parseStun(d);
  if (!m) return 0;
  if (m->raw.data() != data || m->raw.size() > size || m->raw.size() % 4 != 0) Wrong("raw is not a prefix", Hex(d));
  const uint8_t* at = data + kStunHeader;
  // The rebuild leaves out received MESSAGE-INTEGRITY attributes: its own must come first.
  StunOut again(m->typ, m->tid);
  size_t kept = 0;
  for (const StunAttr& a : m->attrs) {
    if (a.v.data() < at || a.v.data() + a.v.size() > data + m->raw.size()) Wrong("a value outside raw", Hex(d));
    at = a.v.data() + a.v.size();
    (void)unxorAddr(a.v, m->tid);
    if (a.t == kAttrIntegrity) continue;
    again.add(a.t, a.v);
    ++kept;
  }
  (void)integrityOK(*m, d.first(size % 17));
  if (again.b.size() + 32 > 0xffff + kStunHeader) return 0;
  const Bytes key = {'k'};
  const Bytes sealed = again.seal(key);
  std::optional<StunMsg> back = parseStun(sealed);
  if (!back || back->attrs.size() != kept + 2 || !integrityOK(*back, key)) {
    Wrong("a sealed rebuild does not read back", Hex(d));
  }
  return 0;
}
