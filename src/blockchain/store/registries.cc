#include "blockchain/store/registries.h"

#include "kv/no_destructor.h"

namespace blockchain {

OpenStores& blockDBs() {
  static kv::NoDestructor<OpenStores> dbs;
  return *dbs;
}

OpenStores& countDBs() {
  static kv::NoDestructor<OpenStores> dbs;
  return *dbs;
}

std::mutex& ringMu() {
  static kv::NoDestructor<std::mutex> mu;
  return *mu;
}

DrawCache& drawCache() {
  static kv::NoDestructor<DrawCache> cache;
  return *cache;
}

}  // namespace blockchain
