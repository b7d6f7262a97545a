// The arrival pulses: when the organizer signatures and the full servers' clock blocks of a
// height arrived here, summed up in one log line per height ("_PULSE_", "_CBPULSE_"). They are
// measurements for the log only.
//
// A pulse collects one height at a time and writes its summary when the first arrival of a
// higher height comes; arrivals of an older height, or of the current one after its summary,
// are dropped, and so is a second arrival from the same node. A height holds at most 4,096
// arrivals.
//
// Thread safety: every member may be called from any task at once; each pulse has its own
// mutex, and its summary is written inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

// The "_PULSE_" line of height h for the arrivals (Unix ns) of a row of r signers.
std::string pulseLine(uint32_t h, size_t r, std::vector<int64_t> at);
// The "_CBPULSE_" line of height h for the arrivals (Unix ns); at not empty.
std::string cbPulseLine(uint32_t h, std::span<const int64_t> at);

class Pulse {
 public:
  static constexpr size_t kMaxArrivals = 4096;
  // The summary line of a height, its row length and its arrivals (not empty).
  using Summary = std::function<std::string(uint32_t h, size_t row, std::vector<int64_t> at)>;

  explicit Pulse(Summary summary) : summary_(std::move(summary)) {}

  // One node's arrival for height h at `at`; row is the length of the row that signs at h
  // (taken from the first arrival of the height).
  void note(uint32_t h, const std::string& who, brova::Time at, size_t row = 0);
  // Writes the collected height's summary (nothing when none arrived or it is written).
  void close();

 private:
  void closeLocked();

  const Summary summary_;
  std::mutex mu_;
  uint32_t h_ = 0;                // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  size_t row_ = 0;                // guarded by mu_
  std::vector<std::string> who_;  // guarded by mu_
  std::vector<int64_t> at_;       // guarded by mu_: Unix ns
};

// The pulses of the organizer signatures and of the clock blocks.
struct Pulses {
  Pulse sig{pulseLine};
  Pulse cb{[](uint32_t h, size_t, std::vector<int64_t> at) { return cbPulseLine(h, at); }};
};

// One arrival of an organizer signature of h (with its row's length) and of a full server's
// clock block of h.
void notePulse(RoundLayer& s, uint32_t h, const std::string& signer, brova::Time at, size_t rowLen);
void noteCBPulse(RoundLayer& s, uint32_t h, const std::string& author, brova::Time at);

}  // namespace service
