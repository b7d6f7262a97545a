/*
 * Carries signed payloads from a committer's commit to the block that includes them. A received
 * commitle passes orgReceive into orgTake, which compares it with the one held for its label,
 * checks it if it is foreign, and files a winner in both s.orgs and the pool before orgGossip
 * sends it on. Two different commitles of one committer only leave a mark there; the mark takes
 * effect when orgHeld is asked for the payload. Beside this path, noteFinalized files own commits
 * by signature for noteWon, and outcome counts gather in s.orgs until orgLine takes them.
 */
#include "service/round/organized.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "blockchain/ledger/name_history.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/payload_checks.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/base/net_clock.h"
#include "service/base/timing.h"
#include "service/relay/lap_relay.h"
#include "service/net/dispatch.h"
#include "service/round/round_layer.h"
#include "service/round/verification.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace service {
namespace {

using blockchain::Payload;
using utils::Short;

constexpr std::string_view kOrganized = net::types::kOrganized;

// The outcome words of the statistics line, in its order.
constexpr std::string_view kStatWords[] = {"adopted",   "dd-grew",         "worse",
                                           "incorrect", "bad-ddsig",       "not-on-tip",
                                           "not-a-committer", "voided", "equivocation"};

bool Holds(const DIDs& row, const std::string& id) {
  return std::find(row.begin(), row.end(), id) != row.end();
}

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

std::string SigKey(const brova::Bytes& sig) { return std::string(sig.begin(), sig.end()); }

}  // namespace

brova::Error commitOrganized(RoundLayer& s, Payload& p, const std::string& committer,
                             const common::Hash& prev) {
  // Both fields are set before the digest is taken, since changing a field it covers afterwards
  // would break the signature. When a later step fails, p keeps the new committer and the cleared
  // hash but still has its old CommitterSig.
  p.CommitterID = committer;
  p.Hash = common::Hash{};
  brova::Result<common::Hash> digest = blockchain::OrgDigest(&p);
  if (!digest) return digest.error();
  if (!s.sign) return brova::Error::New("this node has no signing key");
  brova::Result<brova::Bytes> sig = s.sign->Sign(View(*digest));
  if (!sig) return sig.error();
  p.CommitterSig = std::move(*sig);
  // Must follow the assignment of CommitterSig, because the memo files the commit under that
  // signature.
  noteFinalized(s, p, s.netClock.consensusNTP(prev), s.clock.Now());
  brova::log::Lvlf5("_ORG_ H:%d committer %s %x | %s | %s", p.Height, Short(committer),
                    brova::Bytes(digest->begin(), digest->begin() + 4),
                    blockchain::OrgLine(&p, blockchain::Requester(*s.chain)), organizerOrg(s, p));
  return brova::Error();
}

std::string organizerOrg(RoundLayer& s, const Payload& p) {
  const uint32_t label = p.Height;
  brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s.chain, label);
  if (!row) return brova::Sprintf("proofs: row not drawable here (%v)", row.error());
  // Proofs are looked up under label - 2, so labels 0 and 1 must leave here before the unsigned
  // subtraction wraps.
  if (label < 2) return brova::Sprintf("proofs 0/%d [ ] (no dd round yet)", row->size());
  const std::vector<blockchain::Attend> proofs = heldProofs(s, label - 2, *row);
  std::set<std::string> signers;
  // The set counts a DID once, however many proofs it has.
  for (const blockchain::Attend& a : proofs) signers.insert(a.DID);
  std::string out = brova::Sprintf("proofs %d/%d [", signers.size(), row->size());
  int held = 0;
  for (const std::string& id : *row) {
    const bool has = signers.count(id) > 0;
    held += has;
    out += brova::Sprintf(" %s%s", Short(id), has ? "+" : "·");
  }
  return out + brova::Sprintf(" ] %d held", held);
}

brova::Error verifyOrganizer(RoundLayer& s, const Payload& p, const utils::VerifiedSigs* known) {
  if (p.Nodes.empty() && p.TXs.empty() && p.Names.empty() && p.CommitterID.empty()) {
    return brova::Error();
  }
  if (p.CommitterID.empty()) return brova::Error::New("no committer");
  const uint32_t label = p.Height;
  brova::Result<DIDs> row = committerRow(s, label);
  if (!row) return brova::Errorf("committer row of H_%d: %v", label, row.error());
  if (!Holds(*row, p.CommitterID)) {
    return brova::Errorf("committer %s not in the row of H_%d", Short(p.CommitterID), label);
  }
  brova::Result<common::Hash> digest = blockchain::OrgDigest(&p);
  if (!digest) return digest.error();
  const utils::SigCheck own{p.CommitterID, View(*digest), p.CommitterSig};
  // A known triple replaces only the signature verification; the row and the digest of this label
  // have already been checked above.
  if (known != nullptr && known->Has(own)) return brova::Error();
  if (brova::Error err = utils::VerifyStrofPublic(own.did, own.message, own.signature)) {
    return brova::Errorf("committer %s: signature: %v", Short(p.CommitterID), err);
  }
  return brova::Error();
}

void orgReceive(RoundLayer& s, const Payload& p, const std::string& sender) {
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip) return;
  // Widened to 64 bits so that a tip at 4294967295 does not wrap and accept label 0 as the next
  // one.
  if (uint64_t{p.Height} != uint64_t{tip->Head().Height} + 1) {
    orgNote(s, "not-on-tip");
    return;
  }
  brova::Result<DIDs> row = committerRow(s, p.Height);
  // A row that cannot be drawn here is counted under the same word as a committer outside it.
  if (!row || !Holds(*row, p.CommitterID)) {
    orgNote(s, "not-a-committer");
    return;
  }
  // orgTake keeps the pointer for as long as the commitle is held, so it gets a copy separate from
  // the caller's payload.
  orgTake(s, std::make_shared<Payload>(p), false, sender);
}

void orgTake(RoundLayer& s, const std::shared_ptr<Payload>& p, bool own, const std::string& from) {
  if (!p) return;
  Organized& o = s.orgs;
  const uint32_t label = p->Height;
  // Held to the end, so that no other adoption can replace the held commitle between the
  // comparison and the store, while mu is free in between. The mutex is not recursive: nothing
  // called from here may enter orgTake again.
  std::lock_guard take(o.take);
  std::shared_ptr<Payload> held;
  {
    std::lock_guard lock(o.mu);
    if (auto it = o.m.find(label); it != o.m.end()) held = it->second.p;
  }

  // Stands before the comparison, so that a second, different commitle marks its committer even
  // when it would lose. An exact repeat has the same OrgHash and marks nobody.
  if (held && !p->CommitterID.empty() && held->CommitterID == p->CommitterID) {
    brova::Result<common::Hash> a = blockchain::OrgHash(p.get());
    brova::Result<common::Hash> b = blockchain::OrgHash(held.get());
    // Only a commitle the committer really signed may void it; anyone can claim its ID.
    if (a && b && *a != *b && !verifyOrganizer(s, *p)) {
      orgVoid(s, label, p->CommitterID);
      brova::log::Lvlf5(
          "_ORGG_ H:%d committer %s sent two distinct committles — voided at the epoch's end",
          label, Short(p->CommitterID));
    }
  }

  // Only a strictly greater payload wins: of two equal ones the first stays, and a repeat is not
  // gossiped again. The full check below runs only for a foreign payload that would win, which
  // spares its cost for the others.
  bool wins = !held || blockchain::OrgCompare(p.get(), held.get()) > 0;
  if (wins && !own) {
    if (brova::Error err = verifyPayload(s, *p)) {
      brova::log::Lvlf5("_ORGG_ H:%d organization of %s not correct: %v", label,
                        Short(p->CommitterID), err);
      orgNote(s, "incorrect");
      wins = false;
    }
  }
  if (!wins) {
    if (held) orgNote(s, "worse");
    return;
  }

  orgNote(s, "adopted");
  {
    std::lock_guard lock(o.mu);
    // The new entry starts with an empty sent set, so nodes that got the earlier commitle of this
    // label can be drawn again for the better one.
    o.m[label] = HeldOrg{p, {}};
  }
  {
    std::lock_guard lock(s.mu);
    // Removes the pooled payloads of this label under every committer, along with null entries and
    // lists left empty, so that the one pushed below is the label's only payload in the pool.
    for (auto it = s.committedPool.begin(); it != s.committedPool.end();) {
      auto& list = it->second;
      std::erase_if(list, [label](const std::shared_ptr<Payload>& q) {
        return !q || q->Height == label;
      });
      it = list.empty() ? s.committedPool.erase(it) : std::next(it);
    }
    s.committedPool[p->CommitterID].push_back(p);
  }
  orgGossip(s, label, from);
}

void orgGossip(RoundLayer& s, uint32_t h, const std::string& from) {
  if (!lapSendOpen(s, kOrganized)) return;
  // Drawn before the registry's lock: the targets come from other tables with locks of
  // their own.
  const DIDs targets = fwdTargets(s, "committer", h, "");
  const std::string self = s.NodeID();
  std::shared_ptr<Payload> p;
  DIDs eligible, picks;
  {
    Organized& o = s.orgs;
    std::lock_guard lock(o.mu);
    auto it = o.m.find(h);
    if (it == o.m.end() || !it->second.p) return;
    HeldOrg& held = it->second;
    // The shared pointer keeps the payload alive for encoding after mu is released, even if
    // another adoption replaces the entry meanwhile.
    p = held.p;
    for (const std::string& t : targets) {
      // The committer and the node it came from already have this commitle, so sending it to them
      // would waste one of the two picks.
      if (t.empty() || t == self || t == p->CommitterID || t == from || held.sent.count(t) ||
          std::find(eligible.begin(), eligible.end(), t) != eligible.end()) {
        continue;
      }
      eligible.push_back(t);
    }
    picks = pickK(eligible, 2);
    // Marked in the same locked step as the draw and before the send, so that a concurrent gossip
    // picks other nodes. The marks are not taken back if a send fails.
    held.sent.insert(picks.begin(), picks.end());
  }
  if (picks.empty()) return;
  brova::log::Lvlf5("_FWD_ ORGANIZED H:%d role=committer drawn=%d sampled=%d", h, eligible.size(),
                    picks.size());
  const net::ConsensusEnvelope c = net::consensusEnvelope(*p);
  lapCountSends(s, kOrganized, picks.size());
  lapSend(s, picks, c.raw, c.envelope);
}

std::shared_ptr<Payload> orgHeld(RoundLayer& s, uint32_t label) {
  Organized& o = s.orgs;
  std::shared_ptr<Payload> p;
  bool voided = false;
  {
    std::lock_guard lock(o.mu);
    auto it = o.m.find(label);
    if (it == o.m.end()) return nullptr;
    p = it->second.p;
    auto v = o.voided.find(label);
    // The mark counts only when it names the committer of the commitle held now; if a better one
    // of another committer has replaced it, that one is still given out. The mark itself stays
    // after the erase, so a commitle of the same committer adopted later is dropped again.
    if (p && v != o.voided.end() && v->second.count(p->CommitterID)) {
      o.m.erase(it);
      voided = true;
      // Counted directly, because orgNote would lock mu a second time.
      ++o.stat["voided"];
    }
  }
  if (voided) {
    brova::log::Lvlf5("_ORGG_ H:%d committer %s voided at the epoch's end: no commitle to sign",
                      label, Short(p->CommitterID));
    return nullptr;
  }
  return p;
}

void orgVoid(RoundLayer& s, uint32_t label, const std::string& committer) {
  std::lock_guard lock(s.orgs.mu);
  s.orgs.voided[label].insert(committer);
}

void orgNote(RoundLayer& s, std::string_view word) {
  std::lock_guard lock(s.orgs.mu);
  ++s.orgs.stat[std::string(word)];
}

void orgRetire(RoundLayer& s, uint32_t tipH) {
  std::lock_guard lock(s.orgs.mu);
  // With the tip at 10, labels up to 9 go, while 10 and 11 stay; 11 is the label orgReceive
  // accepts at that tip.
  std::erase_if(s.orgs.m, [tipH](const auto& e) { return e.first < tipH; });
  std::erase_if(s.orgs.voided, [tipH](const auto& e) { return e.first < tipH; });
}

std::string orgLine(RoundLayer& s, uint32_t h) {
  std::map<std::string, int> stat;
  {
    std::lock_guard lock(s.orgs.mu);
    // The swap takes the counts and leaves an empty map in one locked step, so an outcome noted
    // meanwhile lands in the next line and is neither lost nor counted twice.
    stat.swap(s.orgs.stat);
  }
  return fmtOrgStat(h, stat);
}

std::string fmtOrgStat(uint32_t h, const std::map<std::string, int>& stat) {
  std::string out = brova::Sprintf("_ORGG_ H:%d", h);
  // Words without a count print as 0, so the line keeps the same columns; a word that is not in
  // kStatWords does not show.
  for (std::string_view word : kStatWords) {
    auto it = stat.find(std::string(word));
    out += brova::Sprintf(" %s %d", word, it == stat.end() ? 0 : it->second);
  }
  return out;
}

void noteFinalized(RoundLayer& s, const Payload& p, int64_t ntpNs, brova::Time now) {
  const std::string who = blockchain::ShortestUniqueOf(*s.chain, p.CommitterID);
  const std::string ntp = ntpNs == 0 ? std::string("none        ") : localClockText(ntpNs);
  const std::string text = brova::Sprintf("%-4s ntp %s  now %s", who, ntp,
                                          localClockText(now.time_since_epoch().count()));
  std::lock_guard lock(s.orgs.signedMemo.mu);
  // The text is complete before the lock is taken, so no chain lookup or formatting runs under it.
  s.orgs.signedMemo.m[SigKey(p.CommitterSig)] = SignedTuple{p.Height, text};
}

void noteWon(RoundLayer& s, const blockchain::BlockPtr& b) {
  if (!b || !b->Header) return;
  const uint32_t h = b->Header->Height;
  std::optional<SignedTuple> won;
  {
    auto& memo = s.orgs.signedMemo;
    std::lock_guard lock(memo.mu);
    // A block without a payload or a committer signature cannot match an own commit, but it still
    // reaches the prune below.
    if (b->Payload && !b->Payload->CommitterSig.empty()) {
      if (auto it = memo.m.find(SigKey(b->Payload->CommitterSig)); it != memo.m.end()) {
        // Copied out, because the prune may erase this very entry and the line is logged only
        // after the lock is released.
        won = it->second;
      }
    }
    // A block of height 12 also clears own commits for 12 that did not win, so the memo does not
    // grow with lost rounds.
    std::erase_if(memo.m, [h](const auto& e) { return e.second.h <= h; });
  }
  if (won) brova::log::Lvlf5("_WON_ H:%-6d %s", h, won->t);
}

}  // namespace service
