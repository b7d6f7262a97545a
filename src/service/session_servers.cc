/*
 * Listens on the Sync and Hello ports, runs a read loop for each accepted session and passes each
 * message to the feature its type selects. StartTCPServers gives both servers handleSession as
 * their session callback; handleSession reads a message, Serve dispatches it, and a false from
 * Serve or a read error ends the loop. A SessionEnd on the loop's stack then undoes the
 * registrations. RegisterCentre sets its centre flag through Serve, so the cleanup knows whether
 * centerSess may hold this session.
 */
#include "service/session_servers.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "blockchain/model/column_entry.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/log/log.h"
#include "brova/network/address.h"
#include "service/base/timing.h"
#include "service/colq/colq_server.h"
#include "service/net/session_messages.h"
#include "service/peers/col_sessions.h"
#include "service/service.h"
#include "service/sync/sync_server.h"
#include "service/peers/unicast.h"
#include "utils/short_form.h"

namespace service {

using tcp_socket = boost::asio::ip::tcp::socket;

namespace {

std::string_view Text(brova::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}


// Registers the session as the peer's centre session (replacing an older one). A "whoami"
// comes on a one-shot probe session: it replaces no live session, or the probe's end would
// take the peer's only route with it while its column session stays open.
void RegisterCentre(Service& s, const SessionPtr& sess, bool& registered, bool probe = false) {
  // The flag is the session's own SessionEnd::centre, so repeated pings and envelopes return
  // before taking the lock, and an older session that was replaced cannot win the entry back with
  // its next ping.
  if (registered) return;
  std::lock_guard lock(s.centerSessMu);
  if (probe) {
    auto it = s.centerSess.find(sess->RemoteID);
    if (it != s.centerSess.end() && it->second && it->second != sess && !it->second->Closed() &&
        !it->second->QueueDead()) {
      // The flag stays false here, so the probe's end leaves the live session's entry alone, and a
      // later ping on this same session could still register it.
      return;
    }
  }
  registered = true;
  s.centerSess[sess->RemoteID] = sess;
}

// The session's registrations are gone once it ends, however it ends.
class SessionEnd {
 public:
  SessionEnd(Service& s, const SessionPtr& sess) : s_(s), sess_(sess) {}
  ~SessionEnd() {
    sess_->Close();
    s_.topology->forgetRun(sess_);
    if (!centre) return;
    std::lock_guard lock(s_.centerSessMu);
    auto it = s_.centerSess.find(sess_->RemoteID);
    // Compares the session as well as the key: if A registered and B from the same peer replaced
    // it, A's end finds B in the entry and must leave it there.
    if (it != s_.centerSess.end() && it->second == sess_) s_.centerSess.erase(it);
  }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  bool centre = false;

 private:
  Service& s_;
  const SessionPtr& sess_;
};

// One message of the loop; false ends the session.
bool Serve(Service& s, net::Role role, const SessionPtr& sess, const SessionMsg& msg,
           const std::string& remote, bool& centre) {
  const std::string& t = msg.type;
  const brova::ByteView frame = msg.frame;
  if (t == "DDSIG" || t == "SIGNED" || t == "ORGANIZED") {
    brova::log::Lvlf5("session: %q not served on the %s port (from %s)", t, net::RoleName(role),
                      remote);
    return true;
  }
  if (t == "run") {
    s.topology->takeRun(sess, frame);
  } else if (t == "cnip") {
    s.cnip.takeCNCard(sess, frame);
  } else if (t == "colq") {
    if (brova::Error err = serveColq(s, sess, frame)) {
      brova::log::Lvlf5("SyncServer: colq reply: %v", err);
      return false;
    }
  } else if (t == "ping") {
    RegisterCentre(s, sess, centre);
  } else if (t == "alarm") {
    brova::Result<net::alarmMsg> a = brova::json::Decode<net::alarmMsg>(Text(frame));
    // A decoded alarm without a clock block is turned into an error, so the task below can
    // dereference cb without a check of its own.
    if (a && !a->CB) a = brova::Fail(brova::Error::New("no clock block"));
    if (!a) {
      brova::log::Lvlf5("SyncServer: bad alarm: %v", a.error());
      return true;
    }
    // The task owns its clock block and sender ID, because the frame and the session may be gone
    // by the time it runs. Handling can roll back the chain and would otherwise hold up this read
    // loop.
    s.Go([&s, cb = std::move(a->CB), from = sess->RemoteID] {
      s.fork->handleDirectAlarm(*cb, from);
    });
  } else if (t == "finger") {
    if (brova::Error err = s.social->serveFinger(sess, frame)) {
      brova::log::Lvlf5("SyncServer: finger reply: %v", err);
      return false;
    }
  } else if (t == "whoami") {
    RegisterCentre(s, sess, centre, /*probe=*/true);
    if (brova::Error err = s.topology->answerWhoami(sess, frame)) {
      brova::log::Lvlf5("SyncServer: whoami reply: %v", err);
      return false;
    }
  } else if (t == "getdata") {
    // A true from serveGetdata ends the session, the reverse of this function's own result, hence
    // the negation; getblocks follows the same rule.
    return !serveGetdata(s, sess, frame);
  } else if (t == "qrc_get" || t == "qrc_put") {
    if (brova::Error err = s.social->handleQRC(sess, frame)) {
      brova::log::Lvlf5("SyncServer: qrc reply: %v", err);
      return false;
    }
  } else if (t == net::kEnvelopeMsg) {
    RegisterCentre(s, sess, centre);
    if (brova::Error err = relayFromSession(s, sess, frame)) {
      // A failed relay is only logged: unlike a failed reply, it leaves the session open for
      // further messages.
      brova::log::Lvlf5("SyncServer: envelope from %x: %v", sess->RemoteID, err);
    }
  } else if (t == "mail_put") {
    if (s.social->handleMail(sess, frame)) return false;
  } else if (t == "getblocks") {
    return !serveGetblocks(s, sess, frame);
  } else if (t == "alive_resp") {
    s.topology->takeAliveResp(frame);
  } else if (t == "finger_resp") {
    s.social->deliverFingerResp(frame);
  } else {
    brova::log::Lvlf5("SyncServer: unknown message type %q from %s", t, remote);
  }
  return true;
}

}  // namespace

brova::Error StartTCPServers(Service& s) {
  const std::string local = s.NodeID();
  for (const net::Role role : {net::Role::kSync, net::Role::kHello}) {
    const std::string_view port = role == net::Role::kSync ? net::kSyncPort : net::kHelloPort;
    net::SessionServer::Options o;
    o.localID = local;
    o.keys = sessionKeys(s);
    o.hooks = sessionHooks(s);
    o.gate = regionGate(s);
    o.onHTTP = [&s](tcp_socket conn) { s.releases->serveRelHTTP(std::move(conn)); };
    o.onRelay = [&s](tcp_socket conn) { s.cloudRelay.serve(std::move(conn)); };
    // role is captured by value because the loop variable is gone when sessions arrive; s is
    // captured by reference and must outlive the servers.
    brova::Result<std::unique_ptr<net::SessionServer>> server = net::SessionServer::Listen(
        s.sessionListen(port), std::move(o),
        [&s, role](const SessionPtr& sess) { handleSession(s, role, sess); });
    if (!server) {
      // If Hello cannot listen, Sync is already in s.tcp, so an error here does not mean that
      // nothing was started.
      return brova::Errorf("%s listen on :%s: %w", net::RoleName(role), port, server.error());
    }
    brova::log::Lvlf5("StartTCPServers: %s listening on %v", net::RoleName(role),
                      (*server)->address());
    s.tcp.Add(std::move(*server));
  }
  return {};
}

// ---- The session loop ----

void handleSession(Service& s, net::Role role, const SessionPtr& sess) {
  const std::string remote = sess->RemoteAddr();
  brova::log::Lvlf5("%sServer: session from %s (peer ID %x)", net::RoleName(role), remote,
                    sess->RemoteID.substr(0, 2));
  s.tcp.lastInboundSync.store(s.clock.UnixNano());
  // Built before the first read, so each return below runs its cleanup. It holds sess by
  // reference, which outlasts it as this function's parameter.
  SessionEnd end(s, sess);
  const brova::Duration idle = s.sessionIdle();
  for (;;) {
    brova::Result<SessionMsg> msg = recvMsg(*sess, idle);
    if (!msg) {
      brova::log::Lvlf5("SyncServer: recv error from %s: %v (timeout=%v)", remote, msg.error(),
                        net::isTimeout(msg.error()));
      return;
    }
    if (!Serve(s, role, sess, *msg, remote, end.centre)) return;
  }
}

void readColSession(Service& s, const std::string& connector, const SessionPtr& sess) {
  // The callback holds its own copies of the connector and the session pointer, so both are still
  // there for the drop whenever readSession calls it.
  readSession(s, connector, sess, [&s, connector, sess] { dropColSession(s, connector, sess); });
}

}  // namespace service
