// Building the header of a clock block: a full server's announcement of its candidate block.
// The release sum it carries for a founder comes from the handle's listener.
//
// Safe to call from any thread; takes no chain lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"

namespace blockchain {

// The clock-block header announcing `new_block`: Version 194, no proofs yet, and, when the
// sender is a founder, the release sum the listener's OwnRelSum vouches for.
ClockBlockHeader NewClockBlockHeader(BlockChain& bc, std::string_view node_id,
                                     std::string_view address, const Block& new_block,
                                     int64_t timestamp, bool is_full);

}  // namespace blockchain
