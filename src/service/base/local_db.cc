#include "service/base/local_db.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"

namespace service {

namespace {

// Damage as LMDB reports it; the store's errors carry LMDB's own text for its codes. A
// damaged page of the main database, read when a transaction first opens a bucket, comes back
// as MDB_BAD_TXN (LMDB flags the transaction and drops the cause), and the store never uses a
// transaction after an error of its own: so that code reports damage too.
constexpr std::string_view kDamageCodes[] = {"MDB_CORRUPTED", "MDB_PAGE_NOTFOUND",
                                             "MDB_INVALID", "MDB_BAD_TXN"};

brova::Error PanicOf(const std::string& path, std::string_view what) {
  return brova::Error::New(brova::Sprintf("store %s panicked: %s", path, what));
}

}  // namespace

std::string localDBPath() { return (std::filesystem::path(nodeDataDir()) / "local.db").string(); }

bool IsDamage(const brova::Error& err) {
  for (brova::Error e = err; e; e = e.Cause()) {
    for (std::string_view code : kDamageCodes) {
      if (e.Message().find(code) != std::string::npos) return true;
    }
  }
  return false;
}

LocalDB::LocalDB(std::string path, const brova::Clock& clock)
    : path_(std::move(path)), clock_(clock) {}

LocalDB::~LocalDB() {
  std::lock_guard lock(mu_);
  if (db_) (void)db_->Close();  // nobody is left to tell; commits were durable already
}

std::shared_ptr<kv::DB> LocalDB::localDB() {
  std::lock_guard lock(mu_);
  if (!db_) db_ = openLocal();
  return db_;
}

brova::Result<std::shared_ptr<kv::DB>> LocalDB::tryOpenLocal() {
  try {
    // No MDB_NOSYNC: a commit is on the disk when it returns.
    return kv::Open(path_, kv::Options{.mode = 0600, .timeout = timing::Of(timing::kLocalDBLock)});
  } catch (const std::exception& e) {
    return brova::Fail(PanicOf(path_, e.what()));
  } catch (...) {
    return brova::Fail(PanicOf(path_, "unknown exception"));
  }
}

std::shared_ptr<kv::DB> LocalDB::openLocal() {
  brova::Result<std::shared_ptr<kv::DB>> db = tryOpenLocal();
  if (db) return *db;
  if (brova::Is(db.error(), kv::ErrTimeout)) {
    brova::log::Lvlf5("[LOCALDB] %s is held by another process: %v — running without it", path_,
                      db.error());
    return nullptr;
  }
  if (!moveAside(db.error())) return nullptr;
  db = tryOpenLocal();
  if (db) return *db;
  brova::log::Lvlf5("[LOCALDB] fresh %s will not open either: %v — running without it", path_,
                    db.error());
  return nullptr;
}

bool LocalDB::moveAside(const brova::Error& why) {
  const std::string to =
      brova::Sprintf("%s.corrupt-%d", path_, clock_.UnixNano() / 1'000'000'000);
  if (std::rename(path_.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    const brova::Error err =
        brova::Error::New(brova::Sprintf("rename %s %s: %s", path_, to,
                                         std::generic_category().message(errno)));
    brova::log::Lvlf5("[LOCALDB] %s is corrupt (%v) but cannot be moved aside: %v — running "
                      "without it",
                      path_, why, err);
    return false;
  }
  brova::log::Lvlf5("[LOCALDB] %s is corrupt (%v) — moved to %s, the next use starts a fresh one",
                    path_, why, to);
  return true;
}

void LocalDB::drop(const std::shared_ptr<kv::DB>& db, const brova::Error& why) {
  std::lock_guard lock(mu_);
  if (db_ != db) return;  // already replaced: another task dealt with it
  db_.reset();
  try {
    (void)db->Close();  // the file is being set aside; its close error changes nothing
  } catch (...) {  // a store that failed once may fail again on the way out
  }
  moveAside(why);
}

template <class R, class Op>
R LocalDB::guarded(R fallback, Op&& op) {
  std::shared_ptr<kv::DB> db = localDB();
  if (!db) return fallback;
  brova::Error damage;
  try {
    R r = op(*db, damage);
    if (!damage) return r;
  } catch (const std::exception& e) {
    damage = PanicOf(path_, e.what());
  } catch (...) {
    damage = PanicOf(path_, "unknown exception");
  }
  drop(db, damage);
  return fallback;
}

// Runs body in a transaction. A body that throws has its transaction rolled back here (the
// store is not made to carry the exception) and counts as a panic of the store; so does an
// error that reports damage.
template <class Body>
brova::Error LocalDB::RunTx(kv::DB& db, bool write, brova::Error& damage, Body&& body) {
  auto shielded = [&](kv::Tx& tx) -> brova::Error {
    try {
      return body(tx);
    } catch (const std::exception& e) {
      damage = PanicOf(path_, e.what());
    } catch (...) {
      damage = PanicOf(path_, "unknown exception");
    }
    return damage;
  };
  brova::Error err = write ? db.Update(shielded) : db.View(shielded);
  if (!damage && IsDamage(err)) damage = err;
  return err;
}

bool LocalDB::PutJSON(std::string_view bucket, std::string_view key, std::string_view json) {
  return guarded(false, [&](kv::DB& db, brova::Error& damage) {
    return !RunTx(db, true, damage, [&](kv::Tx& tx) -> brova::Error {
      brova::Result<kv::Bucket> b = tx.CreateBucketIfNotExists(bucket);
      if (!b) return b.error();
      return b->Put(key, json);
    });
  });
}

std::optional<std::string> LocalDB::GetJSON(std::string_view bucket, std::string_view key) {
  return guarded(std::optional<std::string>(), [&](kv::DB& db, brova::Error& damage) {
    std::optional<std::string> out;
    brova::Error err = RunTx(db, false, damage, [&](kv::Tx& tx) -> brova::Error {
      std::optional<kv::Bucket> b = tx.Bucket(bucket);
      if (!b) return {};
      std::optional<kv::ByteView> v = b->Get(key);
      if (v) out.emplace(reinterpret_cast<const char*>(v->data()), v->size());
      return {};
    });
    return err ? std::nullopt : out;
  });
}

void LocalDB::ldDel(std::string_view bucket, std::string_view key) {
  guarded(false, [&](kv::DB& db, brova::Error& damage) {
    return !RunTx(db, true, damage, [&](kv::Tx& tx) -> brova::Error {
      std::optional<kv::Bucket> b = tx.Bucket(bucket);
      if (!b) return {};
      return b->Delete(key);
    });
  });
}

void LocalDB::ldEach(std::string_view bucket, const Keep& keep) {
  // The store runs a write again after growing its map: keep is asked once per key all the
  // same.
  std::unordered_map<std::string, bool> decided;
  guarded(false, [&](kv::DB& db, brova::Error& damage) {
    return !RunTx(db, true, damage, [&](kv::Tx& tx) -> brova::Error {
      std::optional<kv::Bucket> b = tx.Bucket(bucket);
      if (!b) return {};
      std::vector<std::string> doomed;
      brova::Error walk = b->ForEach([&](kv::ByteView k, kv::ByteView v) -> brova::Error {
        std::string key(reinterpret_cast<const char*>(k.data()), k.size());
        auto [it, fresh] = decided.try_emplace(key, true);
        if (fresh) it->second = keep(key, v);
        if (!it->second) doomed.push_back(std::move(key));
        return {};
      });
      if (walk) return walk;
      for (const std::string& key : doomed) {
        // A key that will not go (a nested bucket's name) stays; damage ends the walk.
        if (brova::Error e = b->Delete(key); IsDamage(e)) return e;
      }
      return {};
    });
  });
}

}  // namespace service
