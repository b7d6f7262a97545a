/*
 * Turns a named chain function into questions to connectors and settles on one answer or an error.
 * callRemote picks a rule by function name; each rule skips muted targets, sends through the
 * private ask, sorts outcomes into failures and candidates, and records the call in stats. The tip
 * is read once at the start of a call, and answers are compared with that snapshot. The two
 * payload checks put a memo in front of callExact, keyed by the tip hash, so a new tip means
 * asking again.
 */
#include "service/colq/remote_calls.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/clock_timer.h"
#include "service/base/timing.h"
#include "service/colq/call_whitelist.h"
#include "service/colq/colq_layer.h"
#include "service/net/consensus_records.h"
#include "utils/short_form.h"

namespace service {

namespace {

// The client's tip: its height and header hash (none before it has one).
struct ClientTip {
  // Tells a client without any block from one at height 0, which h alone cannot.
  bool has = false;
  uint32_t h = 0;
  common::Hash hash{};
};

// Height and hash are read from one block pointer taken once, so they belong together even if the
// chain advances meanwhile.
ClientTip TipOf(ColqLayer& s) {
  ClientTip t;
  if (const blockchain::BlockPtr b = s.Latest(); b && b->Header) {
    t.has = true;
    t.h = b->Head().Height;
    t.hash = blockchain::BlockHash(b->Head());
  }
  return t;
}

// A client that has taken no header yet holds only the genesis block it started from; the
// connectors are past it by design, so its label tells nothing and agreement alone decides.
bool Labelled(const ClientTip& tip) { return tip.has && tip.h > 0; }

// The hash tells apart two blocks of the same height. The size test must precede std::equal, which
// runs for the length of m.tip: an empty or short tip would match as a prefix, and a longer one
// would read past the hash.
bool AtTip(const ClientTip& tip, const colqMsg& m) {
  return m.tiph == tip.h && m.tip.size() == tip.hash.size() &&
         std::equal(m.tip.begin(), m.tip.end(), tip.hash.begin());
}

std::string Text(const brova::json::RawJSON& raw) { return std::string(raw.text()); }

// The draw inputs of the as-of rule.
struct asOfIn {
  uint32_t H = 0;
  int64_t U = 0;

  BROVA_RECORD(asOfIn, "service.asOfIn",
               BROVA_FIELD(H, "h"),
               BROVA_FIELD(U, "u"));
};

// The memos use an empty text for a pass, so an error without a message needs some text or it
// would be remembered as a pass.
std::string ErrText(const brova::Error& err) {
  return err.Message().empty() ? "invalid" : err.Message();
}

brova::Duration Since(ColqLayer& s, brova::MonoTime start) {
  return std::chrono::duration_cast<brova::Duration>(s.clock.Mono() - start);
}

}  // namespace

const brova::Error& errBehindOCs() {
  static const brova::Error err = brova::Error::New("this client's tip is behind its OCs");
  return err;
}

// The prefix counts only at the start of the text. An empty or shorter text is fine, since substr
// from 0 does not throw.
bool callRefused(std::string_view err) {
  return err.substr(0, 6) == "call: " || err == kUnknownOp || err == "not a full server";
}

// ---- Peers ----

std::vector<ColqTarget> ColqCallPeers::targets() { return callTargets(s_); }

ColqOutcome ColqCallPeers::ask(const ColqTarget& t, const colqMsg& req) {
  return colqTry(s_, t.id, t.addr, req);
}

// ---- Memo ----

std::optional<verifiedRes> VerdictMemo::find(const std::string& key, uint32_t tipH) {
  std::lock_guard lock(mu_);
  // A verdict kept at height 100 survives a lookup at 116 and goes at 117. Adding on the left
  // avoids the wrap that tipH - kVerdictKeep would have at low heights.
  std::erase_if(verdicts_, [&](const auto& e) { return e.second.h + kVerdictKeep < tipH; });
  auto it = verdicts_.find(key);
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

// Replaces an earlier verdict: two tasks that miss the same key both ask, and the later store
// wins.
void VerdictMemo::store(const std::string& key, verifiedRes v) {
  std::lock_guard lock(mu_);
  verdicts_[key] = std::move(v);
}

size_t VerdictMemo::size() {
  std::lock_guard lock(mu_);
  return verdicts_.size();
}

// ---- Calls ----

RemoteCalls::RemoteCalls(ColqLayer& s, std::shared_ptr<CallPeers> peers)
    : s_(s), peers_(peers ? std::move(peers) : std::make_shared<ColqCallPeers>(s)) {}

ColqOutcome RemoteCalls::ask(const ColqTarget& t, std::string_view fn, std::string_view in) {
  colqMsg req;
  req.type = "colq";
  req.op = "call";
  req.fn = std::string(fn);
  req.in = brova::json::RawJSON(in);
  return peers_->ask(t, req);
}

// A mute set here affects later calls under every rule, since each tests colqMuted before asking.
void RemoteCalls::mute(const std::string& id, const std::string& why, bool log) {
  colqSetMute(s_, id, true);
  if (log) {
    brova::log::Lvlf5("_OC_ %s removed from servicing this client: %s", utils::Short(id), why);
  }
}

brova::Result<std::string> RemoteCalls::callRemote(std::string_view fn, std::string_view in) {
  // A function not named here falls through to callExact, the strictest rule.
  if (fn == "WQAt" || fn == "ROSet" || fn == "ChooseNewNode") return callAsOf(fn, in);
  if (fn == "PKLastCB") return callPerOC(fn, in);
  return callExact(fn, in);
}

brova::Result<std::string> RemoteCalls::callExact(std::string_view fn, std::string_view in) {
  const brova::MonoTime start = s_.clock.Mono();
  const ClientTip tip = TipOf(s_);
  topUpOCs(s_, tip.h);
  stats.height(tip.h);

  std::vector<ColqTarget> asked;
  for (ColqTarget& t : peers_->targets()) {
    // Muted targets take no place: of seven targets with two muted, the other five are asked.
    if (asked.size() >= kCallAsked) break;
    if (!colqMuted(s_, t.id)) asked.push_back(std::move(t));
  }
  // Every answer has its slot; the order of arrival is kept beside them.
  std::vector<ColqOutcome> answers(asked.size());
  std::mutex arrivedMu;
  std::vector<size_t> arrived;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(asked.size());
    for (size_t i = 0; i < asked.size(); ++i) {
      // i is captured by value because the loop goes on changing it. The references stay valid
      // because the threads are joined before the locals they name are destroyed.
      tasks.emplace_back([&, i] {
        // Asked outside the lock, so the connectors are waited for side by side and not in turn.
        ColqOutcome out = ask(asked[i], fn, in);
        std::lock_guard lock(arrivedMu);
        answers[i] = std::move(out);
        arrived.push_back(i);
      });
    }
  }  // joins them all

  int failed = 0, behind = 0, atTip = 0;
  std::map<std::string, int> alike;
  for (size_t i : arrived) {
    const ColqOutcome& a = answers[i];
    if (a.transport || callRefused(a.err)) {
      mute(asked[i].id, a.err, true);
      ++failed;
    } else if (!a.err.empty() || !a.ans) {
      ++failed;
    } else if (Labelled(tip) && !AtTip(tip, a.ans->msg)) {
      // An answer from another tip is a failure but no reason to mute. One from a higher tip, or
      // from another block at this height, is not counted as behind.
      ++failed;
      if (a.ans->msg.tiph < tip.h) ++behind;
    } else {
      ++atTip;
      ++alike[Text(a.ans->msg.out)];
    }
  }
  stats.call(fn, in, tip.h, failed, Since(s_, start));
  for (const auto& [out, n] : alike) {
    // With at most five answers and three needed, two different outputs cannot both get here, so
    // the order of the map does not matter.
    if (n >= kCallAgree) return out;
  }
  // Too few answers at the tip is kept apart from disagreement, because the payload checks do not
  // memoise the former. Two usable answers out of five end here; four that split two and two go on
  // to the error below.
  if (atTip < kCallAgree) {
    brova::log::Lvlf5("_OC_ none of %d OCs holds this client's tip H_%d (%d behind): %s not taken",
                      asked.size(), tip.h, behind, fn);
    if (asked.empty()) s_.topUpAt.store(tip.h + 1);
    return brova::Fail(errBehindOCs());
  }
  brova::log::Lvlf5(
      "_OC_ %d OCs at this client's tip H_%d answer %s with no %d alike (%d answers): not taken",
      atTip, tip.h, fn, kCallAgree, alike.size());
  return brova::Fail(brova::Errorf("%s: no %d of the OCs at this tip agree", fn, kCallAgree));
}

brova::Result<std::string> RemoteCalls::callAsOf(std::string_view fn, std::string_view in) {
  brova::Result<asOfIn> q = brova::json::Decode<asOfIn>(in);
  if (!q) return brova::Fail(q.error());
  const brova::MonoTime start = s_.clock.Mono();
  const ClientTip tip = TipOf(s_);
  // H 250 gives 240. For H up to 10 the result is 0, as the unsigned subtraction would wrap, and
  // then no answer is too old.
  const uint32_t asOf = q->H > 10 ? q->H - 10 : 0;
  int failed = 0;
  // Every return after this point goes through done, so the call is counted once, with the value
  // failed has at that moment.
  const auto done = [&](brova::Result<std::string> r) {
    stats.call(fn, in, tip.h, failed, Since(s_, start));
    return r;
  };

  std::vector<std::pair<std::string, std::string>> collected;  // output, connector
  // Connectors are asked one after another, so an early answer spares the rest, and there is no
  // limit of kCallAsked.
  for (const ColqTarget& t : peers_->targets()) {
    if (colqMuted(s_, t.id)) continue;
    const ColqOutcome a = ask(t, fn, in);
    if (a.transport) {
      mute(t.id, a.err, true);
      ++failed;
      continue;
    }
    if (callRefused(a.err)) {
      mute(t.id, a.err, false);
      ++failed;
      continue;
    }
    // An empty output is a failure here, whereas callExact counts it like any other output.
    if (!a.err.empty() || !a.ans || a.ans->msg.out.empty()) {
      ++failed;
      continue;
    }
    const colqMsg& m = a.ans->msg;
    std::string out = Text(m.out);
    // A single answer at this client's own tip is enough and needs no second one.
    if (tip.has && AtTip(tip, m)) return done(std::move(out));
    // With asOf 240, a connector at 239 has not reached the height the draw depends on.
    if (m.tiph < asOf) {
      ++failed;
      continue;
    }
    // Away from the tip, two alike outputs settle it.
    for (const auto& c : collected) {
      if (c.first == out) return done(std::move(out));
    }
    collected.emplace_back(std::move(out), t.id);
  }
  // A lone answer is taken when nothing contradicts it; two or more that all differ end in the
  // error below.
  if (collected.size() == 1) {
    brova::log::Lvlf5("_RO_ %s H_%d usage %d: one OC answered as of T_%d (%s)", fn, q->H, q->U,
                      asOf, utils::Short(collected[0].second));
    return done(std::move(collected[0].first));
  }
  if (collected.size() > 1) {
    brova::log::Lvlf5("_RO_ %s H_%d usage %d: %d OCs answered as of T_%d, none agrees", fn, q->H,
                      q->U, collected.size(), asOf);
  }
  return done(brova::Fail(brova::Errorf("no OC answered %s H_%d as of T_%d", fn, q->H, asOf)));
}

brova::Result<std::string> RemoteCalls::callPerOC(std::string_view fn, std::string_view in) {
  const brova::MonoTime start = s_.clock.Mono();
  const brova::MonoTime deadline = start + timing::Of(timing::kCallPerOCDeadline);
  int failed = 0;
  // Targets are read anew each round, so changes among them are picked up. The deadline is tested
  // only between rounds: at least one round runs, and a round once begun is not cut short.
  for (;;) {
    for (const ColqTarget& t : peers_->targets()) {
      if (colqMuted(s_, t.id)) continue;
      const ColqOutcome a = ask(t, fn, in);
      if (a.transport || callRefused(a.err)) {
        mute(t.id, a.err, true);
        ++failed;
      } else if (!a.err.empty() || !a.ans) {
        ++failed;
      } else {
        stats.call(fn, in, 0, failed, Since(s_, start));
        return Text(a.ans->msg.out);
      }
    }
    if (s_.clock.Mono() >= deadline) break;
    if (!SleepUntil(s_.clock, s_.clock.Mono() + timing::Of(timing::kCallPerOCPause),
                    s_.Stopping())) {
      break;
    }
  }
  stats.call(fn, in, 0, failed, Since(s_, start));
  return brova::Fail(brova::Errorf("no OC answered %s", fn));
}

brova::Error RemoteCalls::verifyFinalizedAtOC(const FinalizedPayload& sp) {
  if (!sp.Payload) return brova::Error::New("no signed payload");
  const ClientTip tip = TipOf(s_);
  if (!tip.has) return brova::Error::New("no tip");
  const std::string json = brova::json::Encode(sp);
  // The hash has a fixed length, so the JSON can follow it without a separator.
  std::string key(tip.hash.begin(), tip.hash.end());
  key += json;
  if (std::optional<verifiedRes> v = finalizedMemo.find(key, tip.h)) {
    return v->err.empty() ? brova::Error{} : brova::Error::New(v->err);
  }
  brova::Result<std::string> r = callExact("VerifyFinalized", json);
  // This error says nothing about the payload; keeping it would repeat it for as long as the tip
  // stays the same.
  if (!r && r.error().Is(errBehindOCs())) return r.error();
  finalizedMemo.store(key, {tip.h, r ? "" : ErrText(r.error())});
  return r ? brova::Error{} : r.error();
}

std::string RemoteCalls::payloadKey(brova::ByteView tipHash, brova::ByteView payloadHash,
                                    uint32_t h) {
  // Hex digits never contain the separator, so the parts cannot run together. The height belongs
  // to the key because it is part of what is asked.
  return brova::Sprintf("%s|%s|%d", brova::HexEncode(tipHash), brova::HexEncode(payloadHash), h);
}

brova::Error RemoteCalls::verifyPayloadAtOC(const blockchain::Payload& p, uint32_t h) {
  const ClientTip tip = TipOf(s_);
  if (!tip.has) return brova::Error::New("no payload or no tip");
  brova::Result<common::Hash> ph = blockchain::PayloadHash(p);
  // A payload that cannot be hashed has no key, so its error returns before any connector is
  // asked.
  if (!ph) return ph.error();
  const std::string key = payloadKey(brova::ByteView(tip.hash.data(), tip.hash.size()),
                                     brova::ByteView(ph->data(), ph->size()), h);
  if (std::optional<verifiedRes> v = payloadMemo.find(key, tip.h)) {
    return v->err.empty() ? brova::Error{} : brova::Error::New(v->err);
  }
  verifyPayloadIn in;
  in.P = std::make_shared<blockchain::Payload>(p);
  in.H = h;
  brova::Result<std::string> r = wholeAtOC("VerifyPayload", brova::json::Encode(in));
  if (!r && r.error().Is(errBehindOCs())) return r.error();
  payloadMemo.store(key, {tip.h, r ? "" : ErrText(r.error())});
  return r ? brova::Error{} : r.error();
}

brova::Result<std::string> RemoteCalls::wholeAtOC(std::string_view fn, std::string_view in) {
  return callExact(fn, in);
}

}  // namespace service
