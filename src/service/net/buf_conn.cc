/*
 * Gives blocking reads and writes over a non-blocking socket. Each call tries recv or send first,
 * and only when the kernel has nothing to give or no room does it go to Wait, which polls in short
 * slices so that a close, the stop event or the deadline is noticed. Buffered reads pass through
 * reader_, which refills itself by ReadSome; ReadRaw calls ReadSome directly and so bypasses the
 * buffer.
 */
#include "service/net/buf_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "brova/base/format.h"
#include "brova/network/tcp_errors.h"
#include "brova/network/tcp_hooks.h"
#include "service/net/stream_errors.h"

namespace service::net {
namespace {

using std::chrono::nanoseconds;

int64_t Nanos(brova::MonoTime t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// A wait looks at the stop event and the clock at least this often.
constexpr auto kSlice = std::chrono::milliseconds(20);

brova::Error SystemError(std::string_view op, int err) {
  return brova::Error::New(brova::Sprintf(
      "%s tcp: %s", op, boost::system::error_code(err, boost::system::system_category()).message()));
}

}  // namespace

// The reader's callback captures this, so the object must not move. fd_ is read from socket_,
// which therefore has to be declared before it.
BufConn::BufConn(tcp_socket socket, const brova::Clock& clock, size_t bufSize,
                 const brova::network::Event* stop)
    : socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      clock_(clock),
      stop_(stop),
      reader_([this](std::span<uint8_t> out) { return ReadSome(out); }, bufSize) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
}

BufConn::~BufConn() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void BufConn::SetDeadline(std::optional<brova::MonoTime> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}
void BufConn::SetReadDeadline(std::optional<brova::MonoTime> t) { readBy_ = t ? Nanos(*t) : 0; }
void BufConn::SetWriteDeadline(std::optional<brova::MonoTime> t) { writeBy_ = t ? Nanos(*t) : 0; }

bool BufConn::Wait(short events, int64_t deadline) {
  pollfd p{};
  p.fd = fd_;
  p.events = events;
  for (;;) {
    if (closed_ || (stop_ != nullptr && stop_->IsSet())) return false;
    brova::Duration slice = kSlice;
    if (deadline != 0) {
      const brova::MonoTime by{nanoseconds(deadline)};
      if (clock_.Mono() >= by) return false;
      slice = std::min<brova::Duration>(slice, clock_.RealWait(by));
    }
    // Rounding up with a floor of 1 ms matters: a rest of 0.3 ms cut to 0 would make poll return
    // at once and the loop spin until the deadline.
    const auto ms = std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n > 0 || (n < 0 && errno != EINTR)) return true;  // the next call reports a fault
  }
}

// Called after Wait gave up. A close is told as such; a set stop event gives the same time-out
// error as a passed deadline.
brova::Error BufConn::Timeout(std::string_view op) const {
  if (closed_) return brova::network::ErrClosed;
  return brova::Error::Wrap(brova::Sprintf("%s tcp %s: %s", op, RemoteAddr(), ErrIOTimeout().Message()),
                            ErrIOTimeout());
}

// recv comes before the deadline check, so bytes already received are delivered even after the
// deadline. out must not be empty, since a zero-length recv also returns 0 and would read as the
// end of the stream.
brova::Result<size_t> BufConn::ReadSome(std::span<uint8_t> out) {
  for (;;) {
    if (closed_) return brova::Fail(brova::network::ErrClosed);
    if (fd_ < 0) return brova::Fail(brova::network::ErrClosed);
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // The local Close also makes recv return 0; closed_ tells that apart from the peer's end of
    // stream.
    if (n == 0) return brova::Fail(closed_ ? brova::network::ErrClosed : brova::network::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return brova::Fail(SystemError("read", errno));
    if (!Wait(POLLIN, readBy_.load())) return brova::Fail(Timeout("read"));
  }
}

brova::Result<size_t> BufConn::Read(std::span<uint8_t> out) { return reader_.Read(out); }

brova::Error BufConn::ReadRaw(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    brova::Result<size_t> n = ReadSome(out.subspan(got));
    if (!n) return n.error();
    got += *n;
  }
  return {};
}

brova::Error BufConn::Write(brova::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_ || fd_ < 0) return brova::network::ErrClosed;
    // send may take only part: of 1000 bytes it may accept 600, and the next turn goes on from
    // there. MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE, which
    // would by default end the process.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError("write", errno);
    // Part of the data may already be sent when this fails, so the stream cannot be resumed at a
    // message boundary.
    if (!Wait(POLLOUT, writeBy_.load())) return Timeout("write");
  }
  return {};
}

brova::Error BufConn::Write(std::string_view text) {
  return Write(brova::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void BufConn::CloseWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void BufConn::Close() {
  // The flag is set before the shutdown, so a reader woken by it finds closed_ true and reports
  // ErrClosed. The exchange lets only the first caller shut the socket down.
  if (closed_.exchange(true)) return;
  // The descriptor stays open until the destructor, so that a task still waiting on it
  // never meets a reused number.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Buffered bytes count as a live peer because they are still to be read. The peek takes nothing
// from the stream, and unread bytes in the kernel hide an end that follows them.
bool BufConn::PeerGone() {
  if (!reader_.Buffered().empty()) return false;
  if (closed_ || fd_ < 0) return true;
  uint8_t byte = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // EAGAIN means the connection is open but quiet; other errors, such as a reset, count as gone.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::string BufConn::RemoteAddr() const {
  boost::system::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : brova::network::EndpointText(ep);
}

BufConn::tcp_socket BufConn::TakeSocket() {
  // With fd_ at -1, later calls here fail or do nothing instead of touching the new owner's
  // descriptor. fd_ is not atomic, so no read or write may be running.
  fd_ = -1;
  closed_ = true;
  return std::move(socket_);
}

}  // namespace service::net
