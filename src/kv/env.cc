#include "kv/env.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "brova/log/log.h"
#include "kv/names.h"
#include "kv/sync_group.h"
#include "kv/tx.h"

namespace kv {

namespace {

// Writes retried after the map grew; far more than any real write needs, since each
// growth doubles the map.
constexpr int kMaxGrowths = 40;
constexpr unsigned kMaxReaders = 1024;

// The environments whose resize lock this thread holds shared: such a thread must not wait
// for the exclusive lock (it would wait for itself).
thread_local std::vector<const Env*> held_by_thread;

class HoldMark {
 public:
  explicit HoldMark(const Env* env) : env_(env) { held_by_thread.push_back(env); }
  HoldMark(const HoldMark&) = delete;
  HoldMark& operator=(const HoldMark&) = delete;
  ~HoldMark() {
    auto it = std::find(held_by_thread.rbegin(), held_by_thread.rend(), env_);
    if (it != held_by_thread.rend()) held_by_thread.erase(std::next(it).base());
  }

 private:
  const Env* env_;
};

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// LMDB callocs a 2 MiB list of dirty pages for every environment it opens for writing, and the
// registry keeps thousands of small environments open. The allocator's adaptive threshold soon
// rises above 2 MiB, after which each such list is carved from the heap and cleared page by
// page: a new leaf then costs 512 page faults and keeps 2 MiB resident for good. A fixed
// threshold below that size maps each list fresh, its pages faulted in only as a transaction
// uses them. The trim threshold keeps the adaptive scheme's relation of twice that size.
void MapLargeBlocks() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr int kThreshold = 1 << 20;
    (void)mallopt(M_MMAP_THRESHOLD, kThreshold);  // a refusal leaves the default: only slower
    (void)mallopt(M_TRIM_THRESHOLD, 2 * kThreshold);
  });
}

}  // namespace

brova::Error MdbError(std::string_view op, int rc) {
  std::string msg(op);
  msg += ": ";
  // Positive codes are errno values; mdb_strerror would use the thread-unsafe strerror.
  msg += rc > 0 ? std::system_category().message(rc) : std::string(mdb_strerror(rc));
  return brova::Error::New(std::move(msg));
}

// A process killed while it created a store file can leave it all zero, or shorter than the
// two meta pages that LMDB writes first: such a file never held a commit, and LMDB refuses it
// as "not an LMDB file". It is emptied so that the open makes it anew; the caller holds the
// file lock. Anything else that LMDB refuses (a damaged store) is left for the caller to see.
static void ResetUnfinishedFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (st.st_size > 16 * page) return;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes(static_cast<size_t>(st.st_size));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in.good()) return;
  const bool zero = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
  // The first meta page's magic sits after the 16-byte page header.
  constexpr uint32_t kMetaMagic = 0xBEEFC0DE;
  uint32_t magic = 0;
  if (bytes.size() >= 20) std::memcpy(&magic, bytes.data() + 16, sizeof magic);
  const bool cut_meta = st.st_size < 2 * page && magic == kMetaMagic;
  if ((zero || cut_meta) && ::truncate(path.c_str(), 0) == 0) {
    brova::log::Lvlf5("kv: %s was cut short while being created (%d bytes): made anew", path,
                      static_cast<int64_t>(st.st_size));
  }
}

brova::Result<std::shared_ptr<Env>> Env::Open(const std::string& path, const Options& options) {
  // The file lock comes first, so that a second process never touches the environment.
  brova::Result<FileLock> lock =
      FileLock::Acquire(path, options.read_only, options.mode, options.timeout);
  if (!lock) return brova::Fail(lock.error());

  if (!options.read_only) MapLargeBlocks();
  MDB_env* raw = nullptr;
  if (int rc = mdb_env_create(&raw)) return brova::Fail(MdbError("mdb_env_create", rc));
  auto env = std::make_shared<Env>(raw, std::move(*lock));
  // Two more databases than buckets: the registry and the sequences.
  if (int rc = mdb_env_set_maxdbs(raw, options.max_buckets + 2)) {
    return brova::Fail(MdbError("mdb_env_set_maxdbs", rc));
  }
  if (int rc = mdb_env_set_maxreaders(raw, kMaxReaders)) {
    return brova::Fail(MdbError("mdb_env_set_maxreaders", rc));
  }
  if (int rc = mdb_env_set_mapsize(raw, options.initial_map_size)) {
    return brova::Fail(MdbError("mdb_env_set_mapsize", rc));
  }
  // MDB_NOTLS: a read transaction belongs to its Tx, not to the thread that began it, so
  // tasks that hop threads are fine.
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | (options.read_only ? MDB_RDONLY : 0);
  const bool lockless = options.read_only && options.without_readers;
  if (lockless) flags |= MDB_NOLOCK;
  if (!options.read_only) ResetUnfinishedFile(path);
  if (int rc = mdb_env_open(raw, path.c_str(), flags, static_cast<mdb_mode_t>(options.mode))) {
    return brova::Fail(MdbError("mdb_env_open " + path, rc));
  }
  // Reader slots of processes that died (killed nodes) would pin old pages for ever.
  int dead = 0;
  if (!lockless) mdb_reader_check(raw, &dead);
  env->max_key_ = static_cast<size_t>(mdb_env_get_maxkeysize(raw));
  if (brova::Error err = env->Init(options.read_only)) return brova::Fail(err);
  return env;
}

Env::~Env() {
  if (unsynced_.load()) (void)mdb_env_sync(env_, 1);
  mdb_env_close(env_);
}

brova::Error Env::Init(bool read_only) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, read_only ? MDB_RDONLY : 0, &txn)) {
    return MdbError("mdb_txn_begin", rc);
  }
  auto fail = [&](std::string_view op, int rc) {
    mdb_txn_abort(txn);
    return MdbError(op, rc);
  };

  MDB_dbi main_dbi;
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi)) return fail("mdb_dbi_open", rc);
  std::vector<std::string> found;
  {
    MDB_cursor* c = nullptr;
    if (int rc = mdb_cursor_open(txn, main_dbi, &c)) return fail("mdb_cursor_open", rc);
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      found.emplace_back(static_cast<const char*>(k.mv_data), k.mv_size);
    }
    mdb_cursor_close(c);
  }

  unsigned reserved_flags = read_only ? 0 : MDB_CREATE;
  MDB_dbi dbi;
  int rc = mdb_dbi_open(txn, names::kRegistry.data(), reserved_flags, &dbi);
  if (rc == 0) {
    registry_ = dbi;
  } else if (rc != MDB_NOTFOUND) {
    return fail("mdb_dbi_open", rc);
  }
  rc = mdb_dbi_open(txn, names::kSequences.data(), reserved_flags, &dbi);
  if (rc == 0) {
    sequences_ = dbi;
  } else if (rc != MDB_NOTFOUND) {
    return fail("mdb_dbi_open", rc);
  }

  for (const std::string& name : found) {
    if (names::IsReserved(name) || name.find('\0') != std::string::npos) continue;
    // Not every key of the main database need be a database (a file of another tool).
    if (mdb_dbi_open(txn, name.c_str(), 0, &dbi) != 0) continue;
    MDB_val k = Val(name), v;
    bool registered = registry_ && mdb_get(txn, *registry_, &k, &v) == 0;
    if (!registered && !read_only) {
      MDB_stat st;
      if (int src = mdb_stat(txn, dbi, &st)) return fail("mdb_stat", src);
      if (st.ms_entries == 0) {
        // A deleted bucket's emptied database: nothing else is open yet, so now it can go.
        if (int drc = mdb_drop(txn, dbi, 1)) return fail("mdb_drop", drc);
        continue;
      }
      if (names::IsPlain(name)) {
        // A database written by another tool becomes a bucket of that name.
        MDB_val empty{0, nullptr};
        if (int prc = mdb_put(txn, *registry_, &k, &empty, 0)) return fail("mdb_put", prc);
      }
    }
    dbis_[name] = dbi;
  }
  // Committing (a read-only transaction too) keeps the handles for the environment.
  if (int crc = mdb_txn_commit(txn)) return MdbError("mdb_txn_commit", crc);
  return {};
}

brova::Error Env::Run(DB& db, bool write, const TxFn& fn) {
  for (int attempt = 0;; ++attempt) {
    if (write) GrowEarly();
    std::shared_lock lock(resize_mu_);
    std::optional<HoldMark> mark(std::in_place, this);
    std::unique_lock<std::mutex> writing;
    SyncGroup* const group = write ? SyncGroup::Current() : nullptr;
    MDB_txn* txn = nullptr;
    int rc;
    if (write) {
      writing = std::unique_lock(write_mu_);
      rc = mdb_txn_begin(env_, nullptr, 0, &txn);
      // Only this transaction commits while write_mu_ is held: the flag is its own.
      if (rc == 0 && group != nullptr) (void)mdb_env_set_flags(env_, MDB_NOMETASYNC, 1);
    } else {
      std::shared_lock begin(begin_mu_);
      rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    }
    if (rc == MDB_MAP_RESIZED && attempt < kMaxGrowths) {
      // Another process grew the map: take its size.
      if (writing.owns_lock()) writing.unlock();
      mark.reset();
      lock.unlock();
      if (!Grow(0)) return MdbError("mdb_txn_begin", rc);
      continue;
    }
    if (rc != 0) return MdbError("mdb_txn_begin", rc);

    Tx tx(db, *this, txn, write);
    brova::Error err = fn(tx);
    if (tx.failed_) err = tx.failed_;  // the cause of whatever failed after it
    if (!write) {
      mdb_txn_abort(txn);
      return err;
    }
    MDB_envinfo info;
    mdb_env_info(env_, &info);
    const size_t seen = info.me_mapsize;
    if (err || tx.map_full_) {
      Abort(tx);
      if (group != nullptr) (void)mdb_env_set_flags(env_, MDB_NOMETASYNC, 0);
      if (!tx.map_full_) return err;
    } else {
      rc = Commit(tx);
      if (group != nullptr) {
        (void)mdb_env_set_flags(env_, MDB_NOMETASYNC, 0);
        if (rc == 0) {
          unsynced_.store(true);
          group->Joined(shared_from_this());
        }
      }
      if (rc == 0) return {};
      if (rc != MDB_MAP_FULL) return MdbError("mdb_txn_commit", rc);
      err = MdbError("mdb_txn_commit", rc);
    }
    // The map is full: all of the write is undone; grow and run it again.
    if (writing.owns_lock()) writing.unlock();
    mark.reset();
    lock.unlock();
    if (attempt >= kMaxGrowths || !Grow(seen)) return err;
  }
}

int Env::Commit(Tx& tx) {
  if (tx.created_.empty()) return mdb_txn_commit(tx.txn_);
  // A reader beginning inside the commit could see the new buckets without their handles
  // being valid in its transaction yet; readers wait for the whole commit instead.
  std::unique_lock begin(begin_mu_);
  std::lock_guard lock(dbi_mu_);
  int rc = mdb_txn_commit(tx.txn_);
  if (rc == 0) {
    for (const auto& [name, dbi] : tx.created_) dbis_[name] = dbi;
  }
  return rc;
}

void Env::Abort(Tx& tx) {
  if (tx.created_.empty()) {
    mdb_txn_abort(tx.txn_);
    return;
  }
  // Aborting releases the created handles in the environment's tables.
  std::lock_guard lock(dbi_mu_);
  mdb_txn_abort(tx.txn_);
}

bool Env::HeldByThisThread() const {
  return std::find(held_by_thread.begin(), held_by_thread.end(), this) != held_by_thread.end();
}

bool Env::Grow(size_t seen) {
  // A transaction of this thread is open: waiting for all to end would never end, and
  // resizing under it is not allowed.
  if (HeldByThisThread()) return false;
  std::unique_lock lock(resize_mu_);
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  if (seen != 0 && info.me_mapsize > seen) return true;  // another task grew it meanwhile
  size_t next = seen == 0 ? 0 : info.me_mapsize * 2;
  return mdb_env_set_mapsize(env_, next) == 0;
}

void Env::GrowEarly() {
  if (HeldByThisThread()) return;
  size_t seen = 0;
  {
    std::shared_lock lock(resize_mu_);
    MDB_envinfo info;
    MDB_stat st;
    if (mdb_env_info(env_, &info) != 0 || mdb_env_stat(env_, &st) != 0) return;
    size_t used = (info.me_last_pgno + 1) * static_cast<size_t>(st.ms_psize);
    if (used < info.me_mapsize / 4 * 3) return;
    seen = info.me_mapsize;
  }
  Grow(seen);
}

brova::Error Env::Sync() {
  // Cleared first: a grouped commit landing during the sync sets it again.
  unsynced_.store(false);
  if (int rc = mdb_env_sync(env_, 1)) return MdbError("mdb_env_sync", rc);
  return {};
}

size_t Env::MapSize() {
  std::shared_lock lock(resize_mu_);
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  return info.me_mapsize;
}

std::optional<MDB_dbi> Env::SharedHandle(const std::string& name) {
  std::lock_guard lock(dbi_mu_);
  auto it = dbis_.find(name);
  if (it == dbis_.end()) return std::nullopt;
  return it->second;
}

int Env::Create(MDB_txn* txn, const std::string& name, MDB_dbi* dbi) {
  std::lock_guard lock(dbi_mu_);
  return mdb_dbi_open(txn, name.c_str(), MDB_CREATE, dbi);
}

}  // namespace kv
