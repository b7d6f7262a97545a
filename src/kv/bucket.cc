/*
 * Carries out bucket operations as LMDB calls on the bucket's own database, inside the transaction
 * it came from. A nested bucket shows in its parent as a key with an empty value, while its
 * contents live in a database named by its escaped path. An empty value is therefore ambiguous,
 * and Get, Put and Delete ask Tx::Exists before treating such a key as plain data. Sequence
 * counters sit in one separate database, keyed by bucket path.
 */
#include "kv/bucket.h"

#include <limits>

#include "kv/cursor.h"
#include "kv/env.h"
#include "kv/errors.h"
#include "kv/mdb_val.h"
#include "kv/names.h"
#include "kv/tx.h"

namespace kv {

namespace {

// A record of any length but 8 counts as 0. Bytes 00 00 00 00 00 00 01 02 give 1 * 256 + 2 = 258.
uint64_t ReadBigEndian(const MDB_val& v) {
  if (v.mv_size != 8) return 0;
  const auto* p = static_cast<const uint8_t*>(v.mv_data);
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | p[i];
  return n;
}

// Why a write of key and value is refused before it reaches the store; none when it is not.
brova::Error PutRefusal(bool writable, size_t max_key, Slice key, Slice value) {
  if (!writable) return ErrTxNotWritable;
  if (key.empty()) return ErrKeyRequired;
  if (key.size() > max_key) return ErrKeyTooLarge;
  if (value.size() > std::numeric_limits<uint32_t>::max()) return ErrValueTooLarge;
  return {};
}

}  // namespace

bool Bucket::Writable() const { return tx_->Writable(); }

kv::DB& Bucket::db() const { return tx_->db(); }

std::optional<ByteView> Bucket::Get(Slice key) const {
  // A key outside these limits cannot have been stored, so it is absent rather than an error.
  if (key.empty() || key.size() > tx_->env_->MaxKeySize()) return std::nullopt;
  MDB_val k = ToVal(key.bytes()), v;
  if (!tx_->Found("mdb_get", mdb_get(tx_->txn_, dbi_, &k, &v))) return std::nullopt;
  if (v.mv_size == 0 && tx_->Exists(names::Child(path_, key.bytes()))) return std::nullopt;
  return FromVal(v);
}

brova::Error Bucket::Put(Slice key, Slice value) {
  if (brova::Error err = PutRefusal(tx_->Writable(), tx_->env_->MaxKeySize(), key, value)) {
    return err;
  }
  MDB_val k = ToVal(key.bytes());
  MDB_val v = ToVal(value.bytes());
  // Trying without overwrite first reports a clash together with the stored value, so a nested
  // bucket's entry is not replaced by plain data.
  int rc = mdb_put(tx_->txn_, dbi_, &k, &v, MDB_NOOVERWRITE);
  if (rc == MDB_KEYEXIST) {
    // v now holds the stored value: an empty one may be a nested bucket's entry.
    if (v.mv_size == 0 && tx_->Exists(names::Child(path_, key.bytes()))) {
      return ErrIncompatibleValue;
    }
    // LMDB pointed v at the stored value; without this reset the second put would write the old
    // value back.
    v = ToVal(value.bytes());
    rc = mdb_put(tx_->txn_, dbi_, &k, &v, 0);
  }
  return tx_->Check("mdb_put", rc);
}

brova::Error Bucket::Append(Slice key, Slice value) {
  if (brova::Error err = PutRefusal(tx_->Writable(), tx_->env_->MaxKeySize(), key, value)) {
    return err;
  }
  MDB_val k = ToVal(key.bytes());
  MDB_val v = ToVal(value.bytes());
  const int rc = mdb_put(tx_->txn_, dbi_, &k, &v, MDB_APPEND);
  // An equal key is refused as well as a smaller one, so this path cannot overwrite a nested
  // bucket's entry and needs no Exists check.
  if (rc == MDB_KEYEXIST) return ErrKeyOutOfOrder;
  return tx_->Check("mdb_put", rc);
}

brova::Error Bucket::Delete(Slice key) {
  if (!tx_->Writable()) return ErrTxNotWritable;
  if (key.empty()) return ErrKeyRequired;
  if (key.size() > tx_->env_->MaxKeySize()) return {};
  MDB_val k = ToVal(key.bytes()), v;
  int rc = mdb_get(tx_->txn_, dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return {};
  if (rc != 0) return tx_->Check("mdb_get", rc);
  if (v.mv_size == 0 && tx_->Exists(names::Child(path_, key.bytes()))) {
    return ErrIncompatibleValue;
  }
  return tx_->Check("mdb_del", mdb_del(tx_->txn_, dbi_, &k, nullptr));
}

brova::Error Bucket::ForEach(const ForEachFn& fn) const {
  kv::Cursor c = Cursor();
  for (auto e = c.First(); e; e = c.Next()) {
    if (brova::Error err = fn(e->first, e->second)) return err;
  }
  // First and Next return nothing both at the end and on a store failure; only err() tells the two
  // apart.
  return c.err();
}

kv::Cursor Bucket::Cursor() const { return kv::Cursor(*this); }

std::optional<Bucket> Bucket::Nested(Slice name) const { return tx_->Child(path_, name); }

brova::Result<Bucket> Bucket::CreateBucket(Slice name) {
  return tx_->CreateChild(path_, dbi_, name, false);
}

brova::Result<Bucket> Bucket::CreateBucketIfNotExists(Slice name) {
  return tx_->CreateChild(path_, dbi_, name, true);
}

brova::Error Bucket::DeleteBucket(Slice name) { return tx_->DeleteChild(path_, dbi_, name); }

uint64_t Bucket::Sequence() const {
  std::optional<MDB_dbi> seq = tx_->env_->sequences();
  // A file opened read-only may lack the sequences database, since Env::Init creates it only when
  // writable.
  if (!seq) return 0;
  MDB_val k = ToVal(path_), v;
  if (!tx_->Found("mdb_get", mdb_get(tx_->txn_, *seq, &k, &v))) return 0;
  return ReadBigEndian(v);
}

brova::Result<uint64_t> Bucket::NextSequence() {
  if (!tx_->Writable()) return brova::Fail(ErrTxNotWritable);
  uint64_t n = Sequence() + 1;
  uint8_t buf[8];
  // Most significant byte first, as ReadBigEndian expects: for 258, i = 6 shifts by 8 and stores
  // 1, i = 7 shifts by 0 and stores 2.
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  MDB_val k = ToVal(path_);
  MDB_val v{sizeof buf, buf};
  if (brova::Error err =
          tx_->Check("mdb_put", mdb_put(tx_->txn_, *tx_->env_->sequences(), &k, &v, 0))) {
    return brova::Fail(err);
  }
  return n;
}

brova::Result<BucketStats> Bucket::Stats() const {
  MDB_stat st;
  if (int rc = mdb_stat(tx_->txn_, dbi_, &st)) return brova::Fail(MdbError("mdb_stat", rc));
  BucketStats out;
  out.KeyN = st.ms_entries;
  out.Depth = st.ms_depth;
  out.BranchPageN = st.ms_branch_pages;
  out.LeafPageN = st.ms_leaf_pages;
  out.OverflowPageN = st.ms_overflow_pages;
  out.PageSize = st.ms_psize;
  return out;
}

}  // namespace kv
