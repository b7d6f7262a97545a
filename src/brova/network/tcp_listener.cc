/*
 * Runs a blocking accept loop over the asynchronous acceptor: each pass starts one accept on the
 * strand, waits for it on the caller's thread, wraps the socket in a TCPConn, with a TLS stream if
 * a configuration was set, and hands it to a detached handler thread. Stop and the loop meet
 * through two events: Stop sets the quit event and closes the acceptor, and the loop sets its own
 * event on leaving. The free functions work out the socket address and open the acceptor.
 */
#include "brova/network/tcp_listener.h"

#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include "brova/base/format.h"
#include "brova/network/tcp_conn.h"
#include "brova/network/tcp_errors.h"
#include "brova/network/tls_config.h"
#include "brova/network/tls_stream.h"

namespace brova::network {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

}  // namespace

TCPListener::TCPListener(std::shared_ptr<IoPool> pool, Acceptor acceptor, ConnType type,
                         std::shared_ptr<const Suite> suite)
    : pool_(std::move(pool)),
      acceptor_(std::move(acceptor)),
      strand_(asio::make_strand(pool_->context())),
      conntype_(std::move(type)),
      suite_(std::move(suite)) {
  // Read once here, so for port 0 the text holds the port the system picked. The error_code
  // overload keeps a failed lookup from throwing.
  error_code ec;
  addr_ = EndpointText(acceptor_.local_endpoint(ec));
}

TCPListener::~TCPListener() {
  (void)Stop();  // nobody is left to tell
  // Handler threads touch tasks_ after their handler returns, so the members must outlive them; a
  // handler that never returns blocks here.
  tasks_.Wait();
}

Result<Socket> TCPListener::AcceptOne() {
  // The callbacks hold this stack variable by reference, which works because get() below returns
  // only once they have set it. Called on strand_ itself this would deadlock, since the completion
  // needs the strand.
  std::promise<std::pair<error_code, std::optional<Socket>>> done;
  auto outcome = done.get_future();
  asio::dispatch(strand_, [this, &done] {
    acceptor_.async_accept(asio::bind_executor(strand_, [&done](const error_code& ec, Socket s) {
      if (ec) {
        done.set_value({ec, std::nullopt});
      } else {
        done.set_value({ec, std::move(s)});
      }
    }));
  });
  auto [ec, socket] = outcome.get();
  if (ec) return Fail(Error::New(ec.message()));
  return std::move(*socket);
}

Error TCPListener::Listen(ConnHandler handler) {
  std::shared_ptr<Event> quit, ended;
  std::shared_ptr<const TLSConfig> tls;
  {
    // Everything the loop needs is copied out under the lock. Stop holds the same lock while it
    // waits for the loop to end, so taking it inside the loop would deadlock.
    std::lock_guard hold(listening_mu_);
    if (closed_) return Error();
    listening_ = true;
    tls = tls_;
    quit = quit_;
    ended = quit_listener_ = std::make_shared<Event>();
  }
  for (;;) {
    Result<Socket> socket = AcceptOne();
    if (!socket) {
      if (quit->IsSet()) break;
      // A failure that persists (no descriptors left) must not spin a core; the next
      // accept comes a moment later.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    std::unique_ptr<TLSStream> stream;
    if (tls != nullptr) {
      error_code ec;
      const auto remote = socket->remote_endpoint(ec);
      stream = tls->NewStream(socket->native_handle(), std::nullopt,
                              ec ? std::string() : EndpointText(remote));
      // Without a session the connection would run in plain text: it is dropped instead.
      if (stream == nullptr) continue;
    }
    auto conn = std::make_shared<TCPConn>(pool_, std::move(*socket), suite_, std::move(stream));
    // Counted before the thread starts; counted inside it, the destructor's wait could pass while
    // a thread was still on its way.
    tasks_.Add();
    std::thread([this, handler, conn = std::move(conn)]() mutable {
      handler(std::move(conn));
      tasks_.Done();
    }).detach();
  }
  ended->Set();
  return Error();
}

Error TCPListener::Stop() {
  std::lock_guard hold(listening_mu_);
  // Set before the close: the accept that the close aborts must find quit set, or the loop would
  // sleep and retry.
  quit_->Set();
  std::promise<error_code> closed;
  auto outcome = closed.get_future();
  asio::dispatch(strand_, [this, &closed] {
    error_code ec;
    acceptor_.close(ec);
    closed.set_value(ec);
  });
  if (const error_code ec = outcome.get()) {
    Error mapped = HandleError(ec);
    if (!mapped.Same(ErrClosed)) return Errorf("closing: %w", mapped);
  }
  // Waits for the accept loop only, not for the handlers, so a handler can call Stop itself.
  if (listening_ && quit_listener_ != nullptr) quit_listener_->Wait();
  quit_ = std::make_shared<Event>();
  listening_ = false;
  closed_ = true;
  return Error();
}

void TCPListener::SetTLS(std::shared_ptr<const TLSConfig> config) {
  std::lock_guard hold(listening_mu_);
  // Listen takes its copy once at the start, so a running loop keeps the configuration it began
  // with.
  tls_ = std::move(config);
}

Address TCPListener::Address() const {
  std::lock_guard hold(listening_mu_);
  return NewAddress(conntype_, addr_);
}

bool TCPListener::Listening() const {
  std::lock_guard hold(listening_mu_);
  return listening_;
}

Result<std::string> GetListenAddress(const network::Address& address,
                                     std::string_view listen_address) {
  const std::string hostport = address.NetworkAddress();
  Result<HostPort> own = SplitHostPort(hostport);
  if (!own) return Fail(Errorf("invalid address: %v", own.error()));
  // For an address with port 7770, an empty listen address gives ":7770", "lan" gives "lan:7770",
  // "lan:80" keeps its own port, and ":80" is refused.
  if (listen_address.empty()) return ":" + own->port;
  if (listen_address.find(':') == std::string_view::npos && !own->port.empty()) {
    return std::string(listen_address) + ":" + own->port;
  }
  Result<HostPort> listen = SplitHostPort(listen_address);
  if (!listen) return Fail(Errorf("invalid address: %v", listen.error()));
  if (!listen->host.empty() && !listen->port.empty()) return std::string(listen_address);
  return Fail(Errorf("Invalid combination of 'addr' (%s) and 'listenAddr' (%s)", hostport,
                     listen_address));
}

Result<std::unique_ptr<TCPListener>> NewTCPListenerWithListenAddr(
    const network::Address& address, std::shared_ptr<const Suite> suite,
    std::string_view listen_address, std::shared_ptr<IoPool> pool) {
  const ConnType type = address.ConnType();
  if (type != kPlainTCP && type != kTLS) {
    return Fail(Error::New("TCPListener can only listen on TCP and TLS addresses"));
  }
  Result<std::string> where = GetListenAddress(address, listen_address);
  if (!where) return Fail(Errorf("listener: %v", where.error()));
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The socket is opened as plain TCP for both types. TLS comes from SetTLS; the type only
    // shapes what Address reports.
    Result<Acceptor> acceptor = HookListen(*pool, kPlainTCP, *where);
    if (acceptor) {
      return std::make_unique<TCPListener>(pool, std::move(*acceptor), type, std::move(suite));
    }
    last = acceptor.error();
    if (attempt < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(Error::New("Error opening listener: " + last.Message()));
}

}  // namespace brova::network
