/*
 * Collects the arrival times of one height at a time and turns them into one log line. Pulse::note
 * gathers names and times under the mutex until a higher height or close() leads to closeLocked,
 * which hands the times to the summary function; pulseLine and cbPulseLine are the two summaries
 * in use.
 */
#include "service/round/pulses.h"

#include <algorithm>
#include <cmath>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/net_clock.h"
#include "service/round/round_layer.h"

namespace service {

namespace {

double Secs(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

std::string pulseLine(uint32_t h, size_t r, std::vector<int64_t> at) {
  const size_t n = at.size();
  // A majority of 5 is 3, and of 4 also 3. Even r = 0 asks for one arrival, so the indexing below
  // never meets an empty list.
  if (n < r / 2 + 1) {
    return brova::Sprintf("_PULSE_ H:%d dd %d/%d: no majority — not used", h, n, r);
  }
  std::sort(at.begin(), at.end());
  const int64_t median = n % 2 == 1 ? at[n / 2] : at[n / 2 - 1] + (at[n / 2] - at[n / 2 - 1]) / 2;
  double sum = 0;
  size_t before = 0;
  // Only arrivals before the median count, so stragglers do not widen σ: 0, 1, 2 and 9 s give
  // median 1.5, squares 2.25 + 0.25, σ = √1.25 ≈ 1.118, "used".
  for (; before < n && at[before] < median; ++before) {
    const double d = Secs(median - at[before]);
    sum += d * d;
  }
  const double sigma = before == 0 ? 0 : std::sqrt(sum / static_cast<double>(before));
  return brova::Sprintf("_PULSE_ H:%d dd %d/%d median %s left σ %.3f s spread %.3f s: %s", h, n,
                        r, localClockText(median), sigma, Secs(at.back() - at.front()),
                        sigma <= 1.5 ? "used" : "not sharp — not used");
}

std::string cbPulseLine(uint32_t h, std::span<const int64_t> at) {
  const std::vector<int64_t> kept = withinSigmas(nearMedian(at));
  return brova::Sprintf("_CBPULSE_ H:%d cbs %d kept %d λ %s", h, at.size(), kept.size(),
                        localClockText(trimmedNs(kept)));
}

void Pulse::note(uint32_t h, const std::string& who, brova::Time at, size_t row) {
  std::lock_guard lock(mu_);
  if (h < h_ || (h == h_ && closed_)) return;
  if (h > h_) {
    // Must run before h_ and row_ change, since the summary is written with the old values.
    closeLocked();
    h_ = h;
    row_ = row;
    who_.clear();
    at_.clear();
    closed_ = false;
  }
  if (who_.size() >= kMaxArrivals || std::find(who_.begin(), who_.end(), who) != who_.end()) return;
  who_.push_back(who);
  at_.push_back(at.time_since_epoch().count());
}

void Pulse::close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void Pulse::closeLocked() {
  if (at_.empty() || closed_) return;
  closed_ = true;
  std::vector<int64_t> at = std::move(at_);
  at_.clear();
  who_.clear();
  brova::log::Lvlf5("%s", summary_(h_, row_, std::move(at)));
}

void notePulse(RoundLayer& s, uint32_t h, const std::string& signer, brova::Time at, size_t rowLen) {
  s.pulses.sig.note(h, signer, at, rowLen);
}

void noteCBPulse(RoundLayer& s, uint32_t h, const std::string& author, brova::Time at) {
  s.pulses.cb.note(h, author, at);
}

}  // namespace service
