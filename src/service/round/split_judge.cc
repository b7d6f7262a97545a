#include "service/round/split_judge.h"

#include <algorithm>

#include "blockchain/model/beauty.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/payload_checks.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/round/contests.h"
#include "service/round/round_layer.h"
#include "utils/short_form.h"

namespace service {

namespace {

const std::string kOK = "ok";
const std::string kUnknown = "?";

const blockchain::Block& OrEmpty(const blockchain::Block* b) {
  static const blockchain::Block kNone;
  return b != nullptr ? *b : kNone;
}

int Score(const blockchain::Payload* p) {
  if (p == nullptr) return 0;
  return static_cast<int>(p->Nodes.size() + p->TXs.size() + p->Names.size());
}

bool Holds(const DIDs& row, std::string_view did) {
  return std::ranges::find(row, did) != row.end();
}

// A judgement with the evidence it rests on.
struct Judged {
  bool win = false;
  wqEvidence ours, theirs;
};

Judged JudgeNow(ServiceCore& s, const blockchain::BlockPtr& ours,
                const blockchain::BlockPtr& theirs) {
  Judged j{false, evidenceOf(s, ours), evidenceOf(s, theirs)};
  const wqEvidence& eo = j.ours;
  const wqEvidence& et = j.theirs;
  const blockchain::Block& o = OrEmpty(ours.get());
  const blockchain::Block& t = OrEmpty(theirs.get());

  std::string why;
  bool beauty = false;
  if (SelfGate gate = selfGate(ours.get(), theirs.get()); gate.decided) {
    j.win = gate.theirsWins;
    why = std::move(gate.why);
  } else if (et.ok != eo.ok) {
    j.win = et.ok;
    why = "evidence";
  } else if (!eo.ok && evidenceKnown(et)) {
    j.win = false;
    why = "theirs fails its WQ evidence: never a winner";
  } else {
    // Both pass, or theirs could not be judged here: a "?" sends theirs on to beauty rather
    // than excluding it.
    beauty = true;
  }
  if (beauty) {
    why = brova::Sprintf("both evidence %s: beauty order (%s)", eo.ok ? "ok" : "failed",
                         blockchain::BeautyStep(o, t));
    j.win = blockchain::GlobalBetter(t, o);
  }

  const uint32_t h = o.Head().Height;
  if (j.win) {
    const blockchain::BlockPtr latest = blockchain::GetLatest(*s.chain);
    if (latest != nullptr && latest->Head().Height > h) recordContest(s, ours.get(), theirs.get(), true, why);
  }
  std::string selfInfo;
  if (eo.self != kOK || et.self != kOK) {
    selfInfo = brova::Sprintf(" | self ours %s, theirs %s", eo.self, et.self);
  }
  brova::log::Lvlf5(
      "_EVIDENCE_ H:%d on %s: ours %s signer %s, committer %s (%d) score %d | theirs %s signer "
      "%s, committer %s (%d) score %d → %s (%s)%s",
      h, hex8(o.Head().PrevHash), hex8(blockchain::BlockHash(o.Head())), eo.signer, eo.comp,
      eo.organizerN, Score(o.Payload.get()), hex8(blockchain::BlockHash(t.Head())), et.signer,
      et.comp, et.organizerN, Score(t.Payload.get()), j.win ? "theirs (switch)" : "ours (kept)",
      why, selfInfo);
  return j;
}

}  // namespace

bool evidenceKnown(const wqEvidence& e) { return e.signer != kUnknown && e.comp != kUnknown; }

std::pair<bool, std::string> payloadIntact(const blockchain::Block* b) {
  if (b == nullptr || b->Header == nullptr || b->Payload == nullptr) return {true, ""};
  brova::Result<common::Hash> computed = blockchain::PayloadHash(*b->Payload);
  if (!computed) return {false, brova::Sprintf("payload hash: %v", computed.error())};
  const common::Hash& recorded = b->Payload->Hash;
  if (*computed != recorded) {
    return {false, brova::Sprintf("payload hash mismatch (recorded %s, computed %s)",
                                  hex8(recorded), hex8(*computed))};
  }
  return {true, ""};
}

SelfGate selfGate(const blockchain::Block* ours, const blockchain::Block* theirs) {
  const auto [oursOK, oursWhy] = payloadIntact(ours);
  const auto [theirsOK, theirsWhy] = payloadIntact(theirs);
  if (oursOK && theirsOK) return {};
  if (oursOK) return {true, false, "theirs fails its own check: " + theirsWhy};
  if (theirsOK) return {true, true, "ours fails its own check: " + oursWhy};
  return {true, false,
          "both fail their own checks (ours: " + oursWhy + "; theirs: " + theirsWhy + ")"};
}

wqEvidence evidenceOf(ServiceCore& s, const blockchain::BlockPtr& b) {
  wqEvidence e;
  if (auto [ok, why] = payloadIntact(b.get()); !ok) {
    e.self = std::move(why);
    return e;
  }
  if (b == nullptr || b->Header == nullptr || b->Header->Height == 0) {
    e.signer = "no payload";
    return e;
  }
  const blockchain::BlockHeader& head = *b->Header;
  const uint32_t d = blockchain::signerDrawAt(head.Height);
  brova::Result<DIDs> drawn = blockchain::ChooseNewNode(*s.chain, d, blockchain::ROUsage::kWorkerQueue);

  if (b->Payload == nullptr) {
    // A floor block is the WQ[0] centre's, and carries no committer.
    e.comp = kOK;
    if (!drawn || drawn->empty()) {
      e.signer = kUnknown;
    } else if (head.NodeID == drawn->front()) {
      e.signer = kOK;
    } else {
      e.signer = brova::Sprintf("floor names %s, not the WQ[0] center %s drawn at H_%d",
                                utils::Short(head.NodeID), utils::Short(drawn->front()), d);
    }
    e.ok = e.signer == kOK;
    return e;
  }

  if (!drawn) {
    e.signer = brova::Sprintf("draw failed: %v", drawn.error());
  } else if (!b->Signature || b->Signature->empty() || head.NodeID.empty()) {
    e.signer = "unsigned";
  } else if (Holds(*drawn, head.NodeID)) {
    e.signer = kOK;
  } else {
    e.signer = brova::Sprintf("%s not in the signers drawn at H_%d", utils::Short(head.NodeID), d);
  }

  const blockchain::Payload& p = *b->Payload;
  if (blockchain::Empty(&p)) {
    e.comp = kOK;
  } else if (brova::Result<DIDs> row = committerRow(s, p.Height); !row) {
    e.comp = brova::Sprintf("draw failed: %v", row.error());
  } else if (Holds(*row, p.CommitterID)) {
    e.comp = kOK;
  } else {
    e.comp = brova::Sprintf("%s not in the organizers' row of payload H_%d",
                            utils::Short(p.CommitterID), p.Height);
  }
  e.ok = e.signer == kOK && e.comp == kOK && e.self == kOK;
  return e;
}

bool splitJudgeNow(ServiceCore& s, const blockchain::BlockPtr& ours,
                   const blockchain::BlockPtr& theirs) {
  return JudgeNow(s, ours, theirs).win;
}

bool splitJudge(RoundLayer& s, const blockchain::BlockPtr& ours,
                const blockchain::BlockPtr& theirs) {
  if (ours == nullptr || theirs == nullptr) return splitJudgeNow(s, ours, theirs);
  if (auto [win, known] = s.splits.splitKnown(*ours, *theirs); known) return win;
  const Judged j = JudgeNow(s, ours, theirs);
  // A "?" may be a draw that fails now and not later: such a verdict is asked again.
  if (evidenceKnown(j.ours) && evidenceKnown(j.theirs)) s.splits.splitKeep(*ours, *theirs, j.win);
  return j.win;
}

std::pair<bool, bool> Splits::splitKnown(const blockchain::Block& ours,
                                         const blockchain::Block& theirs) const {
  const splitKey key{blockchain::BlockHash(ours.Head()), blockchain::BlockHash(theirs.Head())};
  std::lock_guard lock(mu_);
  const auto it = m_.find(key);
  if (it == m_.end()) return {false, false};
  return {it->second.win, true};
}

void Splits::splitKeep(const blockchain::Block& ours, const blockchain::Block& theirs, bool win) {
  const splitKey key{blockchain::BlockHash(ours.Head()), blockchain::BlockHash(theirs.Head())};
  const uint32_t h = ours.Head().Height;
  std::lock_guard lock(mu_);
  std::erase_if(m_, [h](const auto& entry) { return uint64_t{entry.second.h} + 3 < h; });
  m_[key] = verdictH{h, win};
}

size_t Splits::size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

}  // namespace service
