// A position in a bucket, for the scans ForEach cannot do: seeking to the first key at or
// after a bound, walking backwards. Valid only inside its transaction, like its bucket, and
// used only by the task that runs that transaction.
#pragma once

#include <optional>
#include <utility>

#include "brova/base/error.h"
#include "kv/bucket.h"
#include "kv/slice.h"

struct MDB_cursor;

namespace kv {

class Cursor {
 public:
  using Entry = std::pair<ByteView, ByteView>;

  // Each returns the pair at the new position, or nothing past either end.
  std::optional<Entry> First();
  std::optional<Entry> Last();
  std::optional<Entry> Next();
  std::optional<Entry> Prev();
  // The first pair whose key is at or after `key`.
  std::optional<Entry> Seek(Slice key);

  // The store's error that ended the walk early, if any.
  const brova::Error& err() const { return err_; }

  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&&) = delete;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

 private:
  friend class Bucket;
  Cursor(const Bucket& bucket);
  std::optional<Entry> Step(int op, Slice key);

  Bucket bucket_;
  MDB_cursor* cursor_ = nullptr;
  brova::Error err_;
};

}  // namespace kv
