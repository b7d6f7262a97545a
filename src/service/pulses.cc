/*
 * Collects arrival times for one height at a time, one per sender, and turns them into a log line
 * when the height ends. The two collectors work alike: note drops late and repeated arrivals, and
 * a higher height or an explicit close writes the summary and shuts the height. The free functions
 * at the end pass arrivals to the collectors the service holds.
 */
#include "service/pulses.h"

#include <algorithm>
#include <cmath>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/net_clock.h"
#include "service/service.h"

namespace service {

namespace {

double Secs(brova::Duration d) { return std::chrono::duration<double>(d).count(); }

bool Has(const std::vector<std::string>& who, const std::string& id) {
  return std::find(who.begin(), who.end(), id) != who.end();
}

}  // namespace

std::string pulseLine(uint32_t h, size_t r, std::vector<brova::Time> at) {
  const size_t n = at.size();
  // A strict majority of the row: 3 arrivals for r = 4 and also for r = 5. It is at least 1, so
  // the median and spread below never index an empty vector.
  if (n < r / 2 + 1) {
    return brova::Sprintf("_PULSE_ H:%d dd %d/%d: no majority — not used", h, n, r);
  }
  std::sort(at.begin(), at.end());
  const brova::Time median = n % 2 == 1 ? at[n / 2] : at[n / 2 - 1] + (at[n / 2] - at[n / 2 - 1]) / 2;
  double sum = 0;
  size_t before = 0;
  for (const brova::Time t : at) {
    // Only arrivals before the median enter sigma. Arrivals at 0, 1, 3 and 10 s have median 2 s
    // and sigma sqrt((4 + 1) / 2), about 1.58 s, which is over the limit.
    if (t >= median) break;
    const double d = Secs(median - t);
    sum += d * d;
    ++before;
  }
  const double sigma = before == 0 ? 0 : std::sqrt(sum / static_cast<double>(before));
  return brova::Sprintf("_PULSE_ H:%d dd %d/%d median %s left σ %.3f s spread %.3f s: %s", h, n,
                        r, localClockText(median.time_since_epoch().count()), sigma,
                        Secs(at.back() - at.front()),
                        sigma <= 1.5 ? "used" : "not sharp — not used");
}

std::string cbPulseLine(uint32_t h, std::span<const int64_t> at) {
  const std::vector<int64_t> kept = withinSigmas(nearMedian(at));
  return brova::Sprintf("_CBPULSE_ H:%d cbs %d kept %d λ %s", h, at.size(), kept.size(),
                        localClockText(trimmedNs(kept)));
}

void SigPulse::note(uint32_t h, const std::string& signer, brova::Time at, size_t rowLen) {
  std::lock_guard lock(mu_);
  if (h < h_ || (h == h_ && closed_)) return;
  if (h > h_) {
    // Must run before h_ and row_ change, because the summary of the old height reads both.
    closeLocked();
    h_ = h;
    row_ = rowLen;
    who_.clear();
    at_.clear();
    closed_ = false;
  }
  if (Has(who_, signer) || who_.size() >= kMaxArrivals) return;
  who_.push_back(signer);
  at_.push_back(at);
}

void SigPulse::close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void SigPulse::closeLocked() {
  // A height without arrivals stays open, so an early close() does not shut out its later ones.
  if (at_.empty() || closed_) return;
  closed_ = true;
  std::vector<brova::Time> at = std::move(at_);
  at_.clear();
  who_.clear();
  brova::log::Lvlf5("%s", pulseLine(h_, row_, std::move(at)));
}

void CBPulse::note(uint32_t h, const std::string& author, brova::Time at) {
  std::lock_guard lock(mu_);
  if (h < h_ || (h == h_ && closed_)) return;
  if (h > h_) {
    closeLocked();
    h_ = h;
    who_.clear();
    at_.clear();
    closed_ = false;
  }
  if (Has(who_, author) || who_.size() >= kMaxArrivals) return;
  who_.push_back(author);
  at_.push_back(at.time_since_epoch().count());
}

void CBPulse::close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void CBPulse::closeLocked() {
  if (at_.empty() || closed_) return;
  closed_ = true;
  std::vector<int64_t> at = std::move(at_);
  at_.clear();
  who_.clear();
  brova::log::Lvlf5("%s", cbPulseLine(h_, at));
}

void notePulse(Service& s, uint32_t h, const std::string& signer, brova::Time at, size_t rowLen) {
  s.sigPulse.note(h, signer, at, rowLen);
}

void noteCBPulse(Service& s, uint32_t h, const std::string& author, brova::Time at) {
  s.cbPulse.note(h, author, at);
}

}  // namespace service
