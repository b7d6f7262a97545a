// The node's TCP session servers (Sync on 28633, Hello on 21488) and the server's session
// loop with its table of session messages; the centre sessions clients open to this node;
// the region gate of the handshake; sessions' hooks and keys from the node service; the
// address helpers that reach a node's sessions.
//
// Thread safety: SessionServers is filled once by StartTCPServers and stopped by the service;
// its lock guards the list. One task per accepted connection runs handleSession; any task may
// call the other functions. centerSess is touched only under centerSessMu, for one lookup or
// one change, never across a send.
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
#include "service/forward.h"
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

// The built-in whitelist of DIDs that may connect from inside the region: comment lines and
// one DID per line. The deployment supplies its rows.
extern const std::string_view sanctionWhiteText;
// The whitelist of a text: lines trimmed, empty ones and those starting with "#" skipped,
// the rest lower-cased.
std::set<std::string, std::less<>> parseSanctionWhite(std::string_view text);

// The region gate of this node's servers. No usable region list means everyone is outside;
// with one, a peer is inside when its IP is in the list.
net::RegionGate regionGate(Service& s);
// The node key for the handshake (sanctionSign, sanctionVerify).
net::SessionKeys sessionKeys(Service& s);
// Traffic counters and the unicast statistics' qfull.
net::SessionHooks sessionHooks(Service& s);

// Starts Sync, then Hello; "%s listen on :%s: %w" when one cannot listen (then the other is
// not started).
brova::Error StartTCPServers(Service& s);
// The server's session loop: until a read error or a silence of sessionIdle.
void handleSession(Service& s, net::Role role, const SessionPtr& sess);
// The reader of a column session this node dialled; the session is dropped when it ends.
void readColSession(Service& s, const std::string& connector, const SessionPtr& sess);

// A value as JSON, sent with the session send deadline: "marshal %T: %w", "send %T: %w".
template <class T>
brova::Error sendMsg(Session& sess, const T& value);
brova::Error sendFrame(Session& sess, std::string_view typeName, const std::string& json);
// One message within the timeout: its "type" and the whole frame.
struct SessionMsg {
  std::string type;
  brova::Bytes frame;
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
std::vector<AddrEntry> getIPsForNode(Service& s, const std::string& node, uint32_t height);
// A column entry's DID and that DID's dial address; false when either is empty.
bool colEntryAddr(Service& s, std::string_view entry, std::string& id, std::string& addr);

template <class T>
brova::Error sendMsg(Session& sess, const T& value) {
  return sendFrame(sess, brova::json::detail::TypeName<T>(), brova::json::Encode(value));
}

}  // namespace service
