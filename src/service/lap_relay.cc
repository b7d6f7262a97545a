#include "service/lap_relay.h"

#include <utility>

#include "blockchain/model/beauty.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/net/message_layer.h"
#include "service/onliners.h"
#include "service/pace_queue.h"
#include "service/service.h"

namespace service {

namespace {

using net::types::kOrganized;
using net::types::kSigned;
using MsgPtr = std::shared_ptr<const LapMsg>;

bool relayed(std::string_view type) { return type == kSigned || type == kOrganized; }

std::string_view roleOf(std::string_view type) {
  if (type == kSigned) return "finalizer";
  if (type == kOrganized) return "committer";
  return "";
}

std::optional<common::Hash> orgHashOf(const blockchain::Payload* p) {
  auto h = blockchain::OrgHash(p);
  if (!h) return std::nullopt;
  return *h;
}

// Decodes and hashes outside the lock; data that does not decode leaves the message bare.
MsgPtr newLapMsg(Service& s, brova::ByteView raw, const std::string& author,
                 const UDPMessage& m) {
  auto msg = std::make_shared<LapMsg>();
  msg->raw.assign(raw.begin(), raw.end());
  msg->m = m;
  msg->key = net::envelopeID(raw);
  msg->author = author;
  const blockchain::Payload* carried = nullptr;
  if (m.Type == kSigned) {
    if (auto fp = brova::json::Decode<FinalizedPayload>(m.Data.text())) {
      msg->sp = std::move(*fp);
      msg->sig = msg->sp->Signature;
      carried = msg->sp->Payload.get();
    }
  } else if (m.Type == kOrganized) {
    if (auto p = brova::json::Decode<blockchain::Payload>(m.Data.text())) {
      msg->p = std::move(*p);
      carried = &*msg->p;
    }
  }
  if (carried != nullptr) {
    msg->org = orgHashOf(carried);
    if (s.messages) s.messages->rx().rxPayload(msg->key, carried->Hash);
  }
  return msg;
}

// +1 when a (the newcomer) is better than b (the best), -1 when not, 0 for other types.
int lapCompare(const LapMsg& a, const LapMsg& b) {
  if (a.m.Type == kSigned) {
    if (!a.sp) return -1;
    if (!b.sp) return 1;
    return blockchain::GlobalBetter(a.sp->Payload.get(), a.org, a.sig, a.sp->FinalizerNodeID,
                                    b.sp->Payload.get(), b.org, b.sp->FinalizerNodeID, b.sig)
               ? 1
               : -1;
  }
  if (a.m.Type == kOrganized) {
    if (!a.p) return -1;
    if (!b.p) return 1;
    const int c = blockchain::OrgCompare(&*a.p, a.org, &*b.p, b.org);
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
  }
  return 0;
}

// A send decided under the lock and filed after it is released.
struct Outgoing {
  std::vector<std::string> picks;
  MsgPtr msg;
};

// The steps of one offer or pass over a lap, run under Laps::mu.
class LapStep {
 public:
  LapStep(Service& s, Laps& l, std::string_view type, uint32_t h)
      : s_(s), l_(l), type_(type), h_(h) {}

  // The type's counters, made at the first change: a quiet round leaves none to log.
  LapCount& count() {
    if (c_ == nullptr) c_ = &l_.counts[std::string(type_)];
    return *c_;
  }

  // Two targets of the type's role not yet sent the best, never this node, the best's
  // author or `from`.
  void gossip(LapState& lap, const std::string& from) {
    if (!lap.best || !lapSendOpen(s_, type_)) {
      ++count().stops;
      return;
    }
    const std::string self = s_.NodeID();
    std::vector<std::string> candidates;
    for (std::string& id : s_.seams.lapTargets(s_, type_, h_)) {
      if (id == self || id == lap.best->author || (!from.empty() && id == from) ||
          lap.sent.contains(id)) {
        continue;
      }
      candidates.push_back(std::move(id));
    }
    std::vector<std::string> picks = pickK(candidates, 2);
    if (picks.empty()) {
      ++count().stops;
      return;
    }
    brova::log::Lvlf5("_FWD_ %s H:%d role=%s drawn=%d sampled=%d", type_, h_, roleOf(type_),
                      candidates.size(), picks.size());
    count().sends += static_cast<int64_t>(picks.size());
    ++count().echoes;
    lap.sent.insert(picks.begin(), picks.end());
    out_.push_back({std::move(picks), lap.best});
  }

  // SIGNED laps only: a best not yet forwarded goes to two of the role's targets other than
  // its author, while the forward window is open; `sent` is neither read nor filled.
  void forward(LapState& lap) {
    if (type_ != kSigned || !lap.best || lap.best == lap.fwd || !lapForwardOpen(s_)) return;
    lap.fwd = lap.best;
    const std::vector<std::string> targets = fwdTargets(s_, roleOf(type_), h_, lap.best->author);
    std::vector<std::string> picks = pickK(targets, 2);
    if (picks.empty()) return;
    brova::log::Lvlf5("_FWD_ %s H:%d role=%s forward drawn=%d sampled=%d", type_, h_,
                      roleOf(type_), targets.size(), picks.size());
    ++count().forwards;
    count().sends += static_cast<int64_t>(picks.size());
    out_.push_back({std::move(picks), lap.best});
  }

  std::vector<Outgoing> take() { return std::move(out_); }

 private:
  Service& s_;
  Laps& l_;
  const std::string_view type_;
  const uint32_t h_;
  LapCount* c_ = nullptr;
  std::vector<Outgoing> out_;
};

// The lap of (type, h); a new one first drops the laps below the tip.
LapState& lapStateFor(Laps& l, std::string_view type, uint32_t h, uint32_t tip) {
  const LapKey key{std::string(type), h};
  if (auto it = l.laps.find(key); it != l.laps.end()) return it->second;
  std::erase_if(l.laps, [tip](const auto& e) { return e.first.h < tip; });
  return l.laps[key];
}

void fileSends(Service& s, const std::vector<Outgoing>& out) {
  for (const Outgoing& o : out) s.seams.lapSend(s, o.picks, o.msg->raw, o.msg->m);
}

bool openFor(Service& s, timing::Id window) {
  const int64_t t2 = s.t2StartNs.load();
  if (t2 == 0) return false;
  return s.clock.UnixNano() - t2 < timing::Of(window).count();
}

void becomeBest(LapState& lap, LapCount& c, MsgPtr msg) {
  lap.best = std::move(msg);
  lap.sent.clear();
  lap.strikes = 0;
  ++c.kept;
}

// Makes the message before the lock, runs `step` on its lap under it, and files the sends
// the step decided once it is released.
template <class Step>
void onLap(Service& s, brova::ByteView raw, const std::string& author,
           const UDPMessage& envelope, Step step) {
  if (!relayed(envelope.Type)) return;
  MsgPtr msg = newLapMsg(s, raw, author, envelope);
  const uint32_t tip = s.tipH();
  std::vector<Outgoing> out;
  {
    std::lock_guard lock(s.laps.mu);
    LapStep r(s, s.laps, envelope.Type, envelope.Height);
    step(r, lapStateFor(s.laps, envelope.Type, envelope.Height, tip), std::move(msg));
    out = r.take();
  }
  fileSends(s, out);
}

}  // namespace

void lapOwn(Service& s, brova::ByteView raw, const std::string& author,
            const UDPMessage& envelope) {
  onLap(s, raw, author, envelope, [](LapStep& r, LapState& lap, MsgPtr msg) {
    if (!lap.best || lapCompare(*msg, *lap.best) > 0) {
      becomeBest(lap, r.count(), std::move(msg));
    } else {
      ++r.count().worse;
    }
    // An own message relays the lap's best, whichever it is.
    r.gossip(lap, "");
    r.forward(lap);
  });
}

void lapOffer(Service& s, brova::ByteView raw, const std::string& author,
              const UDPMessage& envelope, std::string_view /*senderIP*/,
              const std::string& senderDID) {
  onLap(s, raw, author, envelope, [&senderDID](LapStep& r, LapState& lap, MsgPtr msg) {
    if (lap.best && lapCompare(*msg, *lap.best) <= 0) {
      ++r.count().worse;
      if (++lap.strikes == 2) ++r.count().stops;
      return;
    }
    becomeBest(lap, r.count(), std::move(msg));
    r.gossip(lap, senderDID);
    r.forward(lap);
  });
}

void lapContestEndOf(Service& s, std::string_view type) {
  std::vector<Outgoing> out;
  {
    std::lock_guard lock(s.laps.mu);
    for (auto& [key, lap] : s.laps.laps) {
      if (!type.empty() && key.typ != type) continue;
      LapStep r(s, s.laps, key.typ, key.h);
      r.forward(lap);
      for (Outgoing& o : r.take()) out.push_back(std::move(o));
    }
  }
  fileSends(s, out);
}

void lapReset(Service& s, uint32_t latest) {
  std::lock_guard lock(s.laps.mu);
  std::erase_if(s.laps.laps, [latest](const auto& e) {
    const LapKey& k = e.first;
    return (k.typ == kSigned && k.h <= latest) || (k.typ == kOrganized && k.h < latest);
  });
}

void lapT2Began(Service& s, uint32_t h) {
  std::lock_guard lock(s.laps.mu);
  std::erase_if(s.laps.laps,
                [h](const auto& e) { return e.first.typ == kOrganized && e.first.h <= h; });
}

bool lapSendOpen(Service& s, std::string_view type) {
  return openFor(s, type == kOrganized ? timing::kOrganizedLapOpen : timing::kSignedLapClose);
}

bool lapForwardOpen(Service& s) { return openFor(s, timing::kSignedLapClose); }

void lapCountSends(Service& s, std::string_view type, size_t n) {
  std::lock_guard lock(s.laps.mu);
  s.laps.counts[std::string(type)].sends += static_cast<int64_t>(n);
}

void lapSummary(Service& s) {
  std::map<std::string, LapCount> counts;
  size_t open = 0;
  {
    std::lock_guard lock(s.laps.mu);
    counts.swap(s.laps.counts);
    open = s.laps.laps.size();
  }
  if (counts.empty()) return;
  const uint32_t h = s.tipH();
  paceRetire(s, h);
  std::string line = brova::Sprintf("%s | _LAP_ H:%d open %d", paceLine(s), h, open);
  for (std::string_view type : {kOrganized, kSigned}) {
    auto it = counts.find(std::string(type));
    if (it == counts.end()) continue;
    const LapCount& c = it->second;
    line += brova::Sprintf(" | %s kept %d sends %d forwards %d worse %d echoes %d stops %d", type,
                           c.kept, c.sends, c.forwards, c.worse, c.echoes, c.stops);
  }
  brova::log::Lvlf5("%s", line);
}

void lapSend(Service& s, const std::vector<std::string>& picks, brova::ByteView raw,
             const UDPMessage& envelope) {
  for (const std::string& dst : picks) {
    paceRanked(s, dst, envelope.Type, envelope.Height, raw, envelope);
  }
}

}  // namespace service
