/*
 * Creates each registry on the first call as a function-local static, which C++ initialises once
 * even when threads race, and returns that same object afterwards.
 */
#include "blockchain/store/registries.h"

#include "common/no_destructor.h"

namespace blockchain {

OpenStores& blockDBs() {
  static common::NoDestructor<OpenStores> dbs;
  return *dbs;
}

OpenStores& countDBs() {
  static common::NoDestructor<OpenStores> dbs;
  return *dbs;
}

std::mutex& ringMu() {
  static common::NoDestructor<std::mutex> mu;
  return *mu;
}

DrawCache& drawCache() {
  static common::NoDestructor<DrawCache> cache;
  return *cache;
}

}  // namespace blockchain
