// Datagrams of any bytes offered to a full server's TURN relay, from a client socket on
// loopback, with a verifier that accepts every user name "u:<did>:x" as that DID. An input whose
// first byte is 0x01 is rebuilt as a request of the next two bytes' type with the rest's
// attributes, a user name of the fourth byte's DID, the current nonce and a good integrity,
// so that the steps after the credentials run too. Each input runs on a fresh relay of four
// ports that sends only to public peers. A request must always be answered; no allocation may
// hold a permission or channel for a refused peer, more than six of one DID, or a port outside
// the range.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "full_server.h"
#include "harness.h"
#include "service/net/stun.h"
#include "service/net/udp_manager.h"
#include "service/peers/public_addr.h"
#include "service/peers/turn_creds.h"
#include "service/peers/turn_server.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using namespace service::net;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

std::shared_ptr<service::Service> node;
int clientFd = -1;
Endpoint client;

Bytes Message(uint16_t typ, std::initializer_list<std::pair<uint16_t, Bytes>> attrs) {
  StunOut out(typ, StunTid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  for (const auto& [t, v] : attrs) out.add(t, v);
  return out.b;
}
// A 0x01 input: the request type, the DID's byte, then attributes as type, length, value.
Bytes Rebuilt(uint16_t typ, uint8_t did, const Bytes& rest) {
  Bytes d = {0x01, uint8_t(typ >> 8), uint8_t(typ), did};
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const Bytes udp = {17, 0, 0, 0};
  const Bytes peer = {0, 1, 0x21, 0x13, 0x84, 0x12, 0xa4, 0x41};  // 165.0.0.3 XOR the cookie
  w.Write("channeldata", Bytes{0x40, 0x01, 0, 4, 'a', 'b', 'c', 'd'});
  w.Write("allocate-plain", Message(0x0003, {{kAttrRequestedTransport, udp}}));
  w.Write("send", Message(0x0016, {{kAttrXorPeer, peer}, {kAttrData, Bytes{'x'}}}));
  w.Write("allocate", Rebuilt(0x0003, 1, {0x00, 0x19, 0, 4, 17, 0, 0, 0, 0x00, 0x0D, 0, 4, 0, 0, 0, 60}));
  w.Write("permission", Rebuilt(0x0008, 1, {0x00, 0x12, 0, 8, 0, 1, 0x21, 0x13, 0x84, 0x12, 0xa4, 0x41}));
  w.Write("permission-loopback", Rebuilt(0x0008, 1, {0x00, 0x12, 0, 8, 0, 1, 0x21, 0x13, 0x5e, 0x12, 0xa4, 0x43}));
  w.Write("bind", Rebuilt(0x0009, 1, {0x00, 0x0C, 0, 4, 0x40, 0x01, 0, 0, 0x00, 0x12, 0, 8, 0, 1,
                                      0x21, 0x13, 0x84, 0x12, 0xa4, 0x41}));
  w.Write("refresh", Rebuilt(0x0004, 2, {0x00, 0x0D, 0, 4, 0, 0, 0, 0}));
}

// The rebuilt request of a 0x01 input: none when its attributes do not split.
std::optional<Bytes> Rebuild(ByteView d) {
  if (d.size() < 4) return std::nullopt;
  const uint16_t typ = uint16_t((d[1] << 8 | d[2]) & 0x3EEF);
  const std::string name = "u:d" + std::to_string(d[3] % 8) + ":x";
  StunOut out(typ, StunTid{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  out.add(kAttrUsername, ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  for (size_t at = 4; at < d.size();) {
    if (d.size() - at < 4) return std::nullopt;
    const uint16_t t = uint16_t(d[at] << 8 | d[at + 1]);
    const size_t n = size_t(d[at + 2] << 8 | d[at + 3]);
    if (d.size() - at - 4 < n || t == kAttrIntegrity || t == kAttrFingerprint) return std::nullopt;
    out.add(t, d.subspan(at + 4, n));
    at += 4 + n;
  }
  return out.b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  node = vimo_fuzz::FullServer("turn-relay", "tcp://127.0.0.1:7771");
  clientFd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(clientFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(clientFd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    Wrong("no client socket");
  }
  client = Endpoint(boost::asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView d(data, size);
  service::TurnServer relay(*node, {51000, 51003});
  relay.auth = [](std::string_view name) -> std::optional<std::string> {
    if (name.size() != 7 || name.substr(0, 3) != "u:d" || name.substr(4) != ":x") return std::nullopt;
    return std::string(name.substr(2, 2));
  };
  relay.ip = [] { return std::optional(boost::asio::ip::make_address("198.18.0.1")); };
  Bytes rebuilt;
  if (size > 0 && data[0] == 0x01) {
    std::optional<Bytes> r = Rebuild(d);
    if (!r) return 0;
    const std::string nonce = relay.nonce(0);
    StunOut out(0, {});
    out.b = std::move(*r);
    out.add(kAttrNonce, ByteView(reinterpret_cast<const uint8_t*>(nonce.data()), nonce.size()));
    const std::string name = "u:d" + std::to_string(data[3] % 8) + ":x";
    const auto key = service::turnKey(name);
    rebuilt = out.seal(ByteView(key.data(), key.size()));
    d = rebuilt;
  }
  // Twice, so that a second message meets the first one's allocation.
  for (int round = 0; round < 2; ++round) {
    const std::optional<StunMsg> m = parseStun(d);
    const bool isRequest = m && m->cls() == kStunRequest && m->method() != kStunBinding &&
                           !(d.size() >= 4 && d[0] >= 0x40 && d[0] <= 0x4F);
    const bool taken = relay.handle(d, client, *node->udpManager);
    if (isRequest) {
      if (!taken) Wrong("a request was not taken", Hex(d));
      pollfd p{clientFd, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) Wrong("a request got no answer", Hex(d));
    }
    uint8_t buf[2048];
    while (::recv(clientFd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  std::lock_guard hold(relay.mu);
  std::map<std::string, int> perDID;
  for (const auto& [text, a] : relay.allocs) {
    if (++perDID[a->did] > 6) Wrong("more than six allocations of one DID", Hex(d));
    if (a->port < 51000 || a->port > 51003) Wrong("a port outside the range", Hex(d));
    for (const auto& [ip, exp] : a->perm) {
      if (!service::isPublicIP(ip) || ip == "198.18.0.1") Wrong("a permission for a refused peer", ip);
    }
    for (const auto& [ch, peer] : a->chans) {
      if (ch < 0x4000 || ch > 0x4FFF) Wrong("a channel outside the range", Hex(d));
      if (!service::isPublicIP(ipText(peer))) Wrong("a channel to a refused peer", Hex(d));
    }
  }
  return 0;
}
