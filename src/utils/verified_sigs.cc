/*
 * Remembers signature checks that passed, as a set of byte strings built by Key from DID, message
 * and signature. VerifyAndKeep fills it from a batch, and Has answers from the same keys.
 */
#include "utils/verified_sigs.h"

#include <cstdint>
#include <optional>

namespace utils {
namespace {

// Each part with its length in front, so that no two triples share a key.
std::string Key(const SigCheck& c) {
  std::string k;
  k.reserve(c.did.size() + c.message.size() + c.signature.size() + 12);
  const auto put = [&k](const void* data, size_t n) {
    const uint32_t len = static_cast<uint32_t>(n);
    k.append(reinterpret_cast<const char*>(&len), sizeof len);
    k.append(static_cast<const char*>(data), n);
  };
  put(c.did.data(), c.did.size());
  put(c.message.data(), c.message.size());
  put(c.signature.data(), c.signature.size());
  return k;
}

}  // namespace

// Checks nothing itself: the caller vouches that the signature is valid.
void VerifiedSigs::Add(const SigCheck& c) { known_.insert(Key(c)); }

bool VerifiedSigs::Has(const SigCheck& c) const {
  return !known_.empty() && known_.contains(Key(c));
}

void VerifiedSigs::VerifyAndKeep(std::span<const SigCheck> checks) {
  const std::optional<BatchFault> fault = VerifyBatch(checks);
  // A fault at index 2 of 5 keeps checks 0 and 1; checks 3 and 4 are left out whether valid or
  // not.
  const size_t good = fault ? fault->index : checks.size();
  for (size_t i = 0; i < good; ++i) Add(checks[i]);
}

}  // namespace utils
