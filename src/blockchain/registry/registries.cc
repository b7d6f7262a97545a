#include "blockchain/registry/registries.h"

#include "common/no_destructor.h"

namespace blockchain {

LeafTable& Leaves() {
  static common::NoDestructor<LeafTable> table;
  return *table;
}

IxTable& IxDBs() {
  static common::NoDestructor<IxTable> table;
  return *table;
}

AddressDB& addressDB() {
  static common::NoDestructor<AddressDB> db;
  return *db;
}

LeafTasks& leafTasks() {
  static common::NoDestructor<LeafTasks> tasks(31);
  return *tasks;
}

}  // namespace blockchain
