// The resource and memory lines a full server writes at the start of every round's Time_2,
// for the height above the tip: what the process spends (CPU share, resident memory, heap,
// tasks, the traffic rates with their break-down by type) and how large the service's main
// tables and pools are. Nothing here changes the node's behaviour.
//
// Thread safety: logRes and logMem run on the round's task; ResLast::mu guards the base of
// the rates; every counted table is read under its own lock, one at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "brova/base/clock.h"
#include "service/core/forward.h"
#include "service/net/traffic.h"

namespace service {

// When the last resource line was made and the process's CPU time then (ns).
struct ResLast {
  std::mutex mu;
  std::optional<brova::MonoTime> at;  // guarded by mu; none before the first call
  int64_t cpu = 0;                    // guarded by mu
};

// Resident memory in MiB from /proc/self/statm; -1 when it cannot be read.
int64_t rssMB();
// The allocator's bytes in use.
int64_t heapBytes();
// The process's threads and the jobs running on the service's pool; at least 1.
int64_t liveTasks(ServiceCore& s);
// " type KB" for every type, most bytes first (KB rounded half up), and the sum of bytes.
std::pair<std::string, int64_t> perType(const net::TrafficMap& m);

// "_RES_ H:%d cpu %d%% rss %dMB heap %dMB gor %d | out %dKB/s in %dKB/s %ds | out%s | in%s":
// the traffic since the last line; nothing within 1 s of the last one, and the first call of
// the process only sets the base, dropping what was counted before it.
void logRes(RoundLayer& s, uint32_t h);
// "_MEM_ H:%d go %d ended %d signed %d committed %d cbs %d unprvn %d goodMB %d seenCB %d
// seenMsg %d fwd %d orgs %d dd %d tx %d pk %d chunks %d gt %d sess %d/%d".
void logMem(RoundLayer& s, uint32_t h);

}  // namespace service
