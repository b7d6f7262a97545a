// Scans over a whole bucket or folder, copied out so that callers keep them freely.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "kv/db.h"
#include "kv/slice.h"

namespace kv {

// The keys of `bucket` in order, up to (not including) the first key at or after `hi`. No
// bound: every key; an empty bound: none; a missing bucket: none, and no error.
brova::Result<std::vector<brova::Bytes>> Range(DB& db, Slice bucket, std::optional<Slice> hi);

// The names in the folder `path`, sorted by their bytes. A folder that cannot be read gives
// what was read before the failure (nothing when it is missing).
std::vector<std::string> ReadDir(const std::string& path);

}  // namespace kv
