// The arrival pulses: when the organizer signatures and the full servers' clock blocks of a
// height arrived here, summed up in one log line per height ("_PULSE_", "_CBPULSE_"). They are
// measurements for the log only.
//
// A pulse collects one height at a time and writes its summary when the first arrival of a
// higher height comes; arrivals of an older height, or of the current one after its summary,
// are dropped. A height holds at most 4,096 arrivals.
//
// Thread safety: every member may be called from any task at once; each pulse has its own
// mutex, and a summary is written inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brova/base/kinds.h"
#include "service/forward.h"

namespace service {

// The arrivals of the organizer signatures.
class SigPulse {
 public:
  static constexpr size_t kMaxArrivals = 4096;

  // One signer's signature of height h at local time `at`; rowLen is the length of the
  // organizer row that signs at h.
  void note(uint32_t h, const std::string& signer, brova::Time at, size_t rowLen);
  // Writes the collected height's summary (nothing when none arrived or it is written).
  void close();

 private:
  void closeLocked();

  std::mutex mu_;
  uint32_t h_ = 0;                 // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  size_t row_ = 0;                 // guarded by mu_
  std::vector<std::string> who_;   // guarded by mu_
  std::vector<brova::Time> at_;    // guarded by mu_
};

// The arrivals of clock blocks signed by other full servers.
class CBPulse {
 public:
  static constexpr size_t kMaxArrivals = 4096;

  void note(uint32_t h, const std::string& author, brova::Time at);
  void close();

 private:
  void closeLocked();

  std::mutex mu_;
  uint32_t h_ = 0;                // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  std::vector<std::string> who_;  // guarded by mu_
  std::vector<int64_t> at_;       // guarded by mu_: Unix ns
};

// The "_PULSE_" line of height h for n = at.size() arrivals of a row of r signers.
std::string pulseLine(uint32_t h, size_t r, std::vector<brova::Time> at);
// The "_CBPULSE_" line of height h for the arrival times (Unix ns); at not empty.
std::string cbPulseLine(uint32_t h, std::span<const int64_t> at);

// The notePulse and noteCBPulse seams' operations.
void notePulse(Service& s, uint32_t h, const std::string& signer, brova::Time at, size_t rowLen);
void noteCBPulse(Service& s, uint32_t h, const std::string& author, brova::Time at);

}  // namespace service
