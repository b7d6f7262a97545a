/*
 * Turns tested co-signatures into lines of the evidence file and reads them back for a claim. On a
 * full server noteOCSig files a co-signature of the won block or parks one for a height above in
 * cand_; settleEvidence then moves the won height to the appended block, files that block's parked
 * co-signatures and discards what the height has passed. evidenceFor reads the file, runSigs
 * aggregates signatures from such a map, and pruneEvidence cuts off the paid heights. Each public
 * member that takes mu_ calls loadEvidence next, before it touches the state or the file.
 */
#include "service/payload/online_evidence.h"

#include <unistd.h>

#include <limits>
#include <utility>

#include "blockchain/model/column_entry.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/log/log.h"
#include "service/payload/evidence_file.h"

namespace service {

namespace {

constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();

// Drops the entries below h.
template <class Map>
void dropBelow(Map& m, uint32_t h) {
  // lower_bound stops at h itself, so the entry of h stays; dropThrough uses upper_bound and takes
  // h as well.
  m.erase(m.begin(), m.lower_bound(h));
}
// Drops the entries at or below h.
template <class Map>
void dropThrough(Map& m, uint32_t h) {
  m.erase(m.begin(), m.upper_bound(h));
}

}  // namespace

OnlineEvidence::OnlineEvidence(Deps d) : d_(std::move(d)) {}

// Does its work on the first call only, so callers can run it ahead of every access. An unlink
// that fails, as when there is no file, just gives no log line.
void OnlineEvidence::loadEvidence() {
  if (loaded_) return;
  loaded_ = true;
  if (::unlink(evidencePath().c_str()) == 0) {
    brova::log::Lvlf5("_CELL_ started: evidence file of the last run deleted, a new period starts");
  }
  cand_.clear();
  wrote_.clear();
  rej_.clear();
  signed_.clear();
}

// With wonH_ at 100 the window is 100 to 103. The sum is taken in 64 bits because in 32 bits a won
// height near the top would wrap and shut out the heights above it.
bool OnlineEvidence::inWindow(uint32_t h) const {
  return h == wonH_ || (h > wonH_ && uint64_t{h} <= uint64_t{wonH_} + kAhead);
}

void OnlineEvidence::noteRejLocked(uint32_t h, const std::string& why) {
  if (inWindow(h)) ++rej_[h][why];
}

void OnlineEvidence::noteRej(uint32_t h, const std::string& why) {
  std::lock_guard lock(mu_);
  loadEvidence();
  noteRejLocked(h, why);
}

bool OnlineEvidence::noteOCSig(uint32_t h, const common::Hash& hash, const std::string& oc,
                               brova::ByteView sig) {
  const std::shared_ptr<const utils::BlsSign> sign = d_.sign ? d_.sign() : nullptr;
  if (oc.empty() || !sign) return false;
  const std::shared_ptr<blockchain::Node> row = d_.ownRow ? d_.ownRow() : nullptr;
  if (!row) return false;
  bool inColumn = false;
  if (row->Connectors) {
    for (const std::string& entry : *row->Connectors) {
      const std::string id = blockchain::ColEntryID(entry);
      if (!id.empty() && id == oc) {
        inColumn = true;
        break;
      }
    }
  }
  if (!inColumn) {
    // noteRej takes mu_ itself, so both refusals must be counted before this function locks it; a
    // std::mutex cannot be locked twice by one thread.
    noteRej(h, "notcol");
    return false;
  }
  const common::Hash msg = blockchain::CellMsg(h, d_.me ? d_.me() : "", oc, hash);
  if (sign->VerifyStrofPublic(oc, msg, sig)) {
    noteRej(h, "badoc");
    return false;
  }
  // The tip is read before the lock: the chain's locks come before this one.
  const blockchain::BlockPtr tip = d_.full && d_.tip ? d_.tip() : nullptr;
  std::lock_guard lock(mu_);
  loadEvidence();
  if (!d_.full) {
    // A client has no settle step, so the highest height seen acts as the won height. began_ lets
    // the first co-signature set it even at height 0, where wonH_ < h does not hold. A later one
    // for a lower height leaves the won height alone and is still passed on for writing.
    if (wonH_ < h || !began_) {
      began_ = true;
      wrote_.clear();
      wonH_ = h;
      won_ = hash;
      // Heights the won height passed are never counted again.
      dropBelow(rej_, h);
      dropBelow(signed_, h);
    }
    (void)evidenceWrite(h, hash, oc, sig);
    return true;
  }
  // Until a won height is known the tip's height stands in for it, which opens the candidate
  // window just above the tip.
  if (wonH_ == 0 && tip && tip->Header) wonH_ = tip->Header->Height;
  if (h == wonH_ && wonH_ != 0) {
    // At the won height the answer is true for another block's hash too, but only the won block's
    // co-signature goes to the file.
    if (hash == won_) (void)evidenceWrite(h, won_, oc, sig);
    return true;
  }
  if (h > wonH_ && uint64_t{h} <= uint64_t{wonH_} + kAhead) {
    CandOfHeight& at = cand_[h];
    auto blk = at.find(hash);
    if (blk == at.end()) {
      // The bound applies to new hashes alone: a block already held goes on accepting signers when
      // the height is full.
      if (at.size() >= kCandBlocksMax) return false;
      blk = at.emplace(hash, std::map<std::string, brova::Bytes>{}).first;
    }
    // emplace keeps the first signature of a signer for this block; a repeat changes nothing and
    // still returns true.
    blk->second.emplace(oc, brova::Bytes(sig.begin(), sig.end()));
    return true;
  }
  return false;
}

bool OnlineEvidence::evidenceWrite(uint32_t h, const common::Hash& hash, const std::string& oc,
                                   brova::ByteView sig) {
  std::string key = brova::HexEncode(hash) + "|" + oc;
  // A repeat of the same block and signer writes no second line until wrote_ is next cleared.
  if (!wrote_.insert(std::move(key)).second) return false;
  (void)appendEvidenceLine(evidencePath(), evidenceLine(h, hash, oc, sig));
  return true;
}

void OnlineEvidence::noteSigned(uint32_t h, const std::string& centre) {
  std::lock_guard lock(mu_);
  loadEvidence();
  signed_[h].insert(centre);
}

void OnlineEvidence::settleEvidence(const blockchain::BlockPtr& b) {
  if (!b || !b->Header) return;
  const std::shared_ptr<blockchain::Node> row = d_.ownRow ? d_.ownRow() : nullptr;
  std::lock_guard lock(mu_);
  loadEvidence();
  const uint32_t h = b->Header->Height;
  const common::Hash hash = blockchain::BlockHash(*b->Header);
  // The won height follows the appended block, downwards too. wrote_ is emptied before the
  // candidates are filed, so logCell is shown this block's signers alone.
  wonH_ = h;
  won_ = hash;
  wrote_.clear();
  if (d_.settleFirstSeen) d_.settleFirstSeen(b);
  const auto at = cand_.find(h);
  if (at != cand_.end()) {
    const auto blk = at->second.find(hash);
    if (blk != at->second.end()) {
      for (const auto& [oc, sig] : blk->second) (void)evidenceWrite(h, hash, oc, sig);
    }
  }
  const auto rej = rej_.find(h);
  const auto sig = signed_.find(h);
  // The view holds pointers into the three maps, so the drops have to come after this call.
  logCell(CellView{.h = h,
                   .won = hash,
                   .row = row.get(),
                   .wrote = &wrote_,
                   .cand = at == cand_.end() ? nullptr : &at->second,
                   .rej = rej == rej_.end() ? nullptr : &rej->second,
                   .signedFor = sig == signed_.end() ? nullptr : &sig->second});
  dropThrough(cand_, h);
  dropThrough(rej_, h);
  dropThrough(signed_, h);
}

blockchain::EvidenceByHeight OnlineEvidence::evidenceFor(uint32_t f, uint32_t to) {
  std::lock_guard lock(mu_);
  loadEvidence();
  return readEvidenceFile(evidencePath(), f, to);
}

brova::Result<brova::Bytes> OnlineEvidence::runSigs(
    const std::vector<blockchain::CellRun>& runs, const blockchain::EvidenceByHeight& ev) const {
  std::vector<brova::Bytes> sigs;
  for (const blockchain::CellRun& run : runs) {
    // Runs are inclusive at both ends, 5 to 7 giving three signatures; a start past the end gives
    // none. One height without a block, or without the signer's evidence for that block's hash,
    // fails the whole call.
    if (run.Start > run.End) continue;
    for (uint32_t x = run.Start;; ++x) {
      const blockchain::BlockPtr b = d_.blockAt ? d_.blockAt(x) : nullptr;
      if (!b || !b->Header) return brova::Fail(brova::Errorf("H_%d not on the chain", x));
      const common::Hash hash = blockchain::BlockHash(*b->Header);
      const blockchain::Evidence* found = nullptr;
      if (const auto it = ev.find(x); it != ev.end()) {
        for (const blockchain::Evidence& e : it->second) {
          if (e.OC == run.OC && e.Hash == hash) {
            found = &e;
            break;
          }
        }
      }
      if (found == nullptr) {
        return brova::Fail(
            brova::Errorf("no signature of %s at H_%d", run.OC.substr(0, 8), x));
      }
      sigs.push_back(found->Sig);
      // The loop leaves before the increment because at the top height ++x would wrap to 0 and
      // never pass the end.
      if (x == run.End || x == kTop) break;
    }
  }
  if (sigs.empty()) return brova::Bytes{};
  return utils::AggregateSigs(sigs);
}

void OnlineEvidence::pruneEvidence(uint32_t paid) {
  // Everything through the top height is paid: keeping "from paid + 1" would keep all.
  const bool all = paid == kTop;
  if (d_.keepFirstSeenFrom) d_.keepFirstSeenFrom(all ? kTop : paid + 1);
  // One hold of the lock spans the read and the rewrite; a co-signature appended between them
  // would be lost.
  std::lock_guard lock(mu_);
  loadEvidence();
  const blockchain::EvidenceByHeight left =
      all ? blockchain::EvidenceByHeight{} : readEvidenceFile(evidencePath(), paid + 1, kTop);
  rewriteEvidence(evidencePath(), left);
}

}  // namespace service
