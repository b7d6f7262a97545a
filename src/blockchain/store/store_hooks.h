// Package values of the chain rules that the stores call into before those rules exist:
// the reset of the worker-queue draw cache and the in-memory population samples. The chain
// rules install the first and read and fill the second.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "blockchain/model/hooks.h"

namespace blockchain {

// Empties the cache of worker-queue draws and moves its generation on, so that a draw
// computed before the call is never stored after it. Installed by the chain rules; while
// unset there is no cache to empty.
inline Hook<void()> roSetsForgetFn;

// Calls roSetsForgetFn when it is set. Draws are seeded by block hashes, so the block store
// calls this around every replacement or deletion of a stored block.
void roSetsForget();

// The counting periods of the population rules: two for the IP count, one for the DID count.
inline constexpr uint32_t kIPPeriodA = 10007;
inline constexpr uint32_t kIPPeriodB = 10009;
inline constexpr uint32_t kDIDPeriod = 10037;

// One population count and the height it was taken at.
struct PopSample {
  uint32_t height = 0;
  uint64_t count = 0;
  friend bool operator==(const PopSample&, const PopSample&) = default;
};

// The latest sample of each counting period. A sample is replaced or cleared as a whole;
// readers use one only when its height is the one they need.
class PopSamples {
 public:
  constexpr PopSamples() = default;
  PopSamples(const PopSamples&) = delete;
  PopSamples& operator=(const PopSamples&) = delete;

  // The sample of a period (kIPPeriodA, kIPPeriodB or kDIDPeriod); nothing for another
  // period or when none is cached.
  std::optional<PopSample> Get(uint32_t period) const;
  // Replaces the period's sample; another period is ignored.
  void Set(uint32_t period, PopSample sample);
  // Drops every sample taken above `height`, as removing blocks must.
  void ClearAbove(uint32_t height);
  // Drops every sample.
  void Clear();

 private:
  static std::optional<size_t> Slot(uint32_t period);

  mutable std::mutex mu_;
  std::array<std::optional<PopSample>, 3> samples_;  // guarded by mu_
};

inline PopSamples ramNs;

}  // namespace blockchain
