// Sessions as the features see them: the running session servers of a full server (their
// start and loop are the service's, session_servers.h), the region gate of the handshake,
// sessions' hooks and keys from the node service, one message sent or received with its
// deadline, and the address helpers that reach a node's sessions.
//
// Thread safety: SessionServers is filled once by StartTCPServers and stopped by the service;
// its lock guards the list. Any task may call the functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"
#include "service/net/session.h"

namespace service {

using SessionPtr = std::shared_ptr<Session>;

// The running session servers of a full server, stopped with the service.
class SessionServers {
 public:
  SessionServers() = default;
  SessionServers(const SessionServers&) = delete;
  SessionServers& operator=(const SessionServers&) = delete;

  void Add(std::unique_ptr<net::SessionServer> server);
  // The bound addresses, in the order the servers started.
  std::vector<std::string> addresses() const;
  // Stops every server and waits for its sessions' tasks.
  void Stop();

  // Unix ns of the last session a server accepted (the reachability check reads it).
  std::atomic<int64_t> lastInboundSync{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<net::SessionServer>> servers_;  // guarded by mu_
};

// The whitelist of a text: lines trimmed, empty ones and those starting with "#" skipped,
// the rest lower-cased.
std::set<std::string, std::less<>> parseSanctionWhite(std::string_view text);

// The region gate of this node's servers. No usable region list means everyone is outside;
// with one, a peer is inside when its IP is in the list.
net::RegionGate regionGate(PeersLayer& s);
// The node key for the handshake (sanctionSign, sanctionVerify).
net::SessionKeys sessionKeys(PeersLayer& s);
// Traffic counters and the unicast statistics' qfull.
net::SessionHooks sessionHooks(PeersLayer& s);

// A value as JSON, sent with the session send deadline: "marshal %T: %w", "send %T: %w".
template <class T>
brova::Error sendMsg(Session& sess, const T& value);
brova::Error sendFrame(Session& sess, std::string_view typeName, const std::string& json);
// One message within the timeout: its "type" and the whole frame.
struct SessionMsg {
  std::string type;
  brova::Bytes frame;
  bool validated = false;  // recvMsg has checked the frame is JSON

  // The frame as a T; the frame's JSON check is not run twice.
  template <class T>
  brova::Result<T> decode() const {
    brova::json::DecodeOptions o;
    o.validated = validated;
    return brova::json::Decode<T>(
        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), o);
  }
};
brova::Result<SessionMsg> recvMsg(Session& sess, brova::Duration timeout);

// The host of an address: of "host:port" the host, of a bare host the host itself (an IPv6
// host without its brackets).
std::string addrHost(std::string_view address);
// The host of an address ("host:port", or a bare host) with port 28633 (syncAddr, ocAddr)
// or 21488 (helloAddr); an IPv6 host in brackets.
std::string syncAddr(std::string_view address);
std::string ocAddr(std::string_view address);
std::string helloAddr(std::string_view address);

// A candidate address of a node: the DID whose dial address it is, and "ip:port".
struct AddrEntry {
  std::string NodeID;
  std::string IP_Port;
};
// The node's own dial address, then its connectors', each once; none without a row.
std::vector<AddrEntry> getIPsForNode(PeersLayer& s, const std::string& node, uint32_t height);
// A column entry's DID and that DID's dial address; false when either is empty.
bool colEntryAddr(PeersLayer& s, std::string_view entry, std::string& id, std::string& addr);

template <class T>
brova::Error sendMsg(Session& sess, const T& value) {
  return sendFrame(sess, brova::json::detail::TypeName<T>(), brova::json::Encode(value));
}

}  // namespace service
