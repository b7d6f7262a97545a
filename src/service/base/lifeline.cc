/*
 * Keeps the thread id of each entry under way, so that Close can tell its own thread's entries
 * from those it must wait for.
 */
#include "service/base/lifeline.h"

#include <algorithm>

namespace service {

Lifeline::Entry::~Entry() {
  if (line_ != nullptr) line_->Leave();
}

Lifeline::Entry Lifeline::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return Entry();
  in_.push_back(std::this_thread::get_id());
  return Entry(this);
}

void Lifeline::Leave() {
  std::lock_guard lock(mu_);
  // Removes one id only: a thread that entered twice stays listed until its second entry leaves.
  const auto it = std::find(in_.begin(), in_.end(), std::this_thread::get_id());
  if (it != in_.end()) in_.erase(it);
  left_.notify_all();
}

void Lifeline::Close() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  closed_ = true;
  // The caller's own entries cannot leave while it waits here.
  left_.wait(lock, [&] {
    // True at once for an empty list.
    return std::all_of(in_.begin(), in_.end(), [&](std::thread::id t) { return t == me; });
  });
}

bool Lifeline::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace service
