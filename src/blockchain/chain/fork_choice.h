// Fork choice: what happens to the local chain when a block is offered for a height. The
// block may follow the tip, open a split with the local chain, or, at a split, be compared
// with the local block at the first diverging height by the beauty order of rival blocks.
//
// ProcessBlock never appends. When it accepts, the local chain has been cut back (if it had
// to be) so that the offered block can follow the tip; the caller verifies the block, its
// link to the tip included, and appends it.
//
// Thread safety: ProcessBlock may be called from any task; it takes writeMu, then the write
// side of chainLock, for the whole judgement, and calls the listener's SplitJudge and OnPop
// with both held. findCommonAncestor and logCommon expect the caller to hold them. PeerTip
// and PeerDID (chain/registries.h) are read without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/beauty.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace blockchain {

// The height of the last block the offered block shares with the local chain: the tip, the
// local block below the offered one, or a stored block with the offered block's previous
// hash; 0 (genesis) when none is found. The caller holds the chain's locks.
uint32_t findCommonAncestor(BlockChain& bc, const Block& block);

// "_COMMON_ ancestor H_%d, ours H_%d, theirs H_%d, %s won%s".
void logCommon(uint32_t ancestor, uint32_t ours, uint32_t theirs, bool theirs_won);

// Judges the offered block under writeMu and chainLock: accepted (no error) when it can
// follow the tip, after cutting the local chain back to the split when it wins there;
// otherwise a refusal that leaves the chain as it was: "ProcessBlock: gap ahead at H_%d",
// "split at H_%d not compared (first block offered H_%d): not switched",
// ErrOursMoreBeautiful. A block at tip + 1 is accepted without looking at its link: the
// caller's verification refuses one that does not link to the tip.
brova::Error ProcessBlock(BlockChain& bc, const BlockPtr& block);

}  // namespace blockchain
