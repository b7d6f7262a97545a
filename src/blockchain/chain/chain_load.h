// Reading blocks by height, and loading the stored chain when the node starts.
//
// Loading replays every block of the linked chain into the registry (the state derived from
// blocks is re-derived at every start) and then clears away whatever lies above the last
// linked block, taking back the state those blocks left. A block whose bytes no longer
// decode is never mistaken for a missing one: its bytes are saved aside and reported, and
// the registry is swept of everything written above the block below it.
//
// Thread safety: LoadBlock and phoneLoad run once at start-up, before any other task uses
// the handle; they take no lock.
#pragma once

#include <cstdint>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "blockchain/store/block_read.h"
#include "brova/base/error.h"

namespace blockchain {

// Loads the chain at start-up and answers the tip: on an empty store the genesis block is
// appended; otherwise the stored chain is replayed from height 0 while each block links to
// the one below, and the heights above the last linked one are removed with their state. A
// stored chain of another genesis is moved aside (otherUniverseAsideFn) and answered as an
// error, as is a store that cannot be read. In phone mode: phoneLoad.
//
// Runs before any other task uses the handle.
brova::Result<BlockPtr> LoadBlock(BlockChain& bc);

// Start-up of a client node from the phone block ring: the newest tip file that decodes, or
// the genesis block without one.
BlockPtr phoneLoad(BlockChain& bc);

// "an older universe's chain was on disk: moved to <folder>; restart to begin at genesis".
brova::Error otherUniverseError(std::string_view folder);

}  // namespace blockchain
