// A CPU profile: SIGPROF samples of the interrupted program counter, taken while the
// process uses CPU time (ITIMER_PROF), one profile at a time in the process.
//
// Written in the standard form (pprof_proto.h): sample types "samples"/"count" and
// "cpu"/"nanoseconds", the period in CPU nanoseconds, one sample per program address with
// that address's function named where the symbols know it. Samples lost to a full buffer are
// told in a comment.
//
// Start and Stop may come from any thread. The sampler is package-level state (registries.h):
// lock-free atomics that the signal handler reads, and a claim flag that lets one profile own
// the buffer; a CpuProfile value itself has one owner at a time.
#pragma once

#include <chrono>
#include <string>

#include "brova/base/clock.h"
#include "brova/base/error.h"

namespace brova::pprof {

class CpuProfile {
 public:
  // "cpu profiling already in use" while another profile runs. The clock stamps the
  // profile and times its duration.
  static Result<CpuProfile> Start(const Clock& clock,
                                  std::chrono::microseconds period = std::chrono::milliseconds(10));
  CpuProfile(CpuProfile&& other) noexcept
      : active_(other.active_), clock_(other.clock_), started_(other.started_), mono_(other.mono_) {
    other.active_ = false;
  }
  CpuProfile& operator=(CpuProfile&&) = delete;
  CpuProfile(const CpuProfile&) = delete;
  ~CpuProfile();

  // Ends the sampling and returns the written form; the next profile may start.
  Result<std::string> Stop();

 private:
  explicit CpuProfile(const Clock& clock) : clock_(&clock) {}
  bool active_ = false;
  const Clock* clock_;
  Time started_{};
  MonoTime mono_{};
};

}  // namespace brova::pprof
