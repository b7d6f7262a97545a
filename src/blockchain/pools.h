// The pending pools that the chain handle holds: node rows, name records and transactions
// waiting for a block, the retired worker-queue row and the subscriber callbacks. The block
// processing rules give the pools their contents and operations; the handle only creates
// them empty, and only the node-row pool's removal is used so far.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/records.h"

namespace blockchain {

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
  // Drops the DID's pending row, if any.
  void Remove(const std::string& did);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Node> pending_;  // guarded by mu_
};

// Pending domain-name records.
class DNPool {
 public:
  DNPool() = default;
  DNPool(const DNPool&) = delete;
  DNPool& operator=(const DNPool&) = delete;
};

// Pending transactions.
class TXPool {
 public:
  TXPool() = default;
  TXPool(const TXPool&) = delete;
  TXPool& operator=(const TXPool&) = delete;
};

// The worker-queue row that left the queue, and the height at which it did.
struct RetiredEntry {
  std::vector<WorkerPair> WP;
  uint32_t Height = 0;
};

// A subscriber to chain events.
using NotificationCallback = std::function<void(const Block& block)>;

}  // namespace blockchain
