// Unicast: one envelope to one node by the cheapest route that takes it (a direct datagram to
// a full server, an open session, "TO" frames to the target's connectors, or up one of this
// node's own connectors), the connector's side of those relays, a client's own transactions
// sent up to the organizers, and the unicast statistics with their round line.
//
// Thread safety: every function may be called from any task at once (the UDP workers, the
// round's phase tasks, the relays, the session tasks). Session lookups hold colSessMu or
// centerSessMu only for the lookup; sending goes through the session's own queue, so no caller
// waits on a slow peer. UniStats is a set of atomic counters.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

using SessionPtr = std::shared_ptr<Session>;

// The ten counters of unicast and its relays, taken and reset once a round.
class UniStats {
 public:
  enum Counter : size_t {
    kSess,     // sent through an open session
    kUDP,      // sent directly by UDP
    kUp,       // sent up through one of this node's own connectors
    kViaOC,    // sent as "TO" frames to the target's connectors
    kNone,     // no route
    kQFull,    // a session's send queue was full
    kIn,       // a relay request arrived
    kDown,     // a "TO" frame passed down a session to its target
    kMiss,     // a relay request not delivered
    kIngress,  // a clock block queued to a client's session by the clock-block feed
    kCount
  };
  using Values = std::array<uint64_t, kCount>;

  void Add(Counter c) { v_[c].fetch_add(1, std::memory_order_relaxed); }
  uint64_t Get(Counter c) const { return v_[c].load(std::memory_order_relaxed); }
  // Every counter, each read and set to 0 in one atomic step.
  Values Take();

 private:
  std::array<std::atomic<uint64_t>, kCount> v_{};
};

// Sends one envelope to one node; true when a route took it. False at once for an empty
// target, this node's own DID or no bytes. A full server reachable by its registered address
// gets exactly one datagram, and a failure there is final.
bool unicast(PeersLayer& s, const std::string& target, brova::ByteView raw, const UDPMessage& m);

// The target's registered address from the mesh map when it is an IP literal with a port;
// else "".
std::string addrFor(PeersLayer& s, const std::string& target);
// The DID's dial address when its host is an IP and it has a port; else "".
std::string ipAddrOf(PeersLayer& s, const std::string& did);

// The session to the target: a column session (second = true) or the session the target
// opened to this node; null for none.
std::pair<SessionPtr, bool> sessOf(PeersLayer& s, const std::string& target);
// Queues {"type", "env", "to"} on the target's session; true when queued. A column session
// whose queue is dead is dropped.
bool sessSend(PeersLayer& s, const std::string& target, std::string_view type,
              brova::ByteView env, std::string_view to);
// The DIDs of the column sessions, in random order.
std::vector<std::string> myOCs(PeersLayer& s);
// sessSend to this node's connectors in turn until one takes it.
bool upToOC(PeersLayer& s, std::string_view type, brova::ByteView env, std::string_view to);
// One "TO" frame to each connector of the target's row that has an IP address (never this
// node); true when one send succeeded.
bool viaConnectors(PeersLayer& s, const std::string& target, brova::ByteView raw,
                   const UDPMessage& m);

// A connector's "TO" datagram. Only a full server's registered IP may send one: any other
// source is ignored, so that nobody else can push envelopes down a client's session.
void takeToFrame(PeersLayer& s, brova::ByteView datagram, std::string_view sourceIP);
// A client's envelope meant for another node, passed on.
void relayUp(PeersLayer& s, const std::string& to, brova::ByteView raw);
// An envelope a client handed up over its session: passed on, sent up to the organizers
// (the client's own TX) or dispatched here with the client as its sender.
void fromClient(PeersLayer& s, const std::string& peer, const std::string& ip,
                const std::string& to, brova::ByteView raw);
// A client's own transaction: handled here when this node organizes, and sent to every
// organizer. Dropped when seen before or when its sender cannot fund it.
void requestUp(PeersLayer& s, brova::ByteView raw, const UDPMessage& m);
// A session's "envelope" frame at the connector: "malformed envelope: %v" when it does not
// decode; else fromClient starts on a task of its own.
brova::Error relayFromSession(PeersLayer& s, const SessionPtr& sess, brova::ByteView frame);

// The round's "_UNI_" line, and the counters reset; nothing when nothing was sent, relayed in
// or fed.
void uniSummary(PeersLayer& s);

}  // namespace service
