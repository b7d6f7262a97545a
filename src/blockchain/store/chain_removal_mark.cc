/*
 * Keeps the bytes of one block in the file removing.blk, whose presence alone tells a reader that
 * a mark is set.
 */
#include "blockchain/store/chain_removal_mark.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "utils/atomic_file.h"
#include "utils/data_paths.h"

namespace blockchain {

std::string removalMarkPath() { return utils::GetFilePath("removing.blk"); }

brova::Error writeRemovalMark(brova::ByteView bytes) {
  const std::string path = utils::GetRealPath("removing.blk");
  // An empty path ends the call with an error before any write.
  if (path.empty()) return brova::Errorf("removal mark: the folder of %s", removalMarkPath());
  return utils::WriteFileAtomic(path, bytes, 0600);
}

// A file that cannot be opened, whatever the cause, reads as no mark, while an empty file gives a
// present value of zero bytes.
std::optional<brova::Bytes> readRemovalMark() {
  std::ifstream in(removalMarkPath(), std::ios::binary);
  if (!in) return std::nullopt;
  brova::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes;
}

void clearRemovalMark() {
  const std::string path = removalMarkPath();
  // ENOENT is accepted, so clearing without a mark is silent.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    brova::log::Errorf("removal mark %s: %v", path, utils::PathError("remove", path, errno));
  }
}

}  // namespace blockchain
