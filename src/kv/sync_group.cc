/*
 * Each thread points at its innermost group, and scopes restore the previous pointer as they end.
 * The group holds its files weakly, so joining does not keep one open.
 */
#include "kv/sync_group.h"

#include <algorithm>
#include <utility>

#include "kv/env.h"

namespace kv {

namespace {

// The group of this thread's innermost scope; each thread has its own.
thread_local SyncGroup* current_group = nullptr;

}  // namespace

SyncGroup::~SyncGroup() { (void)Flush(); }

SyncGroup::Scope::Scope(SyncGroup& group) : outer_(current_group) { current_group = &group; }

SyncGroup::Scope::~Scope() { current_group = outer_; }

SyncGroup* SyncGroup::Current() { return current_group; }

void SyncGroup::Joined(const std::shared_ptr<Env>& env) {
  std::lock_guard lock(mu_);
  // Compares ownership, not pointers, so it needs no lock() and also works for entries that have
  // expired.
  const auto same = [&](const std::weak_ptr<Env>& w) {
    return !w.owner_before(env) && !env.owner_before(w);
  };
  if (std::none_of(envs_.begin(), envs_.end(), same)) envs_.push_back(env);
}

brova::Error SyncGroup::Flush() {
  std::vector<std::weak_ptr<Env>> envs;
  {
    std::lock_guard lock(mu_);
    // Taken out under the mutex so that the syncs run without it; a commit joining meanwhile lands
    // in the new list, for the next flush.
    envs.swap(envs_);
  }
  brova::Error first;
  for (const std::weak_ptr<Env>& w : envs) {
    // One already closed was synced as it closed.
    if (std::shared_ptr<Env> env = w.lock()) {
      brova::Error err = env->Sync();
      if (err && !first) first = std::move(err);
    }
  }
  return first;
}

bool SyncGroup::Empty() const {
  std::lock_guard lock(mu_);
  return envs_.empty();
}

}  // namespace kv
