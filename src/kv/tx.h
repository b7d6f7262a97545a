// A transaction of a store, read-only (View) or read-write (Update, Batch). Its buckets and
// every key and value they hand out live only as long as the transaction.
//
// Thread safety: a Tx belongs to the task whose View, Update or Batch made it; it is never
// shared.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "kv/bucket.h"
#include "kv/slice.h"

struct MDB_txn;

namespace kv {

class DB;
class Env;

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The top-level bucket `name`; nothing when absent.
  std::optional<kv::Bucket> Bucket(Slice name);
  // ErrBucketExists when it exists.
  brova::Result<kv::Bucket> CreateBucket(Slice name);
  brova::Result<kv::Bucket> CreateBucketIfNotExists(Slice name);
  // Drops a top-level bucket with its contents and nested buckets.
  brova::Error DeleteBucket(Slice name);

  bool Writable() const { return writable_; }
  kv::DB& db() const { return *db_; }

 private:
  friend class Env;
  friend class kv::Bucket;
  friend class Cursor;
  Tx(kv::DB& db, Env& env, MDB_txn* txn, bool writable)
      : db_(&db), env_(&env), txn_(txn), writable_(writable) {}

  // Top-level and nested buckets share these; `parent` is the parent's path ("" and no
  // database for the top).
  std::optional<kv::Bucket> Child(std::string_view parent, Slice name);
  brova::Result<kv::Bucket> CreateChild(std::string_view parent, std::optional<unsigned> parent_dbi,
                                        Slice name, bool if_missing);
  brova::Error DeleteChild(std::string_view parent, std::optional<unsigned> parent_dbi,
                           Slice name);

  // Whether the bucket with this path exists in this transaction's view.
  bool Exists(const std::string& path);
  // The database handle of an existing bucket's path.
  std::optional<unsigned> HandleOf(const std::string& path);
  // An LMDB result as an error; notes a full map so that the transaction is run again.
  brova::Error Check(std::string_view op, int rc);
  // The result of a lookup: true when found. Any failure but a missing key (a damaged page,
  // say) is noted as the transaction's failure: LMDB then refuses the transaction's later
  // calls, and the damage, not their refusal, is what the transaction reports.
  bool Found(std::string_view op, int rc);

  kv::DB* db_;
  Env* env_;
  MDB_txn* txn_;
  bool writable_;
  bool map_full_ = false;
  brova::Error failed_;  // the first failed lookup
  // Databases this transaction created: private to it until it commits.
  std::map<std::string, unsigned, std::less<>> created_;
};

}  // namespace kv
