// Once-guards: small per-height tables that let the clock-block intake and the sync starters
// act once per height instead of once per message. The "no block" log guard per sender, the
// remembered verdicts of block checks, and the sync looks (a gap sync, a split look) per
// height.
//
// Every table is pruned by the tip it is given; nothing of a height more than kRivalReach
// above the tip is remembered beyond one key per kind, so no height a sender picks keeps
// entries alive for ever.
//
// Thread safety: each table has its own mutex, held only for one lookup, update or prune; no
// two are held together. A verdict's check runs outside the lock, so two tasks may check the
// same block at once; the later result is the one kept.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"

namespace service {

// What a sync look is for, with the height its key carries.
enum OnceKind : int {
  onceGap = 0,    // a height-gap sync towards a clock block above the tip: its height − 1
  onceSplit = 1,  // a split look: the lower of the tip and the block's height
};

class OnceGuards {
 public:
  // True once per sender and tip height: the clock-block intake logs its "no block" line
  // only then.
  bool cbNoBodyOnce(std::string_view from, uint32_t tip);

  // Runs check at most once per block while the block is within two heights below the tip
  // (and not too far above it), giving the remembered verdict afterwards. Without a block the
  // check runs every time.
  brova::Error verifyOnce(const blockchain::BlockPtr& b, uint32_t tip,
                          const std::function<brova::Error()>& check);

  // True when (kind, h) was not claimed yet, and claims it; keys lapse once the tip passes
  // their height by more than two.
  bool triggerOnce(int kind, uint32_t h, uint32_t tip);
  // Gives up the claim of (kind, h), so that the next trigger may try again.
  void releaseOnce(int kind, uint32_t h);

  // The sizes of the three tables (tests).
  size_t noBodySize() const;
  size_t verdictsSize() const;
  size_t looksSize() const;

 private:
  struct Verdict {
    uint32_t h = 0;
    brova::Error err;
  };

  mutable std::mutex noBodyMu_;
  std::map<std::string, uint32_t, std::less<>> noBody_;  // guarded by noBodyMu_: sender -> tip

  mutable std::mutex verdictsMu_;
  std::map<common::Hash, Verdict> verdicts_;  // guarded by verdictsMu_: header hash -> verdict

  mutable std::mutex looksMu_;
  std::set<std::pair<int, uint32_t>> looks_;  // guarded by looksMu_: (kind, h)
};

}  // namespace service
