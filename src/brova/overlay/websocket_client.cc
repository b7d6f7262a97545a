/*
 * Carries request bodies over WebSocket and returns the reply bodies, using at most one stored
 * connection per destination and path. A send first takes the mutex of its pair, then reuses or
 * dials the connection, writes one message, reads one, and drops the connection unless keeping is
 * on and the exchange succeeded. That mutex is taken before mu_, which guards the maps, the keep
 * flag and the byte counters. Each connection has its own I/O context, on which its asynchronous
 * operations run one at a time.
 */
#include "brova/overlay/websocket_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>

#include "brova/base/web_url.h"
#include "brova/log/log.h"
#include "brova/overlay/asio_run.h"
#include "brova/overlay/websocket.h"

namespace brova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kReadDeadline = std::chrono::minutes(5);
constexpr auto kCloseDeadline = std::chrono::milliseconds(500);
constexpr int kDialAttempts = 3;
constexpr auto kDialPause = std::chrono::milliseconds(20);

// The leading space belongs to the label, so a code without one adds nothing: 4001 gives
// "websocket: close 4001: This service doesn't exist", while 1002 gives "websocket: close 1002
// (protocol error): ...".
std::string_view CloseLabel(uint16_t code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}

Error FromCode(const error_code& ec) { return Error::New(ec.message()); }

}  // namespace

std::string CloseErrorText(uint16_t code, std::string_view text) {
  std::string out = Sprintf("websocket: close %d%s", code, CloseLabel(code));
  if (!text.empty()) {
    out += ": ";
    out += text;
  }
  return out;
}

// One open WebSocket connection, with the I/O context its operations run on.
class Client::Conn {
 public:
  // Declared before the stream, which is built on it and must be destroyed first.
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};

  // The error of a failed read, as the close error when the server closed.
  Error ReadError(const error_code& ec) {
    if (ec == websocket::error::closed) {
      const websocket::close_reason& reason = ws.reason();
      return Error::New(CloseErrorText(static_cast<uint16_t>(reason.code),
                                       std::string_view(reason.reason.data(), reason.reason.size())));
    }
    // The TCP stream ended without a close frame, so there is no reason to read; 1006 stands for
    // that case and is never sent on the wire.
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
        ec == asio::error::connection_reset) {
      return Error::New(CloseErrorText(1006, "unexpected EOF"));
    }
    return FromCode(ec);
  }

  // Sends 1000 "client closed" (its failure does not matter) and closes the socket.
  Error Close() {
    // False when the handshake never finished or the stream has already failed; then only the
    // socket is closed.
    if (ws.is_open()) {
      // The closing handshake waits for the peer's close frame. Without this limit a silent peer
      // would block the caller, which in Send holds mu_.
      beast::get_lowest_layer(ws).expires_after(kCloseDeadline);
      RunOp(ioc, [&](auto handler) {
        ws.async_close(websocket::close_reason(websocket::close_code::normal, "client closed"),
                       std::move(handler));
      });
    }
    error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    if (ec && ec != asio::error::bad_descriptor) return FromCode(ec);
    return {};
  }
};

Client::Client(std::shared_ptr<const Suite> suite, std::string service)
    : suite_(std::move(suite)), service_(std::move(service)) {}

Client::~Client() { Close(); }

// Read at the end of a successful send, so it also affects one in progress. Turning it off closes
// nothing at once: a kept connection goes after its next send.
void Client::SetKeep(bool keep) {
  std::lock_guard hold(mu_);
  keep_ = keep;
}

void Client::Close() {
  std::map<Destination, std::unique_ptr<Conn>> all;
  {
    std::lock_guard hold(mu_);
    // Emptying the map under the lock lets the closing handshakes, up to 500 ms each, run without
    // mu_.
    all.swap(connections_);
  }
  for (auto& [destination, conn] : all) (void)conn->Close();
}

uint64_t Client::Rx() const {
  std::lock_guard hold(mu_);
  return rx_;
}

uint64_t Client::Tx() const {
  std::lock_guard hold(mu_);
  return tx_;
}

Result<Bytes> Client::Send(const network::ServerIdentity& destination, std::string_view path,
                           ByteView request) {
  // Holds the pair's mutex until return, so no other send on this pair can mix its messages with
  // this exchange or take the connection before its removal below.
  std::unique_lock<std::mutex> held;
  auto conn = NewConnIfNotExist(destination, path, &held);
  if (!conn) return Fail(Errorf("new connection: %v", conn.error()));
  // Request bodies never reach a log line: their length does.
  log::Lvlf4("Sending %d bytes to %s/%s", request.size(), service_, path);

  Result<Bytes> reply = [&]() -> Result<Bytes> {
    Conn& c = **conn;
    c.ws.binary(true);
    // A kept connection still carries the read deadline of its last exchange, which could
    // otherwise end this write.
    beast::get_lowest_layer(c.ws).expires_never();
    error_code ec = RunOp(c.ioc, [&](auto handler) {
      c.ws.async_write(asio::buffer(request.data(), request.size()), std::move(handler));
    });
    if (ec) return Fail(Errorf("connection write: %v", FromCode(ec)));
    // One deadline for the whole reply; arriving fragments don't extend it.
    beast::get_lowest_layer(c.ws).expires_after(kReadDeadline);
    beast::flat_buffer buffer;
    ec = RunOp(c.ioc, [&](auto handler) { c.ws.async_read(buffer, std::move(handler)); });
    if (ec) return Fail(Errorf("connection read: %v", c.ReadError(ec)));
    const auto* data = static_cast<const uint8_t*>(buffer.data().data());
    return Bytes(data, data + buffer.size());
  }();

  {
    std::lock_guard hold(mu_);
    const Destination key{&destination, std::string(path)};
    // A connection that failed is not used again.
    if (!reply) {
      auto it = connections_.find(key);
      if (it != connections_.end()) {
        (void)it->second->Close();
        connections_.erase(it);
      }
    } else {
      CloseSingleUseConn(key);
    }
    // Only message bodies count, without framing. A 100-byte request whose read fails adds 100 to
    // tx_ and nothing to rx_; a failed dial returns earlier and adds nothing.
    rx_ += reply ? reply->size() : 0;
    tx_ += request.size();
  }
  return reply;
}

// On success the caller gets the pair's locked mutex in `held`, and the map keeps ownership of the
// returned connection. On failure the mutex is released and `held` stays empty.
Result<Client::Conn*> Client::NewConnIfNotExist(const network::ServerIdentity& destination,
                                                std::string_view path,
                                                std::unique_lock<std::mutex>* held) {
  const Destination key{&destination, std::string(path)};
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard hold(mu_);
    auto& slot = connections_lock_[key];
    if (slot == nullptr) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  // Waited for only after mu_ is released: the sender holding this mutex needs mu_ to finish, so
  // waiting with mu_ held would deadlock.
  std::unique_lock<std::mutex> mine(*lock);
  {
    // Looked up after the wait, since the previous holder may have left a kept connection.
    std::lock_guard hold(mu_);
    auto it = connections_.find(key);
    if (it != connections_.end()) {
      *held = std::move(mine);
      return it->second.get();
    }
  }

  std::string host;  // the Host header: the host and port as the URL names them
  std::string dial;  // "host:port" to dial
  std::string target;
  std::string origin;
  if (!destination.URL.empty()) {
    auto url = ParseURL(destination.URL);
    if (!url) return Fail(Errorf("parsing url: %v", url.error()));
    if (url->scheme == "https") {
      return Fail(Errorf("dial: %v", Error::New("wss (TLS) is not supported by this client")));
    }
    std::string url_path = url->path;
    if (url_path.empty() || url_path.back() != '/') url_path += "/";
    target = url_path + service_ + "/" + std::string(path);
    origin = destination.URL;
    host = url->host;
    dial = url->port.empty() ? network::JoinHostPort(url->hostname, "80") : url->host;
  } else {
    auto hostport = GetWSHostPort(destination, false);
    if (!hostport) return Fail(Errorf("parsing port: %v", hostport.error()));
    host = *hostport;
    dial = host;
    target = "/" + service_ + "/" + std::string(path);
    // Names the same host and port as the Host header, as the server refuses a differing Origin.
    origin = "http://" + host;
  }
  auto split = network::SplitHostPort(dial);
  if (!split) return Fail(Errorf("dial: %v", split.error()));

  Error last;
  for (int attempt = 0; attempt < kDialAttempts; ++attempt) {
    // Every attempt starts from a fresh stream, so nothing of a failed connect or handshake
    // carries over. A refused handshake is retried like a failed connect, and only the last error
    // is reported.
    auto conn = std::make_unique<Conn>();
    error_code ec;
    tcp::resolver resolver(conn->ioc);
    auto endpoints = resolver.resolve(split->host, split->port, ec);
    if (!ec) {
      ec = RunOp(conn->ioc, [&](auto handler) {
        beast::get_lowest_layer(conn->ws).async_connect(endpoints, std::move(handler));
      });
    }
    if (!ec) {
      // The handshake's result overwrites `ec`, so failing to set this option doesn't fail the
      // dial.
      beast::get_lowest_layer(conn->ws).socket().set_option(tcp::no_delay(true), ec);
      conn->ws.set_option(websocket::stream_base::decorator(
          [&origin](websocket::request_type& req) {
            req.set(beast::http::field::origin, origin);
          }));
      ec = RunOp(conn->ioc, [&](auto handler) {
        conn->ws.async_handshake(host, target, std::move(handler));
      });
    }
    if (!ec) {
      Conn* out = conn.get();
      std::lock_guard hold(mu_);
      connections_[key] = std::move(conn);
      *held = std::move(mine);
      return out;
    }
    last = FromCode(ec);
    std::this_thread::sleep_for(kDialPause);
  }
  return Fail(Errorf("dial: %v", last));
}

// The caller holds mu_. A close failure is only logged, because the reply has already arrived.
void Client::CloseSingleUseConn(const Destination& destination) {
  if (keep_) return;
  if (Error err = CloseConn(destination)) {
    log::Errorf("error while closing the connection to %v : %+v\n", destination.si->String(), err);
  }
}

Error Client::CloseConn(const Destination& destination) {
  auto it = connections_.find(destination);
  if (it == connections_.end()) return {};
  // Moved out first, since erasing the entry would destroy the connection before it could be
  // closed.
  std::unique_ptr<Conn> conn = std::move(it->second);
  connections_.erase(it);
  return conn->Close();
}

}  // namespace brova
