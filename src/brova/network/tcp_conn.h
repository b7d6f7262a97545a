// A framework connection over a TCP socket, plain or with a TLS session over it. Each frame
// is a 4-byte big-endian body length followed by the body, one message envelope; frames
// follow each other with nothing in between, TLS or not.
//
// Reads and writes block the calling task; every wait is bounded by a deadline. One Receive
// and one Send may run at once; Close may run beside them and makes both fail with
// ErrClosed.
//
// Safe for concurrent access from multiple threads without any external synchronization:
// receive_mu_ is held across the reading of one frame (a second Receive waits for it) and
// guards the read-ahead buffer, send_mu_ across the writing of one frame, closed_mu_ over
// Close, handshake_mu_ over the handshake of an accepted session; the closed and
// handshake-done flags are atomics. The time-out setting is process-wide (registries.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/base/suite.h"
#include "brova/network/conn.h"
#include "brova/network/counter.h"
#include "brova/network/io_pool.h"
#include "brova/network/tcp_hooks.h"
#include "brova/network/tls_cert.h"

namespace brova::network {

class TLSStream;

// The length field of a frame.
using Size = uint32_t;

// A receiver refuses (and closes the connection on) a frame announced above this; the limit
// itself is accepted. Senders do not check it.
inline constexpr Size kMaxPacketSize = 10 * 1024 * 1024;

// Bounds every read and every frame write: 30 minutes unless changed.
Duration Timeout();
// For tests that need a dead peer to time out quickly; applies to waits that start later.
void SetTimeout(Duration timeout);
// The time allowed for one dial attempt.
inline constexpr Duration kDialTimeout = std::chrono::seconds(1);

class TCPConn : public Conn {
 public:
  // Takes a connected socket made on `pool`'s context and, for TLS, the session over it; an
  // accepted session shakes hands at the first read or write.
  TCPConn(std::shared_ptr<IoPool> pool, Socket socket, std::shared_ptr<const Suite> suite);
  // Out of line (no default argument), so that callers need not see TLSStream.
  TCPConn(std::shared_ptr<IoPool> pool, Socket socket, std::shared_ptr<const Suite> suite,
          std::unique_ptr<TLSStream> tls);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  Error Close() override;
  network::Address Local() const override;
  // Decodes the next frame; Size is the body length.
  Result<Envelope> Receive() override;
  network::Address Remote() const override;
  uint64_t Rx() const override { return counter_.Rx(); }
  Sent Send(const Message& message) override;
  uint64_t Tx() const override { return counter_.Tx(); }
  ConnType Type() const override { return std::string(kPlainTCP); }

  // The next frame's body.
  Result<Bytes> ReceiveRaw();
  // Writes one frame holding `body`; the count includes the 4 length bytes.
  Sent SendRaw(ByteView body);

  using Deadline = std::chrono::steady_clock::time_point;

  bool IsTLS() const { return tls_ != nullptr; }
  // Runs the TLS handshake until `deadline`; a failure carries the certificate check's text
  // with the mapped value as its cause.
  Error Handshake(Deadline deadline);
  // The peer's certificate of a TLS connection whose handshake passed, else null.
  X509Ptr PeerCertificate() const;
  const std::shared_ptr<const Suite>& ConnSuite() const { return suite_; }

 private:
  // The handshake of an accepted TLS connection, once, under the read deadline.
  Error EnsureHandshake();
  // One read or write of the socket or the TLS session; on would_block, `events` names the
  // readiness to wait for.
  size_t ReadSome(uint8_t* dst, size_t n, boost::system::error_code& ec, short& events);
  size_t WriteSome(std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec,
                   short& events);

  Sent WriteFrame(ByteView body);
  // Fills dst[0..n) from the read buffer and the socket; `got` is what arrived before a
  // failure. With `refresh`, every read waits up to a fresh deadline, else up to `deadline`.
  boost::system::error_code ReadFull(uint8_t* dst, size_t n, size_t& got, bool refresh,
                                     Deadline deadline);
  // Waits until the socket is ready for `events` (poll flags) or the deadline passes.
  boost::system::error_code Wait(short events, Deadline deadline);
  // The mapped value of a socket failure; any failure after Close is ErrClosed.
  Error Mapped(const boost::system::error_code& ec) const;
  void ShutDown();

  std::shared_ptr<IoPool> pool_;  // the socket's context lives as long as the socket
  Socket socket_;
  const std::shared_ptr<const Suite> suite_;
  const std::string local_;   // "host:port", kept for after Close
  const std::string remote_;  // "host:port"

  std::mutex closed_mu_;
  std::atomic<bool> closed_{false};

  std::mutex receive_mu_;  // held for the whole reading of one frame
  // Guarded by receive_mu_: bytes read ahead of the current frame, kReadAhead of them once
  // the first read ahead made it.
  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rpos_ = 0;        // guarded by receive_mu_
  size_t rend_ = 0;        // guarded by receive_mu_

  std::mutex send_mu_;  // held for the whole writing of one frame

  CounterSafe counter_;

  // After socket_, so that the session goes first.
  std::unique_ptr<TLSStream> tls_;
  std::mutex handshake_mu_;
  std::atomic<bool> handshake_done_{false};
  Error handshake_error_;  // guarded by handshake_mu_
};

// Dials a "tcp" address: up to three attempts of kDialTimeout each, 20 ms apart. The
// connection's socket lives on `pool`.
Result<std::shared_ptr<TCPConn>> NewTCPConn(const network::Address& address,
                                            std::shared_ptr<const Suite> suite,
                                            std::shared_ptr<IoPool> pool);

}  // namespace brova::network
