// The chain handle's tip and a consistent copy of its worker queue.
//
// The tip is a shared, never-changed block: setting a new tip swaps the reference under
// latestBlockMutex, so a reader keeps the block it got for as long as it likes.
//
// Thread safety: GetLatest and SnapshotWorkerQueue may be called from any task.
// UpdateLatest is called by the chain handle's writers under writeMu (and by the start-up
// load before other tasks run); it takes latestBlockMutex itself. SnapshotWorkerQueue takes
// the read side of chainLock, then latestBlockMutex.
#pragma once

#include <cstdint>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"

namespace blockchain {

// The tip; null until the chain is loaded.
BlockPtr GetLatest(BlockChain& bc);

// Makes `block` the tip. In phone mode a given block is also written as the ring's tip file
// before the lock is released, so that readers of the tip wait for the file.
void UpdateLatest(BlockChain& bc, BlockPtr block);

// A copy of the worker queue that later changes to the queue leave alone.
struct WorkerQueueSnapshot {
  std::vector<std::vector<WorkerPair>> rows;
  uint32_t height = 0;  // the tip's height; 0 without a tip
};

// Taken under chainLock for reading, the tip read inside it.
WorkerQueueSnapshot SnapshotWorkerQueue(BlockChain& bc);

}  // namespace blockchain
