// The pending pools that the chain handle holds: node rows, name records and transactions
// waiting for a block, the retired worker-queue row and the subscriber callbacks.
//
// Nothing is persisted: the pools are created empty with the handle and live as long as the
// process.
//
// Thread safety: each pool is safe for concurrent use from multiple threads without external
// synchronization; its mutex guards its entries and is held only for the call (across the
// registry read in NodeManager::AppendWithCheck, so a pool's lock is taken before the
// registry's read lock, never after it). Answers are copies taken under the lock.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"

namespace blockchain {

class BlockChain;

// Pending node rows by DID.
class NodeManager {
 public:
  NodeManager() = default;
  NodeManager(const NodeManager&) = delete;
  NodeManager& operator=(const NodeManager&) = delete;

  // Holds `row` as the DID's pending row, replacing an earlier one.
  void Put(Node row);
  // The DID's pending row, if any.
  std::optional<Node> Get(const std::string& did) const;
  bool Has(const std::string& did) const;
  // The pending rows as of the call; later changes to the pool leave the copy alone.
  std::map<std::string, Node> GetAll() const;
  // Stores the row when none is pending for its DID and answers false; when one is pending
  // it stays, nothing changes and the answer is true.
  bool Append(Node row);
  // The DID's registry row as it stands (null: none), read while the pool's lock is held.
  using RowReader = std::function<brova::Result<std::shared_ptr<Node>>(const std::string& did)>;
  // Stores the row (replacing a pending one) and answers true unless the DID's registry row,
  // as `registered` reads it, already has exactly these connectors, in this order (false,
  // nothing stored). A read error is returned with false. The pool's lock is held across the
  // read: pool first, registry second.
  brova::Result<bool> AppendWithCheck(Node row, const RowReader& registered);
  // Drops the DID's pending row, if any.
  void Remove(const std::string& did);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Node> pending_;  // guarded by mu_
};

// Pending domain-name records, in arrival order.
class DNPool {
 public:
  DNPool() = default;
  DNPool(const DNPool&) = delete;
  DNPool& operator=(const DNPool&) = delete;

  // Appends the record unless a pending one has the same hash without the name, or the same
  // name; true when appended.
  bool Append(DN record, const common::Hash& hash_without_name);
  // Removes the first pending record with the record's name.
  void Remove(const DN& record);
  std::vector<DN> GetAll() const;

 private:
  mutable std::mutex mu_;
  std::vector<DN> dns_;  // guarded by mu_
};

// Pending transactions, in arrival order. Two transactions are the same when their hashes
// are, so a copy that differs only in its signature is the same transaction.
class TXPool {
 public:
  TXPool() = default;
  TXPool(const TXPool&) = delete;
  TXPool& operator=(const TXPool&) = delete;

  // Appends the transaction unless the same one is pending; true when appended.
  bool Append(TX tx);
  // Removes the first pending transaction that is the same.
  void Remove(const TX& tx);
  bool Has(const TX& tx) const;
  // The pending transactions as of the call.
  std::vector<TX> GetAll() const;

 private:
  mutable std::mutex mu_;
  std::vector<TX> txs_;  // guarded by mu_
};

// The worker-queue row that left the queue, and the tip height at which it did.
struct RetiredEntry {
  std::vector<WorkerPair> WP;
  uint32_t Height = 0;
};

// What a subscriber is told: a type number and a value of any kind.
struct Notification {
  int Type = 0;
  std::any Value;
};

// A subscriber to chain events.
using NotificationCallback = std::function<void(const Notification& n)>;

// ---- The chain handle's operations over its pools ----

bool AppendNode(BlockChain& bc, Node row);
void RemoveNode(BlockChain& bc, const std::string& did);
bool HasNode(BlockChain& bc, const std::string& did);
std::optional<Node> GetNode(BlockChain& bc, const std::string& did);
std::map<std::string, Node> GetAllNode(BlockChain& bc);

// Appends with the record's own hash without the name.
bool AppendDN(BlockChain& bc, DN record);
void RemoveDN(BlockChain& bc, const DN& record);
std::vector<DN> GetAllDN(BlockChain& bc);
// The pending records submitted by the DID, in pool order.
std::vector<DN> GetDNsByID(BlockChain& bc, const std::string& did);

bool AppendTX(BlockChain& bc, TX tx);
void RemoveTX(BlockChain& bc, const TX& tx);
bool HasTX(BlockChain& bc, const TX& tx);
std::vector<TX> GetAllTX(BlockChain& bc);

// True when `list` holds a std::vector<DN> and `element` a text (std::string,
// std::string_view or const char*) that is the Name of one of them; false for every other
// combination.
bool NIS_DNS_In(const std::any& list, const std::any& element);

}  // namespace blockchain
