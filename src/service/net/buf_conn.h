// BufConn: a TCP connection read through a buffered reader, so that a line protocol can hand
// the stream on after its last line without losing what was read ahead. Reads come from the
// buffer first, every other operation goes to the connection. Reads and writes block the
// calling task until done, a deadline of the service's clock passes ("i/o timeout", a
// time-out for net::isTimeout) or the stop event (when given) is set.
//
// Thread safety: one reading task and one writing task at a time; the deadlines, CloseWrite
// and Close may be called from any task beside them (Close wakes both; the descriptor itself
// is released by the destructor).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/network/line_reader.h"
#include "brova/network/sync.h"

namespace service::net {

class BufConn {
 public:
  using tcp_socket = boost::asio::ip::tcp::socket;

  // `stop` (may be null) must outlive the connection.
  BufConn(tcp_socket socket, const brova::Clock& clock, size_t bufSize,
          const brova::network::Event* stop = nullptr);
  ~BufConn();
  BufConn(const BufConn&) = delete;
  BufConn& operator=(const BufConn&) = delete;

  // Some bytes, through the buffer; ErrEOF at the end of the stream.
  brova::Result<size_t> Read(std::span<uint8_t> out);
  // Exactly out.size() bytes from the connection itself, past the buffer (which must be
  // empty): a protocol's fixed prefix.
  brova::Error ReadRaw(std::span<uint8_t> out);
  brova::Error Write(brova::ByteView data);
  brova::Error Write(std::string_view text);
  // The buffered reader, for readLine.
  brova::network::BufReader& Reader() { return reader_; }

  // A deadline as a time of the clock; none clears it.
  void SetDeadline(std::optional<brova::MonoTime> t);
  void SetReadDeadline(std::optional<brova::MonoTime> t);
  void SetWriteDeadline(std::optional<brova::MonoTime> t);
  // Now + d by the clock.
  brova::MonoTime After(brova::Duration d) const { return clock_.Mono() + d; }

  // Ends the sending side; reads go on.
  void CloseWrite();
  // Ends both sides at once: a blocked read or write returns.
  void Close();
  bool Closed() const { return closed_.load(); }
  // True when nothing is buffered and the peer has ended its stream or reset it: a write
  // would still be taken by the kernel, but no one reads it.
  bool PeerGone();

  std::string RemoteAddr() const;
  // The socket, for an owner that goes on with it (nothing may be buffered then, or the
  // owner takes Reader().Buffered() first); the connection is left without one.
  tcp_socket TakeSocket();

 private:
  brova::Result<size_t> ReadSome(std::span<uint8_t> out);
  // Waits for `events` until the deadline (0: none); false on time-out or stop.
  bool Wait(short events, int64_t deadline);
  brova::Error Timeout(std::string_view op) const;

  tcp_socket socket_;
  int fd_;
  const brova::Clock& clock_;
  const brova::network::Event* stop_;
  brova::network::BufReader reader_;
  std::atomic<int64_t> readBy_{0};   // mono nanoseconds; 0: none
  std::atomic<int64_t> writeBy_{0};  // mono nanoseconds; 0: none
  std::atomic<bool> closed_{false};
};

}  // namespace service::net
