// A bounded store of signatures found valid, shared by every task of a node: the same
// transaction is checked at arrival, again in each payload and block that carries it and
// whenever its envelope comes back, and each of those would otherwise pair it anew.
//
// Entries are exact (DID, message, signature) triples, as VerifiedSigs keeps them, and only
// checks that passed are added. It holds at most `capacity` triples in two generations: when
// the newer is half full the older is forgotten and the newer takes its place, so what was
// proven recently stays and the memory stays bounded.
//
// Thread safety: every member may be called from any number of tasks at once; mu_ guards
// both generations and is a leaf lock, never held while a signature is checked.
#pragma once

#include <cstddef>
#include <mutex>

#include "utils/bls.h"
#include "utils/verified_sigs.h"

namespace utils {

class ProvenSigs {
 public:
  static constexpr size_t kDefaultCapacity = 16384;

  explicit ProvenSigs(size_t capacity = kDefaultCapacity);

  bool Has(const SigCheck& c) const;
  // Keeps a check the caller found valid.
  void Add(const SigCheck& c);
  size_t size() const;
  void Clear();

 private:
  const size_t half_;
  mutable std::mutex mu_;
  VerifiedSigs newer_;  // guarded by mu_
  VerifiedSigs older_;  // guarded by mu_
};

}  // namespace utils
