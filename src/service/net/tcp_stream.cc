#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "brova/base/format.h"
#include "brova/network/address.h"
#include "brova/network/tcp_errors.h"
#include "brova/network/tcp_hooks.h"
#include "service/net/session.h"
#include "service/net/session_io.h"
#include "service/net/stream_errors.h"

namespace service::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

std::string EndText(const asio::ip::tcp::socket& s, bool remote) {
  error_code ec;
  const auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
  return ec ? std::string() : brova::network::EndpointText(ep);
}

// A wait that watches a stop event looks at it this often.
constexpr auto kStopSlice = std::chrono::milliseconds(20);

// Waits until the descriptor is ready for `events`, or the deadline by `clock` passes or
// `stop` (may be null) is set. The wait is marked with the clock while it blocks.
bool WaitReady(int fd, short events, const brova::Clock& clock, brova::MonoTime deadline,
               const brova::network::Event* stop = nullptr) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  brova::WaitMark mark;
  bool marked = false;
  for (;;) {
    if (stop != nullptr && stop->IsSet()) return false;
    Duration left = clock.RealWait(deadline);
    if (left <= Duration::zero()) return false;
    if (!marked) {
      mark = clock.MarkWait(deadline);
      marked = true;
    }
    if (stop != nullptr) left = std::min<Duration>(left, kStopSlice);
    left = std::min<Duration>(left, std::chrono::hours(24));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{static_cast<time_t>(secs.count()),
                      static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
    const int n = ::ppoll(&p, 1, &ts, nullptr);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the fault
  }
}

// "read tcp 127.0.0.1:5->127.0.0.1:6: i/o timeout", the cause kept for brova::Is.
brova::Error OpError(std::string_view op, const asio::ip::tcp::socket& s, const brova::Error& cause) {
  const bool closed = cause.Same(brova::network::ErrClosed);
  return brova::Error::Wrap(brova::Sprintf("%s tcp %s->%s: %s", op, EndText(s, false), EndText(s, true),
                                           closed ? "use of closed network connection" : cause.Message()),
                            cause);
}

brova::Error SystemError(int err) {
  return brova::Error::New(error_code(err, boost::system::system_category()).message());
}

brova::MonoTime DeadlineAfter(const brova::Clock& clock, Duration timeout) {
  return clock.Mono() + std::chrono::duration_cast<brova::MonoTime::duration>(timeout);
}

}  // namespace

const brova::Error& ErrIOTimeout() {
  static const brova::Error err = brova::Error::New("i/o timeout");
  return err;
}

const brova::Error& ErrUnexpectedEOF() {
  static const brova::Error err = brova::Error::New("unexpected EOF");
  return err;
}

brova::network::IoPool& SessionIo() {
  // Never destroyed: a socket must not outlive its context, and sessions of detached tasks
  // may still be closing while the process exits.
  static brova::network::IoPool& pool = *std::make_unique<brova::network::IoPool>(1).release();
  return pool;
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, const brova::Clock& clock)
    : clock_(clock), socket_(std::move(socket)) {
  error_code ec;
  // Waits are bounded by poll(), so the socket itself never blocks.
  socket_.non_blocking(true, ec);
  // Frames are written whole; small ones must not wait for an acknowledgement.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

TcpStream::~TcpStream() {
  error_code ec;
  socket_.close(ec);
}

brova::Result<std::unique_ptr<TcpStream>> TcpStream::Connect(std::string_view address,
                                                             Duration timeout,
                                                             const brova::network::Event* stop) {
  // An address by number is connected on the calling task; a name goes through the
  // framework's dial, which resolves it within the time-out on the pool.
  auto hp = brova::network::SplitHostPort(address);
  error_code ec;
  const asio::ip::address ip = hp ? asio::ip::make_address(hp->host, ec) : asio::ip::address();
  if (!hp || ec) {
    auto socket = brova::network::HookDial(SessionIo(), "tcp", address, timeout);
    if (!socket) return brova::Fail(socket.error());
    return std::make_unique<TcpStream>(std::move(*socket));
  }
  const auto fail = [&](const std::string& why) {
    return brova::Fail(brova::Error::New(brova::Sprintf("dial tcp %s: %s", address, why)));
  };
  uint16_t port = 0;
  const auto [end, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (perr != std::errc() || end != hp->port.data() + hp->port.size()) return fail("unknown port");
  const asio::ip::tcp::endpoint ep(ip, port);
  asio::ip::tcp::socket socket(SessionIo().context());
  if (socket.open(ep.protocol(), ec) || socket.non_blocking(true, ec)) return fail(ec.message());
  const brova::Clock& clock = brova::SystemClock();
  const auto deadline = DeadlineAfter(clock, timeout);
  if (::connect(socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(SystemError(errno).Message());
    if (!WaitReady(socket.native_handle(), POLLOUT, clock, deadline, stop)) {
      return fail(stop != nullptr && stop->IsSet() ? "stopped" : "i/o timeout");
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(SystemError(err).Message());
  }
  return std::make_unique<TcpStream>(std::move(socket));
}

brova::Error TcpStream::ReadExactly(std::span<uint8_t> out, Duration timeout) {
  const auto deadline = DeadlineAfter(clock_, timeout);
  size_t got = 0;
  while (got < out.size()) {
    if (closed_) return OpError("read", socket_, brova::network::ErrClosed);
    const ssize_t n = ::recv(socket_.native_handle(), out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      if (closed_) return OpError("read", socket_, brova::network::ErrClosed);
      return got == 0 ? brova::network::ErrEOF : ErrUnexpectedEOF();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(socket_.native_handle(), POLLIN, clock_, deadline, stop_.load())) {
        return OpError("read", socket_, ErrIOTimeout());
      }
      continue;
    }
    return OpError("read", socket_, SystemError(errno));
  }
  return {};
}

brova::Error TcpStream::Peek(std::span<uint8_t> out, Duration timeout) {
  const auto deadline = DeadlineAfter(clock_, timeout);
  for (;;) {
    if (closed_) return OpError("read", socket_, brova::network::ErrClosed);
    const ssize_t n = ::recv(socket_.native_handle(), out.data(), out.size(), MSG_PEEK);
    if (n == static_cast<ssize_t>(out.size())) return {};
    if (n == 0) return out.empty() ? brova::Error() : brova::network::ErrEOF;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return OpError("read", socket_, SystemError(errno));
    }
    if (n > 0) {
      // Part of it is here, so the descriptor stays readable: wait for the rest in steps.
      if (clock_.Mono() >= deadline) return OpError("read", socket_, ErrIOTimeout());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (!WaitReady(socket_.native_handle(), POLLIN, clock_, deadline, stop_.load())) {
      return OpError("read", socket_, ErrIOTimeout());
    }
  }
}

bool TcpStream::FrameReady() {
  if (closed_) return false;
  std::array<uint8_t, 4> first{};
  const int fd = socket_.native_handle();
  if (::recv(fd, first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT) !=
      static_cast<ssize_t>(first.size())) {
    return false;
  }
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return false;
  return static_cast<uint64_t>(queued) >= first.size() + uint64_t{frameLength(first)};
}

brova::Error TcpStream::WriteAll(ByteView data, Duration timeout) {
  const auto deadline = DeadlineAfter(clock_, timeout);
  size_t done = 0;
  while (done < data.size()) {
    if (closed_) return OpError("write", socket_, brova::network::ErrClosed);
    const ssize_t n =
        ::send(socket_.native_handle(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(socket_.native_handle(), POLLOUT, clock_, deadline, stop_.load())) {
        return OpError("write", socket_, ErrIOTimeout());
      }
      continue;
    }
    if (closed_) return OpError("write", socket_, brova::network::ErrClosed);
    return OpError("write", socket_, SystemError(errno));
  }
  return {};
}

void TcpStream::Close() {
  std::lock_guard hold(mu_);
  if (closed_.exchange(true)) return;
  // Shutting down, rather than closing, wakes a read or write blocked in another task and
  // keeps the descriptor from being reused under it; the descriptor goes with the object.
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

std::string TcpStream::RemoteAddr() const {
  std::lock_guard hold(mu_);
  return closed_ ? std::string() : EndText(socket_, true);
}

std::string TcpStream::LocalAddr() const {
  std::lock_guard hold(mu_);
  return closed_ ? std::string() : EndText(socket_, false);
}

std::string TcpStream::RemoteIP() const {
  std::lock_guard hold(mu_);
  error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

asio::ip::tcp::socket TcpStream::Release() {
  std::lock_guard hold(mu_);
  closed_ = true;
  error_code ec;
  // The new owner reads and writes the socket with Asio's blocking calls.
  socket_.non_blocking(false, ec);
  return std::move(socket_);
}

}  // namespace service::net
