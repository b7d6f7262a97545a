/*
 * Turns a height into a decoded block and gives null for a missing block and a failed read alike;
 * callers that must tell the two apart use blockGet.
 */
#include "blockchain/store/block_read.h"

#include <optional>

#include "blockchain/handle/named_call.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/store/block_store.h"
#include "brova/log/log.h"

namespace blockchain {

BlockPtr readHeightLocal(BlockChain& bc, uint32_t h) {
  BlockReads.fetch_add(1);
  brova::Result<std::optional<Bytes>> got = blockGet(bc, h);
  if (!got) {
    brova::log::Lvlf5("Read_Height_%v", got.error());
    return nullptr;
  }
  // The outer result carries read errors and the inner optional absence; a missing block is
  // ordinary and is not logged.
  if (!*got) return nullptr;
  brova::Result<std::shared_ptr<Block>> block = deserializeBlockRow(**got);
  if (!block) {
    brova::log::Lvlf5("Read_Height_%v", block.error());
    return nullptr;
  }
  return *block;
}

BlockPtr Read_Height(BlockChain& bc, uint32_t h) {
  if (!NoDB.load()) return readHeightLocal(bc, h);
  Bytes bytes;
  if (brova::Error err = callInto(bc, "Read_Height", h, &bytes)) {
    brova::log::Lvlf5("_OC_ Read_Height H_%d: %v", h, err);
    return nullptr;
  }
  return BlockFromBytes(bytes);
}

}  // namespace blockchain
