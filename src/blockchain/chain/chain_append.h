// Appending a block at the tip and applying its state: node registry rows, wallets, names
// and population counts.
//
// A block's state is computed from the registry as of the height before it, never from the
// latest rows: during a normal append the two are the same, and at a restart, when the
// registry may already hold what an interrupted run wrote at or above the block, the replay
// arrives at the same rows again and leaves stored versions that already read right alone.
//
// Thread safety: Append_Block, Append_Grouped, CloseGroup and AtTip take the chain's writeMu
// themselves and may be called from any task; applyBlockState, applyPK and closeGroup expect
// the caller to hold it (or to be the start-up load). The listener's OnAppended runs inside
// the lock. MB_In and CB_In are pure.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"

namespace blockchain {

// Appends the block at the tip: stores it, applies its state, makes it the tip and calls
// OnAppended, all under the write lock. False, with nothing changed, when it does not extend
// the tip (height tip + 1 and PrevHash the tip's header hash; only height 0 without a tip).
// The block becomes the shared tip and must not be changed afterwards. Fatal on a DB-less
// node and when the block cannot be encoded or stored.
bool Append_Block(BlockChain& bc, BlockPtr block);

// The most blocks of one group of synced appends.
inline constexpr uint32_t kGroupBlocks = 64;

// Appends as Append_Block does, with the block's state commits joining the chain's open group
// (opened here when none is): they go without their own sync until the group closes, after
// kGroupBlocks blocks, at CloseGroup, or before any other append or removal. The block
// itself is stored durably before its state is written, as always: the stored chain is what
// the start-up load replays, and no state is ever written above it.
bool Append_Grouped(BlockChain& bc, BlockPtr block);

// Makes the open group's commits durable and closes it; nothing when none is open.
void CloseGroup(BlockChain& bc);
// CloseGroup for a caller that holds the write lock.
void closeGroup(BlockChain& bc);

// The block's registry rows, then its wallet and name effects. The caller holds the write
// lock, or is the start-up replay.
void applyBlockState(BlockChain& bc, const Block& block);

// The block's node rows and the centre entries they mirror into other rows. Nothing on a
// DB-less node or for a passive block. The block itself is not changed.
void applyPK(BlockChain& bc, const Block& block);

// Runs fn with the tip (null before the chain is loaded) under the write lock: no block is
// appended or removed while it runs, and fn must do neither.
void AtTip(BlockChain& bc, const std::function<void(const BlockPtr& tip)>& fn);

// True while a removal runs.
bool IsWriting(const BlockChain& bc);

// Whether a block of the list has the block's header hash.
bool MB_In(const std::vector<BlockPtr>& list, const Block& block);
// Whether a clock block of the list has the clock block's hash; clock blocks without a hash
// match nothing.
bool CB_In(const std::vector<std::shared_ptr<ClockBlock>>& list, const ClockBlock& cb);

}  // namespace blockchain
