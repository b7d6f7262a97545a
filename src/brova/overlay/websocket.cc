/*
 * Runs an HTTP and WebSocket server with one accept loop and, for each connection, a detached task
 * with its own I/O context. Listen binds, Serve blocks in the accept loop, and Stop closes the
 * listener and then waits for the connections to end. A connection's task reads requests in turn
 * and looks up the route by path; it answers as a web page, or turns the socket into a WebSocket
 * for the rest of its life. There each message is one call to the service, until one proves to be
 * streaming and messages and replies flow independently.
 */
#include "brova/overlay/websocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "brova/base/format.h"
#include "brova/base/web_url.h"
#include "brova/log/log.h"
#include "brova/overlay/asio_run.h"
#include "brova/overlay/pprof.h"
#include "brova/overlay/processor.h"

namespace brova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bounds the sending of one web response or WebSocket message; a client that stops reading would
// otherwise hold its task.
constexpr auto kWriteDeadline = std::chrono::minutes(5);
constexpr auto kCloseDeadline = std::chrono::milliseconds(500);
constexpr auto kDrainTime = std::chrono::milliseconds(100);
constexpr size_t kHeaderLimit = 16 * 1024;

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be digits: "80a" stops at the a and is a syntax error, while "70000"
  // parses fully and is refused below as out of range. Syntax is tested first, so "99999999999x"
  // is a syntax error too.
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return Fail(Errorf("strconv.ParseUint: parsing %q: invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range || value > 65535) {
    return Fail(Errorf("strconv.ParseUint: parsing %q: value out of range", text));
  }
  return static_cast<uint16_t>(value);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port, as in
  // [::1]:7771.
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 0x7F may be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string RemoteText(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  const asio::ip::address addr = ep.address();
  return addr.is_v6() ? Sprintf("[%s]:%d", addr.to_string(), ep.port())
                      : Sprintf("%s:%d", addr.to_string(), ep.port());
}

// The Origin rule: none, or one that names the request's own host and port.
bool SameOrigin(std::string_view origin, std::string_view host) {
  // Browsers send the header with a WebSocket handshake, while other clients commonly leave it
  // out.
  if (origin.empty()) return true;
  auto url = ParseURL(origin);
  if (!url) return false;
  // Case is ignored, as it is in host names, and the scheme of the origin plays no part.
  return Lower(url->host) == Lower(host);
}

Error FromCode(const error_code& ec) { return Error::New(ec.message()); }

}  // namespace

std::string CutCloseReason(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  // Back up over continuation bytes to the start of the sequence the limit splits, unless
  // that sequence ends exactly at the limit.
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  // With a limit of 2 and the bytes 61 C3 A9, the byte at index 2 continues a sequence, so the cut
  // moves back to 1 and only the 61 is left. Had the byte at the limit begun a new character, the
  // cut would stay at 2.
  end = start;
  return std::string(text.substr(0, end));
}

Result<uint16_t> SchemeToPort(std::string_view scheme) {
  if (scheme == "http") return uint16_t{80};
  if (scheme == "https") return uint16_t{443};
  return Fail(Errorf("no such scheme: %v", scheme));
}

// A URL decides host and port when there is one, its explicit port before the one its scheme
// implies. Otherwise the port is that of the address plus one, so 7770 gives 7771. With global the
// host is replaced by the wildcard address, but a bad URL or port still fails.
Result<std::string> GetWSHostPort(const network::ServerIdentity& identity, bool global) {
  std::string host;
  uint16_t port = 0;
  if (!identity.URL.empty()) {
    auto url = ParseURL(identity.URL);
    if (!url) return Fail(Errorf("unable to parse URL: %v", url.error()));
    if (url->scheme.empty()) return Fail(Error::New("URL is not absolute"));
    if (!url->port.empty()) {
      auto p = ParsePort(url->port);
      if (!p) return Fail(Errorf("URL doesn't contain a valid port: %v", p.error()));
      port = *p;
    } else {
      auto p = SchemeToPort(url->scheme);
      if (!p) return Fail(Errorf("unable to translate URL' scheme to port: %v", p.error()));
      port = *p;
    }
    host = url->hostname;
  } else {
    auto p = ParsePort(identity.Address.Port());
    if (!p) return Fail(Errorf("unable to parse port of Address as int: %v", p.error()));
    port = static_cast<uint16_t>(*p + 1);
    host = identity.Address.Host();
  }
  if (global) host = "0.0.0.0";
  return JoinHostPort(host, port);
}

// ---- The server's state ---------------------------------------------------------------------

namespace {

// What a pattern leads to.
struct Route {
  // A kWeb route uses web, a kService route uses service_name and service, and a kNoService route
  // uses none of them.
  enum Kind { kWeb, kService, kNoService } kind = kWeb;
  WebHandler web;
  std::string service_name;
  std::shared_ptr<Service> service;
  // Peers not on a loopback address get the answer for paths of no service.
  bool loopback_only = false;
};

// One accepted connection: its own I/O context, run by its task alone.
struct Conn {
  // Declared ahead of the socket so that it is destroyed after it: a socket must not outlive its
  // context.
  asio::io_context ioc;
  std::optional<tcp::socket> socket;  // until the task takes it over
  std::string remote;
  // The stream the task uses now; read and written on the task only (handlers posted to
  // ioc run there).
  beast::tcp_stream* lowest = nullptr;
  // Set by Kill, for handlers that hold a request without waiting on the connection.
  std::atomic<bool> killed{false};

  // Cuts the connection the next time the task waits on it. Safe from any thread.
  void Kill() {
    killed = true;
    // Posted rather than done here, as a socket may not be used from two threads at once. The
    // shutdown makes a pending read or write end with an error, which in turn ends the task's
    // loops; if the stream is already gone, the handler finds null and does nothing.
    asio::post(ioc, [this] {
      if (lowest == nullptr) return;
      error_code ignored;
      lowest->socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }
};

// Points conn.lowest at a stream for the stream's life.
class LowestGuard {
 public:
  LowestGuard(Conn& conn, beast::tcp_stream& stream) : conn_(conn) { conn_.lowest = &stream; }
  // Sets null and not the former stream, so when the WebSocket's guard ends inside the one of
  // ServeConn, nothing is left to cut; ServeConn returns right after.
  ~LowestGuard() { conn_.lowest = nullptr; }
  LowestGuard(const LowestGuard&) = delete;
  LowestGuard& operator=(const LowestGuard&) = delete;

 private:
  Conn& conn_;
};

}  // namespace

class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  Impl(std::string listen_address, Options options)
      : listen_address_(std::move(listen_address)), options_(options) {}

  Error Listen();
  void Serve();
  void Stop();
  bool Listening() const {
    std::lock_guard hold(mu_);
    return listening_;
  }
  Error RegisterService(const std::string& name, std::shared_ptr<Service> service);
  void Handle(const std::string& pattern, Route route) {
    std::unique_lock hold(routes_mu_);
    routes_[pattern] = std::move(route);
  }
  const std::string& ListenAddress() const { return listen_address_; }
  uint16_t BoundPort() const { return bound_port_.load(); }

 private:
  using WsStream = websocket::stream<beast::tcp_stream>;

  void Accept();
  void ServeConn(const std::shared_ptr<Conn>& conn);
  std::optional<std::pair<std::string, Route>> Match(std::string_view path) const;
  void ServeWebSocket(const std::shared_ptr<Conn>& conn, beast::tcp_stream stream,
                      const http::request<http::string_body>& req, ClientRequest& request,
                      const std::string& prefix, const Route& route);
  Error ServeStream(Conn& conn, WsStream& ws, ClientRequest& request, const std::string& name,
                    const std::string& path, BidirectionalStreamer& streamer, Bytes first,
                    uint64_t& tx);
  void ConnDone(const std::shared_ptr<Conn>& conn);

  const std::string listen_address_;
  const Options options_;
  // Zero until Listen has bound; atomic because BoundPort reads it without mu_.
  std::atomic<uint16_t> bound_port_{0};

  asio::io_context ioc_;  // the accept loop's
  // Keeps the accept loop's run going until Stop; touched on that loop's task (or before
  // it runs).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(ioc_)};
  tcp::acceptor acceptor_{ioc_};

  mutable std::mutex mu_;
  bool listening_ = false;  // guarded by mu_
  bool stopped_ = false;    // guarded by mu_
  bool serving_ = false;    // guarded by mu_

  mutable std::shared_mutex routes_mu_;
  std::map<std::string, Route> routes_;  // guarded by routes_mu_
  std::map<std::string, std::shared_ptr<Service>> services_;  // guarded by routes_mu_

  std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  // An entry lives from the accept until ConnDone, and Stop does not return from its last wait
  // before the list is empty.
  std::vector<std::shared_ptr<Conn>> conns_;  // guarded by conns_mu_
};

Error WebSocket::Impl::Listen() {
  std::lock_guard hold(mu_);
  if (stopped_) return Error::New("websocket listener: server closed");
  // A repeated call succeeds and does nothing, whereas a stopped server cannot be opened again.
  if (listening_) return {};
  auto fail = [&](const error_code& ec) {
    error_code ignored;
    // Closed so that a later Listen can open the acceptor afresh; opening one that is already open
    // is an error.
    acceptor_.close(ignored);
    return Errorf("websocket listener: listen tcp %s: %v", listen_address_, FromCode(ec));
  };
  auto split = network::SplitHostPort(listen_address_);
  if (!split) return Errorf("websocket listener: %v", split.error());
  error_code ec;
  tcp::resolver resolver(ioc_);
  auto results = resolver.resolve(split->host, split->port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail(ec ? ec : asio::error::host_not_found);
  // Only the first address the resolver returns is bound, even when the name has several.
  const tcp::endpoint endpoint = results.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  // Lets a restarted server bind while connections of the last one linger in TIME_WAIT. This is
  // best effort: bind overwrites ec.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  // The port is read back because a listen address with port 0 leaves the choice to the system.
  bound_port_ = acceptor_.local_endpoint(ec).port();
  listening_ = true;
  log::Lvl2("Starting to listen on", listen_address_);
  return {};
}

// Blocks the caller until Stop. It returns at once when Listen has not succeeded, after Stop, or
// when Serve was called before. The self pointer keeps the object alive should its owner let go of
// it meanwhile.
void WebSocket::Impl::Serve() {
  {
    std::lock_guard hold(mu_);
    if (!listening_ || stopped_ || serving_) return;
    serving_ = true;
  }
  auto self = shared_from_this();
  // Posted so that the acceptor is used on the loop's task from here on, which is also where Stop
  // closes it.
  asio::post(ioc_, [this] { Accept(); });
  ioc_.run();
}

void WebSocket::Impl::Accept() {
  auto conn = std::make_shared<Conn>();
  // The new socket belongs to the connection's own context and not to ioc_, so its later
  // operations complete on the connection's task; only the accept itself completes on the loop.
  // The handler holds conn, and with it that context, during the wait.
  acceptor_.async_accept(conn->ioc, [self = shared_from_this(), conn](error_code ec,
                                                                      tcp::socket socket) {
    if (ec) {
      // A closed acceptor ends the chain: with no new accept started and work_ released, the run
      // in Serve has nothing left to wait for.
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
      log::Lvl3("websocket accept:", ec.message());
      // Out of descriptors, say: try again in a moment rather than at once.
      auto pause = std::make_shared<asio::steady_timer>(self->ioc_, std::chrono::milliseconds(50));
      // The handler holds the timer, whose wait would be cancelled if it were destroyed on leaving
      // this block.
      pause->async_wait([self, pause](error_code) {
        if (self->acceptor_.is_open()) self->Accept();
      });
      return;
    } else {
      conn->remote = RemoteText(socket);
      conn->socket.emplace(std::move(socket));
      {
        std::lock_guard hold(self->conns_mu_);
        // Listed before its thread starts, so that ConnDone finds the entry however quickly the
        // connection ends.
        self->conns_.push_back(conn);
      }
      std::thread([self, conn] {
        self->ServeConn(conn);
        self->ConnDone(conn);
      }).detach();
    }
    self->Accept();
  });
}

void WebSocket::Impl::ConnDone(const std::shared_ptr<Conn>& conn) {
  std::lock_guard hold(conns_mu_);
  conns_.erase(std::remove(conns_.begin(), conns_.end(), conn), conns_.end());
  conns_cv_.notify_all();
}

// Must not be called from a handler on a connection or on the accept loop, as it waits for both. A
// second call returns at once, even while the first is still waiting.
void WebSocket::Impl::Stop() {
  {
    std::lock_guard hold(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (listening_) log::Lvl3("Stopping", listen_address_);
    listening_ = false;
  }
  // The listener closes on the accept loop's task, which then runs out of work and ends.
  bool serving;
  {
    std::lock_guard hold(mu_);
    serving = serving_;
  }
  if (serving) {
    // The promise lives on this stack, so the wait below must outlast the handler that refers to
    // it.
    std::promise<void> closed;
    asio::post(ioc_, [this, &closed] {
      error_code ignored;
      acceptor_.close(ignored);
      work_.reset();
      closed.set_value();
    });
    closed.get_future().wait();
  } else {
    error_code ignored;
    acceptor_.close(ignored);
  }
  // Open connections get a moment to end, then they are cut.
  std::unique_lock hold(conns_mu_);
  // Both waits let go of conns_mu_, without which ConnDone could not empty the list. The second
  // has no limit: a handler busy with other work ends in its own time, though a web handler can
  // notice the cut through ClientGone.
  if (!conns_cv_.wait_for(hold, kDrainTime, [&] { return conns_.empty(); })) {
    for (const auto& conn : conns_) conn->Kill();
  }
  conns_cv_.wait(hold, [&] { return conns_.empty(); });
}

Error WebSocket::Impl::RegisterService(const std::string& name, std::shared_ptr<Service> service) {
  // Create uses /ok for a page of its own, so the name is kept back.
  if (name == "ok") return Errorf("service name %q is not allowed", name);
  Route route;
  route.kind = Route::kService;
  route.service_name = name;
  route.service = service;
  std::unique_lock hold(routes_mu_);
  services_[name] = std::move(service);
  // Registering a name again replaces its route; connections already open go on with the copy that
  // Match gave them.
  routes_["/" + name + "/"] = std::move(route);
  return {};
}

// An exact pattern wins, otherwise the longest one that ends in a slash and starts the path. With
// "/" and "/debug/pprof/" registered, /debug/pprof/heap fits both, and 13 characters beat one. The
// route is returned as a copy, so it stays usable after the lock is released and while routes
// change.
std::optional<std::pair<std::string, Route>> WebSocket::Impl::Match(std::string_view path) const {
  std::shared_lock hold(routes_mu_);
  if (auto it = routes_.find(std::string(path)); it != routes_.end()) return *it;
  const std::pair<const std::string, Route>* best = nullptr;
  for (const auto& entry : routes_) {
    const std::string& pattern = entry.first;
    if (pattern.empty() || pattern.back() != '/' || !path.starts_with(pattern)) continue;
    if (best == nullptr || pattern.size() > best->first.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// ---- One connection -------------------------------------------------------------------------

void WebSocket::Impl::ServeConn(const std::shared_ptr<Conn>& conn) {
  beast::tcp_stream stream(std::move(*conn->socket));
  conn->socket.reset();
  LowestGuard guard(*conn, stream);
  // Outlives a single request because one read may already take in the start of the next. The
  // parser is good for one message only and is made anew each time round.
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(options_.max_message_size);
    // The deadline covers the whole request: a fresh connection has handshake_timeout to deliver
    // its first, and a kept one has idle_timeout for each that follows.
    stream.expires_after(first ? options_.handshake_timeout : options_.idle_timeout);
    first = false;
    error_code ec = RunOp(conn->ioc, [&](auto handler) {
      http::async_read(stream, buffer, parser, std::move(handler));
    });
    // A time-out, a closed connection and a malformed or oversized request all end here, without a
    // response.
    if (ec) return;
    http::request<http::string_body> req = parser.release();

    ClientRequest request;
    request.Method = std::string(req.method_string());
    const std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    // With no question mark q is npos and substr takes the whole target; "/a?x=1" splits into "/a"
    // and "x=1".
    request.RawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request.Query = std::string(target.substr(q + 1));
    // Decoded only after the split, so an encoded question mark (%3F) stays part of the path.
    request.Path = PercentDecode(request.RawPath);
    request.Host = std::string(req[http::field::host]);
    request.RemoteAddr = conn->remote;
    // Runs on this task while a handler holds the request: a peeked end of stream or a
    // reset means the client has gone.
    request.ClientGone = [&conn = *conn, &stream] {
      if (conn.killed) return true;
      char byte;
      // MSG_PEEK leaves the byte for the next read and MSG_DONTWAIT returns at once. Waiting bytes
      // and an empty queue both mean that the client is still there.
      const ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    };
    for (const auto& field : req) {
      // When a field is repeated, its last value stands.
      request.Headers[Lower(std::string_view(field.name_string().data(), field.name_string().size()))] =
          std::string(field.value());
    }

    auto match = Match(request.Path);
    if (match && match->second.loopback_only && !request.FromLoopback()) match = Match("/");
    if (match && match->second.kind != Route::kWeb) {
      request.ClientGone = nullptr;  // services may keep the request beyond this task
      ServeWebSocket(conn, std::move(stream), req, request, match->first, match->second);
      return;
    }
    request.Body = std::move(req.body());
    WebResponse response;
    if (match) {
      try {
        match->second.web(request, response);
      } catch (const std::exception& e) {
        log::Error("web handler for", request.Path, "failed:", e.what());
        // Replaces whatever the handler had filled in before it threw, so that no half-made page
        // goes out.
        response = WebResponse{500, "text/plain; charset=utf-8", "Internal Server Error\n", {}};
      }
    } else {
      // As Create registers "/", this is left for a path without a leading slash, such as the
      // target "*".
      response = WebResponse{404, "text/plain; charset=utf-8", "404 page not found\n", {}};
    }
    http::response<http::string_body> res{static_cast<http::status>(response.Status),
                                          req.version()};
    res.set(http::field::content_type, response.ContentType);
    // Comes after the content type and replaces fields of the same name, so a Content-Type among
    // the handler's headers wins.
    for (const auto& [name, value] : response.Headers) res.set(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(response.Body);
    // Comes once the body is in place, because the length header is worked out from it.
    res.prepare_payload();
    stream.expires_after(kWriteDeadline);
    ec = RunOp(conn->ioc, [&](auto handler) { http::async_write(stream, res, std::move(handler)); });
    if (ec || !res.keep_alive()) return;
  }
}

void WebSocket::Impl::ServeWebSocket(const std::shared_ptr<Conn>& conn, beast::tcp_stream stream,
                                     const http::request<http::string_body>& req,
                                     ClientRequest& request, const std::string& prefix,
                                     const Route& route) {
  // Answers in plain HTTP, which works only until the stream is moved into ws below. The caller
  // returns afterwards whether or not the write succeeded, so the connection ends, as
  // keep_alive(false) tells the client.
  auto refuse = [&](http::status status, std::string_view body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::sec_websocket_version, "13");
    res.keep_alive(false);
    res.body() = std::string(body);
    res.prepare_payload();
    stream.expires_after(kCloseDeadline);
    RunOp(conn->ioc, [&](auto handler) { http::async_write(stream, res, std::move(handler)); });
  };
  if (route.kind == Route::kNoService) {
    log::Error("request from", request.RemoteAddr, "for invalid path", request.Path);
  }
  if (!websocket::is_upgrade(req)) {
    log::Error("websocket: the client is not using the websocket protocol");
    return refuse(http::status::bad_request, "Bad Request\n");
  }
  if (!SameOrigin(request.Header("Origin"), request.Host)) {
    log::Error("websocket: request origin not allowed by the origin rule");
    return refuse(http::status::forbidden, "Forbidden\n");
  }

  WsStream ws(std::move(stream));
  // Declared after ws, so that lowest is cleared before the stream it points to is destroyed.
  LowestGuard guard(*conn, beast::get_lowest_layer(ws));
  // A longer message makes the read fail, which ends the connection.
  ws.read_message_max(options_.max_message_size);
  beast::get_lowest_layer(ws).expires_after(options_.handshake_timeout);
  error_code ec = RunOp(conn->ioc, [&](auto handler) { ws.async_accept(req, std::move(handler)); });
  if (ec) {
    log::Error("websocket handshake:", ec.message());
    return;
  }

  // A control frame holds at most 125 bytes and the close code takes two, hence the cut of the
  // reason. The deadline covers the wait for the client's answering frame as well.
  auto close = [&](uint16_t code, std::string_view text) {
    beast::get_lowest_layer(ws).expires_after(kCloseDeadline);
    const std::string cut = CutCloseReason(text);
    websocket::close_reason reason(static_cast<websocket::close_code>(code),
                                   beast::string_view(cut.data(), cut.size()));
    RunOp(conn->ioc, [&](auto handler) { ws.async_close(reason, std::move(handler)); });
  };
  // The handshake was completed just for this: a close code can only be sent over an open
  // WebSocket.
  if (route.kind == Route::kNoService) return close(kCloseNoSuchService, kNoSuchService);

  const std::string& name = route.service_name;
  // Null when the service does not stream; each message is then a plain call.
  auto* streamer = dynamic_cast<BidirectionalStreamer*>(route.service.get());
  uint64_t n = 0, rx = 0, tx = 0;
  Error failure;
  for (;;) {
    beast::flat_buffer message;
    // Renewed for each message, so it limits one silence and not the life of the connection. It
    // also takes the place of the write deadline left from the last reply.
    beast::get_lowest_layer(ws).expires_after(options_.idle_timeout);
    ec = RunOp(conn->ioc, [&](auto handler) { ws.async_read(message, std::move(handler)); });
    if (ec) {
      failure = FromCode(ec);
      break;
    }
    ++n;
    rx += message.size();
    // The prefix comes from Match, so the path begins with it: "/Foo/Bar" under the pattern
    // "/Foo/" leaves "Bar".
    const std::string path = request.Path.substr(prefix.size());
    log::Lvlf2("ws request from %s: %s/%s", request.RemoteAddr, name, path);
    const auto* data = static_cast<const uint8_t*>(message.data().data());
    Bytes body(data, data + message.size());

    bool streaming = false;
    if (streamer != nullptr) {
      auto is = streamer->IsStreaming(path);
      if (!is) {
        log::Errorf("failed to check if it is a streaming request %s/%s: %+v", name, path,
                    is.error());
        failure = is.error();
        break;
      }
      streaming = *is;
    }
    if (streaming) {
      // A stream takes the connection over for good: ServeStream reads the later messages itself,
      // and this loop does not resume.
      failure = ServeStream(*conn, ws, request, name, path, *streamer, std::move(body), tx);
      break;
    }

    Result<ClientReply> reply = Fail(Error::New("no reply"));
    try {
      reply = route.service->ProcessClientRequest(request, path, body);
    } catch (const std::exception& e) {
      // A standard exception from the service becomes a failed reply, so it ends this connection
      // and not the process.
      reply = Fail(Errorf("panic: %v", e.what()));
    }
    if (!reply) {
      failure = reply.error();
      break;
    }
    tx += reply->reply.size();
    // The reply goes out as text or binary, just as the request came.
    ws.binary(ws.got_binary());
    beast::get_lowest_layer(ws).expires_after(kWriteDeadline);
    ec = RunOp(conn->ioc, [&](auto handler) {
      ws.async_write(asio::buffer(reply->reply), std::move(handler));
    });
    if (ec) {
      failure = FromCode(ec);
      log::Errorf("failed to write message with request %s/%s: %v", name, path, failure);
      break;
    }
  }
  // A stream that the peer closed, or that failed, takes no close frame; the others get
  // the failure's text.
  if (ws.is_open()) close(websocket::close_code::protocol_error, std::string(kUnexpectedError) +
                                                                     (failure ? failure.Message() : ""));
  log::Lvl2("ws close", request.RemoteAddr, "n", n, "rx", rx, "tx", tx);
}

// Runs a streaming call on the connection's task: reads feed input, while a forwarding task turns
// each reply into a handler posted to conn.ioc. The flags and the queue are plain locals, since
// they change only in handlers that this task runs from the loops below. The result is empty when
// the client ended the stream, and otherwise tells why it stopped.
Error WebSocket::Impl::ServeStream(Conn& conn, WsStream& ws, ClientRequest& request,
                                   const std::string& name, const std::string& path,
                                   BidirectionalStreamer& streamer, Bytes first, uint64_t& tx) {
  auto input = std::make_shared<Channel<Bytes>>(10);
  // The caller has already read the first message, so it is put in here; read_next supplies the
  // rest.
  input->Send(std::move(first));
  auto out = streamer.ProcessClientStreamRequest(request, path, input);
  if (!out) {
    log::Errorf("got an error while processing streaming request %s/%s: %+v", name, path,
                out.error());
    input->Close();
    return out.error();
  }
  // Replies come from a forwarding task through the connection's own context, so reads
  // and writes of the stream stay on this task.
  struct Shared {
    std::mutex mu;
    bool ended = false;  // guarded by mu: nothing is posted any more
  };
  auto shared = std::make_shared<Shared>();
  std::deque<Bytes> pending;
  bool writing = false, finished = false, read_pending = false, output_done = false;
  Error result;
  beast::flat_buffer message;
  const bool binary = ws.got_binary();

  std::function<void()> write_next = [&] {
    // A WebSocket stream allows one write at a time, so the handler of each write starts the next.
    // The front element stays in pending until then, because the buffer points into it; push_back
    // on a deque leaves existing elements where they are.
    if (writing || pending.empty() || finished) return;
    writing = true;
    ws.binary(binary);
    beast::get_lowest_layer(ws).expires_after(kWriteDeadline);
    ws.async_write(asio::buffer(pending.front()), [&](error_code ec, size_t) {
      writing = false;
      if (ec) {
        log::Errorf("failed to write next message in the streaming loop: %v", FromCode(ec));
        result = FromCode(ec);
        finished = true;
        return;
      }
      tx += pending.front().size();
      pending.pop_front();
      if (pending.empty() && output_done) {
        result = Error::New("service finished streaming");
        finished = true;
        return;
      }
      write_next();
    });
  };
  std::function<void()> read_next = [&] {
    if (finished) return;
    read_pending = true;
    // The wait for the client starts without a deadline, since it may have nothing to say while
    // replies flow.
    beast::get_lowest_layer(ws).expires_never();
    ws.async_read(message, [&](error_code ec, size_t) {
      read_pending = false;
      if (ec) {
        finished = true;  // the client went away: no error
        return;
      }
      const auto* data = static_cast<const uint8_t*>(message.data().data());
      input->Send(Bytes(data, data + message.size()));
      // The next read appends to the buffer, so without this each message would carry the ones
      // before it.
      message.consume(message.size());
      read_next();
    });
  };

  std::thread forward([out = *out, shared, &conn, &pending, &finished, &result, &write_next,
                       &writing, &output_done] {
    auto post = [&](std::function<void()> fn) {
      // The lock makes the test and the post one step: once ended is set, no new handler that
      // refers to the locals of this call can reach the context.
      std::lock_guard hold(shared->mu);
      if (!shared->ended) asio::post(conn.ioc, std::move(fn));
    };
    while (auto reply = out->Receive()) {
      post([&pending, &write_next, r = std::move(*reply)]() mutable {
        pending.push_back(std::move(r));
        write_next();
      });
    }
    // The end comes once every reply before it is written.
    post([&finished, &result, &pending, &writing, &output_done] {
      output_done = true;
      // If a reply is still being written or waiting, its write handler finds output_done set once
      // the queue is empty and finishes there instead.
      if (finished || writing || !pending.empty()) return;
      result = Error::New("service finished streaming");
      finished = true;
    });
  });

  read_next();
  while (!finished) {
    // A context that runs out of work stays stopped, and run_one would then return at once,
    // leaving this loop to spin.
    if (conn.ioc.stopped()) conn.ioc.restart();
    conn.ioc.run_one();
  }
  input->Close();
  {
    std::lock_guard hold(shared->mu);
    shared->ended = true;
  }
  // The forwarding task ends once the handler closes its channel, which the closed input
  // asks it to do; the output channel is closed here so that it never waits on us.
  out.value()->Close();
  // The thread holds references to locals of this call, so it must have ended before the call
  // returns.
  forward.join();
  // Takes the flag by reference because it is changed by a handler that run_one executes inside
  // the loop.
  auto run_while = [&](const bool& busy) {
    while (busy) {
      if (conn.ioc.stopped()) conn.ioc.restart();
      conn.ioc.run_one();
    }
  };
  // A close frame counts as a write, so it cannot go out beside one still under way. An empty
  // result means that the read has failed, and there is nobody left to tell.
  if (result && ws.is_open() && !writing) {
    // The close frame goes out while the read still waits; the read then ends with the
    // client's answer to it.
    bool closing = true;
    const std::string text = CutCloseReason(std::string(kUnexpectedError) + result.Message());
    beast::get_lowest_layer(ws).expires_after(kCloseDeadline);
    ws.async_close(websocket::close_reason(websocket::close_code::protocol_error,
                                           beast::string_view(text.data(), text.size())),
                   [&](error_code) { closing = false; });
    run_while(closing);
  }
  // Cancelled operations still call their handlers, which use the locals here, so both flags have
  // to clear before the return.
  if (read_pending || writing) beast::get_lowest_layer(ws).cancel();
  run_while(read_pending);
  run_while(writing);
  // Replies posted before ended was set may still be queued. They run now, while the locals exist,
  // and start no write as finished is set; left in the context, they would run during the caller's
  // next operation on it.
  conn.ioc.restart();
  conn.ioc.poll();
  return result;
}

// ---- WebSocket ------------------------------------------------------------------------------

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// May block, since Stop waits for the open connections to end.
WebSocket::~WebSocket() { Stop(); }

Result<std::unique_ptr<WebSocket>> WebSocket::Create(const network::ServerIdentity& identity,
                                                     Options options) {
  // Only the port of this result is used; the host to listen on is chosen below.
  auto hostport = GetWSHostPort(identity, false);
  if (!hostport) return Fail(hostport.error());
  auto split = network::SplitHostPort(*hostport);
  if (!split) return Fail(split.error());
  std::string host = options.listen_host;
  if (host.empty()) host = identity.URL.empty() ? "127.0.0.1" : "0.0.0.0";
  const std::string address = network::JoinHostPort(host, split->port);
  auto ws = std::make_unique<WebSocket>(std::make_shared<Impl>(address, options));
  Route ok;
  ok.web = [](const ClientRequest& request, WebResponse& response) {
    log::Lvl4("ok?", request.RemoteAddr);
    response.Body = "ok\n";
  };
  ws->impl_->Handle("/ok", std::move(ok));
  // An empty value counts as unset; anything else turns the pages on, even 0.
  if (const char* pprof = std::getenv("BROVA_ALLOW_PPROF"); pprof != nullptr && *pprof != '\0') {
    log::Warn("HTTP pprof profiling is enabled");
    Route pages;
    PprofOptions pages_options;
    pages_options.clock = options.clock;
    pages.web = PprofHandler(pages_options);
    pages.loopback_only = true;
    ws->impl_->Handle("/debug/pprof/", std::move(pages));
  }
  Route none;
  // As the shortest pattern ending in a slash, "/" catches what no other route takes.
  none.kind = Route::kNoService;
  ws->impl_->Handle("/", std::move(none));
  return ws;
}

Error WebSocket::Listen() { return impl_->Listen(); }
void WebSocket::Serve() { impl_->Serve(); }
void WebSocket::Stop() { impl_->Stop(); }
bool WebSocket::Listening() const { return impl_->Listening(); }
Error WebSocket::RegisterService(const std::string& name, std::shared_ptr<Service> service) {
  return impl_->RegisterService(name, std::move(service));
}
// A pattern ending in a slash covers the paths below it, any other just that one path, and a
// repeated pattern replaces the former route. Routes may be added while the server runs, as
// routes_mu_ guards the table.
void WebSocket::Handle(const std::string& pattern, WebHandler handler) {
  Route route;
  route.web = std::move(handler);
  impl_->Handle(pattern, std::move(route));
}
const std::string& WebSocket::ListenAddress() const { return impl_->ListenAddress(); }
uint16_t WebSocket::BoundPort() const { return impl_->BoundPort(); }

}  // namespace brova
