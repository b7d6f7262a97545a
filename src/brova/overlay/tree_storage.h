// The trees that protocol runs use on this node, with reservations (tree IDs asked of a
// peer whose tree has not arrived yet) and delayed removal: a tree no run uses any more is
// dropped only after the time-out, unless it is used or stored again first.
//
// One reaper task serves every scheduled removal and drops reservations older than the
// time-out, so a peer that never answers leaves nothing behind. Time is the monotonic time
// of the clock given (a TestClock in tests: the reaper marks its wait on it).
//
// Safe for concurrent access from multiple threads without any external synchronization: mu_
// guards the table, the removals, the closed flag and the start of the reaper; Close joins
// the reaper outside the lock. The destructor must not run beside another call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "brova/base/clock.h"
#include "brova/base/kinds.h"
#include "brova/overlay/overlay_limits.h"
#include "brova/overlay/roster.h"
#include "brova/overlay/tree.h"

namespace brova {

class TreeStorage {
 public:
  explicit TreeStorage(Duration timeout,
                       size_t max_reservations = overlay_limits::kMaxTreeReservations,
                       const Clock& clock = SystemClock());
  // Closes.
  ~TreeStorage();
  TreeStorage(const TreeStorage&) = delete;
  TreeStorage& operator=(const TreeStorage&) = delete;

  // Files a reservation, replacing whatever the ID held; the oldest reservation goes when
  // the table of reservations is full.
  void Register(const TreeID& id);
  // Register when the ID has no entry, in one step; true when it filed the reservation.
  bool Reserve(const TreeID& id);
  // Drops a reservation; a stored tree stays.
  void Unregister(const TreeID& id);
  // Reserved or stored.
  bool IsRegistered(const TreeID& id) const;
  // The stored tree; null for a reservation or no entry.
  std::shared_ptr<Tree> Get(const TreeID& id) const;
  // Cancels the scheduled removal, then as Get.
  std::shared_ptr<Tree> getAndRefresh(const TreeID& id);
  // Cancels the scheduled removal of the tree's ID and stores it.
  void Set(std::shared_ptr<Tree> tree);
  // Schedules the removal after the time-out; nothing when one is scheduled or closed.
  void Remove(const TreeID& id);
  // The roster of a stored tree with that roster ID; null when none.
  std::shared_ptr<Roster> GetRoster(const RosterID& id) const;
  // Ends every scheduled removal and waits for the reaper; the table stays.
  void Close();

  Duration Timeout() const { return timeout_; }
  const Clock& clock() const { return clock_; }
  // Removals scheduled and not yet done or cancelled.
  size_t ScheduledRemovals() const;

 private:
  struct Entry {
    std::shared_ptr<Tree> tree;   // null: a reservation
    MonoTime reserved{};          // when the reservation was filed
  };

  void Reaper();
  void RegisterLocked(const TreeID& id);
  void CancelLocked(const TreeID& id);
  bool ExpiredLocked(const Entry& e, MonoTime now) const;
  void DropExpiredLocked(MonoTime now);

  const Duration timeout_;
  const size_t max_reservations_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  mutable std::map<TreeID, Entry> trees_;            // guarded by mu_
  std::map<TreeID, MonoTime> removals_;              // guarded by mu_: due times
  bool closed_ = false;                              // guarded by mu_
  std::thread reaper_;                               // started lazily, under mu_
};

}  // namespace brova
