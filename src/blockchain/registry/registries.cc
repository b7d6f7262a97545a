#include "blockchain/registry/registries.h"

#include "kv/no_destructor.h"

namespace blockchain {

LeafTable& Leaves() {
  static kv::NoDestructor<LeafTable> table;
  return *table;
}

IxTable& IxDBs() {
  static kv::NoDestructor<IxTable> table;
  return *table;
}

AddressDB& addressDB() {
  static kv::NoDestructor<AddressDB> db;
  return *db;
}

LeafTasks& leafTasks() {
  static kv::NoDestructor<LeafTasks> tasks(31);
  return *tasks;
}

}  // namespace blockchain
