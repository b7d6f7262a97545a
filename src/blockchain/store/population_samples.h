// The in-memory population samples: the latest count of each counting period of the
// population rules, kept beside the count store (count_store.h), which drops the samples
// above a new tip when blocks are removed. The population rules (rules/population.h) read and
// fill them.
//
// Thread safety: PopSamples is safe for concurrent use from multiple threads without external
// synchronization; its mutex guards the three slots. ramNs is the process's one instance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace blockchain {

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


}  // namespace blockchain
