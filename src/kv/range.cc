/*
 * Copies a bucket's keys and a folder's names into vectors that the caller owns.
 */
#include "kv/range.h"

#include <dirent.h>

#include <algorithm>

#include "kv/cursor.h"
#include "kv/tx.h"

namespace kv {

brova::Result<std::vector<brova::Bytes>> Range(DB& db, Slice bucket, std::optional<Slice> hi) {
  std::vector<brova::Bytes> keys;
  brova::Error err = db.View([&](Tx& tx) -> brova::Error {
    std::optional<Bucket> b = tx.Bucket(bucket);
    if (!b) return {};
    Cursor c = b->Cursor();
    for (auto e = c.First(); e; e = c.Next()) {
      // Bytes compare unsigned: with hi = 02, key 01 ff is kept and key 02 ends the scan. Nothing
      // sorts below an empty bound, so it stops at the first key.
      if (hi && !std::lexicographical_compare(e->first.begin(), e->first.end(),
                                              hi->bytes().begin(), hi->bytes().end())) {
        break;
      }
      keys.emplace_back(e->first.begin(), e->first.end());
    }
    // The cursor's error becomes the transaction's result, so a scan that recorded one returns no
    // partial list.
    return c.err();
  });
  if (err) return brova::Fail(err);
  return keys;
}

std::vector<std::string> ReadDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // std::string orders by unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kv
