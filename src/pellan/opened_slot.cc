/*
 * Hands one configuration from a sender to a waiting receiver, or wakes it with an error. `sent_`
 * stays true after the take, so a second Send is refused even when the slot is empty again.
 */
#include "pellan/opened_slot.h"

#include <utility>

namespace pellan {

bool OpenedSlot::Send(brova::app::KestrumConfig conf) {
  {
    std::lock_guard lock(mu_);
    if (sent_ || closed_) return false;
    sent_ = true;
    conf_ = std::move(conf);
  }
  changed_.notify_all();
  return true;
}

void OpenedSlot::Close(brova::Error why) {
  // A set `closed_` is what marks the slot closed, so a nil error would wake nobody.
  if (!why) why = brova::Error::New("the key hand-over closed");
  {
    std::lock_guard lock(mu_);
    if (closed_ || conf_) return;
    closed_ = std::move(why);
  }
  changed_.notify_all();
}

brova::Result<brova::app::KestrumConfig> OpenedSlot::TakeLocked() {
  if (conf_) {
    brova::app::KestrumConfig conf = std::move(*conf_);
    conf_.reset();
    return conf;
  }
  return brova::Fail(closed_);
}

brova::Result<brova::app::KestrumConfig> OpenedSlot::Receive() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return conf_.has_value() || static_cast<bool>(closed_); });
  return TakeLocked();
}

}  // namespace pellan
