#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/network/tcp_hooks.h"
#include "service/net/handshake.h"
#include "service/net/session.h"
#include "service/net/session_io.h"

namespace service::net {
namespace {

bool Starts(const std::array<uint8_t, 4>& first, std::string_view tag) {
  return std::memcmp(first.data(), tag.data(), 4) == 0;
}

}  // namespace

std::string_view RoleName(Role role) { return role == Role::kSync ? "Sync" : "Hello"; }

struct SessionServer::State {
  State(Options o, Handler h, brova::network::Acceptor a)
      : options(std::move(o)), handler(std::move(h)), acceptor(std::move(a)) {}
  ~State() {
    if (wake >= 0) ::close(wake);
  }

  // What a connection task still holds when it is done: its stream, or the session that
  // took it over.
  struct Held {
    std::unique_ptr<TcpStream> conn;
    SessionPtr session;
  };

  void AcceptLoop(const std::shared_ptr<State>& self);
  Held Serve(std::unique_ptr<TcpStream> conn);

  const Options options;
  const Handler handler;
  brova::network::Acceptor acceptor;  // used by the accept task only, after Listen
  std::string address;
  int wake = -1;  // an eventfd that Stop writes to end the accept task
  std::thread acceptTask;

  std::mutex stopMu;  // one Stop at a time

  std::mutex mu;
  std::condition_variable idle;
  bool stopping = false;                     // guarded by mu
  uint64_t nextConn = 0;                     // guarded by mu
  std::map<uint64_t, TcpStream*> open;       // guarded by mu: streams a connection task owns
  size_t tasks = 0;                          // guarded by mu: connection tasks running
};

void SessionServer::State::AcceptLoop(const std::shared_ptr<State>& self) {
  std::array<pollfd, 2> fds{};
  fds[0].fd = acceptor.native_handle();
  fds[0].events = POLLIN;
  fds[1].fd = wake;
  fds[1].events = POLLIN;
  for (;;) {
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket = acceptor.accept(ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
        ec == boost::asio::error::interrupted || ec == boost::asio::error::connection_aborted) {
      continue;
    }
    if (ec) {
      brova::log::Lvlf5("SessionServer: accept on %s: %s", address, ec.message());
      return;
    }
    auto conn = std::make_unique<TcpStream>(std::move(socket));
    uint64_t id = 0;
    {
      std::lock_guard hold(mu);
      if (stopping) return;
      id = nextConn++;
      open.emplace(id, conn.get());
      ++tasks;
    }
    // One task per connection; it ends by itself, and Stop waits for it through `tasks`.
    std::thread([self, id, conn = std::move(conn)]() mutable {
      Held held = self->Serve(std::move(conn));
      {
        // Out of Stop's reach before the stream can go.
        std::lock_guard hold(self->mu);
        self->open.erase(id);
      }
      held = {};
      std::lock_guard hold(self->mu);
      --self->tasks;
      self->idle.notify_all();
    }).detach();
  }
}

SessionServer::State::Held SessionServer::State::Serve(std::unique_ptr<TcpStream> conn) {
  std::array<uint8_t, 4> first;
  // Peeked, not read: a connection handed on keeps every byte it sent.
  if (conn->Peek(first, kHandshakeTimeout)) return {std::move(conn), nullptr};
  if (Starts(first, "GET ") || Starts(first, "ECR1")) {
    const auto& take = Starts(first, "GET ") ? options.onHTTP : options.onRelay;
    if (take) take(conn->Release());
    return {std::move(conn), nullptr};
  }
  if (conn->ReadExactly(first, kHandshakeTimeout)) return {std::move(conn), nullptr};
  const ServerSide side{options.localID, options.keys, options.gate, options.hooks};
  std::optional<std::string> did = AdmitDialer(*conn, first, side);
  if (!did) return {std::move(conn), nullptr};
  auto session = std::make_shared<Session>(std::move(conn), options.localID, std::move(*did),
                                           brova::SystemClock().Now(), options.hooks);
  handler(session);
  session->Close();
  return {nullptr, std::move(session)};
}

brova::Result<std::unique_ptr<SessionServer>> SessionServer::Listen(std::string_view address,
                                                                    Options options,
                                                                    Handler handler) {
  auto acceptor = brova::network::HookListen(SessionIo(), "tcp", address);
  if (!acceptor) return brova::Fail(acceptor.error());
  boost::system::error_code ec;
  acceptor->non_blocking(true, ec);
  if (ec) return brova::Fail(brova::Errorf("listen tcp %s: %s", address, ec.message()));
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) return brova::Fail(brova::Errorf("listen tcp %s: %s", address, ec.message()));
  auto state = std::make_shared<State>(std::move(options), std::move(handler), std::move(*acceptor));
  state->address = brova::network::EndpointText(bound);
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) {
    return brova::Fail(brova::Errorf("listen tcp %s: eventfd: %s", address, std::strerror(errno)));
  }
  std::unique_ptr<SessionServer> server(new SessionServer());
  server->state_ = state;
  state->acceptTask = std::thread([state] { state->AcceptLoop(state); });
  return server;
}

SessionServer::~SessionServer() { Stop(); }

std::string SessionServer::address() const { return state_ ? state_->address : std::string(); }

void SessionServer::Stop() {
  if (!state_) return;
  State& st = *state_;
  std::lock_guard once(st.stopMu);
  {
    std::lock_guard hold(st.mu);
    st.stopping = true;
    for (auto& [id, conn] : st.open) conn->Close();
  }
  const uint64_t one = 1;
  if (::write(st.wake, &one, sizeof one) < 0) {
    // An eventfd write fails only when its counter is full, and then it is readable anyway.
  }
  if (st.acceptTask.joinable()) st.acceptTask.join();
  boost::system::error_code ec;
  st.acceptor.close(ec);
  std::unique_lock hold(st.mu);
  st.idle.wait(hold, [&] { return st.tasks == 0; });
}

}  // namespace service::net
