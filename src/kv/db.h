// The shared handle of one store file.
//
// Every user of a file opens it by path and gets the same handle, counted; the file closes
// at the Close of its last user. A store is an LMDB environment: any number of concurrent
// readers, one writer at a time, each commit durable when it returns.
//
// Thread safety: a DB is safe for concurrent use from multiple threads without external
// synchronization. View, Update and Batch may run on any task at once: readers run in
// parallel, writers one after the other (Batch is one write transaction per call, as
// Update). The table of open files and every handle's use count are guarded by the mutex in
// registries.h (openFiles), which is not held while a file opens or closes. A transaction
// belongs to the task that runs it and must not be handed to another.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "kv/options.h"

namespace kv {

class Env;
class Tx;

using TxFn = std::function<brova::Error(Tx&)>;

class DB {
  struct Private {
    explicit Private() = default;
  };

 public:
  DB(Private, std::string path, std::shared_ptr<Env> env);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Gives up this user's share; the last one closes the file.
  brova::Error Close();
  // The path the file was opened under, cleaned.
  const std::string& Path() const { return path_; }
  // Forces the file to disk.
  brova::Error Sync();

  // A read transaction; returns fn's error.
  brova::Error View(const TxFn& fn);
  // A write transaction, committed when fn returns no error and rolled back otherwise.
  // Returns fn's error or the commit's. When the map fills, the transaction is rolled back,
  // the map grows and fn runs again: fn must not leave effects outside the store that a
  // second run would repeat. Do not start one inside a View or Update of the same store on
  // the same thread: the store's writer lock is not re-entrant.
  brova::Error Update(const TxFn& fn);
  // A write transaction like Update; fn may run more than once, so it must be safe to repeat.
  brova::Error Batch(const TxFn& fn);

  // The number of users of this handle.
  int Refs() const;
  // The current size of the memory map, in bytes (0 once closed).
  size_t MapSize() const;

 private:
  friend brova::Result<std::shared_ptr<DB>> Open(std::string_view path, const Options& options);
  std::shared_ptr<Env> env() const;

  const std::string path_;
  int refs_ = 1;  // guarded by the registry's lock
  mutable std::mutex env_mu_;
  std::shared_ptr<Env> env_;  // guarded by env_mu_; null once closed
};

// The handle of the store file at `path`: the one already open under the same cleaned path
// (one more user; `options` are then not applied) or a newly opened one. A failed open
// registers nothing. ErrTimeout when another process holds the file past options.timeout.
brova::Result<std::shared_ptr<DB>> Open(std::string_view path, const Options& options = {});

}  // namespace kv
