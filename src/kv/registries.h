// The kv package's package-level state, each registry beside the lock that guards it: the
// store files open in this process, and the counts of short stored numbers reported so far.
// Both live for the process.
//
// Thread safety: each may be used from any task, holding the lock named beside it (a class
// that holds its own mutex takes it itself).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kv {

class DB;

// The open store files by cleaned path (db.h). Its lock also guards every handle's
// reference count. It is not held while a file is opened: the path is in `opening` then, and
// `opened` is signalled when its open ends, so that one path is never opened twice at once
// while other paths open meanwhile.
struct OpenFiles {
  std::mutex mu;
  std::condition_variable opened;              // waited on with mu
  std::set<std::string, std::less<>> opening;  // guarded by mu
  std::map<std::string, std::shared_ptr<DB>, std::less<>> open;  // guarded by mu
};
OpenFiles& openFiles();

// How many short values each label met (short_values.h).
struct ShortCounts {
  std::mutex mu;
  std::map<std::string, uint64_t, std::less<>> count;  // guarded by mu
};
ShortCounts& shortCounts();

}  // namespace kv
