/*
 * Lends OpenSSL digest contexts from a shared pool and takes them back, turning to the allocator
 * when the pool cannot serve at once.
 */
#include "blockchain/model/registries.h"

#include <openssl/evp.h>

namespace blockchain {

binaryFreeList::~binaryFreeList() {
  for (EVP_MD_CTX* c : free_) EVP_MD_CTX_free(c);
}

EVP_MD_CTX* binaryFreeList::Take() {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (lock.owns_lock() && !free_.empty()) {
    EVP_MD_CTX* c = free_.back();
    free_.pop_back();
    return c;
  }
  // Unlocks first, so that other callers do not find the list busy during the allocation.
  lock = {};
  return EVP_MD_CTX_new();
}

void binaryFreeList::Give(EVP_MD_CTX* c) {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (lock.owns_lock() && free_.size() < kCapacity) {
    free_.push_back(c);
    return;
  }
  lock = {};
  EVP_MD_CTX_free(c);
}

binaryFreeList& binarySerializer() {
  static binaryFreeList list;
  return list;
}

}  // namespace blockchain
