/*
 * Opens outgoing and listening TCP sockets, through a process-wide hook when one is set and
 * otherwise through the built-in path. The built-in dial runs its lookup, connect and timer as
 * handlers on one strand while the caller blocks on a future, so another thread must be running
 * the io_context. The built-in listen does all its work synchronously on the calling thread.
 */
#include "brova/network/tcp_hooks.h"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "brova/base/format.h"
#include "brova/network/address.h"

namespace brova::network {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

// An empty function selects the built-in path, so setting an empty hook restores it.
struct Hooks {
  std::mutex mu;
  DialHook dial;      // guarded by mu
  ListenHook listen;  // guarded by mu
};

Hooks& TheHooks() {
  static Hooks hooks;
  return hooks;
}

// One dial: resolve, then connect, all on a strand, bounded by a timer.
struct DialOp {
  explicit DialOp(asio::io_context& io)
      : strand(asio::make_strand(io)), resolver(strand), socket(strand), timer(strand) {}

  // On the strand.
  void Finish(error_code ec) {
    // The timer and the connect can both end a dial, but a promise accepts one value and throws on
    // a second.
    if (finished) return;
    finished = true;
    timer.cancel();
    // A lookup or connect cut short by the timer reports an abort, or even a late success;
    // `expired` turns either into timed_out, which DialError words as "i/o timeout".
    done.set_value(expired ? error_code(asio::error::timed_out) : ec);
  }

  asio::strand<asio::io_context::executor_type> strand;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  std::promise<error_code> done;
  bool finished = false;  // on the strand
  bool expired = false;   // on the strand
};

Error DialError(std::string_view network, std::string_view address, const error_code& ec) {
  const std::string why = ec == asio::error::timed_out ? "i/o timeout" : ec.message();
  return Error::New(Sprintf("dial %s %s: %s", network, address, why));
}

Result<Socket> PlainDial(asio::io_context& io, std::string_view network, std::string_view address,
                         Duration timeout) {
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp) return Fail(Error::New(Sprintf("dial %s %s: %s", network, address, hp.error().Message())));
  // An empty host means this machine.
  std::string host = hp->host.empty() ? std::string("localhost") : hp->host;
  // Each handler holds a reference, because the cancelled timer's handler may still run after this
  // function has returned.
  auto op = std::make_shared<DialOp>(io);
  std::future<error_code> done = op->done.get_future();
  asio::dispatch(op->strand, [op, host = std::move(host), port = hp->port, timeout] {
    op->timer.expires_after(timeout);
    op->timer.async_wait([op](const error_code& ec) {
      // Cancelling cannot recall a timer handler that is already queued, and that one arrives
      // without an error. The `finished` test keeps it from closing a socket the caller is taking
      // over.
      if (ec || op->finished) return;
      op->expired = true;
      op->resolver.cancel();
      error_code ignored;
      // Closing also makes async_connect give up the remaining endpoints instead of trying the
      // next one.
      op->socket.close(ignored);
    });
    op->resolver.async_resolve(host, port, [op](const error_code& ec, tcp::resolver::results_type found) {
      // A lookup can succeed after the timer fired; connecting then would reopen the closed socket
      // with no timer left to bound it.
      if (ec || op->expired) return op->Finish(ec ? ec : error_code(asio::error::timed_out));
      asio::async_connect(op->socket, found, [op](const error_code& ec, const tcp::endpoint&) {
        op->Finish(ec);
      });
    });
  });
  const error_code ec = done.get();
  if (ec) return Fail(DialError(network, address, ec));
  return std::move(op->socket);
}

Result<Acceptor> PlainListen(asio::io_context& io, std::string_view network,
                             std::string_view address) {
  auto fail = [&](const error_code& ec) {
    return Fail(Error::New(Sprintf("listen %s %s: %s", network, address, ec.message())));
  };
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp) return Fail(Error::New(Sprintf("listen %s %s: %s", network, address, hp.error().Message())));
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    // Every interface: dual-stack where the machine has IPv6, else IPv4 only.
    tcp::resolver resolver(io);
    // Looks up no host name; it only turns the port text, a number or a service name, into a
    // number.
    auto port = resolver.resolve(tcp::v4(), "0.0.0.0", hp->port, tcp::resolver::numeric_host, ec);
    if (ec) return fail(ec);
    const uint16_t number = port.begin()->endpoint().port();
    candidates = {tcp::endpoint(tcp::v6(), number), tcp::endpoint(tcp::v4(), number)};
  } else {
    tcp::resolver resolver(io);
    auto found = resolver.resolve(hp->host, hp->port, ec);
    if (ec) return fail(ec);
    candidates.push_back(found.begin()->endpoint());
  }
  for (const tcp::endpoint& ep : candidates) {
    Acceptor acceptor(io);
    if (acceptor.open(ep.protocol(), ec)) continue;
    // Must precede bind. IPv4 peers then reach the IPv6 socket under mapped addresses, which
    // EndpointText turns back.
    if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(ep, ec)) {
      // A dual-stack bind that failed for its address family falls back to IPv4; any other
      // failure (the port is taken) is final.
      if (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available) {
        continue;
      }
      return fail(ec);
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail(ec);
    return acceptor;
  }
  // Reached when no candidate could be used; `ec` still holds the last one's open or bind failure.
  return fail(ec);
}

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

void SetDialHook(DialHook hook) {
  Hooks& h = TheHooks();
  std::lock_guard hold(h.mu);
  h.dial = std::move(hook);
}

void SetListenHook(ListenHook hook) {
  Hooks& h = TheHooks();
  std::lock_guard hold(h.mu);
  h.listen = std::move(hook);
}

Result<Socket> HookDial(IoPool& pool, std::string_view network, std::string_view address,
                        Duration timeout) {
  DialHook hook;
  {
    Hooks& h = TheHooks();
    std::lock_guard hold(h.mu);
    // Copied so that the call runs without the lock: a slow dial holds up no other, and a hook may
    // itself call SetDialHook.
    hook = h.dial;
  }
  if (hook) {
    // A hook gets a point in time rather than a duration, and has to keep to it itself: no timer
    // runs here.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    return hook(pool.context(), deadline, network, address);
  }
  return PlainDial(pool.context(), network, address, timeout);
}

Result<Acceptor> HookListen(IoPool& pool, std::string_view network, std::string_view address) {
  ListenHook hook;
  {
    Hooks& h = TheHooks();
    std::lock_guard hold(h.mu);
    hook = h.listen;
  }
  if (hook) return hook(pool.context(), network, address);
  return PlainListen(pool.context(), network, address);
}

}  // namespace brova::network
