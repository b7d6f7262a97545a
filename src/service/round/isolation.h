// Isolation: a full server that has heard no other full server's clock block for a long time
// writes no block, so that it never grows a private chain. The heard record keeps when such a
// clock block was last heard, also across restarts (the file "heard.txt" in the program's
// home), and the rule at Time_5 holds the election while the node has been deaf for
// timing::kIsolation or more. Beside it, the early clock-block record: the first clock block
// of the next height heard before the end of Time_3, which lets the round jump to Time_4.
//
// Thread safety: every member may be called from any task at once. The heard record's words
// are atomic (a compare-and-swap lets one of several tasks write the file); the early record
// has its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

// "heard.txt" in the program's home; "" when the home is unknown.
std::string heardPath();

// The pure rule: the quiet time counts from `heardNs` (Unix ns) when it is not 0, else from
// `start`; isolated when it is timing::kIsolation or more and some row of the queue holds a
// DID other than `me` (a queue of this node alone never isolates it).
struct Isolation {
  bool isolated = false;
  brova::Duration quiet{0};
};
Isolation isolatedAt(int64_t heardNs, brova::Time start,
                     const std::vector<std::vector<blockchain::WorkerPair>>& queue,
                     std::string_view me, brova::Time now);

class HeardRecord {
 public:
  // `path` is the heard file ("" for none); the process start is the clock's now.
  HeardRecord(const brova::Clock& clock, std::string path);
  HeardRecord(const HeardRecord&) = delete;
  HeardRecord& operator=(const HeardRecord&) = delete;

  // A full server's clock block heard at t; the file is rewritten when t is at least
  // timing::kHeardSave after the value last written. A failed write is ignored.
  void noteHeard(brova::Time t);
  // Takes the file's value when it is a decimal number above 0 and before now, and nothing
  // has been heard yet; anything else leaves the record as it is.
  void loadHeard();

  // Applies the rule to this record and the clock's now, and logs each change: the
  // "[ISOLATED]" line once when the node becomes isolated, the resume line once when it
  // hears the network again. `tipHeight` is for the lines.
  bool isolated(const std::vector<std::vector<blockchain::WorkerPair>>& queue,
                std::string_view me, uint32_t tipHeight);

  // Unix ns of the last heard clock block; 0 for never.
  int64_t heardAt() const { return heardAt_.load(); }
  brova::Time procStart() const { return procStart_; }

 private:
  const brova::Clock& clock_;
  const std::string path_;
  const brova::Time procStart_;
  std::atomic<int64_t> heardAt_{0};
  std::atomic<int64_t> heardSaved_{0};
  std::atomic<bool> isolatedLogged_{false};
};

// The first clock block of the next height heard during Time_1 to Time_3 of a round.
class EarlyCB {
 public:
  explicit EarlyCB(const brova::Clock& clock) : clock_(clock) {}
  EarlyCB(const EarlyCB&) = delete;
  EarlyCB& operator=(const EarlyCB&) = delete;

  struct Taken {
    std::string sender;  // short ID; "" for none
    brova::Time notedAt{};
  };

  // Keeps the first one only: the sender's short ID, now, and the block's stamp (Unix ns).
  void noteEarlyCB(std::string_view sender, int64_t stamp);
  // How long before now the kept block was stamped; 0 without a stamp above 0.
  brova::Duration earlySentBefore() const;
  // Gives the record and empties it.
  Taken takeEarlyCB();

 private:
  const brova::Clock& clock_;
  mutable std::mutex mu_;
  std::string sender_;     // guarded by mu_
  brova::Time notedAt_{};  // guarded by mu_
  int64_t stamp_ = 0;      // guarded by mu_
};

// The rule for the service as it stands: its heard record, its chain's worker queue, its DID
// and its clock; for Time_5. `tip` is for the lines (null counts as height 0).
bool isolated(RoundLayer& s, const blockchain::BlockPtr& tip);

}  // namespace service
