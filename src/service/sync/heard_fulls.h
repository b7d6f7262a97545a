// The full servers heard to be ahead: for each full server whose clock block carried an
// address, its address and the height of the block in its latest clock block. After each
// update the entries whose height plus 10 is below the highest height are dropped, and while
// more than 64 remain the ones below the highest too (lowest first). The block sync asks it
// for further sources.
//
// Thread safety: HeardFulls has one mutex, held only inside its own calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "service/core/forward.h"
#include "service/peers/sessions.h"

namespace service {

class HeardFulls {
 public:
  // Entries this far below the highest height are kept; further ones are dropped.
  static constexpr uint32_t kReach = 10;
  // More entries than this keep only those at the highest height.
  static constexpr size_t kMost = 64;

  // Records the node at address addr as heard at height h, then prunes.
  void note(const std::string& node, const std::string& addr, uint32_t h);
  // The entries heard at or above h, highest first (equal heights by node ID).
  std::vector<AddrEntry> aheadOf(uint32_t h) const;
  size_t size() const;

 private:
  struct Heard {
    AddrEntry addr;
    uint32_t h = 0;
  };
  void pruneLocked();

  mutable std::mutex mu_;
  std::map<std::string, Heard> byNode_;  // guarded by mu_
};

// Records the sender of a clock block that has a header and a block, is marked full and
// carries an address.
void noteAhead(SyncLayer& s, const blockchain::ClockBlock& cb);
// The full servers heard at or above h, highest first.
std::vector<AddrEntry> aheadOf(SyncLayer& s, uint32_t h);

}  // namespace service
