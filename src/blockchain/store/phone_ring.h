// The phone block ring: a client node without a chain database keeps its blocks as a few
// files in the chain data folder. Heights 1 to 4 stay for good ("h%d.blk"), the 16 most
// recent heights above them come and go ("r%d.blk"), and one file holds the current tip
// ("tip%d.blk"). Every other block is fetched from a connector when needed and not kept.
//
// Every file is replaced atomically, so a crash leaves the old file or the new one. A file
// that cannot be read or does not decode counts as absent; the readers that decode say so in
// the log.
//
// Thread safety: every function may be called from any task. The ring's operations (put
// with its eviction, get, delete, top, the start-up trim) are serialised by ringMu
// (registries.h); the tip files are written by UpdateLatest under the chain's
// latestBlockMutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"

namespace blockchain {

// The prefix of the tip files.
inline constexpr std::string_view kTipPrefix = "tip";
// Heights up to this one are pinned; the ring holds the heights above.
inline constexpr uint32_t kPinnedTop = 4;
// A ring file goes once a block this many heights higher is put.
inline constexpr uint32_t kRingDepth = 16;

// The base name of a height's ring file: "" for 0, "h%d.blk" for 1 to 4, "r%d.blk" above.
std::string ringName(uint32_t h);
// The ring file's path in the chain data folder; "" for height 0.
std::string ringPath(uint32_t h);

// Stores the bytes as the height's file and evicts the ring files of heights 16 or more
// below it. Nothing for height 0 or empty bytes; a failed write only means the block is not
// held.
void ringPut(uint32_t h, ByteView bytes);
// The height's file; nothing for height 0 or when it cannot be read.
std::optional<Bytes> ringGet(uint32_t h);
// The height's file when it decodes to a block; a file that does not is logged and reads as
// absent.
std::optional<Bytes> ringGetBlock(uint32_t h);
// Deletes the height's file; false for height 0 or when nothing was deleted.
bool ringDel(uint32_t h);
// The greatest height among the pinned and ring files.
std::optional<uint32_t> ringTop();
// The stored heights of the pinned and ring files, ascending.
std::vector<uint32_t> ringHeights();

// The ring's block at `h`, decoded; null when absent or undecodable (the latter logged).
BlockPtr Held(BlockChain& bc, uint32_t h);

// Start-up trim: keeps the tip's height and the unbroken chain of ring files below it, at
// most 15 heights deep and never below height 5, and deletes every other ring file (those
// above the tip included). Pinned files and tip files stay. Also removes temporaries that an
// interrupted write left behind.
void loadKept(const Block& tip);

// One tip file: its path, height, and whether it is the old file without a height.
struct lastFile {
  std::string path;
  uint32_t h = 0;
  bool legacy = false;
};

// The prefix's files in the chain data folder, greatest height first, the legacy file last.
std::vector<lastFile> lastFiles(std::string_view prefix);
// Writes the block as "<prefix><height>.blk" and deletes the prefix's other files, the
// legacy one included. Stops without deleting anything when the block cannot be encoded or
// written.
void writeLast(std::string_view prefix, const Block& block);
// The newest of the prefix's files that reads and decodes to a block with a header; the
// files passed over are logged. Null when none does.
BlockPtr readLast(std::string_view prefix);

}  // namespace blockchain
