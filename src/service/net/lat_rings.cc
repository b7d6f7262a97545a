/*
 * Collects per-round arrival counts and delays under one mutex and formats them for printing. Each
 * copy is counted, but only a stamped first arrival inside the time window adds a sample.
 */
#include "service/net/lat_rings.h"

#include <algorithm>
#include <chrono>

#include "brova/base/format.h"
#include "service/base/timing.h"

namespace service::net {

std::string latLine(LatStat s) {
  std::sort(s.samples.begin(), s.samples.end());
  const int64_t n = static_cast<int64_t>(s.samples.size());
  const auto pct = [&](int64_t p) -> int64_t {
    if (n == 0) return -1;
    // Never past the end, as p = 100 gives n - 1. Ten samples put the percentiles at indexes 4, 8
    // and 9.
    return s.samples[static_cast<size_t>((n * p - p) / 100)];
  };
  return brova::Sprintf("%d %d %d %d %d", n, s.copies, pct(50), pct(90), pct(100));
}

void LatRings::note(const brova::Clock& clock, LatStat& s, int64_t sent, bool first) {
  ++s.copies;
  if (!first || sent == 0) return;
  const int64_t ms = (clock.UnixNano() - sent) / 1'000'000;
  if (ms < -timing::Ms(timing::kLatSampleEarly) || ms > timing::Ms(timing::kLatSampleLate)) {
    return;
  }
  s.samples.push_back(ms);
}

void LatRings::latNote(const blockchain::ClockBlock& cb, bool first) {
  // A block without a header counts as a copy but gives no delay.
  const int64_t sent = cb.Header != nullptr ? cb.Header->Timestamp : 0;
  std::lock_guard lock(mu_);
  note(clock_, cb_, sent, first);
}

void LatRings::latNoteDup() {
  std::lock_guard lock(mu_);
  note(clock_, cb_, 0, false);
}

void LatRings::t2Note(const UDPMessage& m) {
  if (!isConsensusType(m.Type)) return;
  std::lock_guard lock(mu_);
  note(clock_, t2_, 0, false);
}

LatRings::Rings LatRings::take() {
  std::lock_guard lock(mu_);
  Rings r{std::move(cb_), std::move(t2_)};
  // Needed after the move, which leaves the copies count as it was.
  cb_ = {};
  t2_ = {};
  return r;
}

}  // namespace service::net
