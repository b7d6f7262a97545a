/*
 * Gathers counter rows by envelope type until envSummary takes them all, totals them and logs one
 * line. Adding and taking use the same mutex, so an add falls wholly into one round or the next.
 */
#include "service/net/env_counters.h"

#include <utility>

#include "brova/base/format.h"
#include "brova/log/log.h"

namespace service::net {

void EnvCounters::envAdd(std::string_view type, EnvIndex index, int64_t amount) {
  envAdd(type, {{index, amount}});
}

void EnvCounters::envAdd(std::string_view type,
                         std::initializer_list<std::pair<EnvIndex, int64_t>> adds) {
  std::lock_guard lock(mu_);
  auto it = round_.find(type);
  if (it == round_.end()) {
    // Only a new type is refused at the limit; the 32 types already present keep counting.
    if (round_.size() >= kEnvMaxTypes) return;
    it = round_.emplace(std::string(type), Row{}).first;
  }
  for (const auto& [index, amount] : adds) it->second[index] += amount;
}

std::map<std::string, EnvCounters::Row, std::less<>> EnvCounters::snapshot() const {
  std::lock_guard lock(mu_);
  return round_;
}

void EnvCounters::envSummary(uint32_t h) {
  std::map<std::string, Row, std::less<>> taken;
  {
    std::lock_guard lock(mu_);
    // Leaves round_ empty, so adds made while the line is being formatted start the next round.
    taken.swap(round_);
  }
  if (taken.empty()) return;
  Row all{};
  for (const auto& [type, row] : taken) {
    for (size_t i = 0; i < all.size(); ++i) all[i] += row[i];
  }
  const double decodeMs = static_cast<double>(all[kEnvDecodeNs]) / 1e6;
  // Prices the unopened bytes at this round's decoding rate: 2 ms for 400,000 opened bytes and
  // 1,000,000 unopened gives 5 ms. With nothing opened there is no rate, and the guard avoids
  // dividing by zero.
  const double savedMs =
      all[kEnvOpenedBytes] == 0
          ? 0.0
          : decodeMs / static_cast<double>(all[kEnvOpenedBytes]) *
                static_cast<double>(all[kEnvUnopenedBytes]);
  std::string text = brova::Sprintf(
      " | ALL in %d unopened %d (%dKB) opened %d (%dKB %.1fms) saved~%.1fms", all[kEnvIn],
      all[kEnvUnopened], all[kEnvUnopenedBytes] / 1024, all[kEnvOpened],
      all[kEnvOpenedBytes] / 1024, decodeMs, savedMs);
  // Fixes the order of the segments. A type not listed here counts in the ALL totals but gets no
  // segment.
  static constexpr std::string_view kOrder[] = {
      "DDSIG",      "DDHELLO", "ORGANIZED", "SIGNED",   "TX",      "REGISTER_STAGED",
      "UPDATE_STAGED", "CLOCKBLOCK", "OCCB", "REGISTER", "REFUSED"};
  for (std::string_view type : kOrder) {
    auto it = taken.find(type);
    if (it == taken.end()) continue;
    const Row& r = it->second;
    text += brova::Sprintf(" | %s in %d first %d dup %d foreign %d dead %d unopened %d", type,
                           r[kEnvIn], r[kEnvFirst], r[kEnvDup], r[kEnvForeign], r[kEnvDead],
                           r[kEnvUnopened]);
  }
  brova::log::Lvlf5("_ENV_ H:%d%s", h, text);
}

}  // namespace service::net
