// The registry layer's package-level state, each registry beside the lock that guards it:
// the open leaves of the node registry with the cached list of leaf files, the open derived
// indexes, the address index, and the tasks that share a block's leaf reads and writes. They
// live for the process; closeLeaves, ixCloseAll and AddressDB::Clear forget the first three
// for tests that stand in for a new process.
//
// Thread safety: each may be used from any task, holding the lock named beside it (a class
// that holds its own mutex takes it itself).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/leaf_tasks.h"
#include "blockchain/registry/registry_leaf.h"
#include "kv/db.h"

namespace blockchain {

// One open leaf of the table below: the store, the lease handed to users (its use count
// tells whether anybody outside the table holds it), and its place in the use order.
struct OpenLeaf {
  std::shared_ptr<kv::DB> db;
  std::shared_ptr<kv::DB> lease;
  std::list<std::string>::iterator use;

  std::shared_ptr<kv::DB> Lend() const { return lease; }
  bool Idle() const { return lease.use_count() == 1; }
};

// The open leaves and the cached list of leaf files. `mu` is held while a leaf is looked up,
// entered or dropped, and while a new leaf's folders are made; not while a store is opened or
// set up. A leaf being opened is in `opening` until it is entered (or its open failed), and
// `opened` is signalled then: a second opener of the same leaf, and dropLeaf and closeLeaves,
// wait for it. A leaf that nobody outside the table holds may be closed to stay within the
// open-file budget; it opens again on its next use.
struct LeafTable {
  std::mutex mu;
  std::condition_variable opened;                     // waited on with mu
  std::set<std::string, std::less<>> opening;         // guarded by mu
  std::map<std::string, OpenLeaf, std::less<>> open;  // guarded by mu
  std::list<std::string> uses;                        // guarded by mu; most recent first
  std::set<std::string, std::less<>> set_up;          // guarded by mu; set up in this process
  uint64_t gen = 0;                                   // guarded by mu
  bool list_valid = false;                            // guarded by mu
  std::string list_root;                              // guarded by mu
  uint64_t list_gen = 0;                              // guarded by mu
  std::vector<LeafIndex> list;                        // guarded by mu
};

// The leaves of registry_leaf.h.
LeafTable& Leaves();

// The entries a rebuild writes into an index: each bucket's pairs in ascending key order,
// each key once, and the number of rows they came from.
struct IxEntries {
  std::vector<std::pair<std::string, std::string>> main;
  std::vector<std::pair<std::string, std::string>> pk;
  uint64_t rows = 0;
};

// The open indexes, and the entries of those not open yet that the rebuild of another one
// built, by file path; `mu` is held while one is opened and rebuilt, so a rebuild runs once
// per file and process.
struct IxTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<kv::DB>, std::less<>> open;  // guarded by mu
  std::map<std::string, IxEntries, std::less<>> pending;             // guarded by mu
};

// The indexes of derived_indexes.h.
IxTable& IxDBs();

// The address index (address_lookup.h); AddressDB holds its own mutex.
AddressDB& addressDB();

// The tasks that read and write the leaves of one block's rows side by side (block_rows.h):
// 31 besides the caller, started at the first use. More than the cores: a durable commit
// mostly waits on the disk, and the disk serves many waits at once. LeafTasks holds its own
// mutexes, and runs one caller's work at a time.
LeafTasks& leafTasks();

}  // namespace blockchain
