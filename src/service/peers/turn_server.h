// The TURN relay of a full server, on the node's UDP port: registered nodes behind NAT
// allocate a relay port here and exchange datagrams with the peers they permit, through Send
// indications and ChannelData one way and Data indications and ChannelData the other. Each
// allocation spends from one byte budget for both directions, and the sweep drops expired
// allocations, permissions, channels and cached user names.
//
// What it checks of its users: a user name is accepted while its expiry lies within two hours
// of the network clock's now and its signature, bound to this relay's DID, verifies for a
// registered DID; accepted names are cached with their DID. A nonce is a keyed digest of the
// local clock's ten-minute window under a secret made when the relay starts and never stored,
// so every nonce ends with the relay.
//
// The relay sends from itself only to peers at public addresses that are not this machine's
// own (peerOK): credentials must not open the server's loopback or private networks.
//
// Thread safety: mu guards users and every relay field below it, and every allocation's maps
// and budget. handle runs on the UDP listen task, the relay loops on the service's pool, the
// sweep on a task of its own; each takes mu. verify holds it only to read and fill the cache:
// the registry read and the signature check run outside it. Relay sockets are opened and
// closed under mu; datagrams and responses are written after it is released. auth, ip and
// peerOK are set before the first datagram and read-only afterwards. Close (or the destructor)
// ends the sweep and every relay loop; call it after the UDP manager is closed and before it
// goes, since relay loops write through it. The relay holds its service by reference and must
// not outlive it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brova/base/clock.h"
#include "brova/base/kinds.h"
#include "brova/network/sync.h"
#include "service/core/forward.h"
#include "service/core/topology.h"
#include "service/net/stun.h"

namespace service {

inline constexpr std::string_view kTurnPortsVar = "ZORVANE_TURN_PORTS";
inline constexpr uint16_t kTurnFirstPort = 49160;
inline constexpr uint16_t kTurnLastPort = 49223;
inline constexpr size_t kTurnAllocsPerDID = 6;
inline constexpr double kTurnBudget = 1048576;  // bytes, and bytes per second refilled
inline constexpr size_t kTurnReadBuffer = 65536;

// The relay ports of a ZORVANE_TURN_PORTS value "a-b" (a > 0, b >= a, b < 65536); the default
// range for anything else, none included.
std::pair<uint16_t, uint16_t> turnPorts(const std::optional<std::string>& setting);

// One allocation. Its fields are guarded by the relay's mu; the socket by sockMu too, which
// orders the writes outside mu against the close under it.
struct TurnAlloc {
  using udp = boost::asio::ip::udp;

  TurnAlloc(udp::socket s, uint16_t p) : relay(std::move(s)), port(p) {}

  // Whether the budget allows n bytes now; takes them when it does.
  bool spend(size_t n, brova::MonoTime now);

  udp::endpoint client;
  std::string did;
  std::array<uint8_t, 16> key{};
  std::mutex sockMu;
  udp::socket relay;
  const uint16_t port;
  bool open = true;
  brova::MonoTime exp{};
  std::map<std::string, brova::MonoTime, std::less<>> perm;  // peer IP text -> expiry
  std::map<uint16_t, udp::endpoint> chans;
  std::map<std::string, uint16_t, std::less<>> byPeer;  // peer endpoint text -> channel
  std::map<uint16_t, brova::MonoTime> chExp;
  double tokens = kTurnBudget;
  brova::MonoTime last{};
  // The relay loop's buffer and sender.
  std::vector<uint8_t> buf = std::vector<uint8_t>(kTurnReadBuffer);
  udp::endpoint from;
};

class TurnServer final : public TurnRelay {
 public:
  using udp = boost::asio::ip::udp;
  using Endpoint = udp::endpoint;
  using IP = boost::asio::ip::address;

  // The relay with a fresh secret; ports is the relay port range. No sweep runs until Start.
  explicit TurnServer(PeersLayer& s,
                      std::pair<uint16_t, uint16_t> ports = {kTurnFirstPort, kTurnLastPort});
  ~TurnServer() override;
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // Starts the sweep on a task of its own.
  void Start();
  // Ends the sweep, closes every relay socket and waits for the relay loops; from then on no
  // allocation is made. A second call does nothing.
  void Close() override;

  // True when the datagram was taken here (answered, relayed or dropped); false for what goes
  // on to the STUN responder and the node's messages.
  bool handle(brova::ByteView datagram, const Endpoint& from, UDPManager& manager) override;
  // One sweep: drops expired allocations, permissions, channels and user names.
  void sweep();

  // 24 lower-case hex digits for the current window (off 0) or the one before it (off 1).
  std::string nonce(int off) const;
  // The registered DID of an accepted user name; none when it is refused.
  std::optional<std::string> verify(std::string_view name);
  // The relayed IP: the host of this node's own full-server row, resolved when a name.
  std::optional<IP> publicIP();
  // Whether the relay may send to this peer IP: public and none of this machine's own.
  bool publicPeer(const IP& ip);

  // Replaceable before the first datagram: the credential check, the relayed-address source
  // and the peer rule.
  std::function<std::optional<std::string>(std::string_view name)> auth;
  std::function<std::optional<IP>()> ip;
  std::function<bool(const IP& peer)> peerOK;

  const std::array<uint8_t, 16> secret;
  const std::pair<uint16_t, uint16_t> ports;
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> users;  // guarded by mu: name -> DID
  // Guarded by mu: allocations by client endpoint text, the relay ports in use.
  std::map<std::string, std::shared_ptr<TurnAlloc>, std::less<>> allocs;
  std::set<uint16_t> portsUsed;

 private:
  struct Request;

  brova::Bytes request(const net::StunMsg& m, const Endpoint& from);
  brova::Bytes allocate(const Request& r);
  void send(const net::StunMsg& m, const Endpoint& from);
  bool channelData(brova::ByteView d, const Endpoint& from);
  // Starts the next read of the allocation's socket. Needs mu.
  void relayLoopLocked(const std::shared_ptr<TurnAlloc>& a);
  void relayed(const std::shared_ptr<TurnAlloc>& a, size_t n);
  void dropLocked(const std::string& client);
  void janitor();
  // Writes one datagram from the allocation's relay socket; errors lose it.
  static void writeRelay(TurnAlloc& a, brova::ByteView d, const Endpoint& to);

  PeersLayer& s_;
  UDPManager* conn_ = nullptr;  // guarded by mu: the node's socket, as handle last saw it
  bool closed_ = false;         // guarded by mu
  size_t reading_ = 0;          // guarded by mu: relay reads and their handlers under way
  std::condition_variable readsDone_;
  brova::network::Event stop_;  // ends the sweep
  std::thread janitor_;         // the sweep task; joined by Close
};

// The relay of a full server, its sweep started: ports from ZORVANE_TURN_PORTS.
std::shared_ptr<TurnServer> newTurn(PeersLayer& s);

}  // namespace service
