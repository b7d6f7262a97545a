/*
 * Stores one optional sample per counting period in a fixed array, with Slot turning a period into
 * its index. Get and Set resolve the slot before locking, as that touches no shared state.
 */
#include "blockchain/store/population_samples.h"

namespace blockchain {

std::optional<size_t> PopSamples::Slot(uint32_t period) {
  switch (period) {
    case kIPPeriodA:
      return 0;
    case kIPPeriodB:
      return 1;
    case kDIDPeriod:
      return 2;
    default:
      return std::nullopt;
  }
}

std::optional<PopSample> PopSamples::Get(uint32_t period) const {
  std::optional<size_t> slot = Slot(period);
  if (!slot) return std::nullopt;
  std::lock_guard lock(mu_);
  return samples_[*slot];
}

void PopSamples::Set(uint32_t period, PopSample sample) {
  std::optional<size_t> slot = Slot(period);
  if (!slot) return;
  std::lock_guard lock(mu_);
  samples_[*slot] = sample;
}

void PopSamples::ClearAbove(uint32_t height) {
  std::lock_guard lock(mu_);
  for (std::optional<PopSample>& s : samples_) {
    // A sample taken exactly at the given height stays: ClearAbove(100) drops 101 and keeps 100.
    if (s && s->height > height) s.reset();
  }
}

void PopSamples::Clear() {
  std::lock_guard lock(mu_);
  for (std::optional<PopSample>& s : samples_) s.reset();
}

}  // namespace blockchain
