// The store layer's package-level state, each registry beside the lock that guards it: the
// open store files (ch.db, countdb), the phone ring's lock, the draw cache and the in-memory
// population samples. They live for the process; tests that move to another home close the
// stores through their owners.
//
// Thread safety: each may be used from any task, holding the lock named beside it (a class
// that holds its own mutex takes it itself).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "blockchain/store/draw_cache.h"
#include "blockchain/store/population_samples.h"
#include "kv/db.h"

namespace blockchain {

// Store files open by path. The lock is held across the opening and preparing of a file, so
// that one path is never opened twice; a handle, once in the table, is kept.
struct OpenStores {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<kv::DB>, std::less<>> open;  // guarded by mu
};

// ch.db (block_store.h).
OpenStores& blockDBs();
// countdb (count_store.h).
OpenStores& countDBs();

// Serialises the phone ring's operations (phone_ring.h): put with its eviction, get, delete,
// top and the start-up trim. Tip files are written under the chain's latestBlockMutex instead.
std::mutex& ringMu();

// The draws already made (draw_cache.h); DrawCache holds its own mutex.
DrawCache& drawCache();

// The latest population samples (population_samples.h); PopSamples holds its own mutex.
// The process's samples: the population rules fill them, the count store drops those above
// a new tip when blocks are removed.
inline PopSamples ramNs;

}  // namespace blockchain
