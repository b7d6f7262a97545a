/*
 * Moves envelopes between nodes over datagrams and sessions. unicast tries its routes in a fixed
 * order and stops at the first that takes the envelope; relayUp and requestUp send through it too.
 * Envelopes from a client's session enter at relayFromSession and go to fromClient, which relays
 * them, sends them to the organizers or dispatches them here. The chain, the message layer and the
 * UDP manager may each be null and are tested before use. Outcomes are counted in s.uni until
 * uniSummary takes them.
 */
#include "service/peers/unicast.h"

#include <boost/asio/ip/address.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "blockchain/model/column_entry.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/network/address.h"
#include "service/net/dispatch.h"
#include "service/net/envelope.h"
#include "service/net/message_layer.h"
#include "service/net/session.h"
#include "service/net/session_messages.h"
#include "service/net/udp_manager.h"
#include "service/peers/col_sessions.h"
#include "service/peers/peers_layer.h"
#include "utils/rng.h"

namespace service {

namespace {

using U = UniStats;

// "host:port" whose host is an IP literal and whose port is not empty; else "".
std::string IPLiteralAddr(std::string_view addr) {
  // Parsing the host as an address keeps out names: "localhost:4000" gives "". The error_code
  // overload reports a bad host without throwing.
  brova::Result<brova::network::HostPort> hp = brova::network::SplitHostPort(addr);
  if (!hp || hp->port.empty()) return "";
  boost::system::error_code ec;
  boost::asio::ip::make_address(hp->host, ec);
  if (ec) return "";
  return std::string(addr);
}

// Returns a copy made under the chain's shared lock, so callers can walk the rows and send without
// holding it. Without a chain there are no rows.
net::WorkerQueueRows WorkerRows(PeersLayer& s) {
  if (!s.chain) return {};
  std::shared_lock lock(s.chain->chainLock);
  return s.chain->WorkerQueue;
}

bool InRow(const std::vector<blockchain::WorkerPair>& row, const std::string& did) {
  for (const blockchain::WorkerPair& p : row) {
    if (p.PK == did) return true;
  }
  return false;
}

// The raw pointer does not keep the signal alive: the caller's LifeSignal must outlast the send.
const brova::network::Event* DoneOf(const net::LifeSignal& done) { return done.get(); }

net::LifeSignal LifeOf(PeersLayer& s, const UDPMessage& m) {
  return s.messages ? s.messages->life().msgDone(m) : nullptr;
}

brova::Error SendDatagram(PeersLayer& s, std::string_view addr, brova::ByteView data,
                          const net::LifeSignal& done) {
  // The local shared_ptr keeps the manager alive through the send, even if the service lets go of
  // its own.
  std::shared_ptr<UDPManager> udp = s.udpManager;
  if (!udp) return brova::Error::New("SendDirect: UDP manager is closed");
  return udp->SendDirectUntil(addr, data, DoneOf(done));
}

}  // namespace

// exchange loses no count: an Add that lands after a counter is read goes into the next round. The
// counters are taken one after another, so the array is not a snapshot of a single moment.
UniStats::Values UniStats::Take() {
  Values out{};
  for (size_t i = 0; i < kCount; ++i) out[i] = v_[i].exchange(0, std::memory_order_relaxed);
  return out;
}

std::string addrFor(PeersLayer& s, const std::string& target) {
  return IPLiteralAddr(mappingOf(s, target).Addr);
}

std::string ipAddrOf(PeersLayer& s, const std::string& did) {
  if (!s.chain) return "";
  return IPLiteralAddr(blockchain::AddrOf(*s.chain, did));
}

bool unicast(PeersLayer& s, const std::string& target, brova::ByteView raw, const UDPMessage& m) {
  if (target.empty() || raw.empty() || target == s.NodeID()) return false;
  // The same bytes coming back are a duplicate, not a new message.
  if (s.messages) s.messages->admission().cacheSent(raw, m.Height);
  if (const std::string addr = addrFor(s, target); !addr.empty()) {
    // An error is true here. With an address at hand no other route is tried after a failed send,
    // and no counter changes.
    if (SendDatagram(s, addr, raw, LifeOf(s, m))) return false;
    s.uni.Add(U::kUDP);
    return true;
  }
  if (sessSend(s, target, net::kEnvelopeMsg, raw, "")) {
    s.uni.Add(U::kSess);
    return true;
  }
  // Only a full server sends to the target's connectors itself; other nodes go on to their own
  // connectors below, with the target named in the frame so that it can be passed on.
  if (s.IsFullServer() && viaConnectors(s, target, raw, m)) {
    s.uni.Add(U::kViaOC);
    return true;
  }
  if (upToOC(s, net::kEnvelopeMsg, raw, target)) {
    s.uni.Add(U::kUp);
    return true;
  }
  s.uni.Add(U::kNone);
  return false;
}

// A column session wins when the target has both kinds. The locks are taken one after the other,
// never nested, and a null entry counts as no session. The returned pointer keeps the session
// alive after the lock is released.
std::pair<SessionPtr, bool> sessOf(PeersLayer& s, const std::string& target) {
  {
    std::lock_guard lock(s.colSessMu);
    if (auto it = s.colSess.find(target); it != s.colSess.end() && it->second) {
      return {it->second, true};
    }
  }
  std::lock_guard lock(s.centerSessMu);
  if (auto it = s.centerSess.find(target); it != s.centerSess.end() && it->second) {
    return {it->second, false};
  }
  return {nullptr, false};
}

bool sessSend(PeersLayer& s, const std::string& target, std::string_view type,
              brova::ByteView env, std::string_view to) {
  auto [sess, col] = sessOf(s, target);
  if (!sess) return false;
  brova::Result<brova::Bytes> frame = net::encodeSessionEnvelope(type, env, to);
  if (!frame) return false;
  if (sess->SendQueued(std::move(*frame))) return true;
  // A refusal alone does not end a session; only a column session whose queue is dead is dropped.
  // Passing sess tells dropColSession which session was meant, as the map may have changed since
  // the lookup.
  if (col && sess->QueueDead()) dropColSession(s, target, sess);
  return false;
}

std::vector<std::string> myOCs(PeersLayer& s) {
  std::vector<std::string> ids;
  {
    // The DIDs are copied out because sessSend takes colSessMu again for its lookup; sending from
    // inside this loop would lock it twice.
    std::lock_guard lock(s.colSessMu);
    ids.reserve(s.colSess.size());
    for (const auto& [id, sess] : s.colSess) ids.push_back(id);
  }
  // The random order spreads upward traffic, since upToOC stops at the first connector that takes
  // the frame.
  utils::Rng.Shuffle(ids.size(), [&](size_t i, size_t j) { std::swap(ids[i], ids[j]); });
  return ids;
}

bool upToOC(PeersLayer& s, std::string_view type, brova::ByteView env, std::string_view to) {
  for (const std::string& oc : myOCs(s)) {
    if (sessSend(s, oc, type, env, to)) return true;
  }
  return false;
}

bool viaConnectors(PeersLayer& s, const std::string& target, brova::ByteView raw,
                   const UDPMessage& m) {
  if (!s.chain) return false;
  brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, target);
  if (!row || !*row) return false;
  // One frame naming the target serves every connector, so it is encoded once before the loop.
  brova::Result<brova::Bytes> frame = net::encodeToFrame(target, raw);
  if (!frame) return false;
  const std::string self = s.NodeID();
  const net::LifeSignal done = LifeOf(s, m);
  int sent = 0;
  for (const std::string& entry : (*row)->Connectors.value_or(std::vector<std::string>{})) {
    const std::string oc = blockchain::ColEntryID(entry);
    if (oc.empty() || oc == self) continue;
    const std::string addr = ipAddrOf(s, oc);
    if (addr.empty()) continue;
    // The loop goes on after a success, so the target can be reached through several connectors.
    // With three connectors, one being this node and one without an address, a single frame goes
    // out and the result is true if that send succeeds.
    if (!SendDatagram(s, addr, *frame, done)) ++sent;
  }
  return sent > 0;
}

void takeToFrame(PeersLayer& s, brova::ByteView datagram, std::string_view sourceIP) {
  std::optional<net::toFrame> f = net::decodeToFrame(datagram);
  if (!f) return;
  // Only full servers send "TO" frames: the source must hold a full server's IP.
  if (!s.chain || sourceIP.empty()) return;
  // The source IP is looked up in the chain's registry, and its holder must also pass pkFull.
  // Frames refused here are not counted, not even as kIn.
  const blockchain::callIPStatusOut held = blockchain::IPStatus(*s.chain, sourceIP, 0);
  if (!held.Row || held.Row->PK.empty() || !pkFull(s, held.Row->PK)) return;
  s.uni.Add(U::kIn);
  s.uni.Add(sessSend(s, f->To, net::kEnvelopeMsg, f->Env, "") ? U::kDown : U::kMiss);
}

void relayUp(PeersLayer& s, const std::string& to, brova::ByteView raw) {
  s.uni.Add(U::kIn);
  // Only the type is sniffed from the raw bytes; the envelope is not decoded, and the other fields
  // of m keep their defaults.
  UDPMessage m;
  if (std::optional<std::string_view> type = net::sniffType(raw)) m.Type = std::string(*type);
  // One envelope can count twice: with no route, unicast adds kNone and this line adds kMiss.
  if (!unicast(s, to, raw, m)) s.uni.Add(U::kMiss);
}

void fromClient(PeersLayer& s, const std::string& peer, const std::string& ip,
                const std::string& to, brova::ByteView raw) {
  if (!to.empty() && to != s.NodeID()) {
    relayUp(s, to, raw);
    return;
  }
  brova::Result<UDPMessage> m = net::decodeEnvelope(raw);
  if (!m) return;
  // The author must be the session's own peer. A transaction written by someone else goes to the
  // dispatcher like other envelopes.
  if (m->Type == net::types::kTX && net::authorOf(*m) == peer) {
    requestUp(s, raw, *m);
    return;
  }
  if (s.messages) s.messages->dispatch().dispatchEnvelope(raw, ip, peer, *m);
}

void requestUp(PeersLayer& s, brova::ByteView raw, const UDPMessage& m) {
  if (s.messages && s.messages->admission().seenRaw(net::envelopeID(raw))) return;
  if (m.Type == net::types::kTX) {
    brova::Result<blockchain::TX> tx = brova::json::Decode<blockchain::TX>(m.Data.text());
    if (!tx) return;
    if (!tx->From.empty()) {
      const int64_t balance = walletOf(s, tx->From).first;
      // The sign is tested before the cast, because -1 would become the largest uint64_t and pass
      // as ample funds. A wallet of 99 cannot cover 100, while exactly 100 passes.
      if (balance < 0 || static_cast<uint64_t>(balance) < tx->Balance) return;
    }
  }
  const net::WorkerQueueRows rows = WorkerRows(s);
  // The organizers are the third row of the worker queue; the size test must come first, as rows
  // may hold fewer.
  const bool organizer = rows.size() >= 3 && InRow(rows[2], s.NodeID());
  if (s.messages) {
    if (organizer) {
      s.messages->dispatch().dispatchEnvelope(raw, "", "", m);
    } else {
      s.messages->admission().cacheReceived(raw, m.Height);
    }
  }
  if (rows.size() < 3) return;
  // When this node is in the row, unicast returns false for its own DID, so it sends nothing to
  // itself. Results are ignored: one unreachable organizer does not stop the rest.
  for (const blockchain::WorkerPair& p : rows[2]) unicast(s, p.PK, raw, m);
}

brova::Error relayFromSession(PeersLayer& s, const SessionPtr& sess, brova::ByteView frame) {
  brova::Result<net::sessionEnvelope> e = net::decodeSessionEnvelope(frame);
  if (!e) return brova::Errorf("malformed envelope: %v", e.error());
  std::string peer = sess->RemoteID;
  const std::string addr = sess->RemoteAddr();
  brova::Result<brova::network::HostPort> hp = brova::network::SplitHostPort(addr);
  std::string host = hp ? hp->host : addr;
  // The task may run after this call has returned, so it owns its peer, host, target and envelope
  // bytes instead of pointing into frame. Only a decoding error reaches the caller. s is captured
  // by reference and must outlive the task.
  s.Go([&s, peer = std::move(peer), host = std::move(host), to = std::move(e->To),
        env = brova::Bytes(std::move(e->Env))] { fromClient(s, peer, host, to, env); });
  return {};
}

void uniSummary(PeersLayer& s) {
  const UniStats::Values v = s.uni.Take();
  // kDown and kMiss need no test, since the relays here add kIn before either. kQFull alone prints
  // no line, though Take has already reset it.
  if (v[U::kSess] == 0 && v[U::kUDP] == 0 && v[U::kUp] == 0 && v[U::kViaOC] == 0 &&
      v[U::kNone] == 0 && v[U::kIn] == 0 && v[U::kIngress] == 0) {
    return;
  }
  brova::log::Lvlf5(
      "_UNI_ H:%d sent sess %d udp %d up %d viaOC %d none %d qfull %d | relayed in %d down %d "
      "miss %d | ingress %d",
      s.GetLatestBlockHeight(), v[U::kSess], v[U::kUDP], v[U::kUp], v[U::kViaOC], v[U::kNone],
      v[U::kQFull], v[U::kIn], v[U::kDown], v[U::kMiss], v[U::kIngress]);
}

}  // namespace service
