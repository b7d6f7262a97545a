// A CPU profile: SIGPROF samples of the interrupted program counter, taken while the
// process uses CPU time (ITIMER_PROF), one profile at a time in the process.
//
// Written form, all numbers u64 little-endian after the magic:
//   "BRVCPU01"           magic and version, 8 bytes
//   period               microseconds of CPU time between two samples
//   samples              samples recorded
//   lost                 samples dropped because the buffer was full
//   entries              the number of address/count pairs that follow
//   entries x (address, count), ascending by address
// The addresses are this process's own; "symbol" on the same process names them.
//
// Start and Stop may come from any thread. The sampler is package-level state (registries.h):
// lock-free atomics that the signal handler reads, and a claim flag that lets one profile own
// the buffer; a CpuProfile value itself has one owner at a time.
#pragma once

#include <chrono>
#include <string>

#include "brova/base/error.h"

namespace brova::pprof {

class CpuProfile {
 public:
  // "cpu profiling already in use" while another profile runs.
  static Result<CpuProfile> Start(std::chrono::microseconds period = std::chrono::milliseconds(10));
  CpuProfile(CpuProfile&& other) noexcept : active_(other.active_) { other.active_ = false; }
  CpuProfile& operator=(CpuProfile&&) = delete;
  CpuProfile(const CpuProfile&) = delete;
  ~CpuProfile();

  // Ends the sampling and returns the written form; the next profile may start.
  std::string Stop();

 private:
  CpuProfile() = default;
  bool active_ = false;
};

}  // namespace brova::pprof
