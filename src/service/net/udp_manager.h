// The UDP manager: the node's one UDP socket, bound on all interfaces (IPv6 any with
// IPv6-only off, so IPv4 peers arrive too and are seen as IPv4). One listen task reads every
// datagram into one reused 64 KiB buffer; the TURN relay and the STUN responder it was given
// take theirs first; the rest is copied into a queue of 4,096 for 64 workers, which
// reassemble chunked messages and hand each whole message to the handler. The listen task
// never waits for the workers: a datagram that finds the queue full is dropped and counted,
// and the count is reported once a minute.
//
// Sending writes one message to "ip:port", in chunks when large, within a 5 s deadline, and
// gives up when an optional done signal is set.
//
// One manager per process: the node service opens it (port "17939" on a full server, "0" on
// a client) and keeps it for the life of the process. Its tasks (listener, workers, drop
// reporter, chunk sweeper) are its own and end with it.
//
// Thread safety: every member may be called from any task at once. mu_ guards running_ and
// the socket reference; sends write outside it, over a reference of their own, so Close never
// pulls the socket away under a send. The handler runs on up to 64 workers at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/network/sync.h"
#include "service/net/chunking.h"
#include "service/net/packet_queue.h"
#include "service/net/udp_address.h"

namespace service::net {

inline constexpr size_t kReadBuffer = 65536;
inline constexpr int kSocketReadBuffer = 4 << 20;
inline constexpr size_t kUDPQueue = 4096;
inline constexpr int kUDPWorkers = 64;

// Asks the kernel for a receive buffer of `bytes` on socket fd, with SO_RCVBUFFORCE first
// when `force` (root may pass net.core.rmem_max that way), and reads back what it granted.
// The error says why less was granted; none when all of it was.
brova::Error askReadBuffer(int fd, int bytes, bool force);

class UDPManager;

// A whole message (reassembled when it came in chunks) and its sender.
using UDPHandler = std::function<void(ByteView message, const Endpoint& from)>;

struct UDPOptions {
  // Offered every datagram first; true when it took it (TURN channel data, STUN messages
  // other than a Binding request). It may answer through the manager (writeTo).
  using TurnRelay = std::function<bool(ByteView datagram, const Endpoint& from, UDPManager& m)>;
  // The reply to a STUN Binding request; none for anything else.
  using StunResponder =
      std::function<std::optional<Bytes>(ByteView datagram, const Endpoint& from)>;

  const brova::Clock* clock = nullptr;  // the system clock when null
  TurnRelay turn;                       // none on a client (no TURN relay object)
  StunResponder stun;                   // none: no replies
  // The traffic counters: inbound messages (whether chunked) and outbound ones with the
  // bytes they take on the wire.
  std::function<void(ByteView message, bool chunked)> noteUDPIn;
  std::function<void(ByteView message, size_t wire)> noteNet;
  // The read buffer; a datagram that fills it is dropped as too large.
  size_t readBuffer = kReadBuffer;
  // SO_RCVBUFFORCE before SO_RCVBUF; by default when running as root.
  std::optional<bool> forceReadBuffer;
};

class UDPManager {
  struct Private {
    explicit Private() = default;
  };

 public:
  using Handler = UDPHandler;
  using Options = UDPOptions;

  // Binds ":" + port (decimal text; "0" lets the system choose) and starts the tasks.
  // Errors: "resolve error: %v", "listen error (port %s might be in use): %v".
  static brova::Result<std::unique_ptr<UDPManager>> NewUDPManager(Handler handler,
                                                                   std::string_view port,
                                                                   Options options = {});

  UDPManager(Private, Handler handler, Options options);
  ~UDPManager();
  UDPManager(const UDPManager&) = delete;
  UDPManager& operator=(const UDPManager&) = delete;

  // Sends data to target ("ip:port"), whole or in chunks; `done` (may be null) gives up.
  // Errors: "SendDirect: no target IP:Port", "SendDirect: UDP manager is closed",
  // "SendDirect: resolve address error: %v", "SendDirect: write error: %v".
  brova::Error SendDirectUntil(std::string_view target, ByteView data,
                               const brova::network::Event* done);
  brova::Error SendDirect(std::string_view target, ByteView data) {
    return SendDirectUntil(target, data, nullptr);
  }
  // One datagram as it stands, for the TURN relay and the STUN replies.
  brova::Error writeTo(ByteView datagram, const Endpoint& to);

  // Stops the manager: sends fail from now on, the listener ends, the workers finish what is
  // queued. A second call does nothing.
  void Close();

  // The bound address ("[::]:17939").
  Endpoint localEndpoint() const { return local_; }
  // Datagrams dropped at the full queue since the last report.
  uint64_t dropped() const { return dropped_.load(); }
  // Datagrams waiting for a worker.
  size_t queued() const { return in_.Len(); }
  ChunkAssembler& assembler() { return assembler_; }

 private:
  struct Conn;
  struct Packet {
    Bytes data;
    Endpoint from;
  };

  brova::Error open(std::string_view port);
  std::shared_ptr<Conn> conn() const;
  bool running() const;
  brova::Error sendOne(Conn& c, ByteView datagram, const Endpoint& to, brova::MonoTime deadline);
  void listenLoop(std::shared_ptr<Conn> c);
  void worker();
  void handlePacket(ByteView data, const Endpoint& from);
  void dropReport();

  const Handler handler_;
  const Options options_;
  const brova::Clock& clock_;
  Endpoint local_;
  mutable std::mutex mu_;
  bool running_ = false;        // guarded by mu_
  std::shared_ptr<Conn> conn_;  // guarded by mu_
  PacketQueue<Packet> in_{kUDPQueue};
  std::atomic<uint64_t> dropped_{0};
  ChunkAssembler assembler_;
  brova::network::Event stop_;  // ends the reporter and the sweeper
  std::vector<std::thread> tasks_;
};

}  // namespace service::net
