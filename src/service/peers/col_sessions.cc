/*
 * Keeps a client's sessions to the connectors of its column, or a seed session while the node has
 * no row. maintainColSessions starts a pass: it reads the node's row, then either starts ping
 * tasks for the connectors or turns to maintainSeedSessions. Both paths use pingColSession and
 * getOrDialColSession, which reuse the session in colSess or dial one and start readSession on its
 * own task. When reading ends, dropColSession removes the entry and a later pass can dial again.
 * Seed sessions share the colSess map; seedSessID tells which entries are theirs, and seedQuiet
 * which seeds to leave alone for now.
 */
#include "service/peers/col_sessions.h"

#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "blockchain/registry/registry.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/net/dispatch.h"
#include "service/net/envelope.h"
#include "service/net/handshake.h"
#include "service/net/message_layer.h"
#include "service/net/session.h"
#include "service/net/session_messages.h"
#include "service/peers/peers_layer.h"
#include "service/peers/seed_lists.h"
#include "service/peers/sessions.h"

namespace service {

namespace {

brova::Result<SessionPtr> dial(PeersLayer& s, const std::string& address,
                               std::string_view expected) {
  return net::Dial(s.NodeID(), address, timing::Of(timing::kColDial), expected, sessionKeys(s),
                   sessionHooks(s), &s.Stopping());
}

void handleEnvelope(PeersLayer& s, const std::string& id, const SessionPtr& sess,
                    brova::ByteView frame) {
  brova::Result<net::sessionEnvelope> env = net::decodeSessionEnvelope(frame);
  if (!env) {
    brova::log::Lvlf5("readColSession: malformed envelope from %s — ignored", id);
    return;
  }
  // An envelope naming another node is dropped here; an empty To is accepted as meant for the
  // receiver.
  if (!env->To.empty() && env->To != s.NodeID()) return;
  // seedCBStale measures silence from this time, so it is stored before the envelope is opened and
  // even when there is no message layer to open it.
  if (net::sniffType(brova::ByteView(env->Env)) == net::types::kClockBlock) {
    sess->lastCB.store(s.clock.UnixNano());
  }
  if (s.messages) s.messages->dispatch().openEnvelope(env->Env, "", sess->RemoteID);
}

}  // namespace

void maintainColSessions(PeersLayer& s) {
  brova::Result<blockchain::NodePtr> row =
      s.chain ? blockchain::GetPKById(*s.chain, s.NodeID())
              : brova::Result<blockchain::NodePtr>(blockchain::NodePtr());
  // A client whose connectors have all moved past its tip gets no answer from them: it keeps
  // pinging the column it knows, or its sessions fall silent and it never hears the header
  // that would bring its tip up to theirs.
  if (!row && !s.IsFullServer()) {
    if (std::shared_ptr<blockchain::Node> held = ownRow(s)) row = held;
  }
  // The seed path takes a node without a chain, a lookup that found no row, and a failed lookup
  // for which no held row stood in.
  if (!row || !*row) {
    maintainSeedSessions(s);
    return;
  }
  bool seeds = false;
  {
    std::lock_guard lock(s.colSessMu);
    seeds = !s.seedSessID.empty();
  }
  // Runs before the connectors are visited, so a seed that is also a connector loses its seed
  // session here and a client dials it again below as an ordinary column session.
  if (seeds) cutSeedSessions(s, "home");
  if ((*row)->Connectors) {
    for (const std::string& entry : *(*row)->Connectors) {
      std::string id, addr;
      bool known = colEntryAddr(s, entry, id, addr);
      if (id.empty() || id == s.NodeID()) continue;
      // A client that cannot resolve the entry falls back on the address it last dialled for this
      // connector.
      if (!known && !s.IsFullServer()) {
        addr = lastDialled(s, id);
        known = !addr.empty();
      }
      // Without an address a client can still go on if it holds a session, because the ping then
      // goes over that session and dials nothing. A full server skips the entry and leaves any
      // held session as it is.
      if (!known && (s.IsFullServer() || !holdsColSession(s, id))) continue;
      if (s.IsFullServer()) {
        dropHeldColSession(s, id);
      } else {
        // Each ping has its own task, so one slow dial does not delay the other connectors. id and
        // addr are copied because they end with this iteration, while s is held by reference and
        // must outlive the task.
        s.Go([&s, id, addr] { pingColSession(s, id, addr); });
      }
    }
  }
  // The ping tasks have been started by now but need not have finished, so their noteConnectorDial
  // results may still arrive after this call.
  s.topology->afterColSessionPass(**row);
}

std::string lastDialled(PeersLayer& s, const std::string& id) {
  std::lock_guard lock(s.colSessMu);
  auto it = s.colDialled.find(id);
  return it == s.colDialled.end() ? std::string() : it->second;
}

bool holdsColSession(PeersLayer& s, const std::string& id) {
  std::lock_guard lock(s.colSessMu);
  auto it = s.colSess.find(id);
  return it != s.colSess.end() && it->second;
}

void pingColSession(PeersLayer& s, const std::string& id, const std::string& addr) {
  brova::Result<SessionPtr> sess = getOrDialColSession(s, id, addr);
  if (!sess) {
    s.topology->noteConnectorDial(id, false);
    return;
  }
  // Reports that a session is at hand, whether newly dialled or already held. It says nothing
  // about the ping, which may still fail below.
  s.topology->noteConnectorDial(id, true);
  if (brova::Error err = (*sess)->Send(net::AsBytes(R"({"type":"ping"})"),
                                       timing::Of(timing::kColPing))) {
    brova::log::Lvlf5(
        "maintainColSessions: ping %s @ %s failed: %v — dropping session for redial", id, addr,
        err);
    dropColSession(s, id, *sess);
  }
}

// Looks in colSess, dials with the lock released, then looks again before storing. A returned
// session may fail at its first send; the caller is expected to drop it then, as pingColSession
// does.
brova::Result<SessionPtr> getOrDialColSession(PeersLayer& s, const std::string& id,
                                              const std::string& addr) {
  {
    std::lock_guard lock(s.colSessMu);
    if (auto it = s.colSess.find(id); it != s.colSess.end()) return it->second;
  }
  brova::Result<SessionPtr> dialled = dial(s, ocAddr(addr), id);
  if (!dialled) return dialled;
  SessionPtr sess = *dialled;
  {
    std::unique_lock lock(s.colSessMu);
    // Another task may have stored a session to the same id during the dial. The stored one wins,
    // because its reader is already tied to it, and the new one is closed after the lock is
    // released.
    if (auto it = s.colSess.find(id); it != s.colSess.end()) {
      SessionPtr held = it->second;
      lock.unlock();
      sess->Close();
      return held;
    }
    s.colSess[id] = sess;
    s.colDialled[id] = addr;
  }
  // The reader owns a reference to the session and removes it from the map when reading ends. If
  // the task is refused nobody would read or drop the session, so it is taken out again and the
  // caller gets an error.
  if (!s.Go([&s, id, sess] {
        readSession(s, id, sess, [&s, id, sess] { dropColSession(s, id, sess); });
      })) {
    dropColSession(s, id, sess);
    return brova::Fail(brova::Error::New("the node is stopping"));
  }
  // Sent just for a newly dialled session, and after its reader was started, so that a "dup"
  // coming back finds a loop to take it.
  s.topology->sendRun(sess);
  s.cnip.sendCNCard(sess);
  return sess;
}

void dropColSession(PeersLayer& s, const std::string& id, const SessionPtr& sess) {
  {
    std::lock_guard lock(s.colSessMu);
    // The comparison protects a successor: when an old session's reader ends late, the map may
    // already hold a newer session under the same id, which must stay. `sess` itself is closed in
    // either case.
    if (auto it = s.colSess.find(id); it != s.colSess.end() && it->second == sess) {
      s.colSess.erase(it);
    }
  }
  if (sess) sess->Close();
}

void dropHeldColSession(PeersLayer& s, const std::string& id) {
  SessionPtr held;
  {
    std::lock_guard lock(s.colSessMu);
    if (auto it = s.colSess.find(id); it != s.colSess.end()) {
      // Taking the pointer out under the lock allows the close to happen outside it. The session's
      // own reader later calls dropColSession, finds no matching entry and just closes again.
      held = std::move(it->second);
      s.colSess.erase(it);
    }
  }
  if (!held) return;
  held->Close();
  brova::log::Lvlf5("[UDP] %s reached by its PKDB address — held session closed (no TCP maintenance)",
                    id);
}

void readSession(PeersLayer& s, const std::string& id, const SessionPtr& sess,
                 const std::function<void()>& onEnd) {
  for (;;) {
    brova::Result<brova::Bytes> frame = sess->Recv(timing::Of(timing::kColRead));
    // A failed receive is the one way out of the loop; a message that cannot be parsed or has an
    // unknown type is logged and skipped.
    if (!frame) break;
    brova::Result<std::string> head = net::sessionMsgType(*frame);
    if (!head) {
      brova::log::Lvlf5("readColSession: %s sent a non-JSON message — ignored", id);
      continue;
    }
    const std::string& type = *head;
    // Handled on the reading task itself, so no further message of this session is read until
    // takeDup returns.
    if (type == "dup") {
      s.topology->takeDup(sess, *frame);
    } else if (type == "mail") {
      // The frame is moved into the task because it ends with this loop iteration. Handing the
      // work over keeps the loop reading meanwhile.
      s.Go([&s, f = std::move(*frame)] { s.social->takeMail(f); });
    } else if (type == "alive") {
      s.Go([&s, sess, f = std::move(*frame)] { s.topology->answerAlive(sess, f); });
    } else if (type == "whoami") {
      s.topology->deliverWhoami(*frame, sess->RemoteID);
    } else if (type == "envelope") {
      handleEnvelope(s, id, sess, *frame);
    } else if (type == "finger_req") {
      s.Go([&s, sess, f = std::move(*frame)] { s.social->answerFingerReq(sess, f); });
    } else {
      brova::log::Lvlf5("readColSession: %s sent %q — ignored", id, type);
    }
  }
  if (onEnd) onEnd();
}

void maintainSeedSessions(PeersLayer& s) {
  if (ownRow(s)) {
    cutSeedSessions(s, "home");
    return;
  }
  holdSeedSession(s);
}

// Walks seedSessID up to the first entry whose session is still held, then pings or replaces that
// one. Entries met before it have lost their session: they are removed and their seeds set quiet,
// so that dialSeed picks among the others.
void holdSeedSession(PeersLayer& s) {
  std::unique_lock lock(s.colSessMu);
  for (auto it = s.seedSessID.begin(); it != s.seedSessID.end();) {
    // Copies are needed: the erase calls below destroy the map entry, and the ping task runs after
    // the lock is gone.
    const std::string seed = it->first;
    const std::string did = it->second;
    auto held = s.colSess.find(did);
    if (held == s.colSess.end()) {
      it = s.seedSessID.erase(it);
      s.seedQuiet[seed] = s.clock.Now();
      continue;
    }
    if (seedCBStale(s, *held->second)) {
      SessionPtr sess = std::move(held->second);
      s.colSess.erase(held);
      s.seedSessID.erase(it);
      // Marked quiet before dialSeed runs, or the pick could return the very seed just released.
      // The unlock has to come first as well, since dialSeed takes colSessMu itself.
      s.seedQuiet[seed] = s.clock.Now();
      lock.unlock();
      sess->Close();
      brova::log::Lvlf5(
          "maintainSeedSessions: seed %s silent %s — released, replacing it now (Addendum 110)",
          did, timing::Of(timing::kSeedStale));
      dialSeed(s);
      return;
    }
    lock.unlock();
    s.Go([&s, did, seed] { pingColSession(s, did, seed); });
    return;
  }
  lock.unlock();
  dialSeed(s);
}

void dialSeed(PeersLayer& s) {
  std::set<std::string> avoid;
  {
    std::lock_guard lock(s.colSessMu);
    const brova::Time now = s.clock.Now();
    // Seeds whose quiet span has passed are forgotten here and may be picked again; the rest go
    // into the set to avoid.
    for (auto it = s.seedQuiet.begin(); it != s.seedQuiet.end();) {
      if (now - it->second >= timing::Of(timing::kSeedQuiet)) {
        it = s.seedQuiet.erase(it);
      } else {
        avoid.insert(it->first);
        ++it;
      }
    }
  }
  const std::string seed = seedPickAvoiding(s.IsFullServer(), avoid);
  if (seed.empty()) return;
  s.Go([&s, seed] {
    // No DID is expected because a seed is known by address alone; its DID is read from RemoteID
    // afterwards. The second address is tried when the first dial fails.
    brova::Result<SessionPtr> dialled = dial(s, helloAddr(seed), "");
    if (!dialled) dialled = dial(s, ocAddr(seed), "");
    if (!dialled) {
      noteSeedQuiet(s, seed);
      return;
    }
    SessionPtr sess = *dialled;
    // Starts the silence clock at the dial. With lastCB left at 0, seedCBStale would return false
    // until a first clock block came, and a seed that sends none would be kept.
    sess->lastCB.store(s.clock.UnixNano());
    const std::string did = sess->RemoteID;
    // The picked seed turned out to be this node, so it is set quiet like a failed one.
    if (did == s.NodeID()) {
      sess->Close();
      noteSeedQuiet(s, seed);
      return;
    }
    {
      std::unique_lock lock(s.colSessMu);
      // Recorded even if a session to this DID is already held: that session then counts as the
      // seed session, and the new one is closed.
      s.seedSessID[seed] = did;
      s.colDialled[did] = seed;
      if (s.colSess.count(did)) {
        lock.unlock();
        sess->Close();
        return;
      }
      s.colSess[did] = sess;
    }
    if (!s.Go([&s, did, sess] {
          readSession(s, did, sess, [&s, did, sess] { dropColSession(s, did, sess); });
        })) {
      dropColSession(s, did, sess);
      return;
    }
    brova::log::Lvlf5(
        "maintainSeedSessions: holding a session to seed %s (%s) until this node has a row of "
        "its own",
        seed, did);
    pingColSession(s, did, seed);
  });
}

void cutSeedSessions(PeersLayer& s, std::string_view reason) {
  std::vector<SessionPtr> cut;
  {
    std::lock_guard lock(s.colSessMu);
    for (const auto& [seed, did] : s.seedSessID) {
      // Two seeds may map to one DID. The first takes the session out of colSess and the second
      // finds nothing, so it is closed and counted once.
      if (auto it = s.colSess.find(did); it != s.colSess.end()) {
        cut.push_back(std::move(it->second));
        s.colSess.erase(it);
      }
    }
    s.seedSessID.clear();
  }
  for (const SessionPtr& sess : cut) sess->Close();
  if (!cut.empty()) {
    brova::log::Lvlf5("maintainSeedSessions: %d seed session(s) released (%s)", cut.size(),
                      reason);
  }
}

void noteSeedQuiet(PeersLayer& s, const std::string& seed) {
  std::lock_guard lock(s.colSessMu);
  s.seedQuiet[seed] = s.clock.Now();
}

bool seedCBStale(const PeersLayer& s, const Session& sess) {
  const int64_t last = sess.lastCB.load();
  if (last == 0) return false;
  return s.clock.UnixNano() - last >
         std::chrono::duration_cast<std::chrono::nanoseconds>(timing::Of(timing::kSeedStale))
             .count();
}
}  // namespace service
