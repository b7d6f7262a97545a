/*
 * Writes one log line that ties a block to the organizer row of its height. logRows asks the node
 * view for the row, hashes its members and prints the first 4 bytes of each hash; a row that fails
 * is logged with its error instead.
 */
#include "service/net/row_log.h"

#include "blockchain/model/hash_rules.h"
#include "brova/log/log.h"
#include "utils/short_form.h"

namespace service::net {

using brova::ByteView;

void logRows(const NodeView& node, const blockchain::Block* b) {
  if (b == nullptr || b->Header == nullptr) return;
  const blockchain::BlockHeader& head = *b->Header;
  auto row = node.organizerRow(head.Height);
  if (!row) {
    brova::log::Lvlf5("_ROW_ H:%d dd ? %v", head.Height, row.error());
    return;
  }
  std::string joined;
  for (size_t i = 0; i < row->size(); ++i) {
    // The comma keeps member boundaries in the digest: ab,c and a,bc hash differently. Order
    // counts as well, which is why the row has to come sorted.
    if (i > 0) joined += ',';
    joined += (*row)[i];
  }
  const common::Hash digest = blockchain::Sha256(std::string_view(joined));
  const common::Hash hash = blockchain::BlockHash(head);
  brova::log::Lvlf5("_ROW_ H:%d dd %d %x blk %x prev %x type %d by %s", head.Height, row->size(),
                    ByteView(digest.data(), 4), ByteView(hash.data(), 4),
                    ByteView(head.PrevHash.data(), 4), head.Type, utils::Short(head.NodeID));
}

}  // namespace service::net
