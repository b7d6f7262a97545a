// The network clock: full servers stamp their clock blocks, payloads and alarms with a time
// the network agrees on. The readings are the stamps of other full servers' clock blocks;
// once per round (at Time_2) the previous round's readings are filtered and averaged into one
// estimate, and from then on "now" is that estimate plus the local time elapsed since. Until
// the first estimate the node's own clock serves.
//
// Thread safety: three independent locks (the readings, the estimate, the round record), never
// two held at once; every member may be called from any task. netNow reads the estimate
// without waiting for its lock (a sequence count), since every stamp of the node asks it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brova/base/clock.h"
#include "brova/base/kinds.h"
#include "common/hash.h"

namespace service {

// "15:04:05.000" in the local time zone.
std::string localClockText(int64_t unixNs);

// The steps of the estimate, each over Unix-nanosecond readings.
// Keeps, in order, the readings within the median window of the median (the upper middle
// element for an even count); fewer than 2 readings are kept as they are.
std::vector<int64_t> nearMedian(std::span<const int64_t> r);
// The earliest reading and σ = (median spread above it) / ln 2, in whole nanoseconds.
struct Sigma {
  int64_t min = 0;
  int64_t sigma = 0;
};
Sigma poissonSigma(std::span<const int64_t> r);
// With more than 3 readings and σ > 0, keeps in order those not later than min + 6σ.
std::vector<int64_t> withinSigmas(std::span<const int64_t> r);
// The mean without the lowest and the highest; the reading for one, the midpoint for two.
// Needs at least one reading.
int64_t trimmedNs(std::span<const int64_t> r);
// trimmedNs(withinSigmas(nearMedian(r))); r not empty.
int64_t estimateNs(std::span<const int64_t> r);

class NetClock {
 public:
  struct Hooks {
    std::function<std::string()> selfID;                // the node's DID ("" before it is set)
    std::function<bool(const std::string&)> pkFull;     // the DID is a full server's
    std::function<void(uint32_t)> resourceLines;        // the resource and map-size lines of
                                                        // a height; may be empty
  };
  // What noteRoundMB needs of the tip and of blocks 1 and 3 (their stamps, for the grid line).
  struct Tip {
    uint32_t height = 0;
    common::Hash hash{};
    std::optional<int64_t> stamp1;
    std::optional<int64_t> stamp3;
  };

  NetClock(const brova::Clock& clock, Hooks hooks);
  NetClock(const NetClock&) = delete;
  NetClock& operator=(const NetClock&) = delete;

  // A checked clock block's stamp (Unix ns) from `sender`, carrying a block of height h and
  // header type blockType.
  void noteGlobalTimestamp(const std::string& sender, uint32_t h, int64_t stamp,
                           uint32_t blockType);
  // The round reset: this round's readings become the previous round's.
  void rollGlobalTimestamp();
  // The readings of this round (GlobalTimestamp).
  size_t globalTimestamps() const;
  // Time_2: the previous round's readings give a new estimate (when there are any).
  void noteRoundMB(const Tip& tip);

  brova::Time netNow() const;
  int64_t cbTimestamp() const { return netNow().time_since_epoch().count(); }
  bool netBased() const;
  // The estimate of the round whose Time_2 saw the tip `prev`; 0 for another tip or a round
  // without readings.
  int64_t consensusNTP(const common::Hash& prev) const;

  // Copies of the readings, for tests and summaries.
  std::map<std::string, int64_t> Readings() const;
  std::vector<int64_t> PrevReadings() const;

 private:
  struct Base {
    int64_t ns = 0;
    brova::Time wallAt{};
    brova::MonoTime monoAt{};
  };
  void setBase(const Base& b);
  std::optional<Base> loadBase() const;
  brova::Duration sinceBase(const Base& b) const;
  void logGrid(const Tip& tip, const std::vector<int64_t>& r, int64_t estimate,
               brova::Time now) const;

  const brova::Clock& clock_;
  const Hooks hooks_;

  mutable std::mutex gtMu_;
  std::map<std::string, int64_t> GlobalTimestamp_;  // guarded by gtMu_
  std::map<std::string, uint32_t> globalHeight_;    // guarded by gtMu_
  std::vector<int64_t> prevGlobalTimestamp_;        // guarded by gtMu_

  // netBase: written under baseMu_; read through the sequence count (odd while a write runs).
  std::mutex baseMu_;
  std::atomic<uint64_t> baseSeq_{0};
  std::atomic<bool> baseOk_{false};
  std::atomic<int64_t> baseNs_{0};
  std::atomic<int64_t> baseWallNs_{0};
  std::atomic<int64_t> baseMonoNs_{0};

  mutable std::mutex roundMu_;
  common::Hash roundPrev_{};  // guarded by roundMu_
  int64_t roundNtp_ = 0;      // guarded by roundMu_
};

}  // namespace service
