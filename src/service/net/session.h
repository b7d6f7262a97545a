// Framed TCP sessions between nodes: a 4-byte big-endian length, then that many bytes, frame
// after frame. A session opens with an identity handshake in which each side proves its DID
// by signing the other's fresh nonce with its node key; the region gate of a full server
// sits inside it. Then each frame is one session message (JSON with a "type").
//
// Handshake frames, in order:
//   1 dialer  its DID (the server closes a length of 0 or one above its own DID's)
//   2 dialer  "VIMO-CHALLENGE " + nD (64 lower-case hex digits of 32 random bytes)
//   3 server  the region refusal (52 bytes) and close, or "VIMO-CHALLENGE " + nS
//   4 server  its DID, a blank, hex of sig(P | nD | "|server|" | nS | "|" | server | "|" | dialer)
//   5 dialer  hex of sig(P | nS | "|dialer|" | nD | "|" | dialer | "|" | server)
//   6 server  its DID again: the session starts
// P is kSessionProofPrefix. Binding both nonces, both DIDs and the role keeps a signature from
// being replayed into another handshake or reflected back at its signer.
//
// Thread safety: a Session is shared by reference between its one reader and any number of
// senders. Send keeps frames whole under writeMu_; SendQueued never blocks (the queue has its
// own lock and one writer task); Close may run beside everything and makes reads and writes
// fail. Recv is called by one task at a time. lastCB is atomic; cbMu guards cbSeenH and
// cbSeen. Dial and SessionServer may be used from any task.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/network/sync.h"
#include "common/hash.h"

namespace service::net {

using brova::Bytes;
using brova::ByteView;
using brova::Duration;

// A reader refuses a frame announced above this; so does a writer, so that a node never sends
// what its peer must refuse.
inline constexpr uint32_t kMaxFrame = 10'485'760;
// Frames a session's send queue holds.
inline constexpr size_t kSessionQueue = 256;
// The text every handshake signature starts with (15 bytes).
inline constexpr std::string_view kSessionProofPrefix = "VIMO-SESSION-1|";
inline constexpr std::string_view kChallengeTag = "VIMO-CHALLENGE ";
inline constexpr std::string_view kRefusedTag = "VIMO-REFUSED ";
// The 52-byte region refusal.
inline constexpr std::string_view kRefusalFrame =
    "VIMO-REFUSED Vimo is not available in mainland China";

// Ports and roles of the two session servers.
inline constexpr std::string_view kSyncPort = "28633";
inline constexpr std::string_view kHelloPort = "21488";
enum class Role { kSync = 0, kHello = 1 };
// "Sync" or "Hello".
std::string_view RoleName(Role role);

// The dialer's error for a region refusal: "Vimo is not available in mainland China".
const brova::Error& ErrRefused();
// The cause of Dial's "peer ID mismatch: expected %s, got %s": callers recognise a wrong peer
// by identity (err.Is(ErrPeerMismatch())).
const brova::Error& ErrPeerMismatch();

// What sessions report to their owner; every member may be empty.
struct SessionHooks {
  // Traffic counters: outbound flag, the frame's bytes, the bytes on the wire (N + 4).
  std::function<void(bool out, ByteView frame, uint64_t wire)> noteNet;
  // A queued frame found the queue full (the unicast statistics' qfull).
  std::function<void()> qfull;
};

// The node key a handshake proves: sign with it, and check another DID's signature.
struct SessionKeys {
  std::function<brova::Result<Bytes>(ByteView msg)> sign;
  std::function<brova::Error(std::string_view did, ByteView msg, ByteView sig)> verify;
};

// The region gate of a session server.
struct RegionGate {
  // Whether the peer at this remote IP counts as inside the region; none: everyone outside.
  std::function<bool(std::string_view remoteIP)> remoteCN;
  // Whether a DID, exactly as received, may connect from inside the region.
  std::function<bool(std::string_view did)> whitelisted;
};

// A connected TCP socket whose reads and writes block the calling task up to a deadline by
// `clock` (which must outlive the stream). Close may run beside a read or a write and makes
// both fail.
class TcpStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket,
                     const brova::Clock& clock = brova::SystemClock());
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects to "host:port" within the timeout; a connect by number also gives up when
  // `stop` (may be null) is set.
  static brova::Result<std::unique_ptr<TcpStream>> Connect(
      std::string_view address, Duration timeout, const brova::network::Event* stop = nullptr);
  // While set, a read or a write that waits also gives up (as a time-out) once `stop` is set;
  // the event must outlive the watch. Null ends the watch.
  void WatchStop(const brova::network::Event* stop) { stop_.store(stop); }

  brova::Error ReadExactly(std::span<uint8_t> out, Duration timeout);
  // Waits until out.size() bytes have arrived and copies them without taking them.
  brova::Error Peek(std::span<uint8_t> out, Duration timeout);
  // Whether a whole frame (its length and all it announces) has arrived, found without
  // waiting and without taking a byte; false once closed, at the end of the stream or while
  // a frame is still coming.
  bool FrameReady();
  brova::Error WriteAll(ByteView data, Duration timeout);
  void Close();
  bool Closed() const { return closed_.load(); }
  const brova::Clock& clock() const { return clock_; }
  // "ip:port" of each end; "" once closed.
  std::string RemoteAddr() const;
  std::string LocalAddr() const;
  // The peer's IP (an IPv4-mapped address as IPv4).
  std::string RemoteIP() const;
  // Hands the socket to an owner of its own (the HTTP server, the cloud relay).
  boost::asio::ip::tcp::socket Release();

 private:
  const brova::Clock& clock_;
  mutable std::mutex mu_;  // guards socket_ against Close and Release
  boost::asio::ip::tcp::socket socket_;
  std::atomic<bool> closed_{false};
  std::atomic<const brova::network::Event*> stop_{nullptr};
};

// One frame: fails with "announced size %d exceeds limit" above kMaxFrame (before a byte is
// written), else writes the length and the data within the timeout.
brova::Error writeFramed(TcpStream& conn, ByteView data, Duration timeout,
                         const SessionHooks& hooks = {});
brova::Result<Bytes> readFramed(TcpStream& conn, Duration timeout,
                                const SessionHooks& hooks = {});
// The rest of a frame whose 4 length bytes were read already.
brova::Result<Bytes> readFramedAfter(TcpStream& conn, Duration timeout,
                                     const std::array<uint8_t, 4>& first,
                                     const SessionHooks& hooks = {});
// N of a frame's 4 big-endian length bytes.
uint32_t frameLength(const std::array<uint8_t, 4>& first);
// A network error that reports a time-out, or an exceeded deadline.
bool isTimeout(const brova::Error& err);

class Session {
 public:
  Session(std::unique_ptr<TcpStream> conn, std::string localID, std::string remoteID,
          brova::Time connectedAt, SessionHooks hooks);
  // Closes the connection and ends the writer task.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string LocalID;
  const std::string RemoteID;  // the peer's proven DID
  const brova::Time ConnectedAt;

  brova::Error Send(ByteView payload, Duration timeout);
  // Queues one frame for the session's writer task without blocking: false when the queue
  // is dead (after a failed queued write), the session closed, or the queue full (then
  // hooks.qfull runs). The writer task ends once the session is closed and its queue empty.
  bool SendQueued(Bytes frame);
  brova::Result<Bytes> Recv(Duration timeout);
  // Whether Recv would find a whole frame without waiting (TcpStream::FrameReady).
  bool FrameReady() const { return conn_->FrameReady(); }
  // While set, a read or a write of the session that waits gives up once `stop` is set
  // (TcpStream::WatchStop); null ends the watch.
  void WatchStop(const brova::network::Event* stop) { conn_->WatchStop(stop); }
  std::string RemoteAddr() const;
  std::string LocalAddr() const;
  std::string RemoteIP() const;
  void Close();
  bool Closed() const;
  bool QueueDead() const { return qDead_.load(); }

  // Unix ns of the last clock block heard over the session (or of the dial); 0 = never.
  std::atomic<int64_t> lastCB{0};
  // The clock blocks already passed over this session at one height.
  std::mutex cbMu;
  uint32_t cbSeenH = 0;            // guarded by cbMu
  std::set<common::Hash> cbSeen;   // guarded by cbMu

 private:
  void writer();

  const std::unique_ptr<TcpStream> conn_;
  const SessionHooks hooks_;
  std::mutex writeMu_;  // one frame at a time on the connection
  std::mutex qMu_;
  std::condition_variable qCv_;
  std::deque<Bytes> q_;    // guarded by qMu_
  bool qStarted_ = false;  // guarded by qMu_
  std::atomic<bool> qDead_{false};
  std::thread writer_;
};

using SessionPtr = std::shared_ptr<Session>;

// Opens a session to "host:port": connect, the six handshake frames. Errors: "handshake
// send: %w", "handshake recv: %w", "handshake proof: %w", ErrRefused, "no key to sign with",
// and, when `expected` is not empty and the proven DID differs, "peer ID mismatch: expected
// %s, got %s" wrapping ErrPeerMismatch. A set `stop` (may be null) cuts the connect and the
// handshake short; the session itself does not watch it.
brova::Result<SessionPtr> Dial(std::string_view localID, std::string_view address,
                               Duration timeout, std::string_view expected,
                               const SessionKeys& keys, const SessionHooks& hooks = {},
                               const brova::network::Event* stop = nullptr);

// A session server: accepts until Stop or the first accept error, one task per connection.
// The first 4 bytes tell a connection apart: "GET " goes to onHTTP, "ECR1" to onRelay (each
// owns the socket; none: closed), anything else is the length of a handshake's first frame.
// An admitted session is given to the handler; the connection closes when it returns.
class SessionServer {
 public:
  struct Options {
    std::string localID;
    SessionKeys keys;
    SessionHooks hooks;
    RegionGate gate;
    std::function<void(boost::asio::ip::tcp::socket)> onHTTP;
    std::function<void(boost::asio::ip::tcp::socket)> onRelay;
  };
  using Handler = std::function<void(const SessionPtr&)>;

  // Listens on "host:port" (":28633" for every interface); the bound address is address().
  static brova::Result<std::unique_ptr<SessionServer>> Listen(std::string_view address,
                                                              Options options, Handler handler);
  ~SessionServer();  // Stop()
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  // "ip:port" as bound.
  std::string address() const;
  // Stops accepting, closes the open connections and waits for their tasks (so not from a
  // handler; onHTTP and onRelay own their sockets and are waited for as they are).
  void Stop();

 private:
  SessionServer() = default;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace service::net
