/*
 * Guards the tip pointer with latestBlockMutex and combines it with the worker queue under
 * chainLock.
 */
#include "blockchain/store/tip.h"

#include <mutex>
#include <shared_mutex>

#include "blockchain/store/phone_ring.h"

namespace blockchain {

BlockPtr GetLatest(BlockChain& bc) {
  std::lock_guard lock(bc.latestBlockMutex);
  return bc.latestBlock;
}

void UpdateLatest(BlockChain& bc, BlockPtr block) {
  std::lock_guard lock(bc.latestBlockMutex);
  bc.latestBlock = std::move(block);
  // A null block clears the tip in memory but leaves the tip files on disk.
  if (Phone.load() && bc.latestBlock != nullptr) writeLast(kTipPrefix, *bc.latestBlock);
}

WorkerQueueSnapshot SnapshotWorkerQueue(BlockChain& bc) {
  // Held across both reads, so no exclusive holder of chainLock can run between taking the height
  // and copying the rows.
  std::shared_lock lock(bc.chainLock);
  WorkerQueueSnapshot snap;
  if (BlockPtr tip = GetLatest(bc)) snap.height = tip->Head().Height;
  snap.rows = bc.WorkerQueue;
  return snap;
}

}  // namespace blockchain
