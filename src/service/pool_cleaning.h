// Pool cleaning: what has aged is forgotten. At Time_3 the pending rows and transactions of
// a node outside the worker queue (cleanMempools); after every appended block the per-height
// tables, the local state buckets and the feature caches (cleanEachHeightAt, with cleanByAge
// for the consensus pools); during a sync the round's clock-block state (cleanWhileSyncing);
// and, when the tip stands while the network's clock blocks run ahead, a catch-up cleaning as
// if the node were at the network's height (cleanWhenStuck, one pass per tick).
//
// Thread safety: every structure is cleaned under its own lock, taken one at a time (except
// cleanWhileSyncing, which takes the round's arrival locks inside cbMu). Several cleanings may
// run at once: a late one only finds less to remove. The heights are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "service/forward.h"

namespace service {

// The cleaning's own words: the highest block height valid clock blocks announced, less one
// (netTop, raised by the clock-block intake, reset every 120 s), and the stuck loop's memory.
struct CleaningState {
  std::atomic<uint32_t> netTop{0};
  std::mutex stuckMu;
  uint32_t lastTip = 0;         // guarded by stuckMu
  brova::Time stuckSince{};     // guarded by stuckMu; zero before the first pass
};

// Raises netTop to h when h is higher.
void raiseNetTop(Service& s, uint32_t h);

void cleanMempools(Service& s, const blockchain::BlockPtr& latest);
void cleanByAge(Service& s, uint32_t h);
void cleanWhileSyncing(Service& s, const blockchain::BlockPtr& b);
// One tick of the stuck catch-up (the service runs it every 20 s).
void cleanWhenStuck(Service& s);
void cleanEachHeightAt(Service& s, const blockchain::BlockPtr& b, uint32_t h);
// A transaction with the same hash is among the block payload's transactions and names.
bool txSettled(Service& s, const blockchain::BlockPtr& b, const blockchain::TX& tx);

}  // namespace service
