// Commits grouped under one sync per store file.
//
// While a Scope of a group is open on a thread, the write transactions that thread commits
// skip the sync of their meta page (LMDB's MDB_NOMETASYNC): their data pages still reach the
// disk before the commit returns, so a file that loses power keeps every commit but possibly
// the last, never a damaged tree (no sync at all, MDB_NOSYNC, would let LMDB reuse pages the
// last durable meta page still points at). Flush then syncs every file so written, once.
// A file closed before the flush is synced as it closes.
//
// Thread safety: a group may be flushed from any thread; its list of files is guarded by
// its own mutex. A Scope belongs to the thread that opened it and ends on that thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "brova/base/error.h"

namespace kv {

class Env;

class SyncGroup {
 public:
  SyncGroup() = default;
  SyncGroup(const SyncGroup&) = delete;
  SyncGroup& operator=(const SyncGroup&) = delete;
  // Flushes what is left.
  ~SyncGroup();

  // Makes `group` the one this thread's commits join until the scope ends; scopes nest, the
  // innermost wins.
  class Scope {
   public:
    explicit Scope(SyncGroup& group);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    SyncGroup* outer_;
  };

  // Syncs every file committed to since the last flush; the first error, after trying all.
  brova::Error Flush();
  // Whether a commit joined since the last flush.
  bool Empty() const;

  // The group of this thread's open scope, if any.
  static SyncGroup* Current();
  // A commit of `env` joined the group.
  void Joined(const std::shared_ptr<Env>& env);

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<Env>> envs_;  // guarded by mu_
};

}  // namespace kv
