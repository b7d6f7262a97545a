// One open LMDB environment and the bookkeeping LMDB leaves to its user: the database
// handles of the buckets, and the lock that lets the map grow safely.
//
// Handles: LMDB handles are shared by the whole environment, and opening one is not safe
// while other transactions run. So every database that exists is opened once, when the file
// is opened; a database created later stays private to its transaction and joins the shared
// set (under dbi_mu_) when that transaction commits. A handle is never closed before the
// environment: a deleted bucket's database is only emptied, and left-over empty databases are
// dropped at the next open, when nothing else can be using them.
//
// A reader that begins during such a commit would already see the new buckets while their
// handles are not yet valid in its transaction, so read transactions do not begin while a
// commit that created databases runs.
//
// Growth: resizing the map is only allowed while no transaction of the process is open. Every
// transaction holds resize_mu_ shared; a write that fills the map is rolled back, the map
// doubles under the exclusive lock and the write runs again.
//
// Grouped commits (kv/sync_group.h): a write of a thread inside a SyncGroup scope commits
// without its meta sync and joins the group, which syncs the file later; a file with such a
// commit not yet synced is synced as it closes.
//
// Thread safety: an Env is shared by the tasks of its DB; dbi_mu_ guards the shared set of
// database handles and resize_mu_ the map's size, as above; write_mu_ is held by each write
// transaction, so that the environment's sync flag set for a grouped one never reaches
// another. Transactions are made and used by one task each.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "kv/db.h"
#include "kv/file_lock.h"
#include "kv/options.h"

namespace kv {

// An LMDB result code as an error, e.g. "mdb_put: MDB_MAP_FULL: Environment mapsize limit
// reached".
brova::Error MdbError(std::string_view op, int rc);

class Env : public std::enable_shared_from_this<Env> {
 public:
  static brova::Result<std::shared_ptr<Env>> Open(const std::string& path, const Options& options);
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env();

  // Runs fn in a transaction of `db` (see DB::View and DB::Update).
  brova::Error Run(DB& db, bool write, const TxFn& fn);
  brova::Error Sync();
  size_t MapSize();
  size_t MaxKeySize() const { return max_key_; }

  // The store's own databases; absent in a read-only file that never had them.
  std::optional<MDB_dbi> registry() const { return registry_; }
  std::optional<MDB_dbi> sequences() const { return sequences_; }

  // The shared handle of the database `name`, if it has one.
  std::optional<MDB_dbi> SharedHandle(const std::string& name);
  // Creates the database `name` in the write transaction `txn`; an LMDB result code.
  int Create(MDB_txn* txn, const std::string& name, MDB_dbi* dbi);

  // Takes over an environment just created, and the file's lock.
  Env(MDB_env* env, FileLock lock) : env_(env), lock_(std::move(lock)) {}

 private:
  brova::Error Init(bool read_only);
  // Ends a write transaction; the databases it created become shared on success.
  int Commit(Tx& tx);
  void Abort(Tx& tx);
  // Makes the map larger than `seen` bytes; false when that cannot be done now.
  bool Grow(size_t seen);
  // Grows ahead of time when less than a quarter of the map is left.
  void GrowEarly();
  bool HeldByThisThread() const;

  MDB_env* env_;
  FileLock lock_;  // released after the environment closes
  size_t max_key_ = 0;
  std::optional<MDB_dbi> registry_;
  std::optional<MDB_dbi> sequences_;

  std::shared_mutex resize_mu_;
  // Held shared while a read transaction begins, exclusive while a commit that created
  // databases publishes them.
  std::shared_mutex begin_mu_;
  std::mutex dbi_mu_;
  std::mutex write_mu_;
  // A grouped commit is not yet synced.
  std::atomic<bool> unsynced_{false};
  std::map<std::string, MDB_dbi, std::less<>> dbis_;  // guarded by dbi_mu_
};

}  // namespace kv
