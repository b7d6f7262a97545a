#include "service/relay/lap_relay.h"

#include <utility>

#include "blockchain/model/beauty.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/net/message_layer.h"
#include "service/relay/onliners.h"
#include "service/relay/pace_queue.h"
#include "service/relay/relay_layer.h"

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

const blockchain::Payload* carriedBy(const LapMsg& msg) {
  if (msg.sp) return msg.sp->Payload.get();
  return msg.p.get();
}

// A message on its way into its lap, with the envelope it is copied from once it is kept.
struct Pending {
  std::shared_ptr<LapMsg> msg;
  brova::ByteView raw;
  const UDPMessage& envelope;
};

Pending pendingFor(RelayLayer& s, brova::ByteView raw, const common::Hash& key,
                   const std::string& author, const UDPMessage& m,
                   std::shared_ptr<const FinalizedPayload> sp,
                   std::shared_ptr<const blockchain::Payload> p) {
  auto msg = std::make_shared<LapMsg>();
  msg->key = key;
  msg->author = author;
  if (sp) msg->sig = sp->Signature;
  msg->sp = std::move(sp);
  msg->p = std::move(p);
  if (const blockchain::Payload* carried = carriedBy(*msg); carried != nullptr && s.messages) {
    s.messages->rx().rxPayload(key, carried->Hash);
  }
  return Pending{std::move(msg), raw, m};
}

// Decodes the envelope's data; data that does not decode leaves the message bare.
Pending decodedPending(RelayLayer& s, brova::ByteView raw, const std::string& author,
                       const UDPMessage& m) {
  std::shared_ptr<const FinalizedPayload> sp;
  std::shared_ptr<const blockchain::Payload> p;
  if (m.Type == kSigned) {
    if (auto fp = brova::json::Decode<FinalizedPayload>(m.Data.text())) {
      sp = std::make_shared<const FinalizedPayload>(std::move(*fp));
    }
  } else if (m.Type == kOrganized) {
    if (auto decoded = brova::json::Decode<blockchain::Payload>(m.Data.text())) {
      p = std::make_shared<const blockchain::Payload>(std::move(*decoded));
    }
  }
  return pendingFor(s, raw, net::envelopeID(raw), author, m, std::move(sp), std::move(p));
}

// Outside the lock: the hashes the order may read and the copies the sends read.
void makeReady(Pending& pending) {
  LapMsg& msg = *pending.msg;
  if (const blockchain::Payload* carried = carriedBy(msg)) {
    if (msg.content) {
      msg.org = orgHashOf(carried);
    } else if (auto hashes = blockchain::PayloadAndOrgHash(carried)) {
      msg.content = hashes->payload;
      msg.org = hashes->org;
    }
  }
  msg.raw.assign(pending.raw.begin(), pending.raw.end());
  msg.m = pending.envelope;
  msg.ready = true;
}

enum class Rank { kBetter, kNotBetter, kNeedsHashes };

Rank rankOf(bool better) { return better ? Rank::kBetter : Rank::kNotBetter; }

// Whether a (the newcomer) beats b (the best, always ready) by the order of rival blocks;
// kNeedsHashes when the verdict needs hashes a has not got yet.
Rank lapRank(std::string_view type, const LapMsg& a, const LapMsg* b) {
  if (b == nullptr) return Rank::kBetter;
  if (type == kSigned) {
    if (!a.sp) return Rank::kNotBetter;
    if (!b->sp) return Rank::kBetter;
    const blockchain::Payload* pa = a.sp->Payload.get();
    const blockchain::Payload* pb = b->sp->Payload.get();
    const std::string& authorA = a.sp->FinalizerNodeID;
    const std::string& authorB = b->sp->FinalizerNodeID;
    if (std::optional<bool> v =
            blockchain::GlobalBetterBeforeOrg(pa, a.sig, authorA, pb, authorB, b->sig)) {
      return rankOf(*v);
    }
    // Payloads of alike contents have alike organizer hashes: b's stands for both.
    const bool alike = a.content && b->content && *a.content == *b->content;
    if (!alike && !a.ready) return Rank::kNeedsHashes;
    return rankOf(blockchain::GlobalBetter(pa, alike ? b->org : a.org, a.sig, authorA, pb,
                                           b->org, authorB, b->sig));
  }
  if (type == kOrganized) {
    if (!a.p) return Rank::kNotBetter;
    if (!b->p) return Rank::kBetter;
    if (!a.ready) return Rank::kNeedsHashes;
    return rankOf(blockchain::OrgCompare(a.p.get(), a.org, b->p.get(), b->org) > 0);
  }
  return Rank::kNotBetter;
}

// A send decided under the lock and filed after it is released.
struct Outgoing {
  std::vector<std::string> picks;
  MsgPtr msg;
};

// The steps of one offer or pass over a lap, run under Laps::mu.
class LapStep {
 public:
  LapStep(RelayLayer& s, Laps& l, std::string_view type, uint32_t h)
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
    for (std::string& id : fwdTargets(s_, type_ == "ORGANIZED" ? "committer" : "finalizer", h_, "")) {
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
  RelayLayer& s_;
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

void fileSends(RelayLayer& s, const std::vector<Outgoing>& out) {
  for (const Outgoing& o : out) lapSend(s, o.picks, o.msg->raw, o.msg->m);
}

bool openFor(RelayLayer& s, timing::Id window) {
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

// Runs `step` on the message's lap under the lock, with whether it beats the lap's best, and
// files the sends the step decided once the lock is released. A message that needs its hashes
// for the verdict, or would be kept without them, is made ready outside the lock and its lap
// looked at again: its best may have changed meanwhile.
template <class Step>
void onLap(RelayLayer& s, Pending pending, Step step) {
  const std::string_view type = pending.envelope.Type;
  const uint32_t h = pending.envelope.Height;
  const uint32_t tip = s.tipH();
  std::vector<Outgoing> out;
  for (;;) {
    {
      std::lock_guard lock(s.laps.mu);
      LapState& lap = lapStateFor(s.laps, type, h, tip);
      const Rank rank = lapRank(type, *pending.msg, lap.best.get());
      if (rank == Rank::kNotBetter || (rank == Rank::kBetter && pending.msg->ready)) {
        LapStep r(s, s.laps, type, h);
        step(r, lap, rank == Rank::kBetter, MsgPtr(pending.msg));
        out = r.take();
        break;
      }
    }
    makeReady(pending);
  }
  fileSends(s, out);
}

void ownStep(LapStep& r, LapState& lap, bool better, MsgPtr msg) {
  if (better) {
    becomeBest(lap, r.count(), std::move(msg));
  } else {
    ++r.count().worse;
  }
  // An own message relays the lap's best, whichever it is.
  r.gossip(lap, "");
  r.forward(lap);
}

auto offerStep(const std::string& senderDID) {
  return [&senderDID](LapStep& r, LapState& lap, bool better, MsgPtr msg) {
    if (!better) {
      ++r.count().worse;
      if (++lap.strikes == 2) ++r.count().stops;
      return;
    }
    becomeBest(lap, r.count(), std::move(msg));
    r.gossip(lap, senderDID);
    r.forward(lap);
  };
}

}  // namespace

void lapOwn(RelayLayer& s, brova::ByteView raw, const std::string& author,
            const UDPMessage& envelope) {
  if (!relayed(envelope.Type)) return;
  onLap(s, decodedPending(s, raw, author, envelope), ownStep);
}

void lapOffer(RelayLayer& s, brova::ByteView raw, const common::Hash& key,
              std::shared_ptr<const FinalizedPayload> fp, const std::string& author,
              const UDPMessage& envelope, std::string_view /*senderIP*/,
              const std::string& senderDID) {
  if (envelope.Type != kSigned) return;
  Pending pending = pendingFor(s, raw, key, author, envelope, std::move(fp), nullptr);
  // The round engine's check matched the payload's hash to its contents.
  if (const blockchain::Payload* carried = carriedBy(*pending.msg)) {
    pending.msg->content = carried->Hash;
  }
  onLap(s, std::move(pending), offerStep(senderDID));
}

void lapOffer(RelayLayer& s, brova::ByteView raw, const std::string& author,
              const UDPMessage& envelope, std::string_view /*senderIP*/,
              const std::string& senderDID) {
  if (!relayed(envelope.Type)) return;
  onLap(s, decodedPending(s, raw, author, envelope), offerStep(senderDID));
}

void lapContestEndOf(RelayLayer& s, std::string_view type) {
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

void lapReset(RelayLayer& s, uint32_t latest) {
  std::lock_guard lock(s.laps.mu);
  std::erase_if(s.laps.laps, [latest](const auto& e) {
    const LapKey& k = e.first;
    return (k.typ == kSigned && k.h <= latest) || (k.typ == kOrganized && k.h < latest);
  });
}

void lapT2Began(RelayLayer& s, uint32_t h) {
  std::lock_guard lock(s.laps.mu);
  std::erase_if(s.laps.laps,
                [h](const auto& e) { return e.first.typ == kOrganized && e.first.h <= h; });
}

bool lapSendOpen(RelayLayer& s, std::string_view type) {
  return openFor(s, type == kOrganized ? timing::kOrganizedLapOpen : timing::kSignedLapClose);
}

bool lapForwardOpen(RelayLayer& s) { return openFor(s, timing::kSignedLapClose); }

void lapCountSends(RelayLayer& s, std::string_view type, size_t n) {
  std::lock_guard lock(s.laps.mu);
  s.laps.counts[std::string(type)].sends += static_cast<int64_t>(n);
}

void lapSummary(RelayLayer& s) {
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

void lapSend(RelayLayer& s, const std::vector<std::string>& picks, brova::ByteView raw,
             const UDPMessage& envelope) {
  for (const std::string& dst : picks) {
    paceRanked(s, dst, envelope.Type, envelope.Height, raw, envelope);
  }
}

}  // namespace service
