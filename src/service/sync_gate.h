// The gate of synced blocks: every block that reaches this node through a sync, the cache of
// rival blocks or a split decision passes here before it may join the chain. A copy of the
// block already held is recognised (ErrBlockExists), a block at an occupied height goes to the
// split handling (the forkOpen seam), and a block for the next height goes through fork
// choice, the full check of a synced block and the append (applyReal). A refused block never
// stays half applied: the chain is rolled back to the height below it.
//
// Beside the gate, the node's stuck memory: the last refusal reason, the distinct peers whose
// block at one height was refused, and the hold that keeps the sync guard from asking again
// for a height three peers have offered in vain; and the text of the last failed sync run.
//
// Thread safety: the gate runs on the task of whoever applies the block; chain changes are
// serialised by the chain's own locks, never held here across a check. Stuck and Stall each
// guard themselves with a leaf mutex held for a few field reads or writes.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "service/forward.h"

namespace service {

// "block already exists": the offered block is the one held at its height. Compare with Is().
const brova::Error& ErrBlockExists();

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

// The text of the last failed sync run.
class Stall {
 public:
  void note(std::string text);
  std::string err() const;

 private:
  mutable std::mutex mu_;
  std::string err_;  // guarded by mu_
};

// The gate; from names the source: the peer's node ID, or "cache".
brova::Error applySyncedBlock(Service& s, const blockchain::BlockPtr& b, const std::string& from);
// Fork choice, check and append of a block that is no copy of a held one.
brova::Error applyReal(Service& s, const blockchain::BlockPtr& b, const std::string& from);

// The stuck memory through the service's clock and timing table.
void noteReject(Service& s, uint32_t h, const std::string& peer);
bool stuckHold(Service& s, uint32_t target);
void noteSyncErr(Service& s, std::string_view text);

}  // namespace service
