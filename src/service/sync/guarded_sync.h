// The guarded sync: every sync of a full server's chain starts here. Before a block is
// fetched it lets the self-review move the target, honours a stuck hold and a per-target
// back-off, makes sure an address is known, admits one guarded sync at a time, looks at the
// rival cache (which may settle a split with no traffic) and probes the split; only when the
// target's branch wins does a transfer run, from the cache, the own column or the target.
//
// Thread safety: SyncGuard's back-off table is under its mutex, held only inside its calls;
// the busy claim is a compare-and-swap and the running target an atomic word. guardedSyncW
// runs on its caller's task (a task of its own per trigger) and holds no lock across a call of
// another feature.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brova/base/kinds.h"
#include "service/core/forward.h"
#include "service/core/fork_judgement.h"

namespace service {

class SyncGuard {
 public:
  // "<node>/<height>": the back-off key of a target.
  static std::string key(const std::string& node, uint32_t target);

  // The key was noted less than `window` before now.
  bool backedOff(const std::string& key, brova::Time now, brova::Duration window) const;
  void noteBackoff(const std::string& key, brova::Time now);
  // Drops the entries noted `age` or longer before now.
  void dropOlder(brova::Time now, brova::Duration age);
  size_t backoffSize() const;

  // deforkBusy: true for the one caller that takes it from 0 to 1.
  bool claim() { int want = 0; return busy_.compare_exchange_strong(want, 1); }
  void release() { busy_.store(0); }
  bool busy() const { return busy_.load() != 0; }

  // syncTargetH: the target of the running guarded sync, 0 when none.
  std::atomic<uint32_t> targetH{0};

 private:
  mutable std::mutex mu_;
  std::map<std::string, brova::Time> backoff_;  // guarded by mu_
  std::atomic<int> busy_{0};
};

// The guarded sync toward `node` for `target` (hint: the node's address as heard); gap: the
// target lies above the tip; rejoin: try the own column first; life: what the first block of a
// later life must meet; winner: toward the author of a winning rival block.
void guardedSyncW(SyncLayer& s, const std::string& node, uint32_t target, std::string_view hint,
                  bool gap, bool rejoin, const std::optional<LifeExpect>& life, bool winner);


}  // namespace service
