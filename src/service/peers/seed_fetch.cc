#include "service/peers/seed_fetch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "brova/log/log.h"
#include "brova/network/address.h"
#include "brova/overlay/asio_run.h"
#include "service/base/timing.h"
#include "service/peers/seed_lists.h"

namespace service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// "host", "[v6]", "host:port" or "[v6]:port"; a value without a port takes HTTP's.
std::optional<brova::network::HostPort> HostPortOf(std::string_view v) {
  std::string text(v);
  if (text.find(':') == std::string::npos || (text.starts_with('[') && text.ends_with(']'))) {
    text += ":80";
  }
  brova::Result<brova::network::HostPort> hp = brova::network::SplitHostPort(text);
  if (!hp || hp->host.empty() || hp->port.empty()) return std::nullopt;
  return *hp;
}

// A value that could steer the request elsewhere than to a host's root is refused.
bool UsableValue(std::string_view v) {
  return !v.empty() && v.find_first_of("/?#@\\ ") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> fetchSeedList(std::string_view hostport) {
  const std::optional<brova::network::HostPort> hp = HostPortOf(hostport);
  if (!hp) return std::nullopt;
  asio::io_context ioc;
  const auto deadline = std::chrono::steady_clock::now() + timing::Of(timing::kSeedFetchLimit);

  // The name lookup has no stream to time it: a timer cancels it.
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  asio::steady_timer lookupLimit(ioc, deadline);
  lookupLimit.async_wait([&](const error_code& ec) {
    if (!ec) resolver.cancel();
  });
  error_code ec = brova::RunOp(ioc, [&](auto done) {
    resolver.async_resolve(hp->host, hp->port,
                           [&, done](const error_code& e, tcp::resolver::results_type r) mutable {
                             endpoints = std::move(r);
                             done(e);
                           });
  });
  lookupLimit.cancel();
  if (ec) return std::nullopt;

  // From here on the stream's one deadline bounds every step.
  beast::tcp_stream stream(ioc);
  stream.expires_at(deadline);
  ec = brova::RunOp(ioc, [&](auto done) { stream.async_connect(endpoints, std::move(done)); });
  if (ec) return std::nullopt;

  http::request<http::empty_body> req{http::verb::get, "/bootstrappers.csv", 11};
  req.set(http::field::host, std::string(hostport));
  req.set(http::field::connection, "close");
  ec = brova::RunOp(ioc, [&](auto done) { http::async_write(stream, req, std::move(done)); });
  if (ec) return std::nullopt;

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  // Capped below, where the rest is simply not read. (boost::none would not lift the limit:
  // this Beast compares a length with the empty optional as greater.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  ec = brova::RunOp(ioc, [&](auto done) { http::async_read_header(stream, buf, parser, std::move(done)); });
  if (ec || parser.get().result_int() != 200) return std::nullopt;

  std::string body;
  std::array<char, 16384> chunk;
  while (!parser.is_done() && body.size() < kSeedFetchMax) {
    const size_t room = std::min(chunk.size(), kSeedFetchMax - body.size());
    parser.get().body().data = chunk.data();
    parser.get().body().size = room;
    ec = brova::RunOp(ioc, [&](auto done) { http::async_read(stream, buf, parser, std::move(done)); });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return std::nullopt;
    body.append(chunk.data(), room - parser.get().body().size);
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return body;
}

size_t SeedsFromLine(std::string_view line, const std::string& path) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    const std::string_view field = line.substr(i, j - i);
    i = j;
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, eq);
    const std::string_view value = field.substr(eq + 1);
    if ((key != "phone" && key != "from") || !UsableValue(value)) continue;
    std::optional<std::string> body = fetchSeedList(value);
    if (!body) continue;
    brova::Result<size_t> added = MergeSeedsFile(path, *body);
    if (!added) continue;
    brova::log::Lvlf5("_SEED_ %d new bootstrappers from %s (%s)", *added, value, path);
    return *added;
  }
  return 0;
}

}  // namespace service
