// The round logs that tell, height by height, why a full server followed the chain it did:
// the fates of dropped clock blocks, counted by tag until the election's "_MAJ_" line takes
// them, and the "_SYNC_ done" line of every sync with the time since the guarded sync began.
//
// Thread safety: every member may be called from any task at once. The fates are under their
// mutex (the "_MAJ_" line takes and replaces them in one step, so a count lands in this line
// or the next); the sync start is an atomic word (of two syncs ending together only the first
// line shows the elapsed time).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

class RoundLogs {
 public:
  explicit RoundLogs(const brova::Clock& clock) : clock_(clock) {}
  RoundLogs(const RoundLogs&) = delete;
  RoundLogs& operator=(const RoundLogs&) = delete;

  // Counts one dropped clock block under `why` ("old", "gap", "wq", "nosig", "badsig", "hdr",
  // "dup"; "ucp" is counted but never printed).
  void noteFate(std::string_view why);

  // The election's "_MAJ_" line for the height above `latest` (null: height 0): the clock
  // blocks held on our tip and on another parent, the fates since the last line, what was
  // elected (or the floor block written, or nothing), and `netLocal`, the network clock's
  // now less the local one. `floor`: no clock block built on our tip.
  void logMaj(const blockchain::Block* latest, const blockchain::Block* elected, int onLatest,
              int otherParent, bool floor, brova::Duration netLocal);

  // A guarded sync starts now: the next "_SYNC_ done" line shows the time since.
  void syncStarted();
  // The "_SYNC_ done" line; true when the after-sync hook is due (a success that switched
  // to their chain and moved the tip).
  bool logSyncDone(bool ok, uint32_t from, uint32_t to, bool theirs, bool cache);

 private:
  const brova::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> fates_;  // guarded by mu_
  std::atomic<int64_t> syncT0_{0};                      // Unix ns; 0 for no guarded start
};

// The service's round logs over its RoundLogs. logMaj reads the service's network clock;
// logSyncDone runs the recruit step after a height sync (seedRecruit) on the calling task
// when it is due.
void noteFate(RoundLayer& s, std::string_view why);
void logMaj(RoundLayer& s, const blockchain::BlockPtr& latest, const blockchain::BlockPtr& elected,
            int onLatest, int otherParent, bool floor);
void logSyncDone(RoundLayer& s, bool ok, uint32_t from, uint32_t to, bool theirs, bool cache);

}  // namespace service
