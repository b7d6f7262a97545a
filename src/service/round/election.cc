/*
 * Carries one height from candidate to stored block. The candidate is built from the pool's best
 * record, wrapped and signed as a clock block, and put into s.CBs beside those of the other nodes;
 * the election ranks the blocks in that list, and its winner is checked, written and followed by
 * the queue shift. The pool is read under s.mu and the list under s.cbMu, and both locks are
 * released before blocks are built, ranked or sent. sendClockMessage has to run before
 * selectMostBeautiful for this node's own candidate to take part.
 */
#include "service/round/election.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "blockchain/handle/clock_header.h"
#include "blockchain/model/beauty.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/round/round_layer.h"
#include "service/round/verification.h"
#include "utils/short_form.h"

namespace service {
namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::Payload;
using utils::Short;

// The first n bytes of a byte string, for "%x".
brova::Bytes Head(brova::ByteView b, size_t n) {
  // The length is clamped, so a string shorter than n comes back whole instead of being read past
  // its end.
  return brova::Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}
brova::Bytes Head(const common::Hash& h, size_t n) { return Head(brova::ByteView(h.data(), h.size()), n); }

std::string ShortHash(const common::Hash& h) { return Short(h.String()); }

// Rows, transactions and name transactions of the payload; -1 without one.
int64_t Score(const Payload* p) {
  // Used for the log alone: 2 rows, 3 transactions and 1 name give 6, while an empty payload gives
  // 0 and so stays distinct from an absent one.
  if (p == nullptr) return -1;
  return static_cast<int64_t>(p->Nodes.size() + p->TXs.size() + p->Names.size());
}

// The vote filter shared by the election and its log line, so both look at the same candidates; a
// null entry or one without a block is not on the tip.
bool OnTip(const blockchain::ClockBlock* cb, const common::Hash& tipHash) {
  return cb != nullptr && cb->NewBlock && cb->NewBlock->Head().PrevHash == tipHash;
}

// This node's signature over the clock block's hash.
brova::Result<brova::Bytes> SignCB(RoundLayer& s, const blockchain::ClockBlock& cb) {
  if (!s.sign) return brova::Fail(brova::Error::New("this node has no BN256 key"));
  brova::Result<common::Hash> hash = blockchain::BlockHash(cb);
  if (!hash) return brova::Fail(hash.error());
  return s.sign->Sign(brova::ByteView(hash->data(), hash->size()));
}

}  // namespace

BlockPtr buildBlockFromBest(RoundLayer& s, const BlockPtr& tip) {
  if (!tip) return nullptr;
  // Fetched before s.mu is taken; it serves localBest and, further down, as the author of the
  // fallback block.
  const std::string centre = wqCentre(s);
  FinalizedPayload best;
  {
    std::lock_guard lock(s.mu);
    best = localBest(s, tip, centre);
  }
  const uint32_t h = tip->Head().Height + 1;
  const common::Hash prev = blockchain::BlockHash(*tip);
  auto b = std::make_shared<Block>();
  // One height spacing on in the tip's own unit: seconds for early stamps, else nanoseconds.
  *b->Header = blockchain::PassiveHeader(h, blockchain::TsAddMs(tip->Head().Timestamp,
                                                                timing::Ms(timing::kHeightSpacing)),
                                         prev, best.FinalizerNodeID);
  // The block starts out passive and becomes active only if the best record has a payload and an
  // active header can be made from it.
  if (best.Payload) {
    brova::Result<blockchain::BlockHeader> active = blockchain::ActiveHeader(
        h, *best.Payload, best.FinalizerNodeID, best.Timestamp, prev);
    // Header, signature and payload are replaced together, so a block that stays passive carries
    // neither the record's signature nor its payload. In the failure branch the author must change
    // too, because the passive header was made with the record's finalizer.
    if (active) {
      *b->Header = std::move(*active);
      b->Signature = best.Signature;
      b->Payload = best.Payload;
    } else {
      // A passive block stands only when authored by the centre, as every floor block is.
      brova::log::Lvlf5("buildBlockFromBest: H_%d active header: %v — floor block instead", h,
                        active.error());
      b->Header->NodeID = centre;
    }
  }
  return b;
}

int comparePayload(const Payload* a, const Payload* b) {
  // OrgCompare gets two present payloads only; the mixed cases are settled here, so (p, null)
  // gives 1, (null, p) gives -1 and two nulls give 0.
  if (a != nullptr && b != nullptr) return blockchain::OrgCompare(a, b);
  if (a == nullptr && b == nullptr) return 0;
  return a != nullptr ? 1 : -1;
}

void sendClockMessage(RoundLayer& s, const BlockPtr& block) {
  if (!block) {
    brova::log::Lvl5("sendClockMessage: block is nil");
    return;
  }
  if (!s.Latest()) {
    brova::log::Lvl5("sendClockMessage: latest block is nil — refused");
    return;
  }
  // The clock header carries this node's UDP address, which is taken from its own row; without the
  // row nothing is signed, kept or sent.
  const std::shared_ptr<blockchain::Node> row = ownRow(s);
  if (!row) {
    brova::log::Lvl5("sendClockMessage: own row not found, cannot set Address");
    return;
  }
  auto cb = std::make_shared<blockchain::ClockBlock>();
  cb->NewBlock = block;
  *cb->Header = blockchain::NewClockBlockHeader(*s.chain, s.NodeID(), row->UDPAddr(), *block,
                                                s.netClock.cbTimestamp(), s.IsFullServer());
  const uint32_t h = block->Head().Height;
  // The proofs belong to the height below the block. Height 0 has none below it, and h - 1 would
  // wrap to 4294967295 there.
  const std::vector<blockchain::Attend> proofs =
      h == 0 ? std::vector<blockchain::Attend>{} : orgProofs(s, h - 1);
  cb->Header->OrgSigs.assign(proofs.begin(), proofs.end());
  const Payload* p = block->Payload.get();
  cb->Counts.OrgSigs = static_cast<int64_t>(proofs.size());
  if (p != nullptr) {
    cb->Counts.PKs = static_cast<int64_t>(p->Nodes.size());
    cb->Counts.TXs = static_cast<int64_t>(p->TXs.size());
    cb->Counts.NMs = static_cast<int64_t>(p->Names.size());
  }
  brova::log::Lvlf5(
      "_CBMAT_ H:%d ts=%d csig=%d fsig=%d prev=%d || counts(not hashed): orgsigs=%d pks=%d "
      "txs=%d nms=%d || header: %s",
      h, block->Head().Timestamp, p != nullptr ? p->CommitterSig.size() : 0,
      block->Signature ? block->Signature->size() : 0, 32, cb->Counts.OrgSigs, cb->Counts.PKs,
      cb->Counts.TXs, cb->Counts.NMs, proofs.empty() ? "no proof" : "proofs inside, counts outside");

  // Signed only after the header has its proofs, since the signature is made over the clock
  // block's hash. A failure here returns before the list is touched, so no unsigned clock block of
  // ours enters the election.
  brova::Result<brova::Bytes> sig = SignCB(s, *cb);
  if (!sig) {
    brova::log::Lvlf5("sendClockMessage: failed to sign ClockBlock: %v", sig.error());
    return;
  }
  cb->Signature = std::move(*sig);
  {
    // Kept before it is sent, so our own candidate stands in the election whatever becomes of the
    // sending. The lock ends with this scope and is not held during sendCB.
    std::lock_guard lock(s.cbMu);
    s.CBs.push_back(cb);
  }
  sendCB(s, cb, "", "");
}

BlockPtr selectMostBeautiful(RoundLayer& s, const BlockPtr& tip) {
  if (!tip) {
    brova::log::Lvl5("selectMostBeautiful: latest block is nil — refused");
    return nullptr;
  }
  ClockBlockList cbs;
  {
    // The election works on this copy; clock blocks that arrive from here on are not seen by this
    // run.
    std::lock_guard lock(s.cbMu);
    cbs = s.CBs;
  }
  const common::Hash tipHash = blockchain::BlockHash(*tip);
  const uint32_t tipH = tip->Head().Height;
  // The votes are counted for the log and do not choose the winner: a block named by one clock
  // block beats a block named by five if GlobalBetter ranks it higher.
  std::map<common::Hash, int> votes;
  BlockPtr best;
  int onTip = 0;
  for (const auto& cb : cbs) {
    if (!OnTip(cb.get(), tipHash)) continue;
    ++onTip;
    ++votes[blockchain::BlockHash(*cb->NewBlock)];
    // Of equals the earlier stays: every node that heard the same order elects alike.
    if (!best || blockchain::GlobalBetter(*cb->NewBlock, *best)) best = cb->NewBlock;
  }
  // Whatever failed OnTip: with 7 clock blocks of which 5 build on the tip, this is 2.
  const int otherParent = static_cast<int>(cbs.size()) - onTip;
  logElect(s, tip, cbs, best);
  if (otherParent > 0) {
    brova::log::Lvlf5("runMajority_Bad_Votes: %d of %d CBs built_on_forks_not_counted, H_%d",
                      otherParent, cbs.size(), tipH);
  }
  if (best) {
    const common::Hash hash = blockchain::BlockHash(*best);
    brova::log::Lvlf5("runMajority_Reach: Block %x has %d / %d, for_H_%d", Head(hash, 2),
                      votes[hash], cbs.size(), tipH);
    logMaj(s, tip, best, onTip, otherParent, false);
    return best;
  }
  // Reached only when no clock block builds on our tip. If ownH1 holds, this node makes the block
  // itself; otherwise the result is null, which ConfirmBlock ignores.
  if (ownH1(s)) {
    BlockPtr floor = buildBlockFromBest(s, tip);
    brova::log::Lvlf5("runMajority_Floor: no CB on our latest, H_%d — writing floor block by %s",
                      tipH + 1, Short(floor->Head().NodeID));
    logMaj(s, tip, floor, onTip, otherParent, true);
    return floor;
  }
  logMaj(s, tip, nullptr, onTip, otherParent, true);
  return nullptr;
}

void logElect(RoundLayer&, const BlockPtr& tip, const ClockBlockList& cbs, const BlockPtr& best) {
  if (!tip) return;
  const common::Hash tipHash = blockchain::BlockHash(*tip);
  std::set<common::Hash> seen;
  std::string entries;
  for (const auto& cb : cbs) {
    if (!OnTip(cb.get(), tipHash)) continue;
    const Block& b = *cb->NewBlock;
    const common::Hash hash = blockchain::BlockHash(b);
    // Several clock blocks may carry the same block; it is listed once, so 5 clock blocks over 2
    // different blocks print "cands 2".
    if (!seen.insert(hash).second) continue;
    const Payload* p = b.Payload.get();
    const std::string payloadHash = p != nullptr ? brova::Sprintf("%x", Head(p->Hash, 4)) : "-";
    const std::string sig = b.Signature && b.Signature->size() > 3
                                ? brova::Sprintf("%x", Head(*b.Signature, 4))
                                : "-";
    entries += brova::Sprintf(" | %s s%d t%s g%s %s", ShortHash(hash), Score(p), payloadHash, sig,
                              Short(b.Head().NodeID));
  }
  brova::log::Lvlf5("_ELECT_ H:%d on %s cands %d%s | elected %s", tip->Head().Height + 1,
                    ShortHash(tipHash), seen.size(), entries,
                    best ? ShortHash(blockchain::BlockHash(*best)) : "-");
}

void ConfirmBlock(RoundLayer& s, const BlockPtr& block) {
  if (!block) return;
  const uint32_t h = block->Head().Height;
  // The elected block has to pass the check used for synced blocks before it is written, even when
  // this node built it. The check compares against the tip, so without a tip the block goes
  // straight to the write.
  if (const BlockPtr tip = s.Latest(); tip && block->Header) {
    if (!VerifySyncedBlock(s, block, tip)) {
      brova::log::Lvlf5("_WRITE_ H:%-6d refused: our own block %x fails the joiner check: %s", h,
                        Head(blockchain::BlockHash(*block), 4), stuckWhy(s));
      return;
    }
  }
  // The write comes before the queue shift: a refused block returns here, and the worker queue
  // does not move ahead of the chain on disk.
  if (!s.writeBlockToDisk(block)) {
    brova::log::Lvlf5("_WRITE_ H:%-6d refused — not on the disk's top (a sync?)", h);
    return;
  }
  // A draw error is logged there and leaves the queue; the block stands written.
  (void)blockchain::ChangeEpoch(*s.chain, block);
}

}  // namespace service
