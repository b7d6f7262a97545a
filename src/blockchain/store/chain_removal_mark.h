// The block being removed, kept as a file beside the chain store from just before its
// deletion until its state has been taken back.
//
// Deleting a block and undoing its state are separate writes to separate files; a crash
// between them would leave the block's registry rows with the block gone, where no replay
// could reach them. With the mark on disk the next start finishes the removal from it.
//
// Thread safety: the mark is written and cleared by removals, which run under the chain's
// writeMu, and read by the start-up load before other tasks run; nothing else may call
// these.
#pragma once

#include <optional>
#include <string>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace blockchain {

// home/data/removing.blk.
std::string removalMarkPath();

// Writes the bytes of the block about to be removed, crash-safe.
brova::Error writeRemovalMark(brova::ByteView bytes);

// The mark's bytes; nothing when there is no mark.
std::optional<brova::Bytes> readRemovalMark();

// Deletes the mark; a mark that cannot be deleted is logged.
void clearRemovalMark();

}  // namespace blockchain
