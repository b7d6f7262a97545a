// The signature memo: verdicts of slow signature checks, computed once per distinct input.
// Clock blocks and signed payloads arrive many times over (from several relays, and again in
// the winner check, the alarm handler, the slashing submitter); askers of one input share the
// one running check instead of starting their own, and verdicts are kept only for the few
// heights around the current one.
//
// An item more than kRivalReach heights above the tip is checked without being remembered, so
// no height a sender picks keeps an entry alive for ever.
//
// Thread safety: the map's mutex is held only for lookup, eviction and insertion; a check
// runs outside it, and waiters block on their entry's verdict, so at most one check runs per
// key at a time. The verdict is written once, by the task that ran the check, before it is
// published.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <span>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "common/hash.h"

namespace service {

// SHA-256 of each part's length (4 bytes, big-endian) followed by its bytes, in order.
common::Hash memoKey(std::span<const brova::ByteView> parts);

class SigMemo {
 public:
  // Nothing when the verdict for key (computed now, or earlier, or by another asker still
  // running it) is a pass; else an error with the verdict's text ("invalid" for a failure
  // without text). h is the item's height, tip the chain's.
  brova::Error memoDo(uint32_t h, uint32_t tip, const std::function<brova::Error()>& check,
                      const common::Hash& key);

  // The number of remembered entries (tests).
  size_t size() const;

 private:
  struct Entry {
    uint32_t h = 0;
    // Ready once the check has finished: its verdict text, empty for a pass.
    std::shared_future<std::string> done;
  };

  mutable std::mutex mu_;
  std::map<common::Hash, Entry> entries_;  // guarded by mu_
};

}  // namespace service
