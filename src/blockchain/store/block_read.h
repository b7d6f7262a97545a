// Reading a block by height: from the local store (the block store, or the phone block ring
// in phone mode), or on a node without a chain database from a connector.
//
// Thread safety: both functions may be called from any task, with or without the chain's
// locks held; a read is one read transaction (or a connector's round trip).
#pragma once

#include <cstdint>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"

namespace blockchain {

// The stored block at h (the phone ring in phone mode); null when none is stored or the
// bytes do not decode (logged). Counts in BlockReads.
BlockPtr readHeightLocal(BlockChain& bc, uint32_t h);

// The block at h: the local store, or on a DB-less node the named call "Read_Height" to a
// connector (a failed call is logged and gives null).
BlockPtr Read_Height(BlockChain& bc, uint32_t h);

}  // namespace blockchain
