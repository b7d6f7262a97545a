// The node's stuck memory: the last refusal reason of a block check, the distinct peers whose
// block at one height was refused, and the hold that keeps the sync guard from asking again
// for a height three peers have offered in vain.
//
// Thread safety: every member may be called from any task; a leaf mutex guards the fields
// for a few reads or writes.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "brova/base/clock.h"

namespace service {

// The stuck memory of the process.
class Stuck {
 public:
  // The last refusal reason ("" before any).
  void setWhy(std::string why);
  std::string why() const;

  // Counts a refusal of the block at h offered by peer: another height starts a new count
  // and disarms the hold; a third distinct peer at the same height arms it.
  void noteReject(uint32_t h, const std::string& peer, brova::MonoTime now);
  // True while the hold is armed, target is at or above its height and less than `window`
  // has passed since the last refusal.
  bool hold(uint32_t target, brova::MonoTime now, brova::Duration window) const;

 private:
  mutable std::mutex mu_;
  std::string why_;             // guarded by mu_
  uint32_t h_ = 0;              // guarded by mu_
  std::set<std::string> from_;  // guarded by mu_
  bool on_ = false;             // guarded by mu_
  brova::MonoTime tried_{};     // guarded by mu_
};

}  // namespace service
