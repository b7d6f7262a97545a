// Pool cleaning: what has aged is forgotten. At Time_3 the pending rows and transactions of
// a node outside the worker queue (cleanMempools); after every appended block the per-height
// tables, the pooled transactions that have landed (on every node), the local state buckets
// and the feature caches (cleanEachHeightAt, with cleanByAge for the consensus pools); during a sync the round's clock-block state (cleanWhileSyncing);
// and, when the tip stands while the network's clock blocks run ahead, a catch-up cleaning as
// if the node were at the network's height (cleanWhenStuck, one pass per tick).
//
// Thread safety: every structure is cleaned under its own lock, taken one at a time (except
// cleanWhileSyncing, which takes the round's arrival locks inside cbMu). Several cleanings may
// run at once: a late one only finds less to remove. The heights are atomic. A bucket walk
// holds its feature's lock around the one database transaction; the features that write
// "qrc", "told" and "colqmute" take the same locks (CleaningState).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/fields.h"
#include "service/core/forward.h"
#include "service/payload/told_tx.h"

namespace service {

// The cleaning's own words: the highest block height valid clock blocks announced, less one
// (netTop, raised by the clock-block intake, reset every NetTopReset), the stuck loop's
// memory, and the locks of the local buckets whose features keep no lock of their own yet.
struct CleaningState {
  std::atomic<uint32_t> netTop{0};
  std::mutex stuckMu;
  uint32_t lastTip = 0;                     // guarded by stuckMu
  std::optional<brova::MonoTime> stuckSince;  // guarded by stuckMu; none before the first tick

  std::mutex qrcKept;   // the "qrc" bucket
  std::mutex told;      // the "told" bucket
  std::mutex colqMute;  // the "colqmute" bucket
};

// The value of a "livefull" entry: a live full server's address and the height it was seen at.
struct LiveFull {
  std::string addr;
  uint32_t last_h = 0;

  BROVA_RECORD(LiveFull, "service.liveFull",
               BROVA_FIELD(addr, "addr"),
               BROVA_FIELD(last_h, "last_h"));
};

// The local buckets emptied at every height, in their order.
inline constexpr const char* kEmptiedBuckets[] = {"doormat", "fastseen", "fastout", "fastcredit"};

// Raises netTop to h when h is higher.
void raiseNetTop(RoundLayer& s, uint32_t h);
// The height up to which the consensus pools were last cleaned (0 without the messaging layer).
uint32_t cleanedAt(RoundLayer& s);

// Time_3: the hand-over, organizer pruning and slate tick, then the pending pools of a node
// outside the worker queue are emptied.
void cleanMempools(RoundLayer& s, const blockchain::BlockPtr& latest);
// The consensus pools against H = max(tip height, h); cleanedAt becomes H.
void cleanByAge(RoundLayer& s, uint32_t h);
// While syncing: the round's clock-block state goes, then cleanMempools.
void cleanWhileSyncing(RoundLayer& s, const blockchain::BlockPtr& b);
// One tick of the stuck catch-up (the service runs it every StuckCleanPeriod).
void cleanWhenStuck(RoundLayer& s);
// After a block (h = 0) or for the network's height h: the per-height tables, cleanByAge(h),
// the pooled transactions landed at or below b's height, and the local buckets.
void cleanEachHeightAt(RoundLayer& s, const blockchain::BlockPtr& b, uint32_t h);
// A transaction with the same hash is among the block payload's transactions and names.
bool txSettled(RoundLayer& s, const blockchain::BlockPtr& b, const blockchain::TX& tx);

}  // namespace service
