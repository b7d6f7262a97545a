// Signatures already found valid: each entry is the pure fact that `signature` is the DID's
// over `message`, exactly as checked (the DID text, the message and the signature bytes).
// A check whose exact triple is held may be passed over; nothing else about its owner (rows,
// heights, membership) is implied.
//
// Thread safety: none; a memo belongs to the one task that fills and reads it.
#pragma once

#include <span>
#include <string>
#include <unordered_set>

#include "utils/bls.h"

namespace utils {

class VerifiedSigs {
 public:
  void Add(const SigCheck& c);
  bool Has(const SigCheck& c) const;
  bool empty() const { return known_.empty(); }
  size_t size() const { return known_.size(); }
  void Clear() { known_.clear(); }

  // One VerifyBatch over the checks; each that is found valid is kept: all of them when the
  // product passes, else those before the first failure (each was checked alone).
  void VerifyAndKeep(std::span<const SigCheck> checks);

 private:
  std::unordered_set<std::string> known_;
};

}  // namespace utils
