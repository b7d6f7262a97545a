#include "brova/network/tcp_conn.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/network/tcp_errors.h"
#include "brova/network/tls_stream.h"

namespace brova::network {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Reads ahead into a buffer of this size, so that small frames cost one read each; bodies at
// least this large are read straight into their own buffer.
constexpr size_t kReadAhead = 64 * 1024;

// Frames up to this size go into one TLS record together with their length field.
constexpr size_t kCoalesce = 16 * 1024;

struct TimeoutSetting {
  std::shared_mutex mu;
  Duration timeout = std::chrono::minutes(30);  // guarded by mu
};

TimeoutSetting& Setting() {
  static TimeoutSetting s;
  return s;
}

std::string LocalText(const Socket& s) {
  error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string RemoteText(const Socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

}  // namespace

Duration Timeout() {
  TimeoutSetting& s = Setting();
  std::shared_lock hold(s.mu);
  return s.timeout;
}

void SetTimeout(Duration timeout) {
  TimeoutSetting& s = Setting();
  std::lock_guard hold(s.mu);
  s.timeout = timeout;
}

TCPConn::TCPConn(std::shared_ptr<IoPool> pool, Socket socket, std::shared_ptr<const Suite> suite)
    : TCPConn(std::move(pool), std::move(socket), std::move(suite), nullptr) {}

TCPConn::TCPConn(std::shared_ptr<IoPool> pool, Socket socket, std::shared_ptr<const Suite> suite,
                 std::unique_ptr<TLSStream> tls)
    : pool_(std::move(pool)),
      socket_(std::move(socket)),
      suite_(std::move(suite)),
      local_(LocalText(socket_)),
      remote_(RemoteText(socket_)),
      tls_(std::move(tls)) {
  error_code ec;
  // Waits are bounded by poll(), so the socket itself never blocks.
  socket_.non_blocking(true, ec);
  // Frames are written whole; small ones must not wait for an acknowledgement.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

TCPConn::~TCPConn() {
  error_code ec;
  socket_.close(ec);
}

Error TCPConn::Close() {
  std::lock_guard hold(closed_mu_);
  if (closed_) return Errorf("closing: %w", ErrClosed);
  closed_ = true;
  ShutDown();
  return Error();
}

void TCPConn::ShutDown() {
  // The peer learns of a deliberate end rather than a cut connection.
  if (tls_ != nullptr && handshake_done_) tls_->Shutdown();
  // Shutting down, rather than closing, wakes a read or write blocked in another task and
  // keeps the descriptor from being reused under it; the descriptor goes with the object.
  error_code ec;
  socket_.shutdown(Socket::shutdown_both, ec);
}

Address TCPConn::Local() const { return NewAddress(kPlainTCP, local_); }

Address TCPConn::Remote() const { return Address(remote_); }

Error TCPConn::Mapped(const error_code& ec) const {
  if (closed_) return ErrClosed;
  return HandleError(ec);
}

error_code TCPConn::Wait(short events, Deadline deadline) {
  pollfd p{};
  p.fd = socket_.native_handle();
  p.events = events;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Deadline::duration::zero()) return asio::error::timed_out;
    // Rounded up, so that a wait never ends just before its deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int n = ::poll(&p, 1, static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30)));
    if (n > 0) return error_code();
    if (n < 0 && errno != EINTR) return error_code(errno, boost::system::system_category());
  }
}

error_code TCPConn::ReadFull(uint8_t* dst, size_t n, size_t& got, bool refresh, Deadline deadline) {
  got = 0;
  if (closed_) return asio::error::bad_descriptor;
  if (n == 0) return error_code();
  if (rpos_ < rend_) {
    const size_t take = std::min(n, rend_ - rpos_);
    std::memcpy(dst, rbuf_.get() + rpos_, take);
    rpos_ += take;
    got = take;
  }
  while (got < n) {
    if (closed_) return asio::error::bad_descriptor;
    if (refresh) deadline = std::chrono::steady_clock::now() + Timeout();
    const size_t want = n - got;
    const bool ahead = want < kReadAhead;
    // Every read fills what is taken from it: the buffer needs no zeroing.
    if (ahead && !rbuf_) rbuf_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
    error_code ec;
    short events = POLLIN;
    const size_t r = ahead ? ReadSome(rbuf_.get(), kReadAhead, ec, events)
                           : ReadSome(dst + got, want, ec, events);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (error_code w = Wait(events, deadline)) return w;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) return ec;
    if (r == 0) return asio::error::eof;
    if (ahead) {
      const size_t take = std::min(want, r);
      std::memcpy(dst + got, rbuf_.get(), take);
      rpos_ = take;
      rend_ = r;
      got += take;
    } else {
      got += r;
    }
  }
  return error_code();
}

size_t TCPConn::ReadSome(uint8_t* dst, size_t n, error_code& ec, short& events) {
  events = POLLIN;
  if (tls_ == nullptr) return socket_.read_some(asio::buffer(dst, n), ec);
  TLSStream::Step step = tls_->Read(dst, n);
  ec = step.ec;
  events = step.events;
  return step.n;
}

size_t TCPConn::WriteSome(std::span<const asio::const_buffer> bufs, error_code& ec, short& events) {
  events = POLLOUT;
  if (tls_ == nullptr) return socket_.write_some(bufs, ec);
  // A session writes one buffer at a time; the caller comes back for the rest.
  const asio::const_buffer& first = bufs.front();
  TLSStream::Step step = tls_->Write(static_cast<const uint8_t*>(first.data()), first.size());
  ec = step.ec;
  events = step.events;
  return step.n;
}

Error TCPConn::Handshake(Deadline deadline) {
  for (;;) {
    if (closed_) return ErrClosed;
    TLSStream::Step step = tls_->Handshake();
    if (!step.ec) {
      handshake_done_ = true;
      return Error();
    }
    if (step.ec == asio::error::would_block) {
      if (error_code w = Wait(step.events, deadline)) return Mapped(w);
      continue;
    }
    if (step.ec == asio::error::interrupted) continue;
    Error cause = step.ec.category() == TLSCategory() ? ErrUnknown : Mapped(step.ec);
    if (step.text.empty()) return cause;
    return Error::Wrap(step.text, cause);
  }
}

Error TCPConn::EnsureHandshake() {
  if (tls_ == nullptr || handshake_done_) return Error();
  std::lock_guard hold(handshake_mu_);
  if (handshake_done_) return Error();
  if (!handshake_error_) handshake_error_ = Handshake(std::chrono::steady_clock::now() + Timeout());
  return handshake_error_;
}

X509Ptr TCPConn::PeerCertificate() const {
  if (tls_ == nullptr || !handshake_done_) return nullptr;
  return tls_->PeerCertificate();
}

Result<Bytes> TCPConn::ReceiveRaw() {
  std::lock_guard hold(receive_mu_);
  if (Error e = EnsureHandshake()) return Fail(Errorf("buffer read: %w", e));
  std::array<uint8_t, 4> header;
  size_t got = 0;
  if (error_code ec = ReadFull(header.data(), header.size(), got, false,
                               std::chrono::steady_clock::now() + Timeout())) {
    return Fail(Errorf("buffer read: %w", Mapped(ec)));
  }
  const Size n = Size(header[0]) << 24 | Size(header[1]) << 16 | Size(header[2]) << 8 | Size(header[3]);
  if (n > kMaxPacketSize) {
    // The body is neither read nor skipped, so the stream cannot be trusted any more: the
    // connection ends here rather than reading body bytes as the next length.
    {
      std::lock_guard closing(closed_mu_);
      closed_ = true;
      ShutDown();
    }
    rpos_ = rend_ = 0;
    return Fail(Errorf("%v sends too big packet: %v>%v", remote_, n, kMaxPacketSize));
  }
  // The buffer grows with the bytes that arrive, so a length alone commits no memory.
  constexpr size_t kFirstStep = 64 * 1024;
  Bytes body;
  size_t have = 0;
  while (have < n) {
    const size_t step = std::min<size_t>(n - have, std::max(kFirstStep, have));
    body.resize(have + step);
    if (error_code ec = ReadFull(body.data() + have, step, got, true, Deadline())) {
      counter_.UpdateRx(4 + have + got);
      return Fail(Errorf("reading: %w", Mapped(ec)));
    }
    have += step;
  }
  counter_.UpdateRx(4 + uint64_t(n));
  return body;
}

Result<Envelope> TCPConn::Receive() {
  Result<Bytes> body = ReceiveRaw();
  if (!body) return Fail(Errorf("receiving: %w", body.error()));
  Result<Message> msg = Unmarshal(*body, suite_.get());
  if (!msg) return Fail(msg.error());
  Envelope env;
  env.MsgType = msg->TypeID();
  env.Msg = std::move(*msg);
  env.Size = static_cast<uint32_t>(body->size());
  return env;
}

Sent TCPConn::Send(const Message& message) {
  Result<Bytes> envelope = Marshal(message);
  if (!envelope) return {0, Errorf("Error marshaling  message: %s", envelope.error().Message())};
  Sent sent = SendRaw(*envelope);
  if (sent.error) sent.error = Errorf("sending: %w", sent.error);
  return sent;
}

Sent TCPConn::SendRaw(ByteView body) {
  std::lock_guard hold(send_mu_);
  return WriteFrame(body);
}

Sent TCPConn::WriteFrame(ByteView body) {
  if (Error e = EnsureHandshake()) return {0, Errorf("buffer write: %v", e)};
  // One deadline covers the whole frame.
  const Deadline deadline = std::chrono::steady_clock::now() + Timeout();
  const uint64_t n = body.size();
  const std::array<uint8_t, 4> header = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8),
                                         uint8_t(n)};
  // Over TLS a small frame goes out whole, as one record, rather than as a record holding
  // only the length.
  Bytes joined;
  if (tls_ != nullptr && n <= kCoalesce) {
    joined.reserve(4 + n);
    joined.insert(joined.end(), header.begin(), header.end());
    joined.insert(joined.end(), body.begin(), body.end());
  }
  const uint64_t total = 4 + n;
  uint64_t written = 0;
  bool announced = false;
  error_code ec;
  while (written < total) {
    if (closed_) {
      ec = asio::error::bad_descriptor;
      break;
    }
    std::array<asio::const_buffer, 2> bufs;
    size_t count = 0;
    if (!joined.empty()) {
      bufs[count++] = asio::buffer(joined.data() + written, total - written);
    } else {
      if (written < 4) bufs[count++] = asio::buffer(header.data() + written, 4 - written);
      const size_t body_done = written < 4 ? 0 : written - 4;
      if (body_done < n) bufs[count++] = asio::buffer(body.data() + body_done, n - body_done);
    }
    short events = POLLOUT;
    const size_t w = WriteSome(std::span<const asio::const_buffer>(bufs.data(), count), ec, events);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = Wait(events, deadline);
      if (ec) break;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) break;
    written += w;
    if (!announced && written >= 4) {
      announced = true;
      log::Lvl5("Sending from", local_, "to", remote_);
    }
  }
  if (!ec) {
    counter_.UpdateTx(total);
    return {total, Error()};
  }
  if (written < 4) {
    // The length did not go out; the socket's own error is reported as it is.
    const std::string why = closed_ ? "use of closed network connection" : ec.message();
    return {0, Errorf("buffer write: %v", Error::New(Sprintf("write tcp %s->%s: %s", local_, remote_, why)))};
  }
  counter_.UpdateTx(written);
  return {written, Errorf("sending: %w", Mapped(ec))};
}

Result<std::shared_ptr<TCPConn>> NewTCPConn(const Address& address,
                                            std::shared_ptr<const Suite> suite,
                                            std::shared_ptr<IoPool> pool) {
  const std::string hostport = address.NetworkAddress();
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<Socket> socket = HookDial(*pool, kPlainTCP, hostport, kDialTimeout);
    if (socket) return std::make_shared<TCPConn>(pool, std::move(*socket), std::move(suite));
    last = Errorf("dial: %v", socket.error());
    if (attempt < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(last);
}

}  // namespace brova::network
