/*
 * Keeps IDs in a map ordered by height: note fills and prunes it under one lock, and fwdSet reads
 * two neighbouring heights to pick forwarding targets.
 */
#include "service/relay/onliners.h"

#include <algorithm>

#include "service/relay/relay_layer.h"

namespace service {

void Onliners::note(uint32_t h, const std::string& id, uint32_t tip) {
  std::lock_guard lock(mu_);
  // Added in 64 bits so the sum cannot wrap near the largest height. With tip 100, heights up to
  // 164 are recorded.
  if (uint64_t{h} <= uint64_t{tip} + kAhead) {
    std::set<std::string>& ids = at_[h];
    if (ids.size() < kPerHeight) ids.insert(id);
  }
  // Ascending keys let the loop stop at the first height kept: tip 100 drops 95, keeps 96.
  for (auto it = at_.begin(); it != at_.end() && uint64_t{it->first} + 4 < tip;) {
    it = at_.erase(it);
  }
}

std::set<std::string> Onliners::at(uint32_t h) const {
  std::lock_guard lock(mu_);
  auto it = at_.find(h);
  return it == at_.end() ? std::set<std::string>{} : it->second;
}

std::vector<std::string> Onliners::fwdSet(std::string_view role, uint32_t h,
                                          const std::string& me, const std::string& from) const {
  if ((role != "finalizer" && role != "committer") || h < 2) return {};
  std::set<std::string> out;
  std::lock_guard lock(mu_);
  // The h < 2 return above keeps h - 2 from wrapping below zero.
  for (const uint32_t x : {h - 2, h - 1}) {
    auto it = at_.find(x);
    if (it == at_.end()) continue;
    for (const std::string& id : it->second) {
      if (!id.empty() && id != me && id != from) out.insert(id);
    }
  }
  return {out.begin(), out.end()};
}

void noteOnline(RelayLayer& s, uint32_t h, const std::string& id, uint32_t tip) {
  s.onliners.note(h, id, tip);
}

std::vector<std::string> fwdTargets(RelayLayer& s, std::string_view role, uint32_t h,
                                    const std::string& from) {
  return s.onliners.fwdSet(role, h, s.NodeID(), from);
}

}  // namespace service
