// Block locators: hashes of the local chain, dense near the tip and sparse further down, so
// that a peer can find the highest block both chains share; and the inventory that answers
// a locator with the blocks after that shared block.
//
// Thread safety: the capitalised forms take the read side of chainLock themselves and may be
// called from any task; the others take no lock and read a chain that may move underneath.
// A KeptLocator may be used from any task: its mutex guards what it keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "common/hash.h"

namespace blockchain {

// One locator entry: a height and the header hash of the block there.
struct HashLocator {
  uint32_t Height = 0;
  common::Hash Hash{};

  BROVA_RECORD(HashLocator, "blockchain.HashLocator",
               BROVA_FIELD(Height),
               BROVA_FIELD(Hash));

  // "H_<height>:<short hash>".
  std::string String() const;
};

// Entries from the highest height down; the last is height 0 unless the walk met neither
// the block it needed nor the genesis block.
using BlockLocator = std::vector<std::shared_ptr<HashLocator>>;

// The heights in order between square brackets: "[100 99 ... 27 0]".
std::string String(const BlockLocator& locator);

// The locator from `start`, or from the tip when start is null (empty, and logged, before
// the chain is loaded). Takes no lock: the caller holds chainLock for reading or accepts a
// chain that moves underneath.
BlockLocator blockLocator(BlockChain& bc, const HashLocator* start);

// blockLocator from the tip, under chainLock for reading.
BlockLocator LatestBlockLocator(BlockChain& bc);
// blockLocator from `start`, under chainLock for reading.
BlockLocator BlockLocatorFromHash(BlockChain& bc, const HashLocator& start);

// The locator from the tip, walked again only once another block is the tip. A tip block is
// never changed and every append links to the tip it lands on, so while one block is the tip
// the hashes below it are those its walk read. A walk that met a missing block is not kept,
// nor one across which the tip moved; in phone mode and on a node without a chain database
// every call walks (the ring's heights move beside the tip).
class KeptLocator {
 public:
  // LatestBlockLocator's answer; entries that belong to the caller.
  BlockLocator Latest(BlockChain& bc);
  // The hash at `h` below the tip, when the tip is the block last walked from and `h` one of
  // the walk's heights; nothing otherwise.
  std::optional<common::Hash> KeptHash(BlockChain& bc, uint32_t h);

 private:
  std::mutex mu_;
  BlockPtr tip_;                      // the tip walked from; guarded by mu_
  std::vector<HashLocator> entries_;  // guarded by mu_
};

// The first block to send for a locator and how many: the blocks after the highest entry
// that matches the local chain (after genesis when none does), up to the stop entry when it
// lies at or above that first block and to the tip otherwise, at most `largest`. An empty
// locator answers the stop block alone. Null and 0 when there is nothing to send.
struct Inventory {
  BlockPtr first;
  uint32_t count = 0;
};
Inventory locateInventory(BlockChain& bc, const BlockLocator& locator, const HashLocator& stop,
                          uint32_t largest);

// The entries of the inventory's blocks, from its first block upwards. The list ends early at
// a height that cannot be read or does not link to the one below (removals and appends run
// beside a reader of the chain lock), so it is always one linked run of heights.
std::vector<HashLocator> locateBlocks(BlockChain& bc, const BlockLocator& locator,
                                      const HashLocator& stop, uint32_t largest);
// locateBlocks under chainLock for reading.
std::vector<HashLocator> LocateBlocks(BlockChain& bc, const BlockLocator& locator,
                                      const HashLocator& stop, uint32_t largest);

}  // namespace blockchain
