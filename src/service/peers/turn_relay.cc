// The relay half of TurnServer: dispatch, requests, allocations and their relay loops, the
// budget and the sweep (turn_server.cc holds the credential checks).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "blockchain/model/records.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/net/udp_manager.h"
#include "service/peers/peers_layer.h"
#include "service/peers/public_addr.h"
#include "service/peers/row_cache.h"
#include "service/peers/turn_creds.h"
#include "service/peers/turn_server.h"
#include "utils/process_env.h"
#include "utils/rng.h"
#include "utils/short_form.h"

namespace service {

using net::StunAttr;
using net::StunMsg;
using net::StunOut;
using brova::Bytes;

namespace {

using udp = boost::asio::ip::udp;
using Endpoint = udp::endpoint;
using IP = boost::asio::ip::address;

constexpr uint16_t kAllocate = 0x003;
constexpr uint16_t kRefresh = 0x004;
constexpr uint16_t kSend = 0x006;
constexpr uint16_t kData = 0x007;
constexpr uint16_t kCreatePermission = 0x008;
constexpr uint16_t kChannelBind = 0x009;
// Channel numbers open a ChannelData packet, so this range means a first byte of 0x40 to 0x4F.
// STUN messages begin with two zero bits, which is how handle() tells the two apart on one port.
constexpr uint16_t kFirstChannel = 0x4000;
constexpr uint16_t kLastChannel = 0x4FFF;
constexpr uint8_t kUDPProto = 17;

struct Err {
  int code;
  std::string_view reason;
};
constexpr Err kBadRequest{400, "Bad Request"};
constexpr Err kUnauthorized{401, "Unauthorized"};
constexpr Err kForbidden{403, "Forbidden"};
constexpr Err kMismatch{437, "Allocation Mismatch"};
constexpr Err kStale{438, "Stale Nonce"};
constexpr Err kTransport{442, "Unsupported Transport Protocol"};
constexpr Err kQuota{486, "Allocation Quota Reached"};
constexpr Err kCapacity{508, "Insufficient Capacity"};

// Reads two bytes without a length check, so the caller must have made one; 0x40 0x01 gives
// 0x4001.
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
std::array<uint8_t, 4> Put32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
brova::ByteView Text(std::string_view s) {
  return brova::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
brova::ByteView View(const std::array<uint8_t, 16>& k) { return brova::ByteView(k.data(), k.size()); }

std::array<uint8_t, 16> NewSecret() {
  std::array<uint8_t, 16> s{};
  utils::Rng.Fill(s);
  return s;
}

// The requested lifetime (LIFETIME of exactly 4 bytes, else the default), at most the maximum.
brova::Duration Lifetime(const StunMsg& m) {
  // A requested 0 passes through as 0, which request() takes as the wish to end the allocation.
  brova::Duration want = timing::Of(timing::kTurnAllocLife);
  if (const StunAttr* a = m.first(net::kAttrLifetime); a && a->v.size() == 4) {
    want = std::chrono::seconds(Be32(a->v.data()));
  }
  return std::min(want, timing::Of(timing::kTurnAllocMax));
}
uint32_t Secs(brova::Duration d) {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

IP Plain(const IP& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

// Every address of this machine's interfaces, both families, loopback included.
std::vector<IP> LocalIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> hold(list, &::freeifaddrs);
  std::vector<IP> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may be listed without an address.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // address_v4 takes the number in host byte order, while the socket structure holds network
      // order.
      out.push_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(in6->sin6_addr.s6_addr, b.size(), b.begin());
      out.push_back(Plain(boost::asio::ip::address_v6(b)));
    }
  }
  return out;
}

// An error response; 401 and 438 carry the realm and the current nonce. An empty key seals
// with FINGERPRINT alone.
Bytes ErrorResponse(const StunMsg& m, const Err& e, brova::ByteView key, const std::string& nonce) {
  StunOut o(uint16_t(m.method() | net::kStunErrorResponse), m.tid);
  // The code is split into hundreds and rest after two reserved bytes: 437 is sent as 0, 0, 4, 37.
  Bytes v = {0, 0, uint8_t(e.code / 100), uint8_t(e.code % 100)};
  v.insert(v.end(), e.reason.begin(), e.reason.end());
  o.add(net::kAttrErrorCode, v);
  if (e.code == kUnauthorized.code || e.code == kStale.code) {
    o.add(net::kAttrRealm, Text(kTurnRealm));
    o.add(net::kAttrNonce, Text(nonce));
  }
  return o.seal(key);
}

// An entry still counts at the very instant of its expiry.
bool Expired(brova::MonoTime exp, brova::MonoTime now) { return exp < now; }

}  // namespace

// A request that passed the credential and nonce steps.
struct TurnServer::Request {
  // m and from refer to request()'s own arguments, so a Request must not outlive that call.
  const StunMsg& m;
  const Endpoint& from;
  std::string did;
  std::array<uint8_t, 16> key;

  // Sealed with the client's key, as its credentials have passed. The nonce can be empty because
  // neither 401 nor 438 is answered through here.
  Bytes fail(const Err& e) const { return ErrorResponse(m, e, View(key), ""); }
};

// Takes "first-last", such as "40000-40100". A missing dash, stray characters, a first port of 0,
// a reversed range or a port above 65535 gives the whole fallback range, never half of each.
std::pair<uint16_t, uint16_t> turnPorts(const std::optional<std::string>& setting) {
  const std::pair<uint16_t, uint16_t> fallback{kTurnFirstPort, kTurnLastPort};
  if (!setting) return fallback;
  const std::string_view s = *setting;
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return fallback;
  const auto num = [](std::string_view t, uint32_t& v) {
    // Success needs the number to use up the text, so "1-2-3" fails on its second part "2-3".
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
  };
  uint32_t a = 0, b = 0;
  if (!num(s.substr(0, dash), a) || !num(s.substr(dash + 1), b)) return fallback;
  if (a == 0 || b < a || b >= 65536) return fallback;
  return {uint16_t(a), uint16_t(b)};
}

// A token bucket, refilled at kTurnBudget a second and holding at most one second's worth: half a
// second after running dry it has half of kTurnBudget, after ten idle seconds just one. A refused
// packet takes nothing. Both directions draw on the same bucket, and callers hold mu.
bool TurnAlloc::spend(size_t n, brova::MonoTime now) {
  const double secs = std::chrono::duration<double>(now - last).count();
  tokens = std::min(kTurnBudget, tokens + std::max(0.0, secs) * kTurnBudget);
  last = now;
  if (tokens < double(n)) return false;
  tokens -= double(n);
  return true;
}

TurnServer::TurnServer(PeersLayer& s, std::pair<uint16_t, uint16_t> range)
    : secret(NewSecret()), ports(range), s_(s) {
  // The request code goes through these three members instead of calling the methods directly, so
  // replacing one changes the rule wherever it is asked. They capture this, so the object must
  // stay where it is.
  auth = [this](std::string_view name) { return verify(name); };
  ip = [this] { return publicIP(); };
  peerOK = [this](const IP& peer) { return publicPeer(peer); };
}

TurnServer::~TurnServer() { Close(); }

void TurnServer::Start() {
  // Does nothing while the thread exists, and nothing after Close(), whose stop flag stays set.
  if (!janitor_.joinable() && !stop_.IsSet()) janitor_ = std::thread([this] { janitor(); });
}

// The task pool must still be running here: the wait at the end needs the handlers of the closed
// sockets to run and count themselves out. It gives up mu meanwhile, which those handlers take.
void TurnServer::Close() {
  stop_.Set();
  // Joined before mu is taken, because sweep() locks mu and could otherwise never finish.
  if (janitor_.joinable()) janitor_.join();
  std::unique_lock hold(mu);
  // Set under the same lock as the clearing below, so allocate() cannot add an entry to the
  // emptied table.
  closed_ = true;
  while (!allocs.empty()) dropLocked(allocs.begin()->first);
  // The closed sockets' reads end on the pool; a handler under way finishes its write.
  readsDone_.wait(hold, [this] { return reading_ == 0; });
}

void TurnServer::janitor() {
  for (;;) {
    const brova::MonoTime next = s_.clock.Mono() + timing::Of(timing::kTurnSweep);
    // Sleeping on the stop flag lets Close() end the wait early instead of sitting out the sweep
    // period.
    if (!s_.clock.SleepUntil(next, [this](brova::Duration d) { return stop_.WaitFor(d); })) {
      return;
    }
    sweep();
  }
}

// ---- Dispatch ----

bool TurnServer::handle(brova::ByteView d, const Endpoint& from, UDPManager& manager) {
  {
    std::lock_guard hold(mu);
    // relayed() answers clients through the manager that last delivered a packet, so that manager
    // must stay alive while relay reads are under way.
    conn_ = &manager;
  }
  // The four bytes asked for here are the header that channelData() reads without checking again.
  if (d.size() >= 4 && d[0] >= 0x40 && d[0] <= 0x4F) return channelData(d, from);
  std::optional<StunMsg> m = net::parseStun(d);
  // False gives the packet back to the caller: it is no STUN message, or a Binding, which is not
  // handled here.
  if (!m || m->method() == net::kStunBinding) return false;
  switch (m->cls()) {
    case net::kStunIndication:
      // An indication has no response, so one that cannot be used is dropped silently.
      if (m->method() == kSend) send(*m, from);
      return true;
    case net::kStunRequest:
      (void)manager.writeTo(request(*m, from), from);
      return true;
    default:
      return true;
  }
}

Bytes TurnServer::request(const StunMsg& m, const Endpoint& from) {
  // Sealed without a key; the nonce inside gives the client what it needs to try again.
  const auto unauth = [&](const Err& e) { return ErrorResponse(m, e, {}, nonce(0)); };
  const StunAttr* user = m.first(net::kAttrUsername);
  if (user == nullptr || user->v.empty() || m.first(net::kAttrIntegrity) == nullptr) {
    return unauth(kUnauthorized);
  }
  const std::string name(user->v.begin(), user->v.end());
  std::optional<std::string> did = auth(name);
  if (!did) return unauth(kUnauthorized);
  Request r{m, from, std::move(*did), turnKey(name)};
  // Comes after auth because the key is derived from the user name; it proves that the sender
  // knows the matching password.
  if (!net::integrityOK(m, View(r.key))) return unauth(kUnauthorized);
  const StunAttr* n = m.first(net::kAttrNonce);
  const std::string got = n ? std::string(n->v.begin(), n->v.end()) : std::string();
  // Either of two nonces will do, while errors hand out nonce(0). A request without the attribute
  // compares as empty text and is answered as stale.
  if (got != nonce(0) && got != nonce(1)) return unauth(kStale);

  const uint16_t method = m.method();
  if (method == kAllocate) return allocate(r);
  if (method != kRefresh && method != kCreatePermission && method != kChannelBind) {
    return r.fail(kBadRequest);
  }
  // The peer rule may read interfaces and resolve the own row's host: outside mu.
  std::vector<Endpoint> peers;
  // Runs parallel to peers: allowed[i] is the verdict on peers[i]. Attributes that do not parse
  // enter neither list, so a request with only such peers ends as a bad request.
  std::vector<bool> allowed;
  for (const StunAttr& a : m.attrs) {
    if (method == kRefresh || a.t != net::kAttrXorPeer) continue;
    if (std::optional<Endpoint> p = net::unxorAddr(a.v, m.tid)) {
      peers.push_back(net::plainEndpoint(*p));
      allowed.push_back(peerOK(peers.back().address()));
    }
    if (method == kChannelBind) break;  // its first peer alone
  }

  StunOut ok(uint16_t(method | net::kStunSuccess), m.tid);
  std::lock_guard hold(mu);
  const std::string client = net::endpointText(from);
  auto it = allocs.find(client);
  // The client's endpoint finds the allocation, but the DID must match too, so other credentials
  // used from the same endpoint cannot change it.
  if (it == allocs.end() || it->second->did != r.did) return r.fail(kMismatch);
  TurnAlloc& a = *it->second;
  const brova::MonoTime now = s_.clock.Mono();
  const brova::Duration permLife = timing::Of(timing::kTurnPermLife);
  if (method == kRefresh) {
    const brova::Duration granted = Lifetime(m);
    if (granted > brova::Duration::zero()) {
      a.exp = now + granted;
    } else {
      // The reference a may dangle after this call, so nothing below touches it on this path.
      dropLocked(client);
    }
    ok.add(net::kAttrLifetime, Put32(Secs(granted)));
  } else if (method == kCreatePermission) {
    if (peers.empty()) return r.fail(kBadRequest);
    // All or nothing: one refused peer installs none of them.
    if (std::find(allowed.begin(), allowed.end(), false) != allowed.end()) {
      return r.fail(kForbidden);
    }
    // Keyed by the IP text without the port: the permission covers every port of that peer, and a
    // repeated request renews it.
    for (const Endpoint& p : peers) a.perm[net::ipText(p)] = now + permLife;
  } else {
    const StunAttr* ch = m.first(net::kAttrChannelNumber);
    // Only the first two bytes hold the number; the rest of the attribute is ignored.
    if (ch == nullptr || ch->v.size() < 2 || peers.empty()) return r.fail(kBadRequest);
    const uint16_t num = Be16(ch->v.data());
    if (num < kFirstChannel || num > kLastChannel) return r.fail(kBadRequest);
    const Endpoint& peer = peers.front();
    const std::string peerText = net::endpointText(peer);
    // Number and peer are bound one to one. With 0x4001 bound to peer A, asking for 0x4001 with B
    // or for 0x4002 with A is refused, while the same pair again renews the binding.
    if (auto c = a.chans.find(num); c != a.chans.end() && c->second != peer) {
      return r.fail(kBadRequest);
    }
    if (auto b = a.byPeer.find(peerText); b != a.byPeer.end() && b->second != num) {
      return r.fail(kBadRequest);
    }
    if (!allowed.front()) return r.fail(kForbidden);
    // chans, byPeer and chExp describe one binding and must change together; sweep() removes from
    // all three.
    a.chans[num] = peer;
    a.byPeer[peerText] = num;
    a.chExp[num] = now + timing::Of(timing::kTurnChanLife);
    // channelData() asks for a permission besides the channel, so a binding installs one as well.
    a.perm[net::ipText(peer)] = now + permLife;
  }
  return ok.seal(View(r.key));
}

Bytes TurnServer::allocate(const Request& r) {
  const StunAttr* rt = r.m.first(net::kAttrRequestedTransport);
  if (rt == nullptr || rt->v.empty() || rt->v[0] != kUDPProto) return r.fail(kTransport);
  // May resolve a host name and block, so it is asked before mu is taken.
  const std::optional<IP> relayed = ip();
  if (!relayed) return r.fail(kCapacity);
  const std::string client = net::endpointText(r.from);
  const brova::Duration granted = Lifetime(r.m);
  uint16_t port = 0;
  {
    std::lock_guard hold(mu);
    if (closed_) return r.fail(kCapacity);
    // An endpoint has at most one allocation; a client that wants to keep its own sends a Refresh
    // instead.
    if (allocs.contains(client)) return r.fail(kMismatch);
    // Counted by DID over all endpoints, so moving to another client port does not get round the
    // quota.
    const size_t mine = size_t(std::count_if(allocs.begin(), allocs.end(), [&](const auto& e) {
      return e.second->did == r.did;
    }));
    if (mine >= kTurnAllocsPerDID) return r.fail(kQuota);
    std::shared_ptr<TurnAlloc> a;
    // The counter is wider than a port on purpose: with a last port of 65535 a 16-bit one would
    // wrap to 0 and never end the loop.
    for (uint32_t p = ports.first; p <= ports.second && !a; ++p) {
      if (portsUsed.contains(uint16_t(p))) continue;
      // All local addresses of both families; IPv4 alone where IPv6 is off.
      udp::socket sock(s_.tasks.executor());
      boost::system::error_code ec;
      // Each call returns its error code, so "!" means success and the chain stops at the first
      // failure. v6_only must be cleared before bind to take IPv4 as well.
      if (!sock.open(udp::v6(), ec) && !sock.set_option(boost::asio::ip::v6_only(false), ec) &&
          !sock.bind(Endpoint(boost::asio::ip::address_v6::any(), uint16_t(p)), ec)) {
        a = std::make_shared<TurnAlloc>(std::move(sock), uint16_t(p));
        break;
      }
      // The failed try may have left the socket open, and opening it again would then fail.
      sock.close(ec);
      if (!sock.open(udp::v4(), ec) &&
          !sock.bind(Endpoint(boost::asio::ip::address_v4::any(), uint16_t(p)), ec)) {
        a = std::make_shared<TurnAlloc>(std::move(sock), uint16_t(p));
      }
    }
    // Every port of the range is in use or could not be bound.
    if (!a) return r.fail(kCapacity);
    const brova::MonoTime now = s_.clock.Mono();
    a->client = r.from;
    a->did = r.did;
    a->key = r.key;
    a->exp = now + granted;
    a->last = now;
    port = a->port;
    allocs.emplace(client, a);
    portsUsed.insert(port);
    // Started last, under mu: the first packet's handler has to wait for mu and then finds the
    // entry complete and registered.
    relayLoopLocked(a);
  }
  brova::log::Lvlf5("_TURN_ %s allocated %s:%d for %s", utils::Short(r.did), relayed->to_string(),
                    port, client);
  StunOut ok(kAllocate | net::kStunSuccess, r.m.tid);
  // The socket is bound to the wildcard address, which no peer could reach, so the public IP is
  // reported with the port.
  ok.add(net::kAttrXorRelayed, net::xorAddr(Endpoint(*relayed, port), r.m.tid));
  ok.add(net::kAttrXorMapped, net::xorAddr(r.from, r.m.tid));
  ok.add(net::kAttrLifetime, Put32(Secs(granted)));
  return ok.seal(View(r.key));
}

// ---- Client to peer ----

void TurnServer::writeRelay(TurnAlloc& a, brova::ByteView d, const Endpoint& to) {
  // Takes sockMu without mu, so a send does not hold up the table. Where both are needed mu comes
  // first, as in dropLocked() and relayLoopLocked().
  std::lock_guard hold(a.sockMu);
  // The allocation may have been dropped after the caller let go of mu.
  if (!a.open) return;
  boost::system::error_code ec;
  // The target is fitted to the socket's family, IPv6 or the IPv4 fallback. A send error is
  // ignored, as UDP promises no delivery.
  a.relay.send_to(boost::asio::buffer(d.data(), d.size()),
                  net::endpointFor(to, a.relay.local_endpoint(ec).protocol()), 0, ec);
}

void TurnServer::send(const StunMsg& m, const Endpoint& from) {
  const StunAttr* peerAttr = m.first(net::kAttrXorPeer);
  const StunAttr* data = m.first(net::kAttrData);
  // Without a DATA attribute the body is empty, and an empty datagram is sent.
  const brova::ByteView body = data ? data->v : brova::ByteView();
  if (peerAttr == nullptr) return;
  const std::optional<Endpoint> peer = net::unxorAddr(peerAttr->v, m.tid);
  if (!peer) return;
  std::shared_ptr<TurnAlloc> a;
  {
    std::lock_guard hold(mu);
    auto it = allocs.find(net::endpointText(from));
    if (it == allocs.end()) return;
    const brova::MonoTime now = s_.clock.Mono();
    auto p = it->second->perm.find(net::ipText(*peer));
    if (p == it->second->perm.end() || Expired(p->second, now)) return;
    // Charged after the permission check, so packets without a permission use up none of the
    // budget.
    if (!it->second->spend(body.size(), now)) return;
    // The shared pointer keeps the allocation alive through the send, which runs after mu is
    // released.
    a = it->second;
  }
  writeRelay(*a, body, net::plainEndpoint(*peer));
}

bool TurnServer::channelData(brova::ByteView d, const Endpoint& from) {
  const uint16_t num = Be16(d.data());
  const size_t len = Be16(d.data() + 2);
  std::shared_ptr<TurnAlloc> a;
  Endpoint peer;
  {
    std::lock_guard hold(mu);
    auto it = allocs.find(net::endpointText(from));
    if (it == allocs.end()) return false;
    auto c = it->second->chans.find(num);
    // An unknown client or channel answers false, leaving the packet to the caller; from here on
    // it counts as TURN's and is swallowed even when it is refused.
    if (c == it->second->chans.end()) return false;
    // A length of 5 needs 9 bytes with the header. Bytes beyond that, such as padding, are allowed
    // and not forwarded.
    if (d.size() < len + 4) return true;
    const brova::MonoTime now = s_.clock.Mono();
    auto p = it->second->perm.find(net::ipText(c->second));
    if (p == it->second->perm.end() || Expired(p->second, now)) return true;
    if (!it->second->spend(len, now)) return true;
    a = it->second;
    peer = c->second;
  }
  writeRelay(*a, d.subspan(4, len), peer);
  return true;
}

// ---- Peer to client ----

void TurnServer::relayLoopLocked(const std::shared_ptr<TurnAlloc>& a) {
  // The caller holds mu. sockMu keeps the socket from being closed between the check of open and
  // the start of the read.
  std::lock_guard sock(a->sockMu);
  if (!a->open) return;
  // Counts reads that have started and whose handler has not finished; Close() waits for it to
  // reach 0.
  ++reading_;
  // One read at a time fills a->buf and a->from. The handler's copy of the shared pointer keeps
  // both alive even after the allocation has left the table.
  a->relay.async_receive_from(
      boost::asio::buffer(a->buf), a->from,
      [this, a](const boost::system::error_code& ec, size_t n) {
        // A read error means the socket was closed: the loop ends.
        if (!ec) relayed(a, n);
        // relayed() has already counted the next read by now, so the number cannot touch 0 while
        // the loop goes on. Notifying under mu keeps Close() from returning, and the server from
        // going away, in the middle of the call.
        std::lock_guard hold(mu);
        if (--reading_ == 0) readsDone_.notify_all();
      });
}

void TurnServer::relayed(const std::shared_ptr<TurnAlloc>& a, size_t n) {
  Bytes out;
  Endpoint client;
  UDPManager* conn = nullptr;
  {
    std::lock_guard hold(mu);
    // Dropped since the packet came in: returning without a new read ends the loop.
    if (!a->open) return;
    const Endpoint from = net::plainEndpoint(a->from);
    const brova::MonoTime now = s_.clock.Mono();
    auto p = a->perm.find(net::ipText(from));
    // spend() stands last, so a packet is charged only when its sender holds a valid permission.
    const bool allowed = p != a->perm.end() && !Expired(p->second, now) && a->spend(n, now);
    if (allowed && conn_ != nullptr) {
      conn = conn_;
      client = a->client;
      const brova::ByteView body(a->buf.data(), n);
      // A peer with a channel gets the four-byte header; others are wrapped in a Data indication
      // that names the sender.
      if (auto c = a->byPeer.find(net::endpointText(from)); c != a->byPeer.end()) {
        // Channel 0x4001 with 300 bytes begins 40 01 01 2C.
        out = {uint8_t(c->second >> 8), uint8_t(c->second), uint8_t(n >> 8), uint8_t(n)};
        out.insert(out.end(), body.begin(), body.end());
      } else {
        net::StunTid tid{};
        utils::Rng.Fill(tid);
        StunOut o(kData | net::kStunIndication, tid);
        o.add(net::kAttrXorPeer, net::xorAddr(from, tid));
        o.add(net::kAttrData, body);
        // Taken without seal(), so the indication goes out with no integrity or fingerprint
        // attribute.
        out = std::move(o.b);
      }
    }
    // Must follow the copying into out, because the next read overwrites buf and from. A refused
    // packet comes through here too, so it does not stop the loop.
    relayLoopLocked(a);
  }
  if (conn != nullptr) (void)conn->writeTo(out, client);
}

// ---- Removal and the sweep ----

void TurnServer::dropLocked(const std::string& client) {
  // The caller holds mu. client may be the key of the very entry being removed, as in Close(), so
  // it must not be read after the erase.
  auto it = allocs.find(client);
  if (it == allocs.end()) return;
  {
    std::lock_guard sock(it->second->sockMu);
    it->second->open = false;
    boost::system::error_code ec;
    // Closing ends the pending read with an error, and its handler then starts no other.
    it->second->relay.close(ec);
  }
  portsUsed.erase(it->second->port);
  allocs.erase(it);
}

void TurnServer::sweep() {
  // User names carry their expiry in network time, while allocations, permissions and channels run
  // on the monotonic clock, hence two readings of now.
  const int64_t netNow =
      std::chrono::floor<std::chrono::seconds>(s_.netClock.netNow().time_since_epoch()).count();
  std::lock_guard hold(mu);
  const brova::MonoTime now = s_.clock.Mono();
  for (auto it = allocs.begin(); it != allocs.end();) {
    // The iterator moves on first, because dropLocked() erases the element it stood on.
    TurnAlloc& a = *(it++)->second;
    if (Expired(a.exp, now)) {
      // Rebuilds the text under which allocate() stored the entry, from the same endpoint.
      dropLocked(net::endpointText(a.client));
      continue;
    }
    std::erase_if(a.perm, [&](const auto& e) { return Expired(e.second, now); });
    for (auto c = a.chExp.begin(); c != a.chExp.end();) {
      if (!Expired(c->second, now)) {
        ++c;
        continue;
      }
      if (auto b = a.chans.find(c->first); b != a.chans.end()) {
        // Frees the peer as well as the number, so that either can be bound anew.
        a.byPeer.erase(net::endpointText(b->second));
        a.chans.erase(b);
      }
      c = a.chExp.erase(c);
    }
  }
  // The text before the first colon is the expiry: a name starting "1700000000:" stays while
  // netNow is 1700000000 and goes one second later. A name whose head is not a plain number goes
  // at once.
  std::erase_if(users, [&](const auto& e) {
    const std::string_view name = e.first;
    const std::string_view head = name.substr(0, name.find(':'));
    int64_t exp = 0;
    const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), exp);
    return head.empty() || ec != std::errc() || end != head.data() + head.size() || exp < netNow;
  });
}

// ---- Addresses ----

std::optional<IP> TurnServer::publicIP() {
  const std::shared_ptr<blockchain::Node> row = ownRow(s_);
  if (!row || !row->IsFull || row->Address.empty()) return std::nullopt;
  std::string host = hostOf(row->Address);
  // Brackets are taken off because make_address does not accept them around an IPv6 address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const IP literal = boost::asio::ip::make_address(host, ec);
  // A literal address is answered here without a name lookup.
  if (!ec) return Plain(literal);
  boost::asio::io_context io;
  udp::resolver resolver(io);
  // Blocks until the lookup ends, which is why callers must not hold mu. Of several addresses the
  // first is used.
  const udp::resolver::results_type found = resolver.resolve(host, "", ec);
  if (ec || found.empty()) return std::nullopt;
  return Plain(found.begin()->endpoint().address());
}

bool TurnServer::publicPeer(const IP& peer) {
  const IP p = Plain(peer);
  if (!isPublicIP(p.to_string())) return false;
  // The interfaces are read afresh on each call, so an address the machine gained since the start
  // is refused as well.
  for (const IP& own : LocalIPs()) {
    if (own == p) return false;
  }
  const std::optional<IP> relayed = ip();
  // Behind address translation the public IP is on no local interface, so it is compared
  // separately. When it is unknown, the checks above decide alone.
  return !relayed || *relayed != p;
}

std::shared_ptr<TurnServer> newTurn(PeersLayer& s) {
  // The port range is read once, here; a changed setting counts for the next server made.
  auto t = std::make_shared<TurnServer>(s, turnPorts(utils::Env().Lookup(kTurnPortsVar)));
  t->Start();
  return t;
}

}  // namespace service
