// BlockChain: the one object per process through which the node service reads and changes
// its chain. This header fixes the record and its locks; the operations live with the parts
// that own them (block store, tip, registry, appends and removals, locators, named calls,
// block processing), and the package flags (NoDB, Phone) in registries.h.
//
// Thread safety: one handle is shared by every task of the node; it is neither copied nor
// moved. Each field below names what guards it: writeMu serialises every append and removal
// (and fork choice while it judges a block); chainLock guards the worker queue and the
// retired row (written under its write side, read under its read side); latestBlockMutex
// guards the tip; notificationsLock the subscriber list; writePKMutex is taken for reading
// around registry reads that must not see a half-written block; the pools and `writing`
// guard themselves. The listener and the remote are fixed at construction and may be used
// from any task.
//
// Lock order, whenever more than one is held: writeMu, then chainLock, then
// latestBlockMutex; a pool's mutex before writePKMutex; the stores' own transactions are
// innermost. The listener is called with the locks its members name held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_listener.h"
#include "blockchain/handle/pools.h"
#include "blockchain/handle/registries.h"
#include "blockchain/handle/remote_chain.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"

namespace kv {
class SyncGroup;
}  // namespace kv

namespace blockchain {

class BlockChain {
 public:
  // A handle with empty pools and an empty worker queue; the node service then loads the
  // chain into it. The listener (and the remote, when given) must outlive the handle. A node
  // without a chain database (NoDB set) must give a remote: without one the process stops
  // here, since every read of such a node goes to a connector.
  explicit BlockChain(ChainListener& listener, RemoteChain* remote = nullptr);
  BlockChain(const BlockChain&) = delete;
  BlockChain& operator=(const BlockChain&) = delete;

  // What the chain tells the node service (and asks of it).
  ChainListener& listener;
  // The connectors of a node without a chain database; null on a node with one.
  RemoteChain* const remote;

  // The chain write lock: held by every append and removal, by fork choice while it judges
  // an offered block, and while a callback runs with the tip.
  std::mutex writeMu;
  // The tip block; guarded by latestBlockMutex.
  std::shared_ptr<Block> latestBlock;
  std::mutex latestBlockMutex;
  // Over the worker queue and the chain views; block processing takes it for writing.
  std::shared_mutex chainLock;
  // Subscriber callbacks; guarded by notificationsLock.
  std::shared_mutex notificationsLock;
  std::vector<NotificationCallback> notifications;
  // The pending pools; each guards itself. Never null.
  const std::unique_ptr<NodeManager> nodeManager;
  const std::unique_ptr<DNPool> dnPoolManager;
  const std::unique_ptr<TXPool> txManager;
  // True while a removal runs.
  std::atomic<bool> writing{false};
  // Taken for reading around some node-row reads.
  std::shared_mutex writePKMutex;
  std::mutex writeDNMutex;
  std::mutex writeDiskMutex;
  // The worker-queue rows (signers, committers, organizers); guarded by chainLock.
  std::vector<std::vector<WorkerPair>> WorkerQueue;
  // The retired worker-queue row; guarded by chainLock.
  RetiredEntry Retired;
  // The open group of synced appends, whose state commits are synced once when it closes,
  // and its number of blocks; guarded by writeMu. Null while none is open.
  std::shared_ptr<kv::SyncGroup> group;
  uint32_t groupBlocks = 0;
  // Called at the named steps of a grouped append ("stored", "applied", "flush"), so that a
  // test can stop the process there; set before the first append, then only read under
  // writeMu.
  std::function<void(std::string_view step)> groupStep;
};


// Puts the node in phone mode without a chain database. The two flags are only ever set
// together, once, before the chain is loaded; neither is cleared.
void SetDBlessPhone();

// "a DB-less client executes no write function": the chain writers' fatal error on a node
// without a chain database.
const brova::Error& errClientWrite();

}  // namespace blockchain
