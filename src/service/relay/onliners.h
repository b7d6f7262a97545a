// The onliners: for each recent height, the organizers whose organizer signature or hello for
// that height this node sent or accepted. The relays' forwarding sets by role and graduation
// read it.
//
// Bounds: heights below tip − 4 are dropped at each note; a height more than 64 above the tip
// is not recorded (no sender can make the table grow by picking heights), and a height holds
// at most 1,024 IDs (a worker-queue row is far smaller).
//
// Thread safety: every member may be called from any task at once; one mutex guards the
// table, and readers take it while they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/forward.h"

namespace service {

class Onliners {
 public:
  static constexpr uint32_t kAhead = 64;
  static constexpr size_t kPerHeight = 1024;

  // Records id as online at h, then drops every height x with x + 4 < tip.
  void note(uint32_t h, const std::string& id, uint32_t tip);
  // The IDs noted at h.
  std::set<std::string> at(uint32_t h) const;
  // The forwarding set of a role at h: for "finalizer" and "committer" the IDs noted at h − 2
  // and h − 1 (none when h < 2), without empty IDs, `me` and `from`, each once, in ascending
  // order; no IDs for any other role.
  std::vector<std::string> fwdSet(std::string_view role, uint32_t h, const std::string& me,
                                  const std::string& from) const;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, std::set<std::string>> at_;  // guarded by mu_
};

// Notes id online at h (a signature or hello of h sent or accepted) while h is near tip.
void noteOnline(RelayLayer& s, uint32_t h, const std::string& id, uint32_t tip);
// The forwarding set of a role at h, leaving out this node and `from` (the relays' lookup).
std::vector<std::string> fwdTargets(RelayLayer& s, std::string_view role, uint32_t h,
                                    const std::string& from);

}  // namespace service
