/*
 * Walks one bucket's database with an LMDB cursor, every move passing through Step, which gives
 * nested buckets a null value. A failed open or move returns nothing, just as the end does, but
 * leaves its cause in err_.
 */
#include "kv/cursor.h"

#include <algorithm>

#include "kv/env.h"
#include "kv/mdb_val.h"
#include "kv/names.h"
#include "kv/tx.h"

namespace kv {

Cursor::Cursor(const Bucket& bucket) : bucket_(bucket) {
  if (int rc = mdb_cursor_open(bucket_.tx_->txn_, bucket_.dbi_, &cursor_)) {
    cursor_ = nullptr;
    err_ = MdbError("mdb_cursor_open", rc);
  }
}

Cursor::Cursor(Cursor&& other) noexcept
    : bucket_(other.bucket_), cursor_(other.cursor_), err_(std::move(other.err_)) {
  // Leaves a single owner, so the LMDB cursor is closed once; steps on the moved-from object
  // return nothing.
  other.cursor_ = nullptr;
}

Cursor::~Cursor() {
  // Has to happen before a write transaction ends, because LMDB then frees that transaction's
  // cursors itself.
  if (cursor_ != nullptr) mdb_cursor_close(cursor_);
}

std::optional<Cursor::Entry> Cursor::Step(int op, Slice key) {
  if (cursor_ == nullptr) return std::nullopt;
  MDB_val k = ToVal(key.bytes()), v;
  int rc = mdb_cursor_get(cursor_, &k, &v, static_cast<MDB_cursor_op>(op));
  if (rc != 0) {
    if (rc != MDB_NOTFOUND) {
      err_ = MdbError("mdb_cursor_get", rc);
      bucket_.tx_->Found("mdb_cursor_get", rc);
    }
    return std::nullopt;
  }
  ByteView found_key = FromVal(k);
  ByteView value = FromVal(v);
  if (v.mv_size == 0 && bucket_.tx_->Exists(names::Child(bucket_.path_, found_key))) {
    value = ByteView();  // a nested bucket's entry
  }
  return Entry{found_key, value};
}

std::optional<Cursor::Entry> Cursor::First() { return Step(MDB_FIRST, {}); }
std::optional<Cursor::Entry> Cursor::Last() { return Step(MDB_LAST, {}); }
std::optional<Cursor::Entry> Cursor::Next() { return Step(MDB_NEXT, {}); }
std::optional<Cursor::Entry> Cursor::Prev() { return Step(MDB_PREV, {}); }

std::optional<Cursor::Entry> Cursor::Seek(Slice key) {
  if (key.empty()) return First();  // every key is after the empty one
  if (key.size() > bucket_.tx_->env_->MaxKeySize()) {
    // Longer than any stored key: land on the first key after all its extensions.
    auto e = Step(MDB_SET_RANGE, key.bytes().first(bucket_.tx_->env_->MaxKeySize()));
    // Only the cut key itself can sort below the full one, so at most one entry is skipped. With a
    // limit of 3, seeking "abcd" lands on a stored "abc", which is below it, and moves on to
    // "abd".
    while (e && std::lexicographical_compare(e->first.begin(), e->first.end(), key.bytes().begin(),
                                             key.bytes().end())) {
      e = Next();
    }
    return e;
  }
  return Step(MDB_SET_RANGE, key);
}

}  // namespace kv
