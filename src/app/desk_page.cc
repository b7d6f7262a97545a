/*
 * Probes a local page with an HTTP GET over loopback, and lets a restarted process wait until the
 * page stops answering. A probe connects twice: a short trial connection shows whether the port
 * accepts at all, then a second one carries the request. Each probe builds its own io_context,
 * streams and buffer, so calls share nothing.
 */
#include "app/desk_page.h"

#include <stdlib.h>

#include <utility>  // Asio's awaitable needs std::exchange declared first

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "brova/overlay/asio_run.h"

namespace app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kConnectLimit = std::chrono::milliseconds(300);
constexpr auto kRequestLimit = std::chrono::seconds(2);

// Opens a connection to 127.0.0.1:port within the stream's current time limit.
bool Connect(asio::io_context& ioc, beast::tcp_stream& stream, uint16_t port) {
  const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  return !brova::RunOp(ioc, [&](auto handler) { stream.async_connect(to, std::move(handler)); });
}

}  // namespace

std::string DeskPageURL() { return "http://127.0.0.1:" + std::to_string(kDeskPagePort) + "/"; }

bool PageUp(uint16_t port) {
  asio::io_context ioc;
  {
    // The inner block destroys the trial connection before the real one opens. A port that does
    // not answer costs at most about 300 ms here, not the 2 s of the full request.
    beast::tcp_stream probe(ioc);
    probe.expires_after(kConnectLimit);
    if (!Connect(ioc, probe, port)) return false;
  }

  beast::tcp_stream stream(ioc);
  stream.expires_after(kRequestLimit);  // one limit for the whole request
  if (!Connect(ioc, stream, port)) return false;
  http::request<http::empty_body> request(http::verb::get, "/api/state", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  if (brova::RunOp(ioc, [&](auto handler) {
        http::async_write(stream, request, std::move(handler));
      })) {
    return false;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Only the status matters; the body is dropped unread with the connection.
  const auto ec = brova::RunOp(ioc, [&](auto handler) {
    http::async_read_header(stream, buffer, parser, std::move(handler));
  });
  if (ec) return false;
  return parser.get().result_int() == 200;
}

void AwaitOldPage(uint16_t port, int probes, std::chrono::milliseconds pause) {
  const char* after = ::getenv("VIMO_AFTER");
  if (after == nullptr || *after == '\0') return;
  ::unsetenv("VIMO_AFTER");
  // Running out of probes returns just as a page found down does, and the caller is not told
  // which. There is no pause after the last probe: 120 probes 500 ms apart sleep 119 times, 59.5
  // s, plus the probes' own time.
  for (int i = 0; i < probes; ++i) {
    if (!PageUp(port)) return;
    if (i + 1 < probes) std::this_thread::sleep_for(pause);
  }
}

}  // namespace app
