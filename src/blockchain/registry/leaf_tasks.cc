#include "blockchain/registry/leaf_tasks.h"

#include <optional>

#include "kv/sync_group.h"

namespace blockchain {

namespace {

// Fewer items than this per task are not worth waking one.
constexpr size_t kItemsPerTask = 4;

}  // namespace

LeafTasks::LeafTasks(size_t helpers) {
  threads_.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { Work(); });
}

LeafTasks::~LeafTasks() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void LeafTasks::Drain(const std::function<void(size_t)>& fn, size_t n) {
  for (size_t k = next_.fetch_add(1); k < n; k = next_.fetch_add(1)) fn(k);
}

void LeafTasks::Work() {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || job_ != seen; });
    if (stop_) return;
    seen = job_;
    // A job that ended before this task woke has no function any more.
    if (fn_ == nullptr) continue;
    const std::function<void(size_t)>* fn = fn_;
    const size_t n = n_;
    ++busy_;
    lock.unlock();
    Drain(*fn, n);
    lock.lock();
    if (--busy_ == 0) idle_.notify_all();
  }
}

void LeafTasks::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (threads_.empty() || n < 2 * kItemsPerTask) {
    for (size_t k = 0; k < n; ++k) fn(k);
    return;
  }
  std::lock_guard turn(callers_);
  // The kept tasks write for the caller: its commits' group (kv/sync_group.h) is theirs.
  kv::SyncGroup* const group = kv::SyncGroup::Current();
  const std::function<void(size_t)> grouped = [&fn, group](size_t k) {
    std::optional<kv::SyncGroup::Scope> scope;
    if (group != nullptr) scope.emplace(*group);
    fn(k);
  };
  const std::function<void(size_t)>& job = group != nullptr ? grouped : fn;
  {
    std::lock_guard lock(mu_);
    fn_ = &job;
    n_ = n;
    next_.store(0);
    ++job_;
  }
  wake_.notify_all();
  Drain(fn, n);
  std::unique_lock lock(mu_);
  // A kept task that took the job counted itself in the same hold of mu_ in which it read
  // fn_: once none is busy and fn_ is cleared, none can call fn any more.
  idle_.wait(lock, [&] { return busy_ == 0; });
  fn_ = nullptr;
  n_ = 0;
}

}  // namespace blockchain
