// Blocks and node rows as the exact bytes in which they are stored and exchanged: the
// framework envelope (16-byte type ID, then the protobuf body) of a Block or a Node.
//
// Nothing here logs or stops the process: an encoding failure gives empty bytes, a decoding
// failure gives no record, and the callers decide what that means.
#pragma once

#include <memory>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace blockchain {

// The block's bytes; empty for no block or when encoding fails.
Bytes BlockToBytes(const Block* b);
// The block, or null for empty input, undecodable bytes or bytes of another record type.
// The block is a deep copy owned by the caller.
std::shared_ptr<Block> BlockFromBytes(ByteView bytes);

// The row's bytes; empty for no row or when encoding fails.
Bytes NodeToBytes(const Node* n);
// The row, or null for empty input, undecodable bytes or bytes of another record type.
std::shared_ptr<Node> NodeFromBytes(ByteView bytes);

// The block in `bytes` or "error while unmarshal a message: %v".
brova::Result<std::shared_ptr<Block>> deserializeBlockRow(ByteView bytes);

}  // namespace blockchain
