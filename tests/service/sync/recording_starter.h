// A starter of guarded syncs that starts none and keeps every ask, for tests of what the rival
// branches and later lives ask for.
//
// Thread safety: every member may be called from any task.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "service/sync/rival_branches.h"

namespace synctest {

class RecordingStarter : public service::GuardedStarter {
 public:
  void startGuarded(service::GuardedAsk ask) override {
    std::lock_guard lock(mu_);
    asks_.push_back(std::move(ask));
  }
  std::vector<service::GuardedAsk> Asks() {
    std::lock_guard lock(mu_);
    return asks_;
  }

 private:
  std::mutex mu_;
  std::vector<service::GuardedAsk> asks_;  // guarded by mu_
};

}  // namespace synctest
