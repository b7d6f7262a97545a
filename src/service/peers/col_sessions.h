// Column sessions and seed sessions. A client keeps one session to each connector of its
// row's column, over which the connectors push clock blocks and envelopes down to it; a node
// without a row keeps one session to a seed server instead, so that it hears clock blocks
// until its registration lands. A full server keeps none: it reaches its connectors over UDP
// and closes any session it still holds to one.
//
// Thread safety: every function may be called from any task. PeersLayer::colSessMu guards
// colSess, seedSessID and seedQuiet; it is never held across a dial, a send, a close or a
// log line. Two tasks dialling one connector store at most one session: the later closes its
// own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "service/core/forward.h"

namespace service {

// One maintenance pass (every ColSessionPeriod; also when a node going online has no row).
void maintainColSessions(PeersLayer& s);
// The address a session to connector `id` was last dialled at; "" when none was.
std::string lastDialled(PeersLayer& s, const std::string& id);
// Whether a live session to connector `id` is held.
bool holdsColSession(PeersLayer& s, const std::string& id);
// Gets or dials the session to connector `id` at `addr`, then sends "ping".
void pingColSession(PeersLayer& s, const std::string& id, const std::string& addr);
// The held session to `id`, or a new one dialled on its session port, proven to be `id`.
brova::Result<SessionPtr> getOrDialColSession(PeersLayer& s, const std::string& id,
                                              const std::string& addr);
// Forgets `sess` as the session of `id` (only while it is the one held) and closes it.
void dropColSession(PeersLayer& s, const std::string& id, const SessionPtr& sess);
// Forgets and closes whatever session is held to `id` (full servers).
void dropHeldColSession(PeersLayer& s, const std::string& id);
// The client side's reading loop of a column or seed session; onEnd runs when it ends.
void readSession(PeersLayer& s, const std::string& id, const SessionPtr& sess,
                 const std::function<void()>& onEnd);

// The seed-session step of a node without a row: keep one live seed session.
void maintainSeedSessions(PeersLayer& s);
// Its walk without the row test: keep one live seed session, dialling one when none is held.
// Also the fallback of a node whose column has no reachable connector.
void holdSeedSession(PeersLayer& s);
// Picks a seed (avoiding the quiet ones) and dials it on a task of its own.
void dialSeed(PeersLayer& s);
// Releases every seed session, logging the count with `reason` when there were any.
void cutSeedSessions(PeersLayer& s, std::string_view reason);
void noteSeedQuiet(PeersLayer& s, const std::string& seed);
// A seed session that heard a clock block, but none for longer than SeedStale.
bool seedCBStale(const PeersLayer& s, const Session& sess);


}  // namespace service
