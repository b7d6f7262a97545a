// The block store: the chain of a node with a database, in the store file ch.db of the chain
// data folder.
//
//   "blocks"    height (4 bytes)                  -> block bytes
//   "byhash"    header hash (32 bytes as computed) -> height
//   "byauth"    author DID, 0x00, height           -> low byte of the header's Type
//   "bypk"      row DID, 0x00, height              -> empty (kept, never read here)
//   "landed"    transaction hash (32 bytes)       -> height of the block that carried it
//   "landedat"  height, transaction hash          -> empty
//
// Numbers in keys and values are big-endian, so keys sort by height. The three block indexes
// change only together with "blocks", in the same write transaction; a stored block that does
// not decode has no index entries. The ledger keeps its own buckets in the same file.
//
// In phone mode get, put, top and delete are served by the phone block ring instead, with
// blocks the ring lacks fetched from a connector, and the indexes do not exist.
//
// Thread safety: every function may be called from any task. Each read is one read
// transaction and each write one write transaction of ch.db, whose store serialises writers
// and gives readers a consistent view; the table of open files (registries.h, blockDBs) is
// guarded by its mutex. Writers of blocks (blockPut, blockDel) are called by the chain
// handle under its writeMu; landedPut and landedDel inside the ledger's own transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "kv/kv.h"

namespace blockchain {

// The open handle of ch.db: opened (mode 0600, a 5 s lock time-out) and prepared on first
// use, then kept for the life of the process. Failing to open or prepare the file is fatal.
kv::DB& blockDB();

// Rebuilds "bypk", "byhash" and "byauth" from "blocks" when "byauth" is missing. Keys of
// "blocks" shorter than 4 bytes are skipped and reported as "reindex key".
brova::Error buildIndexes(kv::Tx& tx);

enum class IndexOp { kDelete, kAdd };

// Adds or removes the index entries of the block stored at `height`. Bytes that do not
// decode have no entries: nothing is done, and that is no error.
brova::Error blockIndex(kv::Tx& tx, uint32_t height, ByteView bytes, IndexOp op);

// The stored bytes at `height`; nothing when the height holds no block. A read that fails is
// an error, never an empty height. In phone mode: phoneGet.
brova::Result<std::optional<Bytes>> blockGet(BlockChain& bc, uint32_t height);

// Stores a block's bytes at `height` with its index entries, replacing (and unindexing) a
// block stored there before; the draw cache is emptied before and after a replacement. In
// phone mode the ring holds the bytes and no error is reported.
brova::Error blockPut(BlockChain& bc, uint32_t height, ByteView bytes);

// The stored bytes of the heights from `first` to `last`, in one read transaction: `fn` is
// given each height in ascending order with its bytes (valid only during the call), or with
// nothing for a height that holds no block, until it answers false or `last` is passed. Much
// cheaper than one blockGet per height for long runs. In phone mode: blockGet per height.
brova::Error blockScan(BlockChain& bc, uint32_t first, uint32_t last,
                       const std::function<bool(uint32_t height, std::optional<ByteView> bytes)>& fn);

// The highest stored height; nothing for an empty store. Keys that are not 4 bytes long
// are passed over (and reported), so a stray key never hides the chain. In phone mode the
// ring's top.
brova::Result<std::optional<uint32_t>> blockTop(BlockChain& bc);

// Deletes the block at `height` with its index entries; true when one was stored. The draw
// cache is emptied before and after, whatever happens. In phone mode the ring's file goes,
// and "found" means the tip is at or above the height.
brova::Result<bool> blockDel(BlockChain& bc, uint32_t height);

// Whether blockGet gives bytes at the height.
brova::Result<bool> Height_In_Disk(BlockChain& bc, uint32_t height);

// The height of the block whose header hash is `hash`; nothing when unknown, when the entry
// is not 4 bytes, and always in phone mode or on a DB-less node.
std::optional<uint32_t> HeightOfHash(BlockChain& bc, ByteView hash);

// The blocks a DID authored between two heights (both included), newest first, with the
// low byte of each header's Type (1 active, 0 passive).
struct AuthoredBlocks {
  std::vector<uint32_t> heights;
  std::vector<uint8_t> types;
};
AuthoredBlocks Authored(BlockChain& bc, std::string_view did, uint32_t low, uint32_t top);

// Records inside the ledger's write transaction that the transactions landed at `height`.
// An empty list creates no buckets.
brova::Error landedPut(kv::Tx& tx, uint32_t height, std::span<const TX* const> txs);
brova::Error landedPut(kv::Tx& tx, uint32_t height, std::span<const TX> txs);
// Removes the landed entries of `height`; an entry of the same transaction pointing to
// another height stays.
brova::Error landedDel(kv::Tx& tx, uint32_t height);
// Whether the transaction landed below `height`; always false on a DB-less node or in
// phone mode.
bool landedBelow(const TX& tx, uint32_t height);
bool LandedBelow(BlockChain& bc, TX tx, uint32_t height);

// Phone mode: the block bytes at `h` for any height up to the tip. Height 0 is the built-in
// genesis block; otherwise the ring's file, or else (for heights at or below the tip) the
// block the handle's remote gets from a connector (FetchBlock), refused when it does not
// link to the held block above it. Fetched blocks are not stored.
std::optional<Bytes> phoneGet(BlockChain& bc, uint32_t h);

}  // namespace blockchain
