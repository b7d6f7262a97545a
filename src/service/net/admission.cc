/*
 * Decides whether a message is new by inserting its hash into a map: the insert's own result is
 * the answer, so of two tasks offering the same key only one is told it is new. Each entry carries
 * a height, which cleanSeen later compares with the tip or the cleaned height to drop it. Heights
 * and the worker queue are read before mu_ is taken, and the latency rings and arrival log are
 * told after it is released, so no other component runs under the lock.
 */
#include "service/net/admission.h"

#include <algorithm>

#include "brova/log/log.h"

namespace service::net {

namespace {
// How far above the tip an expiry height may reach.
constexpr uint32_t kSeenAhead = 5;
// The cleaning keeps clock blocks this many heights below the tip, messages this many below
// the cleaned height.
constexpr uint32_t kCBKeep = 2;
constexpr uint32_t kMsgKeep = 3;
}  // namespace

Admission::Admission(const NodeView& node, const MessageLife& life, LatRings& lat,
                     RoundArrivals& arrivals)
    : node_(node), life_(life), lat_(lat), arrivals_(arrivals), intercomers_(node) {}

bool Admission::seenRaw(const common::Hash& key) const {
  std::lock_guard lock(mu_);
  return seenMsgs_.contains(key) || unPrvnCBs_.contains(key);
}

// With the tip at 100, height 5000 is stored as 105 and height 90 stays 90. The sum is made in 64
// bits so that a tip near the 32-bit limit cannot wrap to a small cap.
uint32_t Admission::seenCap(uint32_t h) const {
  const std::optional<uint32_t> tip = node_.tipHeight();
  if (!tip) return h;
  const uint64_t cap = static_cast<uint64_t>(*tip) + kSeenAhead;
  return static_cast<uint32_t>(std::min<uint64_t>(h, cap));
}

// The lower bounds keep a message of an old height from expiring at once: with tip 100 and cleaned
// height 98, a message of height 90 is stored at 100 and lasts until the cleaned height reaches
// 103.
uint32_t Admission::seenHeight(uint32_t h) const {
  return std::max({seenCap(h), node_.tipHeight().value_or(0), life_.cleanedAt()});
}

bool Admission::admitOncePerMsg(const common::Hash& key, const UDPMessage& m) {
  const uint32_t h = seenHeight(m.Height);
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so a repeat does not move its expiry height; cache, by
  // contrast, overwrites it.
  return seenMsgs_.emplace(key, h).second;
}

bool Admission::admitOncePerCB(const blockchain::ClockBlock& cb, const common::Hash& key) {
  // A malformed block is refused before anything is recorded, so it counts neither as new nor as a
  // repeat.
  if (cb.Header == nullptr || cb.NewBlock == nullptr || cb.NewBlock->Header == nullptr) {
    brova::log::Lvl5("admitOncePerCB: malformed cb (nil header/block) — dropping");
    return false;
  }
  const uint32_t h = seenCap(cb.NewBlock->Header->Height);
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    fresh = unPrvnCBs_.emplace(key, h).second;
  }
  lat_.latNote(cb, fresh);
  if (fresh) arrivals_.cbNoteArrival(cb);
  return fresh;
}

void Admission::cache(ByteView raw, uint32_t h) {
  const common::Hash key = envelopeID(raw);
  const uint32_t at = seenHeight(h);
  std::lock_guard lock(mu_);
  seenMsgs_[key] = at;
}

void Admission::cacheSent(ByteView raw, uint32_t h) {
  if (raw.empty()) return;
  cache(raw, h);
}

void Admission::cacheReceived(ByteView raw, uint32_t h) { cache(raw, h); }

// With three entries in row 0 the quota is 4: four calls for an author succeed and the fifth is
// refused until the counts are reset. Unknown authors return before the map is touched, so they
// leave no entries.
bool Admission::admitForwardQuota(const blockchain::ClockBlock& cb) {
  if (cb.Header == nullptr) return false;
  const std::string& author = cb.Header->NodeID;
  if (!node_.addressKnown(author)) return false;
  const WorkerQueueRows queue = node_.workerQueue();
  const int64_t quota = queue.empty() ? 1 : static_cast<int64_t>(queue[0].size()) + 1;
  std::lock_guard lock(mu_);
  auto it = fwdCount_.find(author);
  if (it == fwdCount_.end()) it = fwdCount_.emplace(author, 0).first;
  if (it->second >= quota) return false;
  ++it->second;
  return true;
}

bool Admission::claimFirstCB() {
  std::lock_guard lock(firstMu_);
  if (firstCB_) return false;
  firstCB_ = true;
  return true;
}

// The two locks are taken one after the other, never nested, so there is no lock order to keep.
void Admission::resetRound() {
  resetForwards();
  std::lock_guard lock(firstMu_);
  firstCB_ = false;
}

void Admission::reset() {
  {
    std::lock_guard lock(mu_);
    seenMsgs_.clear();
    unPrvnCBs_.clear();
  }
  resetRound();
}

void Admission::resetForwards() {
  std::lock_guard lock(mu_);
  fwdCount_.clear();
}

// A clock block stored at 100 is kept at tip 102 and dropped at 103. A message stored at 100 is
// kept at cleaned height 102 and dropped at 103.
void Admission::cleanSeen(uint32_t tip, uint32_t cleaned) {
  std::lock_guard lock(mu_);
  std::erase_if(unPrvnCBs_, [&](const auto& e) {
    return static_cast<uint64_t>(tip) > static_cast<uint64_t>(e.second) + kCBKeep;
  });
  std::erase_if(seenMsgs_, [&](const auto& e) {
    return static_cast<uint64_t>(cleaned) >= static_cast<uint64_t>(e.second) + kMsgKeep;
  });
}

std::optional<uint32_t> Admission::seenMsgHeight(const common::Hash& key) const {
  std::lock_guard lock(mu_);
  auto it = seenMsgs_.find(key);
  if (it == seenMsgs_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> Admission::seenCBHeight(const common::Hash& key) const {
  std::lock_guard lock(mu_);
  auto it = unPrvnCBs_.find(key);
  if (it == unPrvnCBs_.end()) return std::nullopt;
  return it->second;
}

Admission::Sizes Admission::sizes() const {
  std::lock_guard lock(mu_);
  return {seenMsgs_.size(), unPrvnCBs_.size(), fwdCount_.size()};
}

}  // namespace service::net
