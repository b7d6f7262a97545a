// Clock blocks off the chain: the fork store keeps clock blocks whose block builds on a parent
// the node does not hold (at most 64 per height, heights above the tip only) until a sync
// brings the parent, and replays those on the new tip; the fork lines log one "_FORK_" line
// per sender and height.
//
// Thread safety: ForkStore and ForkLines each have their own mutex, held only inside their own
// calls and never while another lock is taken; the replay offers its clock blocks to the
// intake after the store's lock is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

using ForkCBs = std::vector<std::shared_ptr<blockchain::ClockBlock>>;

class ForkStore {
 public:
  // At most this many clock blocks are kept at one height.
  static constexpr size_t kPerHeight = 64;

  // Keeps cb (with a block) under its block hash when the block is above tip: a block hash
  // already held is replaced, a new one is kept while fewer than kPerHeight are held at its
  // height. Every keep first drops the heights at or below tip. True when it was kept.
  bool keep(const std::shared_ptr<blockchain::ClockBlock>& cb, uint32_t tip);
  // Removes and gives the clock blocks kept at h whose block builds on parent.
  ForkCBs take(uint32_t h, const common::Hash& parent);
  // The number of clock blocks kept at h, and of heights held (tests, diagnostics).
  size_t countAt(uint32_t h) const;
  size_t heights() const;

 private:
  mutable std::mutex mu_;
  // guarded by mu_: height -> block hash -> clock block
  std::map<uint32_t, std::map<common::Hash, std::shared_ptr<blockchain::ClockBlock>>> byHeight_;
};

// The senders a "_FORK_" line was written for, at one height.
class ForkLines {
 public:
  // True when the sender was not yet marked at h (and marks it); a new h forgets the senders
  // of the old one.
  bool mark(uint32_t h, const std::string& sender);

 private:
  std::mutex mu_;
  uint32_t height_ = 0;            // guarded by mu_
  std::set<std::string> senders_;  // guarded by mu_
};

// The service's fork store and fork lines.
struct ForkState {
  ForkStore store;
  ForkLines lines;
};

// Keeps cb when its block is above tip (see ForkStore::keep).
void keepForkCB(IntakeLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb, uint32_t tip);
// Removes and gives the clock blocks kept at h whose block builds on parent.
ForkCBs takeForkCBs(IntakeLayer& s, uint32_t h, const common::Hash& parent);
// Offers the clock blocks kept at tip + 1 on the tip again to the intake (handleCB,
// again flag, no peer). Nothing without a tip.
void replayForkCBs(IntakeLayer& s);
// "_FORK_ H:%-5d from %s  its parent %s  our latest H:%d %s (prev %s)", once per sender and
// height.
void logFork(IntakeLayer& s, const blockchain::ClockBlock& cb, const blockchain::BlockPtr& tip);

}  // namespace service
