/*
 * Carries frames over one TCP connection, sent directly or through a queue. Dial connects, runs
 * the handshake and builds the Session around the stream. Send writes on the caller's task;
 * SendQueued leaves the frame to a writer thread, which goes through Send too, so writeMu_ keeps
 * frames from mixing. Closing the connection is what ends the writer, and the destructor relies on
 * this.
 */
#include "service/net/session.h"

#include <utility>

#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "service/net/handshake.h"

namespace service::net {
namespace {

// A queued frame waits this long for the connection.
constexpr Duration kQueuedWriteTimeout = std::chrono::seconds(10);

}  // namespace

Session::Session(std::unique_ptr<TcpStream> conn, std::string localID, std::string remoteID,
                 brova::Time connectedAt, SessionHooks hooks)
    : LocalID(std::move(localID)),
      RemoteID(std::move(remoteID)),
      ConnectedAt(connectedAt),
      conn_(std::move(conn)),
      hooks_(std::move(hooks)) {}

Session::~Session() {
  Close();
  // The writer works through a bare this, so it must have ended before the members are destroyed.
  if (writer_.joinable()) writer_.join();
}

brova::Error Session::Send(ByteView payload, Duration timeout) {
  std::lock_guard hold(writeMu_);
  return writeFramed(*conn_, payload, timeout, hooks_);
}

bool Session::SendQueued(Bytes frame) {
  if (qDead_ || conn_->Closed()) return false;
  {
    std::lock_guard hold(qMu_);
    if (!qStarted_) {
      qStarted_ = true;
      writer_ = std::thread([this] { writer(); });
    }
    // The frame being written has already left q_, so 256 more can wait behind it. True means
    // queued, not sent: a close drops what is left.
    if (q_.size() < kSessionQueue) {
      q_.push_back(std::move(frame));
      qCv_.notify_one();
      return true;
    }
  }
  if (hooks_.qfull) hooks_.qfull();
  return false;
}

void Session::writer() {
  std::unique_lock hold(qMu_);
  for (;;) {
    qCv_.wait(hold, [this] { return !q_.empty() || conn_->Closed(); });
    // Once the session is closed nothing can go out: what is left is dropped, then the task
    // ends.
    if (q_.empty()) return;
    Bytes frame = std::move(q_.front());
    q_.pop_front();
    if (qDead_ || conn_->Closed()) continue;
    // The write may take up to 10 seconds; holding qMu_ meanwhile would block SendQueued.
    hold.unlock();
    // A true result is an error. Part of the frame may already be on the wire, where the peer
    // could no longer find the start of the next one, so the connection is given up.
    if (Send(frame, kQueuedWriteTimeout)) {
      qDead_ = true;
      conn_->Close();
    }
    hold.lock();
  }
}

brova::Result<Bytes> Session::Recv(Duration timeout) { return readFramed(*conn_, timeout, hooks_); }

std::string Session::RemoteAddr() const { return conn_->RemoteAddr(); }
std::string Session::LocalAddr() const { return conn_->LocalAddr(); }
std::string Session::RemoteIP() const { return conn_->RemoteIP(); }

void Session::Close() {
  conn_->Close();
  // The writer waits on the queue's lock: taking it orders the wake after its check.
  std::lock_guard hold(qMu_);
  qCv_.notify_all();
}

bool Session::Closed() const { return conn_->Closed(); }

brova::Result<SessionPtr> Dial(std::string_view localID, std::string_view address,
                               Duration timeout, std::string_view expected,
                               const SessionKeys& keys, const SessionHooks& hooks,
                               const brova::network::Event* stop) {
  if (!keys.sign) return brova::Fail(brova::Error::New("no key to sign with"));
  // Read before connecting, so ConnectedAt marks the start of the dial, not the end of the
  // handshake.
  const brova::Time connectedAt = brova::SystemClock().Now();
  auto conn = TcpStream::Connect(address, timeout, stop);
  if (!conn) return brova::Fail(conn.error());
  (*conn)->WatchStop(stop);
  auto remote = ProveToServer(**conn, localID, expected, keys, hooks, timeout);
  // The session may outlive the caller's event.
  (*conn)->WatchStop(nullptr);
  if (!remote) {
    (*conn)->Close();
    return brova::Fail(remote.error());
  }
  return std::make_shared<Session>(std::move(*conn), std::string(localID), std::move(*remote),
                                   connectedAt, hooks);
}

}  // namespace service::net
