/*
 * Collects, per envelope key, who delivered a clock block, and turns the collection into file
 * records once a block settles. aubiFirst creates a held copy, aubiDup adds delivery bits to it,
 * and aubiSettle merges the copies that name the settled block, then appends and now and then
 * trims the two files. Counters run alongside under their own lock until aubiLine reports and
 * clears them.
 */
#include "service/payload/aubi_store.h"

#include <utility>

#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"

namespace service {

// The paths are built from d_.dir, not from d, which has been moved from; d_ must therefore stay
// declared before the two files.
AubiStore::AubiStore(Deps d)
    : d_(std::move(d)),
      aubiFile_(d_.dir + "/aubi.col", false),
      wonFile_(d_.dir + "/wonhdr.col", true) {}

void AubiStore::aubiFirst(const blockchain::ClockBlock& cb, std::string_view ip,
                          const std::string& id, const common::Hash& key) {
  const bool noBlk = !cb.Header || !cb.NewBlock || !cb.NewBlock->Header;
  // Looked at only when the block is present, so one envelope never raises both firstNoBlk and
  // firstNoSig.
  const bool noSig = !noBlk && cb.Signature.empty();
  {
    std::lock_guard lock(countMu_);
    ++n_.first;
    if (noBlk) ++n_.firstNoBlk;
    if (noSig) ++n_.firstNoSig;
  }
  if (noBlk || noSig || (d_.holds && !d_.holds())) return;
  const uint8_t bit = d_.ocBit ? d_.ocBit(ip, id) : 0;
  const uint32_t h = cb.NewBlock->Header->Height;
  // Summed in 64 bits so that a tip near the 32-bit limit does not wrap. With the tip at 100,
  // heights up to 164 are held.
  const uint64_t top = uint64_t{d_.tipH ? d_.tipH() : 0} + kAheadMax;
  std::lock_guard lock(aubiMu_);
  auto it = byKey_.find(key);
  // The limits apply to new keys only; a key already held still gains its bit when the map is
  // full.
  if (it == byKey_.end()) {
    if (h > top || byKey_.size() >= kHeldMax) return;
    Copy c;
    c.h = h;
    c.blk = cb.Header->NewBlockHash;
    c.hdr = *cb.Header;
    c.sig = cb.Signature;
    it = byKey_.emplace(key, std::move(c)).first;
  }
  it->second.bits |= bit;
}

void AubiStore::aubiDup(std::string_view ip, const std::string& id, const common::Hash& key) {
  const uint8_t bit = d_.ocBit ? d_.ocBit(ip, id) : 0;
  {
    std::lock_guard lock(countMu_);
    ++n_.dup;
    if (bit == 0) ++n_.dupNoOC;
  }
  if (bit == 0) return;
  std::lock_guard lock(aubiMu_);
  auto it = byKey_.find(key);
  if (it != byKey_.end()) {
    it->second.bits |= bit;
    return;
  }
  // Takes countMu_ while aubiMu_ is held. Code that needs both must use this order, or two tasks
  // could deadlock.
  std::lock_guard counts(countMu_);
  ++n_.dupUnknown;
}

void AubiStore::aubiSettle(const blockchain::BlockPtr& b) {
  if (!b || !b->Header) return;
  const uint32_t h = b->Header->Height;
  const common::Hash won = blockchain::BlockHash(*b->Header);
  std::optional<blockchain::ClockBlockHeader> hdr;
  brova::Bytes sig;
  uint8_t mask = 0;
  bool trim = false;
  {
    std::lock_guard lock(aubiMu_);
    for (auto it = byKey_.begin(); it != byKey_.end();) {
      Copy& c = it->second;
      // Several envelopes can announce the same block. The first one met supplies header and
      // signature, and the masks are joined: bits 1 and 4 give 5. Moving the header out leaves c.h
      // intact for the erase test below.
      if (c.h == h && c.blk == won) {
        if (!hdr) {
          hdr = std::move(c.hdr);
          sig = std::move(c.sig);
        }
        mask |= c.bits;
      }
      it = c.h <= h ? byKey_.erase(it) : std::next(it);
    }
    trim = uint64_t{h} >= uint64_t{cut_} + kTrimEvery;
    if (trim) cut_ = h;
  }
  {
    std::lock_guard lock(countMu_);
    ++n_.settle;
    if (hdr) {
      ++n_.matched;
      ++n_.wonRec;
      if (mask != 0) ++n_.recorded;
    }
  }
  if (hdr) {
    if (std::optional<brova::Bytes> body = aubiEncode(*hdr, sig)) {
      // This append copies the body because the next one moves it away; the two cannot swap places
      // as written.
      if (mask != 0) aubiFile_.append(AUBIRecord{h, mask, *body});
      wonFile_.append(AUBIRecord{h, 0, std::move(*body)});
    }
  }
  if (!trim) return;
  // The +1 makes the window exact: at h = 200000 the trim starts at 70401, leaving 129600 heights.
  if (h > kAubiKeep) aubiKeepFrom(h - kAubiKeep + 1);
  // A gap of 1000 keeps 4880 heights, so at h = 10000 the trim starts at 5121. A missing or zero
  // gap keeps 2880.
  uint32_t keep = (d_.paycheckGap ? d_.paycheckGap(h) : 0) * 2 + 2880;
  if (keep > kWonKeepMax || keep == 0) keep = kWonKeepMax;
  if (keep < h) wonKeepFrom(h - keep + 1);
}

std::string AubiStore::aubiLine(uint32_t h) {
  // Read before countMu_ is taken, since held() locks aubiMu_ and the reverse nesting could
  // deadlock with aubiDup.
  const size_t heldNow = held();
  std::lock_guard lock(countMu_);
  const auto kb = [](uint64_t bytes) { return static_cast<int64_t>(bytes / 1024); };
  std::string line = brova::Sprintf(
      "_AUBI_ H:%d evidence %d KB, won headers %d KB | CB first %d (no block %d, no sig %d) "
      "dup %d (not an OC %d, unknown %d) | held %d | settled %d matched %d recorded %d won %d",
      h, kb(aubiFile_.size()), kb(wonFile_.size()), n_.first, n_.firstNoBlk, n_.firstNoSig,
      n_.dup, n_.dupNoOC, n_.dupUnknown, static_cast<int64_t>(heldNow), n_.settle, n_.matched,
      n_.recorded, n_.wonRec);
  // Cleared under the same lock as the reading, so no count falls between two lines.
  n_ = Counts{};
  return line;
}

std::optional<AubiHeld> AubiStore::aubiHeld(const common::Hash& key) {
  std::lock_guard lock(aubiMu_);
  const auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return AubiHeld{it->second.h, it->second.blk};
}

size_t AubiStore::held() {
  std::lock_guard lock(aubiMu_);
  return byKey_.size();
}

}  // namespace service
