// The model layer's package-level state, beside its lock: the free list of digest contexts
// that every hash stream (hash_rules.h) borrows from, so that hashing does not allocate a
// context per hash. It lives for the process.
//
// Thread safety: each may be used from any task, holding the lock named beside it (a class
// that holds its own mutex takes it itself).
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

struct evp_md_ctx_st;

namespace blockchain {

// Taking and giving back never wait: when the list is busy or empty a new context is made,
// and when it is busy or full the context is dropped.
class binaryFreeList {
 public:
  static constexpr size_t kCapacity = 1024;

  ~binaryFreeList();

  evp_md_ctx_st* Take();
  void Give(evp_md_ctx_st* c);

 private:
  std::mutex mu_;
  std::vector<evp_md_ctx_st*> free_;  // guarded by mu_
};

binaryFreeList& binarySerializer();

}  // namespace blockchain
