/*
 * Looks up, creates and deletes buckets inside one LMDB transaction. A lookup builds the path,
 * asks the registry whether it exists and only then finds a handle, since the emptied database of
 * a deleted bucket can still have one. Creating and deleting change the database, the registry and
 * the parent's entry in the same transaction, so they commit or roll back together. The top-level
 * methods pass an empty path and no parent handle, which skips the parent steps.
 */
#include "kv/tx.h"

#include <vector>

#include "kv/env.h"
#include "kv/errors.h"
#include "kv/mdb_val.h"
#include "kv/names.h"

namespace kv {

brova::Error Tx::Check(std::string_view op, int rc) {
  if (rc == 0) return {};
  // Remembered apart from the returned error, so it stays known even if the caller drops that
  // error.
  if (rc == MDB_MAP_FULL) map_full_ = true;
  return MdbError(op, rc);
}

bool Tx::Found(std::string_view op, int rc) {
  if (rc == 0) return true;
  // Callers see the same false for a failure as for a missing key, so the first real error is kept
  // here.
  if (rc != MDB_NOTFOUND && !failed_) failed_ = MdbError(op, rc);
  return false;
}

bool Tx::Exists(const std::string& path) {
  std::optional<MDB_dbi> reg = env_->registry();
  if (!reg) return false;
  MDB_val k = ToVal(path), v;
  return Found("mdb_get", mdb_get(txn_, *reg, &k, &v));
}

std::optional<unsigned> Tx::HandleOf(const std::string& path) {
  // Databases made by this transaction are not in the shared set until it commits, so they are
  // looked for here first.
  if (auto it = created_.find(path); it != created_.end()) return it->second;
  return env_->SharedHandle(path);
}

std::optional<kv::Bucket> Tx::Child(std::string_view parent, Slice name) {
  if (name.empty()) return std::nullopt;
  std::string path = names::Child(parent, name.bytes());
  // A path longer than LMDB's key limit can't be in the registry, so it counts as missing, not as
  // an error.
  if (path.size() > env_->MaxKeySize() || !Exists(path)) return std::nullopt;
  std::optional<unsigned> dbi = HandleOf(path);
  if (!dbi) return std::nullopt;
  return kv::Bucket(this, *dbi, std::move(path));
}

brova::Result<kv::Bucket> Tx::CreateChild(std::string_view parent,
                                          std::optional<unsigned> parent_dbi, Slice name,
                                          bool if_missing) {
  if (!writable_) return brova::Fail(ErrTxNotWritable);
  if (name.empty()) return brova::Fail(ErrBucketNameRequired);
  std::string path = names::Child(parent, name.bytes());
  if (path.size() > env_->MaxKeySize()) return brova::Fail(ErrKeyTooLarge);
  if (Exists(path)) {
    if (!if_missing) return brova::Fail(ErrBucketExists);
    std::optional<unsigned> dbi = HandleOf(path);
    if (!dbi) return brova::Fail(MdbError("mdb_dbi_open", MDB_BAD_DBI));
    return kv::Bucket(this, *dbi, std::move(path));
  }
  // The parent lists the raw name, while the path holds the escaped one: name 61 00 is key 61 00
  // here but ends the path as 61 01 01.
  MDB_val key = ToVal(name.bytes());
  if (parent_dbi) {
    MDB_val v;
    int rc = mdb_get(txn_, *parent_dbi, &key, &v);
    if (rc == 0) return brova::Fail(ErrIncompatibleValue);  // a plain value has that key
    if (rc != MDB_NOTFOUND) return brova::Fail(Check("mdb_get", rc));
  }
  // A bucket deleted earlier may have left its emptied database and handle behind; these are used
  // again.
  std::optional<unsigned> dbi = HandleOf(path);
  if (!dbi) {
    MDB_dbi made;
    if (brova::Error err = Check("mdb_dbi_open", env_->Create(txn_, path, &made))) {
      return brova::Fail(err);
    }
    created_[path] = made;
    dbi = made;
  }
  MDB_val reg_key = ToVal(path);
  MDB_val empty{0, nullptr};
  if (brova::Error err = Check("mdb_put", mdb_put(txn_, *env_->registry(), &reg_key, &empty, 0))) {
    return brova::Fail(err);
  }
  if (parent_dbi) {
    // The parent lists its nested bucket under its name, so that its scans show it in order.
    if (brova::Error err = Check("mdb_put", mdb_put(txn_, *parent_dbi, &key, &empty, 0))) {
      return brova::Fail(err);
    }
  }
  return kv::Bucket(this, *dbi, std::move(path));
}

brova::Error Tx::DeleteChild(std::string_view parent, std::optional<unsigned> parent_dbi,
                             Slice name) {
  if (!writable_) return ErrTxNotWritable;
  if (name.empty()) return ErrBucketNotFound;
  std::string path = names::Child(parent, name.bytes());
  if (path.size() > env_->MaxKeySize() || !Exists(path)) return ErrBucketNotFound;
  const MDB_dbi reg = *env_->registry();

  // The bucket and every bucket nested in it, at any depth.
  std::vector<std::string> doomed{path};
  {
    // The trailing separator keeps siblings out: deleting "a" matches "a", 0x02, "b" but not "ab".
    const std::string prefix = path + names::kSeparator;
    MDB_cursor* c = nullptr;
    if (brova::Error err = Check("mdb_cursor_open", mdb_cursor_open(txn_, reg, &c))) return err;
    MDB_val k = ToVal(prefix), v;
    // Keys are sorted, so the nested paths lie together from the first key at or after the prefix,
    // and the first mismatch ends the scan.
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      std::string_view found(static_cast<const char*>(k.mv_data), k.mv_size);
      if (!found.starts_with(prefix)) break;
      // Copied, because the key points into LMDB's pages, which the deletions below may change.
      doomed.emplace_back(found);
    }
    mdb_cursor_close(c);
  }

  for (const std::string& d : doomed) {
    // Emptied, not dropped: readers of older snapshots may still be using the handle.
    if (std::optional<unsigned> dbi = HandleOf(d)) {
      if (brova::Error err = Check("mdb_drop", mdb_drop(txn_, *dbi, 0))) return err;
    }
    MDB_val k = ToVal(d);
    if (brova::Error err = Check("mdb_del", mdb_del(txn_, reg, &k, nullptr))) return err;
    if (std::optional<MDB_dbi> seq = env_->sequences()) {
      int rc = mdb_del(txn_, *seq, &k, nullptr);
      // A bucket without a stored counter is no error.
      if (rc != MDB_NOTFOUND) {
        if (brova::Error err = Check("mdb_del", rc)) return err;
      }
    }
  }
  if (parent_dbi) {
    MDB_val key = ToVal(name.bytes());
    int rc = mdb_del(txn_, *parent_dbi, &key, nullptr);
    if (rc != MDB_NOTFOUND) {
      if (brova::Error err = Check("mdb_del", rc)) return err;
    }
  }
  return {};
}

std::optional<kv::Bucket> Tx::Bucket(Slice name) { return Child("", name); }

brova::Result<kv::Bucket> Tx::CreateBucket(Slice name) {
  return CreateChild("", std::nullopt, name, false);
}

brova::Result<kv::Bucket> Tx::CreateBucketIfNotExists(Slice name) {
  return CreateChild("", std::nullopt, name, true);
}

brova::Error Tx::DeleteBucket(Slice name) { return DeleteChild("", std::nullopt, name); }

}  // namespace kv
