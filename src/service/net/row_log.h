// The row line of an appended block, which the test harness reads: the organizer row at the
// block's height (its size and a digest of its members), the block and previous hashes, the
// header type and the author.
//
// Thread safety: stateless; reads the row through the node view.
#pragma once

#include "blockchain/model/records.h"
#include "service/net/node_view.h"

namespace service::net {

// "_ROW_ H:%d dd %d %x blk %x prev %x type %d by %s", or "_ROW_ H:%d dd ? %v" when the row
// cannot be drawn; nothing without a block or header.
void logRows(const NodeView& node, const blockchain::Block* b);

}  // namespace service::net
