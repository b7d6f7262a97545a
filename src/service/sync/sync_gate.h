// The gate of synced blocks: every block that reaches this node through a sync, the cache of
// rival blocks or a split decision passes here before it may join the chain. A copy of the
// block already held is recognised (ErrBlockExists), a block at an occupied height goes to the
// split handling (ForkJudgement::forkOpen), and a block for the next height goes through fork
// choice, the full check of a synced block and the append (applyReal). A refused block never
// stays half applied: the chain is rolled back to the height below it.
//
// Beside the gate, the text of the last failed sync run, and the stuck memory's notes and
// hold through the service's clock and timing table (round/stuck.h).
//
// Thread safety: the gate runs on the task of whoever applies the block; chain changes are
// serialised by the chain's own locks, never held here across a check. Stall guards itself
// with a leaf mutex held for a few field reads or writes.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "service/core/forward.h"
#include "service/round/stuck.h"
#include "utils/verified_sigs.h"

namespace service {

// "block already exists": the offered block is the one held at its height. Compare with Is().
const brova::Error& ErrBlockExists();

// The text of the last failed sync run.
class Stall {
 public:
  void note(std::string text);
  std::string err() const;

 private:
  mutable std::mutex mu_;
  std::string err_;  // guarded by mu_
};

// The gate; from names the source: the peer's node ID, or "cache". The check of the block
// passes over a signature whose exact triple `known` holds (found valid already).
brova::Error applySyncedBlock(SyncLayer& s, const blockchain::BlockPtr& b, const std::string& from,
                              const utils::VerifiedSigs* known = nullptr);
// Fork choice, check and append of a block that is no copy of a held one.
brova::Error applyReal(SyncLayer& s, const blockchain::BlockPtr& b, const std::string& from,
                       const utils::VerifiedSigs* known = nullptr);

// What a group of blocks did at the gate: the blocks gone through (appended or held already)
// before the first other error, whether one was appended, and that error.
struct GroupOutcome {
  size_t taken = 0;
  bool applied = false;
  brova::Error err;
};
// Blocks in order through the gate, the signatures of all of them checked together first
// (verifyGroupSigs), so that each block's own check is left with its state rules; a failed
// batch leaves each block to check its own, and the first bad one is refused with the text
// it always had. Nothing after the first refusal is offered.
GroupOutcome applySyncedGroup(SyncLayer& s, std::span<const blockchain::BlockPtr> blocks,
                              const std::string& from);

// The stuck memory through the service's clock and timing table.
void noteReject(SyncLayer& s, uint32_t h, const std::string& peer);
bool stuckHold(SyncLayer& s, uint32_t target);
void noteSyncErr(SyncLayer& s, std::string_view text);

}  // namespace service
