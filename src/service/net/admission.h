// Receive admission: the memories and rules that decide whether a received message is new.
// The seen-message memory is keyed by the SHA-256 of the exact envelope bytes, each entry
// with the height that decides its expiry (capped at 5 above the tip, so a far-future height
// cannot keep an entry longer than one near the tip); clock blocks have a memory of their
// own. Beside them: the per-round quota of clock-block forwards per author, the claim of the
// round's first clock block, and the sender check (intercomer) of staged items.
//
// Thread safety: every member may be called from any task. mu_ guards the two memories and
// the forward counts, held for one lookup and one store and never while another component is
// called (expiry heights, the tip and the lap statistics are read or told outside it);
// firstMu_ guards the first-block claim alone; the intercomer cache has its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "blockchain/model/records.h"
#include "common/hash.h"
#include "service/net/envelope.h"
#include "service/net/intercomers.h"
#include "service/net/lat_rings.h"
#include "service/net/message_life.h"
#include "service/net/node_view.h"
#include "service/net/round_arrivals.h"

namespace service::net {

class Admission {
 public:
  // Every argument must outlive the admission.
  Admission(const NodeView& node, const MessageLife& life, LatRings& lat,
            RoundArrivals& arrivals);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Whether the identity is in either memory; records nothing.
  bool seenRaw(const common::Hash& key) const;
  // True the first time an identity is offered; records it with seenHeight(m.Height).
  bool admitOncePerMsg(const common::Hash& key, const UDPMessage& m);
  // The same for clock blocks, in their own memory (with seenCap of the block's height); a
  // new one is told to the latency ring and the round arrival log, a repeat to the ring.
  bool admitOncePerCB(const blockchain::ClockBlock& cb, const common::Hash& key);
  // Marks an envelope as seen: own sends (empty bytes are ignored) and items only passed on.
  void cacheSent(ByteView raw, uint32_t h);
  void cacheReceived(ByteView raw, uint32_t h);

  // h, but at most 5 above the tip (h itself without a tip).
  uint32_t seenCap(uint32_t h) const;
  // The largest of seenCap(h), the tip's height and the cleaned height.
  uint32_t seenHeight(uint32_t h) const;

  // One more forward of the clock block's author this round? Never for an author unknown
  // to the address database; the quota is row 0's size + 1 (1 with an empty queue).
  bool admitForwardQuota(const blockchain::ClockBlock& cb);
  // True for the first caller of the round only.
  bool claimFirstCB();
  // The round start: forward counts emptied, the first-block claim cleared.
  void resetRound();
  // Everything forgotten: both memories, the forward counts, the claim (the service's start).
  void reset();
  // The forward counts alone (the cleaning while syncing).
  void resetForwards();

  // The cleaning's expiry: clock blocks once the tip exceeds their height + 2, messages once
  // the cleaned height reaches theirs + 3.
  void cleanSeen(uint32_t tip, uint32_t cleaned);

  // Whether the sender may send staged items (see Intercomers).
  bool intercomer(std::string_view ip, std::string_view id) { return intercomers_.intercomer(ip, id); }

  // The stored expiry heights of an identity.
  std::optional<uint32_t> seenMsgHeight(const common::Hash& key) const;
  std::optional<uint32_t> seenCBHeight(const common::Hash& key) const;

  // The sizes of the message memory, the clock-block memory and the forward counts.
  struct Sizes {
    size_t seenMsgs = 0, unPrvnCBs = 0, fwdCount = 0;
  };
  Sizes sizes() const;

 private:
  void cache(ByteView raw, uint32_t h);

  const NodeView& node_;
  const MessageLife& life_;
  LatRings& lat_;
  RoundArrivals& arrivals_;
  Intercomers intercomers_;

  mutable std::mutex mu_;
  std::unordered_map<common::Hash, uint32_t> seenMsgs_;    // guarded by mu_
  std::unordered_map<common::Hash, uint32_t> unPrvnCBs_;   // guarded by mu_
  std::map<std::string, int64_t, std::less<>> fwdCount_;   // guarded by mu_
  std::mutex firstMu_;
  bool firstCB_ = false;  // guarded by firstMu_
};

}  // namespace service::net
