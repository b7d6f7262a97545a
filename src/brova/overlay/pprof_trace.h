// An execution trace as this runtime can give one: the process's threads, looked at on
// every Poll, as events of appearance, state change and end. One trace at a time in the
// process.
//
// Written form, numbers little-endian:
//   "BRVTRC01"           magic and version, 8 bytes
//   then events, each:
//     u64 nanoseconds since the trace started
//     u32 thread id      (0 for the end event)
//     u8  kind           0 running at the start, 1 started, 2 changed state, 3 ended,
//                        4 end of the trace
//     u8  state          the thread's state letter (R, S, D...), 0 for kinds 3 and 4
//     u16 length, name   the thread's name (empty for kinds 3 and 4)
//
// Start may come from any thread; an atomic claim flag (registries.h) lets one trace run. A
// Trace value is not thread-safe: one owner at a time polls and stops it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

#include "brova/base/error.h"

namespace brova::pprof {

enum class TraceEvent : uint8_t { kRunning = 0, kStarted = 1, kChanged = 2, kEnded = 3, kEnd = 4 };

class Trace {
 public:
  // "tracing is already enabled" while another trace runs.
  static Result<Trace> Start();
  Trace(Trace&& other) noexcept;
  Trace& operator=(Trace&&) = delete;
  Trace(const Trace&) = delete;
  ~Trace();

  // Looks at the threads once and records what changed.
  void Poll();
  // Ends the trace and returns the written form; the next trace may start.
  std::string Stop();

 private:
  Trace() = default;
  void Add(TraceEvent kind, pid_t tid, char state, const std::string& name);

  bool active_ = false;
  std::chrono::steady_clock::time_point start_;
  std::map<pid_t, char> states_;  // the threads seen last, by id
  std::string out_;
};

}  // namespace brova::pprof
