// Clock-block alarms: a full server that finds a block the network builds on failing its own
// check signs a clock block naming that block (Version 0, RelSum the ugly header's hash) and
// carrying the block that should stand at that height instead, and sends it through the
// clock-block relay. An alarm goes out once per better block until the chain has moved more
// than 66 heights past the height it was raised at. A block refused directly on the tip is
// answered with the floor block the centre of the first worker-queue row would write there;
// refused blocks are remembered by height for as long.
//
// Thread safety: Alarms holds two mutexes, one for the raised alarms and one for the refused
// blocks, each held only for its own map work; building, signing and sending run outside
// them. The functions may be called from any task at once; each broadcast runs on a task of
// the service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "blockchain/model/records.h"
#include "common/hash.h"

namespace service {

class RoundLayer;

// How many heights an alarm and a refused block are remembered past the height they were
// noted at.
inline constexpr uint32_t kAlarmKeep = 66;

class Alarms {
 public:
  // The better block's PrevHash and its header hash.
  using alarmKey = std::pair<common::Hash, common::Hash>;

  // Forgets the alarms raised more than 66 heights below tip; then true (and the key is
  // remembered at tip) when no alarm for key is remembered.
  bool alarmOnce(uint32_t tip, const alarmKey& key);

  // Remembers b as the refused block of its height (after forgetting those more than 66
  // heights below it); the reason is logged with it.
  void noteRefusedUgly(const blockchain::BlockPtr& b, const std::string& why);
  // True when the block remembered at b's height is b: its header hash and its bytes (a copy
  // with another payload under the same header is another block).
  bool refusedBefore(const blockchain::BlockPtr& b) const;
  // When the block remembered at h stands on parent: the answer of `then`, asked with the
  // refused blocks' mutex held (it may take one mutex of its own, the only one nested under
  // it); else false.
  bool refusedOnThen(uint32_t h, const common::Hash& parent,
                     const std::function<bool()>& then) const;

 private:
  std::mutex sentMu_;
  std::map<alarmKey, uint32_t> sent_;  // guarded by sentMu_
  mutable std::mutex uglyMu_;
  std::map<uint32_t, blockchain::BlockPtr> refusedUgly_;  // guarded by uglyMu_
};

// The floor block on `parent`: no payload, no signature, the passive header at the next
// height one height spacing later in the parent's own stamp unit, authored by `centre`.
blockchain::BlockPtr floorBlockOn(const blockchain::Block& parent, const std::string& centre);

// The alarm with better block b against ugly, signed with the node's key; null (after
// "_ALARM_ not sent: sign: %v") when it cannot be signed.
std::shared_ptr<blockchain::ClockBlock> buildAlarm(RoundLayer& s, const blockchain::BlockPtr& b,
                                                   const blockchain::Block& ugly);

// Sends the alarm to the clock-block receivers as the node's own and logs the count.
void pushAlarm(RoundLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb);

// Raises an alarm: null without a tip, for a better block alarmed before, or when signing
// fails; otherwise the signed alarm, whose broadcast has been started on a task.
std::shared_ptr<blockchain::ClockBlock> alarm(RoundLayer& s, Alarms& a,
                                              const blockchain::BlockPtr& b,
                                              const blockchain::BlockPtr& ugly);

// The alarm against a block refused directly on the tip, with the floor block the centre of
// the first worker-queue row builds there; null when bad does not stand on the tip, the
// queue has no centre, or bad is that floor block.
std::shared_ptr<blockchain::ClockBlock> alarmRefused(RoundLayer& s, Alarms& a,
                                                     const blockchain::BlockPtr& bad);

}  // namespace service
