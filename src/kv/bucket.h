// A bucket of a store: a sorted map of byte keys to byte values, which may also hold nested
// buckets under keys of their own. A Bucket and every key or value it hands out are valid only
// inside the transaction they came from; copy out what must be kept.
//
// Thread safety: like its transaction, a Bucket belongs to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "brova/base/error.h"
#include "kv/slice.h"

namespace kv {

class Cursor;
class DB;
class Tx;

// The store's statistics of one bucket.
struct BucketStats {
  uint64_t KeyN = 0;  // entries directly in the bucket, nested buckets' names included
  uint32_t Depth = 0;
  uint64_t BranchPageN = 0;
  uint64_t LeafPageN = 0;
  uint64_t OverflowPageN = 0;
  uint32_t PageSize = 0;
};

// ForEach and Cursor visit a nested bucket's name with a value whose data() is null (bolt's
// nil value); an ordinary empty value has a non-null data().
inline bool IsNestedBucket(ByteView value) { return value.data() == nullptr; }

using ForEachFn = std::function<brova::Error(ByteView key, ByteView value)>;

class Bucket {
 public:
  // The value of `key`; nothing when absent or when `key` names a nested bucket.
  std::optional<ByteView> Get(Slice key) const;
  // Sets `key` to `value` (which may be empty).
  brova::Error Put(Slice key, Slice value);
  // Put for a key above every key of the bucket, which the store adds at the end without a
  // search: the way to fill an empty bucket from sorted pairs. A key at or below the last one
  // is ErrKeyOutOfOrder and writes nothing.
  brova::Error Append(Slice key, Slice value);
  // Removes `key`; a missing key is no error.
  brova::Error Delete(Slice key);
  // Calls `fn` for every pair in key order; stops at the first error of `fn` and returns it.
  brova::Error ForEach(const ForEachFn& fn) const;
  // A cursor over the bucket, for seeking and walking both ways.
  kv::Cursor Cursor() const;

  // Nested buckets.
  std::optional<Bucket> Nested(Slice name) const;
  brova::Result<Bucket> CreateBucket(Slice name);
  brova::Result<Bucket> CreateBucketIfNotExists(Slice name);
  brova::Error DeleteBucket(Slice name);

  // The bucket's sequence counter: NextSequence adds one and returns the new value.
  brova::Result<uint64_t> NextSequence();
  uint64_t Sequence() const;
  brova::Result<BucketStats> Stats() const;

  bool Writable() const;
  Tx& tx() const { return *tx_; }
  kv::DB& db() const;

 private:
  friend class Tx;
  friend class Cursor;
  Bucket(Tx* tx, unsigned dbi, std::string path) : tx_(tx), dbi_(dbi), path_(std::move(path)) {}

  Tx* tx_;
  unsigned dbi_;
  std::string path_;  // the escaped path, which names the bucket's database
};

}  // namespace kv
