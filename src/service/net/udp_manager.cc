#include "service/net/udp_manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/clock_timer.h"
#include "service/base/timing.h"

namespace service::net {

namespace ip = boost::asio::ip;

// The socket and the wake-up of the listener. It closes when the manager and every task
// that still uses it have let go: a send under way keeps a closed manager's socket open
// until it returns, so no task ever writes to a descriptor that was reused.
struct UDPManager::Conn {
  boost::asio::io_context io;  // the socket's context; nothing runs it (all I/O is direct)
  ip::udp::socket sock{io};
  int wake = -1;  // an eventfd: written by Close, polled by the listener

  ~Conn() {
    boost::system::error_code ignored;
    sock.close(ignored);  // closing a socket that failed to open is no fault
    if (wake >= 0) ::close(wake);
  }
};

namespace {

brova::Error ErrnoError(std::string_view what, int err) {
  return brova::Error::New(std::string(what) + ": " + std::strerror(err));
}

int ReadInt(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  int v = -1;
  if (std::fscanf(f, "%d", &v) != 1) v = -1;
  std::fclose(f);
  return v;
}

}  // namespace

brova::Error askReadBuffer(int fd, int bytes, bool force) {
  bool set = false;
  int err = 0;
  if (force) set = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
  if (!set) {
    set = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
    if (!set) err = errno;
  }
  if (!set) return ErrnoError("setsockopt", err);
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) {
    return ErrnoError("getsockopt", errno);
  }
  // Linux reports twice the size it granted (the other half is its bookkeeping).
  const int granted = got / 2;
  if (granted >= bytes) return {};
  return brova::Error::New(brova::Sprintf(
      "granted %d bytes: net.core.rmem_max (%d) caps the buffer", granted,
      ReadInt("/proc/sys/net/core/rmem_max")));
}

brova::Result<std::unique_ptr<UDPManager>> UDPManager::NewUDPManager(Handler handler,
                                                                     std::string_view port,
                                                                     Options options) {
  auto m = std::make_unique<UDPManager>(Private{}, std::move(handler), std::move(options));
  if (brova::Error err = m->open(port)) return brova::Fail(std::move(err));
  return m;
}

UDPManager::UDPManager(Private, Handler handler, Options options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : brova::SystemClock()),
      assembler_(clock_) {}

brova::Error UDPManager::open(std::string_view port) {
  unsigned number = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || perr != std::errc{} || end != port.data() + port.size() || number > 65535) {
    return brova::Error::New(
        brova::Sprintf("resolve error: %v", brova::Sprintf("address :%s: invalid port", port)));
  }
  auto c = std::make_shared<Conn>();
  const auto listenError = [&](const boost::system::error_code& ec) {
    return brova::Error::New(
        brova::Sprintf("listen error (port %s might be in use): %v", port, ec.message()));
  };
  boost::system::error_code ec;
  // All interfaces, IPv4 and IPv6 alike; a machine without IPv6 gets the IPv4 any address.
  if (c->sock.open(ip::udp::v6(), ec); !ec) {
    c->sock.set_option(ip::v6_only(false), ec);
    if (!ec) c->sock.bind(Endpoint(ip::address_v6::any(), static_cast<uint16_t>(number)), ec);
  }
  if (ec && ec != boost::asio::error::address_in_use) {
    boost::system::error_code ignored;
    c->sock.close(ignored);  // the IPv6 attempt is given up for IPv4
    if (c->sock.open(ip::udp::v4(), ec); !ec) {
      c->sock.bind(Endpoint(ip::address_v4::any(), static_cast<uint16_t>(number)), ec);
    }
  }
  if (ec) return listenError(ec);

  const bool force = options_.forceReadBuffer.value_or(::geteuid() == 0);
  if (brova::Error err = askReadBuffer(c->sock.native_handle(), kSocketReadBuffer, force)) {
    brova::log::Lvlf5("UDP: SetReadBuffer(%d): %v", kSocketReadBuffer, err);
  }
  // Reads and writes never block in the kernel: the tasks wait in poll, the listener also
  // for its wake-up, a sender for its deadline.
  c->sock.non_blocking(true, ec);
  if (!ec) local_ = c->sock.local_endpoint(ec);
  if (ec) return listenError(ec);
  c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake < 0) return ErrnoError("eventfd", errno);

  {
    std::lock_guard lock(mu_);
    running_ = true;
    conn_ = c;
  }
  tasks_.reserve(kUDPWorkers + 3);
  for (int i = 0; i < kUDPWorkers; ++i) tasks_.emplace_back([this] { worker(); });
  tasks_.emplace_back([this] { dropReport(); });
  tasks_.emplace_back([this] { expireChunksLoop(assembler_, clock_, stop_); });
  tasks_.emplace_back([this, c] { listenLoop(c); });
  brova::log::Lvlf5("UDP Manager started on %s", endpointText(local_));
  return {};
}

UDPManager::~UDPManager() {
  Close();
  stop_.Set();
  // A manager whose open failed has no tasks, and its queue must still let go of nothing.
  in_.Close();
  for (std::thread& t : tasks_) t.join();
}

std::shared_ptr<UDPManager::Conn> UDPManager::conn() const {
  std::lock_guard lock(mu_);
  return running_ ? conn_ : nullptr;
}

bool UDPManager::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void UDPManager::Close() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    brova::log::Lvl5("Shutting down UDP Manager...");
    running_ = false;
    c = std::move(conn_);
  }
  const uint64_t one = 1;
  (void)!::write(c->wake, &one, sizeof one);  // an eventfd write of 1 cannot fail here
}

brova::Error UDPManager::SendDirectUntil(std::string_view target, ByteView data,
                                         const brova::network::Event* done) {
  if (target.empty()) return brova::Error::New("SendDirect: no target IP:Port");
  std::shared_ptr<Conn> c = conn();
  if (c == nullptr) return brova::Error::New("SendDirect: UDP manager is closed");
  auto to = parseTarget(target);
  if (!to) return brova::Errorf("SendDirect: resolve address error: %w", to.error());
  const Endpoint dest = endpointFor(*to, local_.protocol());
  const brova::MonoTime deadline = clock_.Mono() + timing::Of(timing::kUDPSendDeadline);
  DatagramSink sink;
  sink.write = [&](ByteView d) { return sendOne(*c, d, dest, deadline); };
  // A cleaning that ends the message's life wakes the pause at once.
  sink.pause = [this, done] {
    const brova::MonoTime until = clock_.Mono() + timing::Of(timing::kChunkPause);
    if (done != nullptr) {
      (void)service::SleepUntil(clock_, until, *done);  // a set signal ends the send next
    } else {
      clock_.SleepUntil(until);
    }
  };
  sink.noteNet = options_.noteNet;
  if (brova::Error err = writeChunked(sink, data, done)) {
    return brova::Errorf("SendDirect: write error: %w", err);
  }
  return {};
}

brova::Error UDPManager::writeTo(ByteView datagram, const Endpoint& to) {
  std::shared_ptr<Conn> c = conn();
  if (c == nullptr) return brova::Error::New("SendDirect: UDP manager is closed");
  return sendOne(*c, datagram, endpointFor(to, local_.protocol()),
                 clock_.Mono() + timing::Of(timing::kUDPSendDeadline));
}

brova::Error UDPManager::sendOne(Conn& c, ByteView datagram, const Endpoint& to,
                                 brova::MonoTime deadline) {
  for (;;) {
    boost::system::error_code ec;
    c.sock.send_to(boost::asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
    if (!ec) return {};
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
      return brova::Error::New(brova::Sprintf("write udp %s: %s", endpointText(to), ec.message()));
    }
    const brova::Duration left = clock_.RealWait(deadline);
    if (left <= brova::Duration::zero()) {
      return brova::Error::New(brova::Sprintf("write udp %s: i/o timeout", endpointText(to)));
    }
    pollfd p{c.sock.native_handle(), POLLOUT, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    (void)::poll(&p, 1, static_cast<int>(ms));  // woken or timed out: the loop looks again
  }
}

void UDPManager::listenLoop(std::shared_ptr<Conn> c) {
  std::vector<uint8_t> buf(options_.readBuffer);
  pollfd fds[2] = {{c->sock.native_handle(), POLLIN, 0}, {c->wake, POLLIN, 0}};
  for (;;) {
    Endpoint from;
    boost::system::error_code ec;
    const size_t n = c->sock.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      // Nothing to read yet: wait for a datagram or the wake-up, neither of which is an error.
      ec.clear();
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) ec = boost::system::error_code(errno, boost::system::system_category());
      if (!ec && (fds[1].revents & POLLIN) == 0) continue;
      if (!ec) ec = boost::asio::error::operation_aborted;
    }
    if (ec) {
      if (running()) {
        brova::log::Lvlf5("Read error: %v", ec.message());
        continue;
      }
      brova::log::Lvl5("UDP listener stopped gracefully");
      in_.Close();
      return;
    }
    const ByteView d(buf.data(), n);
    from = plainEndpoint(from);
    if (options_.turn && options_.turn(d, from, *this)) continue;
    if (options_.stun) {
      if (std::optional<Bytes> reply = options_.stun(d, from)) {
        if (brova::Error err = sendOne(*c, *reply, endpointFor(from, local_.protocol()),
                                       clock_.Mono() + timing::Of(timing::kUDPSendDeadline))) {
          brova::log::Lvlf5("STUN reply to %s: %v", endpointText(from), err);
        }
        continue;
      }
    }
    if (n >= buf.size()) {
      brova::log::Lvl5("Received packet exceeding buffer size");
      continue;
    }
    Packet p{Bytes(d.begin(), d.end()), from};
    if (!in_.TryPush(p)) dropped_.fetch_add(1);
  }
}

void UDPManager::worker() {
  while (std::optional<Packet> p = in_.Pop()) handlePacket(p->data, p->from);
}

void UDPManager::handlePacket(ByteView data, const Endpoint& from) {
  if (isChunk(data)) {
    std::optional<Bytes> whole = assembler_.add(data, endpointText(from));
    if (!whole) return;
    if (options_.noteUDPIn) options_.noteUDPIn(*whole, true);
    if (handler_) handler_(*whole, from);
    return;
  }
  if (options_.noteUDPIn) options_.noteUDPIn(data, false);
  if (handler_) handler_(data, from);
}

void UDPManager::dropReport() {
  const brova::Duration period = timing::Of(timing::kUDPDropReport);
  brova::MonoTime next = clock_.Mono() + period;
  while (service::SleepUntil(clock_, next, stop_)) {
    const brova::MonoTime now = clock_.Mono();
    while (next <= now) next += period;
    const uint64_t n = dropped_.exchange(0);
    if (n > 0) {
      brova::log::Lvlf5("[UDPQ] %d packets dropped in the last minute: the %d workers behind (queue %d full)",
                        n, kUDPWorkers, kUDPQueue);
    }
  }
}

}  // namespace service::net
