/*
 * Sends a clock block onward by two ways: to the route's peers through the pacing queue, then to
 * the centre sessions over their own queues. Both entry points share PassOn, which encodes the
 * block once for all receivers, and differ only in whether the UDP count reaches the round's
 * counter. The route comes from this node's mesh entry and is cached until the tip changes, while
 * each session remembers the blocks it was offered.
 */
#include "service/relay/cb_forward.h"

#include <map>
#include <utility>

#include "blockchain/model/hash_rules.h"
#include "service/net/dispatch.h"
#include "service/net/envelope.h"
#include "service/net/message_layer.h"
#include "service/net/round_arrivals.h"
#include "service/net/session.h"
#include "service/net/session_messages.h"
#include "service/relay/pace_queue.h"
#include "service/relay/relay_layer.h"
#include "service/peers/sessions.h"
#include "service/peers/unicast.h"

namespace service {

namespace {

// The new block's header gives the envelope its height, and the block's hash is the sessions'
// freshness key, so both headers must be there.
bool Carries(const blockchain::ClockBlock& cb) {
  return cb.Header != nullptr && cb.NewBlock != nullptr && cb.NewBlock->Header != nullptr;
}

UDPMessage EnvelopeOf(std::string_view type, const blockchain::ClockBlock& cb) {
  UDPMessage m;
  m.Type = std::string(type);
  m.Height = cb.NewBlock->Header->Height;
  return m;
}

// Forwards along the route and to the centre sessions; the receiver count.
int PassOn(RelayLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb,
           std::string_view senderIP, const std::string& senderDID) {
  if (!cb) return 0;
  const brova::Bytes raw = net::cbRaw(*cb);
  if (raw.empty()) return 0;
  const int n = forwardReceivers(s, *cb, raw, senderIP, senderDID);
  ingressFeed(s, *cb, raw, senderIP, senderDID);
  return n;
}

}  // namespace

std::optional<Route> RouteCache::get(const std::string& tip) {
  std::lock_guard lock(mu_);
  // An empty route counts as a miss, so a node whose mesh entry named nobody looks again on the
  // next call instead of waiting for a new tip.
  if (tip_ != tip || route_.route.empty()) return std::nullopt;
  return route_;
}

void RouteCache::put(std::string tip, Route route) {
  std::lock_guard lock(mu_);
  tip_ = std::move(tip);
  route_ = std::move(route);
}

Route routeForTip(RelayLayer& s) {
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip) return {};
  std::string key = blockchain::BlockHash(*tip).String();
  if (std::optional<Route> cached = s.cbRoute.get(key)) return std::move(*cached);

  const std::string self = s.NodeID();
  const MeshEntry me = mappingOf(s, self);
  Route r;
  std::set<std::string> listed;
  // Down goes first and a repeated ID keeps its first place. Down {a, b} and Up {b, c} give the
  // route a, b, c and the served set b, c.
  for (const std::vector<std::string>* ids : {&me.Down, &me.Up}) {
    for (const std::string& id : *ids) {
      if (id.empty() || id == self || !listed.insert(id).second) continue;
      r.route.push_back(id);
    }
  }
  for (const std::string& id : me.Up) {
    if (!id.empty() && id != self) r.served.insert(id);
  }
  s.cbRoute.put(std::move(key), r);
  return r;
}

int passDownCB(RelayLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb,
               std::string_view senderIP, const std::string& senderDID) {
  return PassOn(s, cb, senderIP, senderDID);
}

int sendCB(RelayLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb,
           std::string_view senderIP, const std::string& senderDID) {
  const int n = PassOn(s, cb, senderIP, senderDID);
  if (n > 0 && s.messages) s.messages->arrivals().cbNotePushed(n);
  return n;
}

int forwardReceivers(RelayLayer& s, const blockchain::ClockBlock& cb, brova::ByteView raw,
                     std::string_view senderIP, const std::string& senderDID) {
  if (!Carries(cb) || raw.empty()) return 0;
  const Route r = routeForTip(s);
  const UDPMessage plain = EnvelopeOf(net::types::kClockBlock, cb);
  int n = 0;
  for (const std::string& id : r.route) {
    if (id == cb.Header->NodeID) continue;
    if (s.clientCentres.isClientCentre(s, id)) continue;
    if (!senderDID.empty() && senderDID == id) continue;
    // Compares hosts only, so every peer at the sender's address is skipped, whatever its ID.
    if (!senderIP.empty() && senderIP == addrHost(addrFor(s, id))) continue;
    if (r.served.contains(id)) {
      // A served centre gets the OCCB form when one can be made, and otherwise falls through to
      // the full block.
      if (std::optional<brova::Bytes> occb = s.remote->occbRaw(cb, raw, id)) {
        paceHeld(s, id, cb, *occb, EnvelopeOf(net::types::kOCCB, cb));
        ++n;
        continue;
      }
    }
    paceHeld(s, id, cb, raw, plain);
    ++n;
  }
  return n;
}

void ingressFeed(RelayLayer& s, const blockchain::ClockBlock& cb, brova::ByteView raw,
                 std::string_view /*senderIP*/, const std::string& senderDID) {
  if (!Carries(cb)) return;
  std::map<std::string, SessionPtr> sessions;
  {
    std::lock_guard lock(s.centerSessMu);
    // The copied pointers keep the sessions alive while the sends run without the lock.
    sessions = s.centerSess;
  }
  if (sessions.empty()) return;
  brova::Result<brova::Bytes> frame = net::encodeSessionEnvelope(net::kEnvelopeMsg, raw, "");
  if (!frame) return;
  const uint32_t h = cb.Header->Height;
  const common::Hash block = blockchain::BlockHash(*cb.NewBlock);
  for (const auto& [id, sess] : sessions) {
    if (!sess || id == cb.Header->NodeID || (!senderDID.empty() && id == senderDID)) continue;
    // Comes after the skips because it marks the block as seen: a session passed over as the
    // sender's stays unmarked and can still get the block from a later copy. A send that fails is
    // not tried again for the same block.
    if (!cbFresh(*sess, h, block)) continue;
    sess->lastCB.store(s.clock.UnixNano());
    if (sess->SendQueued(*frame)) {
      s.uni.Add(UniStats::kIngress);
      continue;
    }
    // A refused send on a live queue loses only this block. A dead queue costs the session its
    // place in the map.
    if (!sess->QueueDead()) continue;
    {
      std::lock_guard lock(s.centerSessMu);
      // The ID may have been given a new session since the copy was taken, so only the very
      // session that failed is removed.
      if (auto it = s.centerSess.find(id); it != s.centerSess.end() && it->second == sess) {
        s.centerSess.erase(it);
      }
    }
    sess->Close();
  }
}

bool cbFresh(Session& sess, uint32_t h, const common::Hash& hash) {
  std::lock_guard lock(sess.cbMu);
  // Only a higher height empties the set. After height 7, a late block of height 6 joins the same
  // set and still passes once. The hash is the new block's, so two clock blocks of one height
  // around the same block pass once between them.
  if (h > sess.cbSeenH) {
    sess.cbSeen.clear();
    sess.cbSeenH = h;
  }
  return sess.cbSeen.insert(hash).second;
}

std::set<std::string> cbServed(RelayLayer& s) {
  const std::string self = s.NodeID();
  std::set<std::string> out;
  for (const std::string& id : mappingOf(s, self).Up) {
    if (!id.empty() && id != self) out.insert(id);
  }
  return out;
}

std::set<std::string> headerTargets(RelayLayer& s) {
  std::set<std::string> out = cbServed(s);
  {
    std::lock_guard lock(s.centerSessMu);
    for (const auto& [id, sess] : s.centerSess) out.insert(id);
  }
  out.erase(s.NodeID());
  return out;
}

bool talks(const std::vector<std::vector<blockchain::WorkerPair>>& wq, std::string_view id) {
  // Later rows do not count, and a queue with fewer than three rows is searched as far as it goes.
  for (size_t r = 0; r < 3 && r < wq.size(); ++r) {
    for (const blockchain::WorkerPair& p : wq[r]) {
      if (p.PK == id) return true;
    }
  }
  return false;
}

}  // namespace service
