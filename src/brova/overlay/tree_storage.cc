/*
 * Keeps one map of entries, where a null tree marks a reservation, and a second map of due times
 * for removals. Calls that touch the maps take mu_ once and hand over to the helpers ending in
 * Locked, which expect it held. Remove writes a due time and starts the reaper thread on first
 * use; storing or refreshing a tree erases that due time, and a notify makes the reaper look
 * again. After Close nothing more is scheduled, but the table still answers.
 */
#include "brova/overlay/tree_storage.h"

#include <algorithm>

namespace brova {

// A limit of 0 is raised to 1, which RegisterLocked relies on: once the count reaches the limit,
// there is at least one reservation to evict.
TreeStorage::TreeStorage(Duration timeout, size_t max_reservations, const Clock& clock)
    : timeout_(timeout), max_reservations_(std::max<size_t>(max_reservations, 1)), clock_(clock) {}

TreeStorage::~TreeStorage() { Close(); }

bool TreeStorage::ExpiredLocked(const Entry& e, MonoTime now) const {
  // The bound is inclusive: with a time-out of 10 s, a reservation filed at 5 s is expired at 15
  // s. A stored tree never expires this way.
  return e.tree == nullptr && now - e.reserved >= timeout_;
}

void TreeStorage::DropExpiredLocked(MonoTime now) {
  std::erase_if(trees_, [&](const auto& kv) { return ExpiredLocked(kv.second, now); });
}

void TreeStorage::Register(const TreeID& id) {
  std::lock_guard hold(mu_);
  RegisterLocked(id);
}

bool TreeStorage::Reserve(const TreeID& id) {
  std::lock_guard hold(mu_);
  auto it = trees_.find(id);
  // An expired reservation counts as no entry, so the ID can be reserved again even before
  // anything has swept it out.
  if (it != trees_.end() && !ExpiredLocked(it->second, clock_.Mono())) return false;
  RegisterLocked(id);
  return true;
}

void TreeStorage::RegisterLocked(const TreeID& id) {
  const auto now = clock_.Mono();
  DropExpiredLocked(now);
  // The ID's own entry goes first, so renewing a reservation neither counts against the limit nor
  // evicts another one.
  trees_.erase(id);
  size_t reserved = 0;
  auto oldest = trees_.end();
  for (auto it = trees_.begin(); it != trees_.end(); ++it) {
    if (it->second.tree != nullptr) continue;
    ++reserved;
    if (oldest == trees_.end() || it->second.reserved < oldest->second.reserved) oldest = it;
  }
  // A peer that floods unknown tree IDs must not grow the table.
  if (reserved >= max_reservations_) trees_.erase(oldest);
  trees_[id] = Entry{nullptr, now};
}

void TreeStorage::Unregister(const TreeID& id) {
  std::lock_guard hold(mu_);
  auto it = trees_.find(id);
  if (it != trees_.end() && it->second.tree == nullptr) trees_.erase(it);
}

bool TreeStorage::IsRegistered(const TreeID& id) const {
  std::lock_guard hold(mu_);
  auto it = trees_.find(id);
  if (it == trees_.end()) return false;
  if (ExpiredLocked(it->second, clock_.Mono())) {
    trees_.erase(it);
    return false;
  }
  return true;
}

std::shared_ptr<Tree> TreeStorage::Get(const TreeID& id) const {
  std::lock_guard hold(mu_);
  auto it = trees_.find(id);
  return it == trees_.end() ? nullptr : it->second.tree;
}

void TreeStorage::CancelLocked(const TreeID& id) {
  if (removals_.erase(id) > 0) wake_.notify_all();
}

std::shared_ptr<Tree> TreeStorage::getAndRefresh(const TreeID& id) {
  std::lock_guard hold(mu_);
  CancelLocked(id);
  auto it = trees_.find(id);
  return it == trees_.end() ? nullptr : it->second.tree;
}

void TreeStorage::Set(std::shared_ptr<Tree> tree) {
  if (tree == nullptr) return;
  std::lock_guard hold(mu_);
  CancelLocked(tree->ID);
  // Copied before the move: the assignment below would otherwise read the ID through a pointer
  // that may already be moved from.
  const TreeID id = tree->ID;
  trees_[id] = Entry{std::move(tree), {}};
}

void TreeStorage::Remove(const TreeID& id) {
  std::lock_guard hold(mu_);
  if (closed_ || removals_.contains(id)) return;
  removals_.emplace(id, clock_.Mono() + timeout_);
  if (!reaper_.joinable()) reaper_ = std::thread(&TreeStorage::Reaper, this);
  wake_.notify_all();
}

std::shared_ptr<Roster> TreeStorage::GetRoster(const RosterID& id) const {
  std::lock_guard hold(mu_);
  for (const auto& [tree_id, entry] : trees_) {
    if (entry.tree != nullptr && entry.tree->Roster != nullptr && entry.tree->Roster->ID == id) {
      return entry.tree->Roster;
    }
  }
  return nullptr;
}

size_t TreeStorage::ScheduledRemovals() const {
  std::lock_guard hold(mu_);
  return removals_.size();
}

void TreeStorage::Close() {
  std::thread reaper;
  {
    std::lock_guard hold(mu_);
    closed_ = true;
    removals_.clear();
    // The handle is taken under the lock, so of two calls to Close only one joins the thread;
    // Remove, seeing closed_, starts no other.
    reaper = std::move(reaper_);
    wake_.notify_all();
  }
  // Joined outside the lock: the reaper needs it to finish.
  if (reaper.joinable()) reaper.join();
}

void TreeStorage::Reaper() {
  std::unique_lock hold(mu_);
  // The wait for the earliest removal, marked on the clock while it lasts; kept across
  // wake-ups, so that a TestClock sees one steady wait until the work is done.
  WaitMark mark;
  MonoTime marked = MonoTime::min();  // the deadline of `mark`; min: none
  while (!closed_) {
    if (removals_.empty()) {
      mark.Release();
      marked = MonoTime::min();
      wake_.wait(hold);
      continue;
    }
    auto next = std::min_element(removals_.begin(), removals_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    const MonoTime due = next->second;
    if (clock_.Mono() < due) {
      if (marked != due) {
        mark = clock_.MarkWait(due);
        marked = due;
      }
      // The wait gives up the lock, so next may dangle afterwards; the loop searches afresh
      // instead of using it.
      wake_.wait_for(hold, clock_.RealWait(due));
      continue;  // cancelled, rescheduled, closed or due meanwhile: look again
    }
    trees_.erase(next->first);
    removals_.erase(next);
    DropExpiredLocked(clock_.Mono());
  }
}

}  // namespace brova
