/*
 * Reduces the clock stamps of other nodes to one shared time and extends it with local clocks.
 * noteGlobalTimestamp collects one reading per sender, rollGlobalTimestamp moves them to the
 * previous round's list, and noteRoundMB runs that list through estimateNs and publishes the
 * result with setBase. A round's readings therefore count only once the roll has run. netNow then
 * adds the time elapsed since that base, on each call.
 */
#include "service/base/net_clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/time5.h"
#include "service/base/timing.h"

namespace service {

namespace {

int64_t Ns(brova::Duration d) { return d.count(); }

double Seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

std::string localClockText(int64_t unixNs) {
  const time_t secs = static_cast<time_t>(unixNs / 1'000'000'000);
  // The part below one second, cut to milliseconds: 1'234'567'890 ns gives 1 s and 234 ms.
  const int64_t ms = (unixNs % 1'000'000'000) / 1'000'000;
  struct tm tm {};
  localtime_r(&secs, &tm);
  return brova::Sprintf("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::vector<int64_t> nearMedian(std::span<const int64_t> r) {
  if (r.size() < 2) return {r.begin(), r.end()};
  std::vector<int64_t> sorted(r.begin(), r.end());
  std::sort(sorted.begin(), sorted.end());
  // The median is itself one of the readings, so with a window of zero or more the result is not
  // empty for non-empty input.
  const int64_t m = sorted[sorted.size() / 2];
  const int64_t window = Ns(timing::Of(timing::kMedianWindow));
  std::vector<int64_t> kept;
  for (int64_t x : r) {
    // Subtracts the smaller from the larger, so the distance is compared without a sign.
    if ((x >= m ? x - m : m - x) <= window) kept.push_back(x);
  }
  return kept;
}

Sigma poissonSigma(std::span<const int64_t> r) {
  if (r.empty()) return {};
  const int64_t min = *std::min_element(r.begin(), r.end());
  std::vector<int64_t> d;
  // Distances from the earliest reading, none negative: 100, 101, 102, 103, 200 give 0, 1, 2, 3,
  // 100, whose median is 2 and whose sigma is 2.88, cut to 2.
  for (int64_t x : r) d.push_back(x - min);
  std::sort(d.begin(), d.end());
  const size_t n = d.size();
  const int64_t med =
      n % 2 == 1 ? d[n / 2] : static_cast<int64_t>((__int128{d[n / 2 - 1]} + d[n / 2]) / 2);
  // The mean of an exponential spread whose median is med.
  const double sigma = static_cast<double>(med) / std::numbers::ln2;
  // Converting a double beyond the int64_t range is undefined, so a huge spread is capped before
  // the cast.
  if (sigma >= 9.2e18) return {min, INT64_MAX};
  return {min, static_cast<int64_t>(sigma)};
}

std::vector<int64_t> withinSigmas(std::span<const int64_t> r) {
  if (r.size() <= 3) return {r.begin(), r.end()};
  const Sigma s = poissonSigma(r);
  // A median spread of 0 would shrink the limit to the earliest reading itself and drop every
  // later one, so nothing is filtered.
  if (s.sigma <= 0) return {r.begin(), r.end()};
  std::vector<int64_t> kept;
  for (int64_t x : r) {
    // Computed in 128 bits because six sigmas may exceed int64_t, above all with the capped sigma.
    // With min 100 and sigma 2 the limit is 112: 103 stays, 200 goes. The earliest reading passes,
    // so the result is not empty.
    if (__int128{x} <= __int128{s.min} + __int128{6} * s.sigma) kept.push_back(x);
  }
  return kept;
}

int64_t trimmedNs(std::span<const int64_t> r) {
  // Averages small offsets from the first reading instead of full Unix nanoseconds. For 100, 103,
  // 101, 140 the sorted offsets are 0, 1, 3, 40; the middle two average to 2, and the result is
  // 102.
  const int64_t b = r.front();
  std::vector<int64_t> o;
  for (int64_t x : r) o.push_back(x - b);
  std::sort(o.begin(), o.end());
  if (o.size() == 1) return b;
  // Readings are positive, so the offsets fit; their sums may not.
  if (o.size() == 2) return b + static_cast<int64_t>((__int128{o[0]} + o[1]) / 2);
  __int128 sum = 0;
  // Skips the first and last sorted offsets. At least three exist here, so the divisor below is 1
  // or more.
  for (size_t i = 1; i + 1 < o.size(); ++i) sum += o[i];
  return b + static_cast<int64_t>(sum / static_cast<int64_t>(o.size() - 2));
}

int64_t estimateNs(std::span<const int64_t> r) {
  // The window goes first, so that far outliers do not distort the earliest reading and the spread
  // on which the sigma limit rests.
  return trimmedNs(withinSigmas(nearMedian(r)));
}

NetClock::NetClock(const brova::Clock& clock, Hooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}

void NetClock::noteGlobalTimestamp(const std::string& sender, uint32_t h, int64_t stamp,
                                   uint32_t blockType) {
  if (stamp <= 0) return;
  if (hooks_.selfID && sender == hooks_.selfID()) return;
  // Without this hook no reading is accepted. Both hooks run before gtMu_ is taken, so they do not
  // hold up other users of the readings.
  if (!hooks_.pkFull || !hooks_.pkFull(sender)) return;
  const brova::Duration lead =
      timing::Of(blockType == 0 ? timing::kPassiveLead : timing::kActiveLead);
  int64_t reading;
  // A stamp so large that adding the lead overflows is dropped rather than wrapped.
  if (__builtin_add_overflow(stamp, Ns(lead), &reading)) return;
  std::lock_guard lock(gtMu_);
  auto it = GlobalTimestamp_.find(sender);
  if (it != GlobalTimestamp_.end()) {
    const uint32_t held = globalHeight_[sender];
    // A greater height replaces the held reading; at the same height only an earlier reading does.
    // With 500 held at height 7, 480 at height 7 and 900 at height 8 replace it, while 520 at
    // height 7 and 100 at height 6 are ignored.
    if (held > h || (held == h && reading >= it->second)) return;
  }
  // Both maps change together under one lock, so each held reading has its height.
  GlobalTimestamp_[sender] = reading;
  globalHeight_[sender] = h;
}

void NetClock::rollGlobalTimestamp() {
  std::lock_guard lock(gtMu_);
  // The old list goes even when this round collected nothing; noteRoundMB then finds no readings
  // and leaves the base as it was.
  prevGlobalTimestamp_.clear();
  for (const auto& [sender, reading] : GlobalTimestamp_) prevGlobalTimestamp_.push_back(reading);
  GlobalTimestamp_.clear();
  globalHeight_.clear();
}

size_t NetClock::globalTimestamps() const {
  std::lock_guard lock(gtMu_);
  return GlobalTimestamp_.size();
}

void NetClock::noteRoundMB(const Tip& tip) {
  std::vector<int64_t> r;
  {
    std::lock_guard lock(gtMu_);
    // Works on a copy, so filtering and logging do not hold gtMu_.
    r = prevGlobalTimestamp_;
  }
  // Both clocks are read before the estimate is computed, so the time spent computing counts as
  // elapsed in sinceBase.
  const brova::Time wallNow = clock_.Now();
  const brova::MonoTime monoNow = clock_.Mono();
  std::optional<int64_t> estimate;
  if (!r.empty()) {
    estimate = estimateNs(r);
    setBase({*estimate, wallNow, monoNow});
  }
  if (estimate) logGrid(tip, r, *estimate, wallNow);
  if (hooks_.resourceLines) hooks_.resourceLines(tip.height + 1);
  std::lock_guard lock(roundMu_);
  roundPrev_ = tip.hash;
  // Stores 0 for a round without readings, so consensusNTP does not hand out an older round's
  // estimate for this tip.
  roundNtp_ = estimate.value_or(0);
}

void NetClock::setBase(const Base& b) {
  std::lock_guard lock(baseMu_);
  const uint64_t seq = baseSeq_.load(std::memory_order_relaxed);
  // Makes the count odd, for example 4 to 5, before any field changes; the release fence keeps the
  // field stores from being seen without it. The final store makes it 6 and publishes the fields.
  baseSeq_.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  baseNs_.store(b.ns, std::memory_order_relaxed);
  baseWallNs_.store(b.wallAt.time_since_epoch().count(), std::memory_order_relaxed);
  baseMonoNs_.store(Ns(b.monoAt.time_since_epoch()), std::memory_order_relaxed);
  baseOk_.store(true, std::memory_order_relaxed);
  baseSeq_.store(seq + 2, std::memory_order_release);
}

std::optional<NetClock::Base> NetClock::loadBase() const {
  for (;;) {
    // Pairs with the release store that ends setBase: a reader that sees the new even count also
    // sees the fields written before it.
    const uint64_t before = baseSeq_.load(std::memory_order_acquire);
    if (before % 2 == 1) continue;  // a write is running
    const bool ok = baseOk_.load(std::memory_order_relaxed);
    Base b{baseNs_.load(std::memory_order_relaxed),
           brova::Time(brova::Duration(baseWallNs_.load(std::memory_order_relaxed))),
           brova::MonoTime(std::chrono::duration_cast<brova::MonoTime::duration>(
               brova::Duration(baseMonoNs_.load(std::memory_order_relaxed))))};
    std::atomic_thread_fence(std::memory_order_acquire);
    // A changed count means the fields may mix two bases, so the read starts over. The fence above
    // keeps the field loads ahead of this check.
    if (baseSeq_.load(std::memory_order_relaxed) != before) continue;
    if (!ok) return std::nullopt;
    return b;
  }
}

brova::Duration NetClock::sinceBase(const Base& b) const {
  const brova::Duration mono =
      std::chrono::duration_cast<brova::Duration>(clock_.Mono() - b.monoAt);
  const brova::Duration wall = clock_.Now() - b.wallAt;
  // The machine slept, or its wall clock was stepped forward: the wall clock knows better.
  if (wall - mono > timing::Of(timing::kWallLead)) return wall;
  return mono;
}

brova::Time NetClock::netNow() const {
  std::optional<Base> b = loadBase();
  if (!b) return clock_.Now();
  return brova::Time(brova::Duration(b->ns)) + sinceBase(*b);
}

bool NetClock::netBased() const { return loadBase().has_value(); }

int64_t NetClock::consensusNTP(const common::Hash& prev) const {
  std::lock_guard lock(roundMu_);
  return prev == roundPrev_ ? roundNtp_ : 0;
}

std::map<std::string, int64_t> NetClock::Readings() const {
  std::lock_guard lock(gtMu_);
  return GlobalTimestamp_;
}

std::vector<int64_t> NetClock::PrevReadings() const {
  std::lock_guard lock(gtMu_);
  return prevGlobalTimestamp_;
}

void NetClock::logGrid(const Tip& tip, const std::vector<int64_t>& r, int64_t estimate,
                       brova::Time now) const {
  if (tip.height < 3 || !tip.stamp1 || !tip.stamp3 || r.empty()) return;
  const int64_t spacing = Ns(timing::Of(timing::kHeightSpacing));
  const int64_t h = tip.height;
  // The grid time of the tip's height: block 1's stamp less the origin offset, plus one spacing
  // per height. The readings and the estimate are logged as distances from it.
  const int64_t g = StampNs(*tip.stamp1) - Ns(timing::Of(timing::kGridOrigin)) + h * spacing;
  std::vector<int64_t> sorted = r;
  std::sort(sorted.begin(), sorted.end());
  std::string reads;
  for (int64_t x : sorted) reads += brova::Sprintf(" %+d", (x - g) / 1'000'000);
  // The same kind of comparison anchored on block 3's stamp, which shows whether the two anchors
  // disagree.
  const int64_t h3 =
      estimate - (h - 2) * spacing - StampNs(*tip.stamp3) + Ns(timing::Of(timing::kGridH3));
  brova::log::Lvlf5(
      "_GRID_ H:%-6d reads %d (ms):%s | NTP %s  H_1 grid %+.3f s  H_%d grid %+.3f s  "
      "local %+.3f s",
      tip.height, r.size(), reads, localClockText(estimate), Seconds(estimate - g), 3,
      Seconds(h3), Seconds(now.time_since_epoch().count() - g));
}

}  // namespace service
