/*
 * Signs the digest of a height for this node, admits the signatures of its row colleagues and
 * later turns them into proofs for a block two heights further on. All paths meet in the pool
 * s.orgSigs, keyed by height and signer: organizerSigFrame and handleDDSig fill it, orgProofs
 * reads it and checks the entries again, and organizerPrune discards old heights. If this node's
 * own signature is still absent when proofs are gathered, addOwnOrgSig makes it then.
 */
#include "service/round/organizer_sigs.h"

#include <algorithm>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/net/consensus_records.h"
#include "service/round/round_layer.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace service {
namespace {

using blockchain::Attend;
using utils::Short;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }
brova::ByteView Head3(const common::Hash& h) { return brova::ByteView(h.data(), 3); }

bool Holds(const std::vector<std::string>& row, const std::string& id) {
  return std::find(row.begin(), row.end(), id) != row.end();
}

// The node's signature over DDMessage(h, hc).
brova::Result<brova::Bytes> SignDD(RoundLayer& s, uint32_t h, const common::Hash& hc) {
  if (!s.sign) return brova::Fail(brova::Error::New("the node has no BN256 key"));
  const common::Hash msg = blockchain::DDMessage(h, hc);
  return s.sign->Sign(View(msg));
}

// True when this node stands in row 2 of a queue of more than two rows.
bool InOrganizerRow(RoundLayer& s) {
  // Dereferences s.chain, so the caller must have tested it; organizerSigFrame does so earlier in
  // the same condition.
  const blockchain::WorkerQueueSnapshot q = blockchain::SnapshotWorkerQueue(*s.chain);
  if (q.rows.size() <= 2) return false;
  const std::string self = s.NodeID();
  return std::any_of(q.rows[2].begin(), q.rows[2].end(),
                     [&](const blockchain::WorkerPair& p) { return p.PK == self; });
}

OrgFrame Frame(std::string_view type, const std::string& data, uint32_t h) {
  OrgFrame f;
  f.envelope.Type = std::string(type);
  f.envelope.Data = brova::json::RawJSON(data);
  f.envelope.Height = h;
  f.raw = net::encodeEnvelope(f.envelope);
  return f;
}

// Looks at the block a colleague's record carries: a block of that height is cached as a
// rival and offered to the cell.
void TakeCarried(RoundLayer& s, const OrganizerSig& r, uint32_t tip) {
  if (r.Blk.empty() || r.Signer == s.NodeID()) return;
  if (uint64_t{r.Height} + kDDBlockBelow < tip || r.Height > uint64_t{tip} + kDDAbove) return;
  const blockchain::BlockPtr b = blockchain::BlockFromBytes(r.Blk);
  // The window above was tested on the record's height, so the block must carry that same height
  // for the test to hold for it too.
  if (!b || !b->Header || b->Header->Height != r.Height) return;
  s.rivals.noteCached(b, tip);
  offerCellBlock(s, b, tip);
}

}  // namespace

// ---- The pool and its statistics ----

std::optional<OrgFrame> organizerSigFrame(RoundLayer& s, const blockchain::BlockPtr& t) {
  if (!t || !t->Header || !s.chain || !InOrganizerRow(s) || !s.actsAsWQM()) return std::nullopt;
  const uint32_t h = t->Head().Height;
  brova::Result<common::Hash> hc = blockchain::HCAt(*s.chain, h);
  if (!hc) {
    brova::log::Lvlf5("[DD] hc H_%d: %v", h, hc.error());
    return std::nullopt;
  }
  brova::Result<brova::Bytes> sig = SignDD(s, h, *hc);
  if (!sig) {
    brova::log::Lvlf5("[DD] sign H_%d: %v", h, sig.error());
    return std::nullopt;
  }
  const std::string self = s.NodeID();
  // Stored before the signature is moved into the record below. With the entry in the pool,
  // addOwnOrgSig finds it and does not sign this height again.
  s.orgSigs.put(h, self, *sig, *hc);
  noteOnline(s, h, self, h);

  OrganizerSig r;
  r.Height = h;
  r.Signer = self;
  r.HC = *hc;
  r.Sig = std::move(*sig);
  r.Blk = blockchain::BlockToBytes(t.get());
  r.Sent = s.clock.UnixNano();
  brova::log::Lvlf5("_DDSIG_ H:%d sent by %s", h, Short(self));
  return Frame(net::types::kDDSig, brova::json::Encode(r), h);
}

// Tests run from cheap to costly: height window, row membership, digest, then the signature. Each
// refusal is reported to the pool with its own reason. The carried block, the online note and the
// pool entry come only after the signature holds.
bool handleDDSig(RoundLayer& s, const OrganizerSig& r, brova::Time arrival) {
  const blockchain::BlockPtr tip = s.chain ? s.Latest() : nullptr;
  if (!tip || !tip->Header) {
    s.orgSigs.drop(r.Height, ddrop::kNoTip);
    return false;
  }
  const uint32_t t = tip->Head().Height;
  if (uint64_t{r.Height} + kDDBelow < t || r.Height > uint64_t{t} + kDDAbove) {
    s.orgSigs.drop(r.Height, ddrop::kWindow);
    return false;
  }
  // Signatures over height h belong to the row of h + 2, the same pairing orgProofs uses when it
  // subtracts 2 from its target.
  brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s.chain, r.Height + 2);
  if (!row || !Holds(*row, r.Signer)) {
    brova::log::Lvlf5("[DD] H_%d: %s not in the dd row (%v) — dropped", r.Height, Short(r.Signer),
                      row ? brova::Error() : row.error());
    s.orgSigs.drop(r.Height, ddrop::kRow);
    return false;
  }
  const common::Hash hc = blockchain::HC(r.Height, *row);
  // A sender whose chain gives another digest is turned away here, which spares the signature
  // check and keeps this case apart from a bad signature in the drop reasons.
  if (r.HC != hc) {
    brova::log::Lvlf5("[DD] H_%d: %s signed digest %x, this chain's is %x — dropped", r.Height,
                      Short(r.Signer), Head3(r.HC), Head3(hc));
    s.orgSigs.drop(r.Height, ddrop::kDigest);
    return false;
  }
  const common::Hash msg = blockchain::DDMessage(r.Height, hc);
  if (utils::VerifyStrofPublic(r.Signer, View(msg), r.Sig)) {
    brova::log::Lvlf5("[DD] H_%d: %s bad signature — dropped", r.Height, Short(r.Signer));
    s.orgSigs.drop(r.Height, ddrop::kSig);
    return false;
  }
  TakeCarried(s, r, t);
  noteOnline(s, r.Height, r.Signer, t);

  const bool other = r.Signer != s.NodeID();
  // The result of put decides only whether lateness is recorded. A valid record that put does not
  // take still counts as a pulse and returns true.
  if (s.orgSigs.put(r.Height, r.Signer, r.Sig, r.HC) && other && r.Sent > 0) {
    // Nanoseconds become milliseconds: a difference of 250,000,000 gives 250. The two times come
    // from different nodes' clocks, so the value can be negative when the sender's clock runs
    // ahead.
    const int64_t late = (arrival.time_since_epoch().count() - r.Sent) / 1'000'000;
    s.orgSigs.lateAdd(r.Height, row->size(), late);
    brova::log::Lvlf5("_DDSIG_ H:%d colleague %s kept, received %d ms after it was signed",
                      r.Height, Short(r.Signer), late);
  }
  if (other) notePulse(s, r.Height, r.Signer, arrival, row->size());
  return true;
}

// ---- Proofs out of the pool ----

std::vector<Attend> heldProofs(RoundLayer& s, uint32_t h, const std::vector<std::string>& row) {
  return s.orgSigs.held(h, row);
}

std::vector<Attend> ownProofs(RoundLayer& s, const std::string& self, uint32_t from, uint32_t to) {
  return s.orgSigs.ownIn(self, from, to);
}

std::vector<Attend> orgProofs(RoundLayer& s, uint32_t target) {
  // A clock block carries proofs from height 4 on (proofs of height 1): its receivers refuse
  // one of height 3 that carries any.
  if (target <= 2 || !s.chain) return {};
  brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s.chain, target);
  if (!row) return {};
  const uint32_t h = target - 2;
  const common::Hash hc = blockchain::HC(h, *row);
  const common::Hash msg = blockchain::DDMessage(h, hc);

  std::vector<Attend> candidates;
  for (const std::string& id : *row) {
    std::optional<Attend> a = s.orgSigs.get(h, id);
    if (!a || a->Sig.empty()) continue;
    // The digest comes from the row as the chain gives it now, so an entry stored under a
    // different one is left out.
    if (a->HC != hc) {
      s.orgSigs.drop(h, ddrop::kCommitDigest);
      continue;
    }
    candidates.push_back(std::move(*a));
  }
  // One product of pairings for the lot; only when it fails is each checked alone.
  std::vector<utils::SigCheck> checks;
  for (const Attend& a : candidates) checks.push_back({a.DID, View(msg), a.Sig});
  std::vector<Attend> proofs;
  // A true result means the batch failed. With five candidates and one bad signature, the loop
  // below keeps four and reports one drop. With no candidates, either branch leaves proofs empty.
  if (!utils::VerifyBatch(checks)) {
    proofs = std::move(candidates);
  } else {
    for (Attend& a : candidates) {
      if (utils::VerifyStrofPublic(a.DID, View(msg), a.Sig)) {
        s.orgSigs.drop(h, ddrop::kCommitSig);
      } else {
        proofs.push_back(std::move(a));
      }
    }
  }
  // True only when the own signature was made and stored just now, after the loop over the row had
  // found none, so appending it cannot duplicate a proof.
  if (addOwnOrgSig(s, target, *row, h, hc)) {
    if (std::optional<Attend> own = s.orgSigs.get(h, s.NodeID())) proofs.push_back(std::move(*own));
  }
  // Sorted last, because the own proof was appended behind the row's order.
  proofs = blockchain::SortedProofs(proofs);
  brova::log::Lvlf5("_DDC_ H:%d carried %d/%d organizer proofs (pool %d)", target, proofs.size(),
                    row->size(), s.orgSigs.size());
  return proofs;
}

bool addOwnOrgSig(RoundLayer& s, uint32_t target, const std::vector<std::string>& row, uint32_t h,
                  const common::Hash& hc) {
  const std::string self = s.NodeID();
  if (target <= 1 || !Holds(row, self) || s.orgSigs.get(h, self)) return false;
  brova::Result<brova::Bytes> sig = SignDD(s, h, hc);
  if (!sig) {
    brova::log::Lvlf5("[DD] own dd-sig H_%d: %v", h, sig.error());
    return false;
  }
  // Another task may store an entry between the get above and this put. If put refuses, the answer
  // is false and orgProofs appends nothing.
  if (!s.orgSigs.put(h, self, *sig, hc)) return false;
  brova::log::Lvlf5("_OWNDD_ H:%d %s added its own dd-sig over H_%d (its organizer turn missed)",
                    target, Short(self), h);
  return true;
}

void organizerPrune(RoundLayer& s, const blockchain::BlockPtr& b) {
  if (!b || !b->Header) return;
  s.orgSigs.prune(orgPoolFloor(b->Head().Height));
}

}  // namespace service
