/*
 * Decides whether a payload, a signed record or a whole block may be accepted, and stops at the
 * first rule that fails. Payloads and signed records share a head (sections, registration groups)
 * and a tail (replay references, committer, transactions), with row checks between them. A synced
 * block takes its own path, from header rules to signatures, payload hash and transactions.
 * Signatures are verified in batches ahead of the code that reports them, so a verdict is often
 * held and read later. The worker-queue row is copied under chainLock, and the checks then work on
 * the copy without the lock.
 */
#include "service/round/verification.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "blockchain/ledger/name_history.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/payload_checks.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/net/consensus_records.h"
#include "service/peers/columns.h"
#include "service/rows/node_signed.h"
#include "service/round/round_layer.h"
#include "service/payload/signed_pool.h"
#include "service/payload/tx_intake.h"
#include "service/rows/row_admission.h"
#include "utils/short_form.h"

namespace service {
namespace {

// Both overloads only borrow: the view points into the argument, which has to outlive the memo key
// built from it.
brova::ByteView MemoView(std::string_view s) {
  return brova::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
brova::ByteView MemoView(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }


using blockchain::Attr;
using blockchain::Node;
using blockchain::Payload;
using utils::Short;

// The first n bytes of a hash, for "%x".
brova::Bytes Head(const common::Hash& h, size_t n) { return brova::Bytes(h.begin(), h.begin() + n); }

bool Holds(const std::vector<std::string>& row, const std::string& id) {
  return std::find(row.begin(), row.end(), id) != row.end();
}

// The DID's row as of height h; none for an unknown DID or a failed read.
blockchain::NodePtr RowAsOf(RoundLayer& s, const std::string& id, uint32_t h) {
  brova::Result<blockchain::NodePtr> row = blockchain::pkAsOf(*s.chain, id, h);
  return row ? *row : nullptr;
}

// The registered row the payload of label H changes: the row as of H − 1 (none at label 0).
// At label 0 the rows that stand are the genesis block's, at height 0: without them the
// genesis signer's own record of block 1 (its row as UPDATE) would be refused everywhere.
blockchain::NodePtr Existing(RoundLayer& s, const std::string& id, uint32_t label) {
  // Labels 0 and 1 both read height 0, and label 5 reads height 4. The test for 0 also keeps the
  // unsigned subtraction from wrapping to 4294967295.
  return RowAsOf(s, id, label == 0 ? 0 : label - 1);
}

// A stamp as the chain renders stamps (seconds or nanoseconds by its size), cut to its second.
std::string StampText(int64_t ts) {
  // With ns at 12,345,678,901 the remainder is 345,678,901, which leaves 12,000,000,000.
  const int64_t ns = blockchain::TsNs(ts);
  return blockchain::TsShow(ns - ns % 1'000'000'000);
}

// The column's DIDs and the stamped column the registry would derive for the row.
brova::Error ColumnDerived(RoundLayer& s, const Node& row, const Node* existing, uint32_t label) {
  // The column is rebuilt from its bare DIDs and compared with the carried one as joined text, so
  // a difference in order, height or length is enough to refuse. A row without Connectors counts
  // as an empty column.
  std::vector<std::string> dids;
  const std::vector<std::string> column = row.Connectors.value_or(std::vector<std::string>{});
  for (const std::string& e : column) dids.push_back(blockchain::ColEntryID(e));
  // For a row that already stands the height is the payload's label, for a new one the row's own
  // RegHeight.
  const uint32_t newH = existing != nullptr ? label : row.RegHeight;
  // The base matches the height Existing reads: label 7 gives 6, and label 0 stays 0 instead of
  // wrapping.
  const uint32_t baseH = label == 0 ? 0 : label - 1;
  const std::vector<std::string> stamped =
      stampColumn(s, row.IsFull, existing, dids, newH, baseH);
  const auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
  };
  const std::string carried = join(column), derived = join(stamped);
  if (carried == derived) return brova::Error();
  brova::log::Lvlf5("verifyPayload: %s column heights %v, derived %v — rejected", Short(row.ID),
                    carried, derived);
  return brova::Errorf("node %s: column heights not the derived ones", Short(row.ID));
}

// The registry checks of one row of a payload without replay references.
brova::Error RowAdmitted(RoundLayer& s, const Payload& p, size_t i, uint32_t label) {
  const Node& row = p.Nodes[i];
  const std::string id = Short(row.ID);
  const Attr attr = blockchain::AttrOf(&p, static_cast<int64_t>(i));
  const blockchain::NodePtr existing = Existing(s, row.ID, label);
  // An update needs a standing row to change; this is settled first, so the later steps meet a
  // null existing row only for other attributes.
  if (attr == Attr::UPDATE && !existing) {
    brova::log::Lvlf5("verifyPayload: %s UPDATE, not registered — payload rejected", id);
    return brova::Errorf("%s UPDATE, not registered", id);
  }
  const Admission adm = nodeUpdateAllow(s, existing.get(), &row, label);
  if (existing) {
    // Only a hard refusal of a row that already stands rejects the payload here. After a soft one
    // the row still has to pass the connector and column checks below.
    if (!adm.allowed && adm.hard) {
      brova::log::Lvlf5("verifyPayload: node %s already in RODB, rejected by nodeUpdateAllow at H_%d",
                        id, label);
      return brova::Errorf("node %s already in RODB and rejected by nodeUpdateAllow at H_%d", id,
                           label);
    }
    if (attr != Attr::REGISTRATION) {
      if (brova::Error err = connectorsByOracle(s, existing.get(), row, label)) {
        brova::log::Lvlf5("verifyPayload: %s %v — rejected", id, err);
        return err;
      }
    }
  }
  if (brova::Error err = ColumnDerived(s, row, existing.get(), label)) return err;
  // Centers is worked out by each node from other data, so a row that brings its own value is
  // refused even when that value would match.
  if (!row.Centers.empty()) {
    brova::log::Lvlf5("verifyPayload: %s carries Centers %v — rejected (derived column)", id,
                      row.Centers);
    return brova::Errorf("node %s: Centers is derived, not carried", id);
  }
  return brova::Error();
}

// The head both payload checks share: the sections' order and the registration groups.
brova::Error SectionsAndGroups(RoundLayer& s, const Payload& p, std::string_view tag) {
  const uint32_t label = p.Height;
  // Sections come before groups, so a payload that breaks both rules is refused with the sections
  // error.
  if (brova::Error err = blockchain::Sections(&p, blockchain::Requester(*s.chain))) {
    brova::log::Lvlf5("%s: H_%d sections: %v — rejected", tag, label, err);
    return brova::Errorf("sections: %v", err);
  }
  if (brova::Error err = regGroupCheck(s, p, label)) {
    brova::log::Lvlf5("%s: H_%d registration group: %v — rejected", tag, label, err);
    return err;
  }
  return brova::Error();
}

// The tail both payload checks share: replay references, committer, transactions.
brova::Error ReplayCommitterTXs(RoundLayer& s, const Payload& p, std::string_view tag) {
  const uint32_t label = p.Height;
  // Each step runs only while err is still empty, so the error returned belongs to the first step
  // that failed and the later ones are not run.
  brova::Error err = blockchain::ReplayCheck(&p);
  if (!err) err = verifyOrganizer(s, p);
  // Without replay references the ledger rules of the carrying block; with them signatures only.
  if (!err) err = payloadTXs(s, p, p.Replay.empty() ? label + 1 : 0);
  if (err) brova::log::Lvlf5("%s: H_%d %v — rejected", tag, label, err);
  return err;
}

// The stamp a passive block on `tip` must carry: one height spacing on, in the tip's unit.
int64_t PassiveStamp(int64_t tipStamp) {
  return blockchain::TsAddMs(tipStamp, timing::Ms(timing::kHeightSpacing));
}

}  // namespace

brova::Error verifyPayload(RoundLayer& s, const Payload& p) {
  // The transactions are the connectors' to check at the label + 1 (verifyPayloadLocal).
  if (blockchain::NoDB.load()) return s.remote->verifyPayloadAtOC(p, 0);
  return verifyPayloadLocal(s, p);
}

brova::Error verifyPayloadLocal(RoundLayer& s, const Payload& p) {
  // The row checks read the chain's state, so without a tip the payload is refused before any of
  // them starts.
  if (!s.Latest()) {
    brova::log::Lvl5("verifyPayload: latest block is nil — refused");
    return brova::Error::New("no latest block");
  }
  const uint32_t label = p.Height;
  if (brova::Error err = SectionsAndGroups(s, p, "verifyPayload")) return err;
  // Rows are checked against the registry only when the payload has no replay references; with
  // them, control goes from the group check straight to the shared tail.
  if (p.Replay.empty()) {
    // All row signatures are verified in one call, but the verdict is used only when the loop
    // reaches the bad row. If row 2 has a bad signature and row 1 fails admission, the error
    // returned is that of row 1.
    const SignedVerdict signedRows = rowsSigned(p.Nodes);
    for (size_t i = 0; i < p.Nodes.size(); ++i) {
      if (p.Nodes[i].ID.empty()) continue;
      // badRow is empty when the rows passed, and an empty optional equals no index.
      if (signedRows.badRow == i) {
        brova::log::Lvlf5("verifyPayload: %s %v — rejected", Short(p.Nodes[i].ID),
                          signedRows.rowErr);
        return signedRows.rowErr;
      }
      if (brova::Error err = RowAdmitted(s, p, i, label)) return err;
    }
  }
  return ReplayCommitterTXs(s, p, "verifyPayload");
}

brova::Error verifyFinalizedOnce(RoundLayer& s, const FinalizedPayload& record) {
  // The tip is held for the whole check, so the height of the rebuilt header comes from the same
  // block that passed the null test.
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip) {
    brova::log::Lvl5("verifyFinalized: latest block is nil — refused");
    return brova::Error::New("no latest block");
  }
  if (!record.Payload) return brova::Error::New("no payload");
  const Payload& p = *record.Payload;
  const uint32_t label = p.Height;
  const std::string& signer = record.FinalizerNodeID;

  // A committer row that cannot be read refuses the record just as a row without the signer does.
  brova::Result<DIDs> row = committerRow(s, label);
  if (!row || !Holds(*row, signer)) {
    return brova::Errorf("signer %s not in the row of payload H_%d", Short(signer), label);
  }
  if (brova::Error err = SectionsAndGroups(s, p, "verifyFinalized")) return err;

  // The signer's signature over the header it signed, checked with the rows.
  brova::Result<blockchain::BlockHeader> header = blockchain::ActiveHeader(
      tip->Head().Height + 1, p, signer, record.Timestamp, record.PrevHash);
  // The check in extra holds only a view of this hash, so it is declared out here to stay alive
  // until rowsSigned has run.
  common::Hash headerHash{};
  std::vector<utils::SigCheck> extra;
  // If the header could not be built, extra stays empty and the verdict has no entry for the
  // signer. The error is kept in header and returned further down, after the payload's own checks.
  if (header) {
    headerHash = blockchain::BlockHash(*header);
    extra.push_back({signer, brova::ByteView(headerHash.data(), headerHash.size()),
                     record.Signature});
  }
  const SignedVerdict verdict = rowsSigned(p.Nodes, extra);

  for (size_t i = 0; i < p.Nodes.size(); ++i) {
    const Node& n = p.Nodes[i];
    if (n.ID.empty()) continue;
    // An update without a standing row is refused as in RowAdmitted, but admission and column
    // derivation are not repeated for a signed record. At an index that fails both tests, this
    // error wins over the signature error.
    if (p.Replay.empty() && blockchain::AttrOf(&p, static_cast<int64_t>(i)) == Attr::UPDATE &&
        !Existing(s, n.ID, label)) {
      brova::log::Lvlf5("verifyFinalized: %s UPDATE, not registered — payload rejected", Short(n.ID));
      return brova::Errorf("%s UPDATE, not registered", Short(n.ID));
    }
    if (verdict.badRow == i) {
      brova::log::Lvlf5("verifyFinalized: %s %v — rejected", Short(n.ID), verdict.rowErr);
      return verdict.rowErr;
    }
  }

  // The hash is computed again from the content and compared with the stored one, so a payload
  // altered after hashing is refused.
  brova::Result<common::Hash> hash = blockchain::PayloadHash(p);
  if (!hash) {
    brova::log::Lvlf5("verifyFinalized: HashNode error at H_%d: %v", label, hash.error());
    return brova::Errorf("HashNode error: %w", hash.error());
  }
  if (*hash != p.Hash) {
    brova::log::Lvlf5("verifyFinalized: Hash mismatch at H_%d: recomputed=%x, stored=%x", label,
                      Head(*hash, 4), Head(p.Hash, 4));
    return brova::Errorf("Hash mismatch: recomputed=%x, stored=%x", Head(*hash, 4), Head(p.Hash, 4));
  }
  if (brova::Error err = ReplayCommitterTXs(s, p, "verifyFinalized")) return err;
  // This return has to stay ahead of extra.at(0): without a header no signer check was queued, and
  // at(0) would throw on the empty list.
  if (!header) return header.error();
  if (const brova::Error& err = verdict.extra.at(0)) {
    brova::log::Lvlf5("verifyFinalized: signature invalid from %s at H_%d: %v", Short(signer),
                      label, err);
    return brova::Errorf("signature invalid: %w", err);
  }
  return brova::Error();
}

bool handleFinalized(RoundLayer& s, const FinalizedPayload& record, const std::string& signer) {
  if (!record.Payload) {
    brova::log::Lvl5("handleFinalized: Received nil payload");
    return false;
  }
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip) {
    brova::log::Lvlf5("handleFinalized: latest block is nil, signerID=%s — refused", Short(signer));
    return false;
  }
  // The light is read before the parent, row and signature checks, so a late record costs no
  // verification.
  if (s.finalizedLight.load() == 0) {
    brova::log::Lvlf5("handleFinalized: from %s after the Time_2 deadline (light off) — not handled",
                      Short(signer));
    signedIn(s, "light");
    return false;
  }
  // A record built on another parent is dropped here by comparing one hash, before the committer
  // row is read or a signature verified.
  if (record.PrevHash != blockchain::BlockHash(*tip)) {
    signedIn(s, "parent");
    return false;
  }
  brova::Result<DIDs> row = committerRow(s, record.Payload->Height);
  if (!row || !Holds(*row, signer)) {
    signedIn(s, "row");
    return false;
  }
  // Verification runs before mu is taken, so other users of the lock do not wait for signature
  // work.
  if (brova::Error err = verifyFinalized(s, record)) {
    brova::log::Lvlf5("handleFinalized: ❌ Verification failed: %v", err);
    signedIn(s, "verify");
    return false;
  }
  {
    std::lock_guard lock(s.mu);
    improveFinalizedPoolIfBetter(s, record);
  }
  signedIn(s, "stored");
  return true;
}

void verifyGroupSigs(RoundLayer& s, std::span<const blockchain::BlockPtr> blocks,
                     utils::VerifiedSigs& known) {
  std::vector<utils::SigCheck> checks;
  std::vector<common::Hash> hashes;  // the header hashes and committer digests the checks view
  // The checks keep views into this vector, so it must not reallocate while they are gathered. A
  // block adds at most two hashes, the committer digest and the header hash: three blocks reserve
  // room for six. A third hash per block would need a larger reserve.
  hashes.reserve(2 * blocks.size());
  // One holder serves all blocks and is declared outside the loop, so it lives until the batch has
  // been verified.
  TXSigChecks txKeep;
  const blockchain::BlockPtr tip = s.Latest();
  const uint32_t tipH = tip ? tip->Head().Height : 0;
  for (const blockchain::BlockPtr& b : blocks) {
    // Passive blocks carry no signature, so they add nothing to the batch.
    if (!b || !b->Header || !b->Head().IsActive()) continue;
    if (const Payload* p = b->Payload.get()) {
      appendRowChecks(p->Nodes, checks);
      if (tip && s.chain) appendTXChecks(s, *p, tipH, txKeep, checks);
      // A digest that fails or an empty CommitterID only leaves this check out of the batch.
      // Nothing is refused here, since VerifySyncedBlock still runs verifyOrganizer on the block.
      if (brova::Result<common::Hash> digest = blockchain::OrgDigest(p);
          digest && !p->CommitterID.empty()) {
        hashes.push_back(*digest);
        checks.push_back({p->CommitterID, MemoView(hashes.back()), p->CommitterSig});
      }
    }
    hashes.push_back(blockchain::BlockHash(b->Head()));
    const common::Hash& hh = hashes.back();
    // A missing signature is queued as an empty view, not skipped. The view otherwise points into
    // the block, which the caller's span keeps alive.
    checks.push_back({b->Head().NodeID, brova::ByteView(hh.data(), hh.size()),
                      b->Signature ? brova::ByteView(*b->Signature) : brova::ByteView()});
  }
  known.VerifyAndKeep(checks);
}

bool VerifySyncedBlock(RoundLayer& s, const blockchain::BlockPtr& block,
                       const blockchain::BlockPtr& tip, const utils::VerifiedSigs* known) {
  // Records the reason as the last refusal and gives false, so a failing rule can log, store and
  // leave in one return statement.
  const auto refuse = [&](const std::string& why) {
    rejectWhy(s, why);
    return false;
  };
  if (!block || !block->Header || !tip) return refuse("VerifySyncedBlock: no block or no tip");
  const blockchain::BlockHeader& h = *block->Header;
  const uint32_t tipH = tip->Head().Height;
  if (h.Type > 1) return refuse(brova::Sprintf("VerifySyncedBlock: invalid type %d", h.Type));
  // Both sides are widened to 64 bits. On a tip at 4294967295 the expected height is 4294967296,
  // which no 32-bit height can equal, where a 32-bit sum would wrap and accept height 0.
  if (uint64_t{h.Height} != uint64_t{tipH} + 1) {
    return refuse(brova::Sprintf("VerifySyncedBlock: height mismatch: expected %d, got %d",
                                 uint64_t{tipH} + 1, h.Height));
  }
  if (h.PrevHash != blockchain::BlockHash(*tip)) {
    return refuse(brova::Sprintf(
        "VerifySyncedBlock: PrevHash mismatch: latest_H_%d, synced_H_%d (synced block does not "
        "chain onto our H_%d)",
        tipH, h.Height, tipH));
  }
  // The rule is passed over when block 1 is not held yet or has stamp 0, since there is nothing to
  // compare with.
  if (const blockchain::BlockPtr h1 = ourBlockAt(s, 1);
      h1 && h1->Head().Timestamp != 0 && h.Timestamp < h1->Head().Timestamp) {
    return refuse(brova::Sprintf("VerifySyncedBlock: H_%d stamp %s predates our H_1 %s — not this universe",
                                 h.Height, StampText(h.Timestamp), StampText(h1->Head().Timestamp)));
  }
  // Stamps are held against the clock only when it is based on the network; otherwise a wrong
  // local clock could refuse good blocks.
  if (s.netClock.netBased()) {
    const int64_t now = s.netClock.cbTimestamp();
    // Ten minutes in nanoseconds; a stamp exactly that far ahead still passes.
    constexpr int64_t kAhead = 600'000'000'000;
    if (h.Timestamp > now && h.Timestamp - now > kAhead) {
      // Half a second is added so the division rounds to the nearest second for the text: 600.5 s
      // ahead is shown as 601 s, 600.4 s as 600 s.
      const int64_t secs = (h.Timestamp - now + 500'000'000) / 1'000'000'000;
      return refuse(brova::Sprintf("VerifySyncedBlock: H_%d stamp %s is %s in the future of UCP",
                                   h.Height, StampText(h.Timestamp),
                                   brova::Duration(std::chrono::seconds(secs))));
    }
  }
  // The queue's first row and the retired height are copied under one shared lock, so they
  // describe the same registry state, and the slow checks below run without holding it.
  std::vector<std::string> wq0;
  uint32_t retiredH = 0;
  {
    std::shared_lock lock(s.chain->chainLock);
    retiredH = s.chain->Retired.Height;
    if (!s.chain->WorkerQueue.empty()) {
      for (const blockchain::WorkerPair& m : s.chain->WorkerQueue[0]) wq0.push_back(m.PK);
    }
  }
  // The copied row is meaningful for this block only if the registry stands exactly at the tip.
  // One that lags behind or has moved on is refused before the row is consulted.
  if (retiredH != tipH) {
    return refuse(brova::Sprintf("VerifySyncedBlock: Retired_H %d != latest_H %d", retiredH, tipH));
  }
  if (!Holds(wq0, h.NodeID)) {
    return refuse(brova::Sprintf("VerifySyncedBlock: Synced_%s not in WQ[0] (%d members), LH_%d, RH_%d",
                                 Short(h.NodeID), wq0.size(), tipH, h.Height));
  }
  if (brova::Error err = blockchain::HeaderFits(*block)) {
    return refuse(brova::Sprintf("VerifySyncedBlock: H_%d header: %v", h.Height, err));
  }
  // A block without a payload may name only the first member of the row, while one with a payload
  // may come from any member. The empty test stands first because front() on an empty vector is
  // undefined.
  if (!block->Payload && (wq0.empty() || h.NodeID != wq0.front())) {
    return refuse(brova::Sprintf("VerifySyncedBlock: H_%d passive NodeID not the WQ[0] center", h.Height));
  }

  // The author's signature over the header, checked together with the rows.
  const common::Hash headerHash = blockchain::BlockHash(h);
  // own holds views, not bytes, so the signature copy and the header hash are named locals that
  // last until the final signature check.
  const brova::Bytes sig = block->Signature.value_or(brova::Bytes{});
  const utils::SigCheck own{h.NodeID, brova::ByteView(headerHash.data(), headerHash.size()), sig};
  const Payload* p = block->Payload.get();
  const bool active = h.IsActive();
  // The author's signature error is only kept at first. It is reported at the end, so a wrong
  // hash, committer or transaction is named before it.
  brova::Error sigErr;
  if (active && p != nullptr) {
    // The author's check goes in as a span of one, which is why its result is read from
    // extra.at(0).
    const SignedVerdict verdict = rowsSigned(p->Nodes, {&own, 1}, known);
    if (verdict.badRow) {
      return refuse(brova::Sprintf("VerifySyncedBlock: %s %v", Short(p->Nodes[*verdict.badRow].ID),
                                   verdict.rowErr));
    }
    sigErr = verdict.extra.at(0);

    // The rows have passed by now; the recomputed hash ties the rest of the content to the
    // recorded value. On a mismatch the log gives partial hashes and counts to show which section
    // differs.
    brova::Result<common::Hash> hash = blockchain::PayloadHash(*p);
    if (!hash || *hash != p->Hash) {
      const brova::Result<common::Hash> nodeH = blockchain::HashNode(p->Nodes, p->Attrs);
      brova::log::Lvlf5(
          "_VROOT_ H:%d computed=%x recorded=%x | nodes=%d nodeH=%x | txs=%d txH=%x | names=%d | "
          "committer=%q hashErr=%v",
          h.Height, Head(hash.value_or(common::Hash{}), 6), Head(p->Hash, 6), p->Nodes.size(),
          Head(nodeH.value_or(common::Hash{}), 6), p->TXs.size(), Head(blockchain::HashTX(p->TXs), 6),
          p->Names.size(), Short(p->CommitterID), hash ? brova::Error() : hash.error());
      return refuse("VerifySyncedBlock: payload hash mismatch");
    }
    brova::Error err = blockchain::ReplayCheck(p);
    if (!err) err = verifyOrganizer(s, *p, known);
    if (err) return refuse(brova::Sprintf("VerifySyncedBlock: H_%d %v", h.Height, err));
  }
  // A passive block must be fully determined by its tip: no payload, no signature, and one
  // permitted stamp, so each node can derive the same block.
  if (h.IsPassive()) {
    if (p != nullptr || (block->Signature && !block->Signature->empty())) {
      return refuse("VerifySyncedBlock: liveness block has non-zero fields");
    }
    const int64_t want = PassiveStamp(tip->Head().Timestamp);
    if (h.Timestamp != want) {
      return refuse(brova::Sprintf(
          "VerifySyncedBlock: liveness block H_%d timestamp mismatch: expected %d, got %d", h.Height,
          want, h.Timestamp));
    }
  }
  // The height argument 0 asks for signature checks only, as for a payload with replay references.
  if (active && p != nullptr) {
    if (brova::Error err = payloadTXs(s, *p, 0, known)) {
      return refuse(brova::Sprintf("VerifySyncedBlock: H_%d %v", h.Height, err));
    }
  }
  if (active) {
    // Only an active block without a payload still has an unchecked author signature here, because
    // rowsSigned did not run for it. It is verified alone unless known already holds the same
    // signer, message and signature.
    if (p == nullptr && (known == nullptr || !known->Has(own))) {
      sigErr = utils::VerifyStrofPublic(own.did, own.message, own.signature);
    }
    if (sigErr) {
      return refuse(brova::Sprintf("VerifySyncedBlock: invalid signature for %s: %v", h.NodeID, sigErr));
    }
  }
  return true;
}

void rejectWhy(RoundLayer& s, std::string_view reason) {
  // The reason is passed as an argument and not as the format, so a percent sign inside it is
  // logged as it stands.
  brova::log::Lvlf5("%s", reason);
  s.stuck.setWhy(std::string(reason));
}

std::string stuckWhy(RoundLayer& s) { return s.stuck.why(); }

brova::Error verifyFinalized(RoundLayer& s, const FinalizedPayload& fp) {
  if (blockchain::NoDB.load()) return s.remote->verifyFinalizedAtOC(fp);
  const blockchain::BlockPtr latest = s.Latest();
  // The memo key is built from the payload, the tip and the worker queue. When one of them is
  // absent the record is checked directly and no verdict is kept.
  if (!fp.Payload || !latest || !s.chain) return verifyFinalizedOnce(s, fp);

  std::string row;
  {
    std::shared_lock lock(s.chain->chainLock);
    if (!s.chain->WorkerQueue.empty()) {
      // The comma after each key marks where it ends, so the members a and bc give a different
      // text from ab and c.
      for (const blockchain::WorkerPair& m : s.chain->WorkerQueue[0]) row += m.PK + ",";
    }
  }
  const std::string payload = brova::json::Encode(*fp.Payload);
  const common::Hash tip = blockchain::BlockHash(latest->Head());
  // The signature covers the header's stamp, so a copy with another stamp is another record:
  // without it in the key, such a copy would take the verdict of the one that was signed.
  std::array<uint8_t, 8> stamp{};
  // The stamp is written highest byte first, whatever the machine's byte order: 258 becomes six
  // zero bytes followed by 1 and 2.
  for (size_t i = 0; i < stamp.size(); ++i) {
    stamp[i] = static_cast<uint8_t>(static_cast<uint64_t>(fp.Timestamp) >> (56 - 8 * i));
  }
  // Everything the verdict depends on belongs in the key; a new input to verifyFinalizedOnce must
  // be added here too, or an old verdict could answer for it. The parts are views of locals that
  // live until memoKey has run.
  const std::array<brova::ByteView, 8> parts = {
      MemoView("signed"),          MemoView(payload),
      MemoView(fp.PrevHash),       MemoView(fp.FinalizerNodeID),
      brova::ByteView(fp.Signature), MemoView(tip),
      MemoView(row),               brova::ByteView(stamp.data(), stamp.size())};
  return s.sigMemo.memoDo(fp.Payload->Height, latest->Head().Height,
                          [&] { return verifyFinalizedOnce(s, fp); }, memoKey(parts));
}

}  // namespace service
