#include "utils/proven_sigs.h"

#include <algorithm>
#include <utility>

namespace utils {

ProvenSigs::ProvenSigs(size_t capacity) : half_(std::max<size_t>(1, capacity / 2)) {}

bool ProvenSigs::Has(const SigCheck& c) const {
  std::lock_guard lock(mu_);
  return newer_.Has(c) || older_.Has(c);
}

void ProvenSigs::Add(const SigCheck& c) {
  std::lock_guard lock(mu_);
  if (newer_.Has(c)) return;
  if (newer_.size() >= half_) {
    older_ = std::move(newer_);
    newer_.Clear();
  }
  newer_.Add(c);
}

size_t ProvenSigs::size() const {
  std::lock_guard lock(mu_);
  return newer_.size() + older_.size();
}

void ProvenSigs::Clear() {
  std::lock_guard lock(mu_);
  newer_.Clear();
  older_.Clear();
}

}  // namespace utils
