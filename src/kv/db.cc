#include "kv/db.h"

#include <map>

#include "kv/env.h"
#include "kv/errors.h"
#include "kv/registries.h"
#include "utils/data_paths.h"

namespace kv {

DB::DB(Private, std::string path, std::shared_ptr<Env> env)
    : path_(std::move(path)), env_(std::move(env)) {}

DB::~DB() = default;

brova::Result<std::shared_ptr<DB>> Open(std::string_view path, const Options& options) {
  std::string clean = utils::CleanPath(path);
  OpenFiles& r = openFiles();
  std::unique_lock lock(r.mu);
  // Another task opening the same file: its outcome first.
  r.opened.wait(lock, [&] { return !r.opening.contains(clean); });
  if (auto it = r.open.find(clean); it != r.open.end()) {
    ++it->second->refs_;
    return it->second;
  }
  // The file is opened outside the lock, so that other files open meanwhile.
  r.opening.insert(clean);
  lock.unlock();
  brova::Result<std::shared_ptr<Env>> env = Env::Open(clean, options);
  lock.lock();
  r.opening.erase(clean);
  r.opened.notify_all();
  if (!env) return brova::Fail(env.error());
  auto db = std::make_shared<DB>(DB::Private{}, clean, std::move(*env));
  r.open.emplace(std::move(clean), db);
  return db;
}

brova::Error DB::Close() {
  // Dropped after the lock is released: closing a file unmaps it.
  std::shared_ptr<DB> self;
  std::shared_ptr<Env> closing;
  {
    OpenFiles& r = openFiles();
    std::lock_guard lock(r.mu);
    if (!env()) return {};
    if (--refs_ > 0) return {};
    // Keeps this handle alive to the end, whatever the registry held.
    if (auto it = r.open.find(path_); it != r.open.end() && it->second.get() == this) {
      self = std::move(it->second);
      r.open.erase(it);
    }
    std::lock_guard g(env_mu_);
    closing = std::move(env_);
  }
  // Closes the file now, unless a transaction on another task still runs; the last of them
  // closes it then.
  closing.reset();
  return {};
}

std::shared_ptr<Env> DB::env() const {
  std::lock_guard lock(env_mu_);
  return env_;
}

brova::Error DB::Sync() {
  std::shared_ptr<Env> e = env();
  if (!e) return ErrDatabaseNotOpen;
  return e->Sync();
}

brova::Error DB::View(const TxFn& fn) {
  std::shared_ptr<Env> e = env();
  if (!e) return ErrDatabaseNotOpen;
  return e->Run(*this, false, fn);
}

brova::Error DB::Update(const TxFn& fn) {
  std::shared_ptr<Env> e = env();
  if (!e) return ErrDatabaseNotOpen;
  return e->Run(*this, true, fn);
}

brova::Error DB::Batch(const TxFn& fn) {
  // One write transaction per call: LMDB commits are cheap enough that merging callers is
  // not worth the delay it adds.
  return Update(fn);
}

int DB::Refs() const {
  std::lock_guard lock(openFiles().mu);
  return refs_;
}

size_t DB::MapSize() const {
  std::shared_ptr<Env> e = env();
  return e ? e->MapSize() : 0;
}

}  // namespace kv
