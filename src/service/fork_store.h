// Clock blocks off the chain: the fork store keeps clock blocks whose block builds on a parent
// the node does not hold (at most 64 per height, heights above the tip only) until a sync
// brings the parent, and replays those on the new tip; the fork lines log one "_FORK_" line
// per sender and height.
//
// Thread safety: each structure has its own lock, held only inside its own calls.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "blockchain/model/records.h"
#include "common/hash.h"
#include "service/forward.h"

namespace service {

// Keeps cb when its block is above tip (see above); on every keep the heights at or below the
// tip are dropped first.
void keepForkCB(Service& s, const std::shared_ptr<blockchain::ClockBlock>& cb, uint32_t tip);
// Removes and gives the clock blocks kept at h whose block builds on parent.
std::vector<std::shared_ptr<blockchain::ClockBlock>> takeForkCBs(Service& s, uint32_t h,
                                                                 const common::Hash& parent);
// Offers the clock blocks kept at tip + 1 on the tip again (again flag, no peer).
void replayForkCBs(Service& s);
// "_FORK_ H:%-5d from %s  its parent %s  our latest H:%d %s (prev %s)", once per sender and
// height.
void logFork(Service& s, const blockchain::ClockBlock& cb, const blockchain::BlockPtr& tip);

}  // namespace service
