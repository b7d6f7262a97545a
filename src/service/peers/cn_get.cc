/*
 * Performs one HTTPS GET as a blocking call built from asynchronous steps: lookup, connect, TLS
 * handshake, send, read. Each step runs through RunOp on an I/O context local to the call, so the
 * timers on that context can cancel the step in flight. One absolute deadline spans all the steps,
 * and a polling timer carries the caller's stop event into whichever step is running. The first
 * failing step ends the call with an error that names it.
 */
#include "service/peers/cn_get.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "brova/network/address.h"
#include "brova/overlay/asio_run.h"

namespace service {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

brova::Error failed(std::string_view step, const error_code& ec) {
  return brova::Error::New(std::string(step) + ": " + ec.message());
}

struct Target {
  std::string host;  // without brackets
  std::string port;
  std::string hostField;  // as the Host header carries it
  std::string path;
};

brova::Result<Target> targetOf(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return brova::Fail(brova::Error::New("not an https address"));
  url.remove_prefix(kScheme.size());
  const size_t slash = url.find('/');
  Target t;
  t.hostField = std::string(url.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string hp = t.hostField;
  const bool bracketed = hp.starts_with('[');
  // A colon alone does not prove a port, since an IPv6 literal is full of them. "[2001:db8::1]"
  // ends with its bracket and gets ":443", while "[2001:db8::1]:8443" stays as it is.
  if (hp.find(':') == std::string::npos || (bracketed && hp.ends_with(']'))) hp += ":443";
  brova::Result<brova::network::HostPort> split = brova::network::SplitHostPort(hp);
  if (!split || split->host.empty() || split->port.empty()) {
    return brova::Fail(brova::Error::New("bad address " + std::string(url)));
  }
  t.host = split->host;
  t.port = split->port;
  return t;
}

}  // namespace

brova::Result<std::string> cnGet(const blockchain::RegionalSources& trust, std::string_view url,
                                 size_t limit, brova::Duration timeout,
                                 const brova::network::Event* stop) {
  brova::Result<Target> t = targetOf(url);
  if (!t) return brova::Fail(t.error());

  ssl::context ctx(ssl::context::tls_client);
  error_code ec;
  if (trust.systemStore) ctx.set_default_verify_paths(ec);
  // Without the system store ec is still in its initial, error-free state, so this test passes.
  // Both sources of anchors may be used together; with neither, no certificate chain can verify.
  if (ec) return brova::Fail(failed("trust store", ec));
  if (!trust.extraCAs.empty()) {
    ctx.add_certificate_authority(asio::buffer(trust.extraCAs), ec);
    if (ec) return brova::Fail(failed("trust anchors", ec));
  }
  ctx.set_verify_mode(ssl::verify_peer);

  asio::io_context ioc;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  // A stopping service does not wait for the registry: a timer looks at the stop event and
  // aborts what is in flight (the lookup, then the connection).
  std::function<void()> abort = [&resolver] { resolver.cancel(); };
  asio::steady_timer stopWatch(ioc);
  // A timer fires once, so each look at the event arms the next one, 50 ms later. The looks happen
  // only while the context runs, that is, during a step.
  std::function<void()> watch = [&] {
    stopWatch.expires_after(std::chrono::milliseconds(50));
    stopWatch.async_wait([&](const error_code& e) {
      if (e) return;
      if (stop->IsSet()) {
        abort();
        return;
      }
      watch();
    });
  };
  if (stop != nullptr) watch();
  // The resolver has no deadline of its own, as the TCP stream below has, so this timer stands in
  // for it. A lookup that takes 4 of 10 seconds leaves 6 for the rest.
  asio::steady_timer lookupLimit(ioc, deadline);
  lookupLimit.async_wait([&](const error_code& e) {
    if (!e) resolver.cancel();
  });
  ec = brova::RunOp(ioc, [&](auto done) {
    resolver.async_resolve(t->host, t->port,
                           [&, done](const error_code& e, tcp::resolver::results_type r) mutable {
                             endpoints = std::move(r);
                             done(e);
                           });
  });
  lookupLimit.cancel();
  if (ec) return brova::Fail(failed("lookup " + t->host, ec));

  // The watch does not arm itself again after an abort. If it fired just as the lookup succeeded,
  // the event would not be looked at again, so it is asked once more here.
  if (stop != nullptr && stop->IsSet()) return brova::Fail(brova::Error::New("stopped"));
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  // An absolute time, set once, bounds the connect, the handshake, the write and all reads
  // together.
  beast::get_lowest_layer(stream).expires_at(deadline);
  abort = [&stream] { beast::get_lowest_layer(stream).cancel(); };
  // The certificate must name the host: its DNS name, or for an address its IP.
  stream.set_verify_callback(ssl::host_name_verification(t->host));
  error_code notIP;
  asio::ip::make_address(t->host, notIP);
  // The server name extension carries DNS names only, so it is left out for an IP address. It must
  // be set before the handshake, because a server with several names picks its certificate by it.
  if (notIP && !SSL_set_tlsext_host_name(stream.native_handle(), t->host.c_str())) {
    return brova::Fail(brova::Error::New("TLS: cannot set the server name"));
  }
  ec = brova::RunOp(ioc, [&](auto done) {
    beast::get_lowest_layer(stream).async_connect(endpoints, std::move(done));
  });
  if (ec) return brova::Fail(failed("connect " + t->hostField, ec));
  ec = brova::RunOp(ioc, [&](auto done) {
    stream.async_handshake(ssl::stream_base::client, std::move(done));
  });
  if (ec) return brova::Fail(failed("TLS handshake with " + t->hostField, ec));

  http::request<http::empty_body> req{http::verb::get, t->path, 11};
  req.set(http::field::host, t->hostField);
  req.set(http::field::connection, "close");
  ec = brova::RunOp(ioc, [&](auto done) { http::async_write(stream, req, std::move(done)); });
  if (ec) return brova::Fail(failed("send", ec));

  beast::flat_buffer buf;
  // With buffer_body the parser writes into memory lent to it for each read, so the loop below
  // decides how much of the answer is ever stored.
  http::response_parser<http::buffer_body> parser;
  // Capped below, where the rest is simply not read.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  ec = brova::RunOp(ioc, [&](auto done) {
    http::async_read_header(stream, buf, parser, std::move(done));
  });
  if (ec) return brova::Fail(failed("read", ec));
  // A redirect is not followed: it ends here as an error such as "302 Found".
  if (parser.get().result_int() != 200) {
    return brova::Fail(brova::Error::New(std::to_string(parser.get().result_int()) + " " +
                                         std::string(parser.get().reason())));
  }
  std::string body;
  std::array<char, 65536> chunk;
  // A body longer than the limit is cut without an error. With a limit of 100000 the first round
  // offers 65536 bytes and the second 34464, and the loop ends there.
  while (!parser.is_done() && body.size() < limit) {
    const size_t room = std::min(chunk.size(), limit - body.size());
    parser.get().body().data = chunk.data();
    parser.get().body().size = room;
    ec = brova::RunOp(ioc, [&](auto done) { http::async_read(stream, buf, parser, std::move(done)); });
    // need_buffer only says that the lent chunk is full, which is the normal end of a round.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return brova::Fail(failed("read", ec));
    // After the read, size holds the room left over: 65536 offered and 5536 left means 60000 bytes
    // to append.
    body.append(chunk.data(), room - parser.get().body().size);
  }
  // The server closes after its answer ("Connection: close"); a TLS shutdown could only wait.
  beast::get_lowest_layer(stream).socket().close(ec);
  stopWatch.cancel();
  return body;
}

}  // namespace service
