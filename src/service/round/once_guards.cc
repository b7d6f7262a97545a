/*
 * Remembers what was already logged, checked or claimed, in three tables that share no state. No
 * timer clears them: old entries lapse only when cbNoBodyOnce, verifyOnce or triggerOnce runs,
 * each pruning its own table by the caller's tip before it looks anything up. releaseOnce takes
 * back a claim of triggerOnce before it would lapse.
 */
#include "service/round/once_guards.h"

#include "blockchain/model/hash_rules.h"
#include "service/round/rival_tables.h"

namespace service {

bool OnceGuards::cbNoBodyOnce(std::string_view from, uint32_t tip) {
  std::lock_guard lock(noBodyMu_);
  std::erase_if(noBody_, [tip](const auto& e) { return e.second < tip; });
  // A sender noted at tip 10 stays silent while the tip is 10; at tip 11 the prune above removes
  // the entry and the sender counts as new.
  if (noBody_.find(from) != noBody_.end()) return false;
  noBody_.emplace(std::string(from), tip);
  return true;
}

brova::Error OnceGuards::verifyOnce(const blockchain::BlockPtr& b, uint32_t tip,
                                    const std::function<brova::Error()>& check) {
  if (!b) return check();
  const uint32_t h = b->Head().Height;
  const bool keep = !farAbove(h, tip);
  const common::Hash k = blockchain::BlockHash(*b);
  {
    std::lock_guard lock(verdictsMu_);
    // With tip 10 a verdict of height 8 stays, and one of height 7 goes because 7 + 2 < 10.
    std::erase_if(verdicts_, [tip](const auto& e) { return e.second.h + 2 < tip; });
    auto it = verdicts_.find(k);
    if (it != verdicts_.end()) return it->second.err;
  }
  brova::Error err = check();
  // Failures are stored like successes, so a bad block is not checked again while its entry lives.
  if (keep) {
    std::lock_guard lock(verdictsMu_);
    verdicts_[k] = Verdict{h, err};
  }
  return err;
}

bool OnceGuards::triggerOnce(int kind, uint32_t h, uint32_t tip) {
  std::lock_guard lock(looksMu_);
  std::erase_if(looks_, [tip](const auto& key) { return key.second + 2 < tip; });
  if (looks_.contains({kind, h})) return false;
  // Far above the tip one key per kind stands for all such heights: a node far behind still
  // syncs, and picked heights cannot pile up.
  if (farAbove(h, tip)) {
    // The exact key was tested above, so a repeat of the same far height is refused, while another
    // far height replaces it and is granted.
    std::erase_if(looks_, [kind, tip](const auto& key) {
      return key.first == kind && farAbove(key.second, tip);
    });
  }
  looks_.insert({kind, h});
  return true;
}

void OnceGuards::releaseOnce(int kind, uint32_t h) {
  std::lock_guard lock(looksMu_);
  looks_.erase({kind, h});
}

size_t OnceGuards::noBodySize() const {
  std::lock_guard lock(noBodyMu_);
  return noBody_.size();
}
size_t OnceGuards::verdictsSize() const {
  std::lock_guard lock(verdictsMu_);
  return verdicts_.size();
}
size_t OnceGuards::looksSize() const {
  std::lock_guard lock(looksMu_);
  return looks_.size();
}

}  // namespace service
