// The profiling pages of the client API's web server, under "/debug/pprof/": the runtime
// profiles (pprof_profiles.h), a timed CPU profile (pprof_cpu.h), a timed thread trace
// (pprof_trace.h), the command line and an address-to-function lookup. The profiles come in
// the standard gzipped profile.proto that profile viewers read (pprof_proto.h), or as text
// with debug=1.
//
// They show the process's insides, so the web server adds them only when asked to
// (BROVA_ALLOW_PPROF) and serves them to loopback peers only.
//
// Thread-safe: each request is served on its caller's task; one CPU profile and one trace
// run at a time in the process (the later request is refused).
#pragma once

#include <chrono>
#include <string_view>

#include "brova/base/clock.h"
#include "brova/overlay/client_request.h"

namespace brova {

// The header that marks an error answer as the profiler's.
inline constexpr std::string_view kPprofErrorHeader = "X-Brova-Pprof";

struct PprofOptions {
  // The web server's write time-out; a timed profile that reaches it is refused. Zero: the
  // server has none.
  std::chrono::milliseconds write_timeout{0};
  // Times the timed profiles and stamps every profile.
  const Clock* clock = &SystemClock();
};

// Serves "/debug/pprof/" and every path below it.
WebHandler PprofHandler(PprofOptions options = {});

namespace pprof {

// The value of `key` in a query text ("a=1&b=2"), decoded; "" when absent.
std::string QueryValue(std::string_view query, std::string_view key);
// The CPU profile's duration: `seconds`, 30 when missing, not a number or not above 0.
std::chrono::seconds ProfileDuration(std::string_view query);
// The trace's duration: `seconds` as a decimal number, 1 s when missing, not a number or
// not above 0.
std::chrono::nanoseconds TraceDuration(std::string_view query);
// "%#x %s" lines for the given "+"-separated addresses that lie in known functions,
// after "num_symbols: 1".
std::string LookupSymbols(std::string_view input);

}  // namespace pprof

}  // namespace brova
