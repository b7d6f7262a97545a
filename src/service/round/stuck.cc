#include "service/round/stuck.h"

#include <utility>

namespace service {

void Stuck::setWhy(std::string why) {
  std::lock_guard lock(mu_);
  why_ = std::move(why);
}

std::string Stuck::why() const {
  std::lock_guard lock(mu_);
  return why_;
}

void Stuck::noteReject(uint32_t h, const std::string& peer, brova::MonoTime now) {
  std::lock_guard lock(mu_);
  if (h != h_) {
    h_ = h;
    from_.clear();
    on_ = false;
  }
  from_.insert(peer);
  if (!on_ && from_.size() > 2) on_ = true;
  tried_ = now;
}

bool Stuck::hold(uint32_t target, brova::MonoTime now, brova::Duration window) const {
  std::lock_guard lock(mu_);
  return on_ && target >= h_ && now - tried_ < window;
}

}  // namespace service
