/*
 * Fills a clock-block header from the candidate block and the caller's values; height and hash
 * come from the same block, so they agree.
 */
#include "blockchain/handle/clock_header.h"

#include <string>

#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"

namespace blockchain {

ClockBlockHeader NewClockBlockHeader(BlockChain& bc, std::string_view node_id,
                                     std::string_view address, const Block& new_block,
                                     int64_t timestamp, bool is_full) {
  ClockBlockHeader h;
  h.NodeID = std::string(node_id);
  h.Address = std::string(address);
  h.Height = new_block.Head().Height;
  h.NewBlockHash = BlockHash(new_block);
  h.Timestamp = timestamp;
  h.IsFull = is_full;
  h.Version = kVersion;
  // For any other sender the listener is not asked and RelSum keeps its initial value.
  if (IsFounder(node_id)) h.RelSum = bc.listener.OwnRelSum();
  return h;
}

}  // namespace blockchain
