/*
 * Holds the pending node rows, DN records and transactions in three pools, each behind its own
 * mutex, and wraps them in free functions that reach them through the chain handle. Node rows are
 * keyed by DID, while the other two pools are lists searched from the front, with duplicates
 * refused on entry. Reads hand out copies, so callers work on them without a lock, and a copy may
 * be out of date by the time it is used.
 */
#include "blockchain/handle/pools.h"

#include <algorithm>
#include <string_view>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/hash_rules.h"

namespace blockchain {

void NodeManager::Put(Node row) {
  std::lock_guard<std::mutex> lock(mu_);
  // The key is copied out first because the row itself is moved into the map by the next call.
  std::string did = row.ID;
  pending_.insert_or_assign(std::move(did), std::move(row));
}

std::optional<Node> NodeManager::Get(const std::string& did) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(did);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

bool NodeManager::Has(const std::string& did) const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.contains(did);
}

std::map<std::string, Node> NodeManager::GetAll() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

bool NodeManager::Append(Node row) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string did = row.ID;
  // True means the DID was already pending, in which case try_emplace keeps the earlier row. A
  // first Append for a DID returns false; a second returns true and changes nothing.
  return !pending_.try_emplace(std::move(did), std::move(row)).second;
}

namespace {

// An absent connector list reads as an empty one, so the two compare equal. The empty list is
// static because a reference to it is returned.
const std::vector<std::string>& ColumnOf(const Node& row) {
  static const std::vector<std::string> kNone;
  return row.Connectors ? *row.Connectors : kNone;
}

}  // namespace

// Queues the row unless the registry already holds the same connectors for its DID. The reader
// runs under mu_, which is not recursive, so it must not call back into this pool.
brova::Result<bool> NodeManager::AppendWithCheck(Node row, const RowReader& registered) {
  std::lock_guard<std::mutex> lock(mu_);
  // The pool's lock is held across the registry read: pool first, registry second.
  brova::Result<std::shared_ptr<Node>> current = registered(row.ID);
  if (!current) return brova::Fail(current.error());
  // Only the connectors are compared: a row that differs elsewhere is still turned away, and any
  // row already pending stays. A DID without a registered row skips the test and is queued.
  if (*current != nullptr && ColumnOf(**current) == ColumnOf(row)) return false;
  std::string did = row.ID;
  pending_.insert_or_assign(std::move(did), std::move(row));
  return true;
}

void NodeManager::Remove(const std::string& did) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(did);
}

size_t NodeManager::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

// The caller passes the record's own BlockHashNotWithName, worked out before the lock is taken.
bool DNPool::Append(DN record, const common::Hash& hash_without_name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const DN& d : dns_) {
    // Either match refuses the record: with "a" pending, a record named "b" whose hash without the
    // name is equal is not added.
    if (d.Name == record.Name || BlockHashNotWithName(d) == hash_without_name) return false;
  }
  dns_.push_back(std::move(record));
  return true;
}

void DNPool::Remove(const DN& record) {
  std::lock_guard<std::mutex> lock(mu_);
  // The name alone decides, so the other fields may differ. Append admits a name once, so one
  // erase is enough.
  auto it = std::ranges::find_if(dns_, [&](const DN& d) { return d.Name == record.Name; });
  if (it != dns_.end()) dns_.erase(it);
}

std::vector<DN> DNPool::GetAll() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dns_;
}

bool TXPool::Append(TX tx) {
  // Hashed before locking, so the pool is not held up by it.
  const common::Hash h = BlockHash(tx);
  std::lock_guard<std::mutex> lock(mu_);
  for (const TX& t : txs_) {
    if (BlockHash(t) == h) return false;
  }
  txs_.push_back(std::move(tx));
  return true;
}

void TXPool::Remove(const TX& tx) {
  const common::Hash h = BlockHash(tx);
  std::lock_guard<std::mutex> lock(mu_);
  // Matching by hash lets the caller pass an equal copy; a transaction that is not pending is
  // ignored.
  auto it = std::ranges::find_if(txs_, [&](const TX& t) { return BlockHash(t) == h; });
  if (it != txs_.end()) txs_.erase(it);
}

bool TXPool::Has(const TX& tx) const {
  const common::Hash h = BlockHash(tx);
  std::lock_guard<std::mutex> lock(mu_);
  return std::ranges::any_of(txs_, [&](const TX& t) { return BlockHash(t) == h; });
}

std::vector<TX> TXPool::GetAll() const {
  std::lock_guard<std::mutex> lock(mu_);
  return txs_;
}

bool AppendNode(BlockChain& bc, Node row) { return bc.nodeManager->Append(std::move(row)); }
void RemoveNode(BlockChain& bc, const std::string& did) { bc.nodeManager->Remove(did); }
bool HasNode(BlockChain& bc, const std::string& did) { return bc.nodeManager->Has(did); }
std::optional<Node> GetNode(BlockChain& bc, const std::string& did) {
  return bc.nodeManager->Get(did);
}
std::map<std::string, Node> GetAllNode(BlockChain& bc) { return bc.nodeManager->GetAll(); }

bool AppendDN(BlockChain& bc, DN record) {
  // Needs its own statement: the next one moves the record away.
  const common::Hash h = BlockHashNotWithName(record);
  return bc.dnPoolManager->Append(std::move(record), h);
}
void RemoveDN(BlockChain& bc, const DN& record) { bc.dnPoolManager->Remove(record); }
std::vector<DN> GetAllDN(BlockChain& bc) { return bc.dnPoolManager->GetAll(); }

std::vector<DN> GetDNsByID(BlockChain& bc, const std::string& did) {
  std::vector<DN> out;
  // GetAll returned a copy, so moving records out of it leaves the pool intact.
  for (DN& d : bc.dnPoolManager->GetAll()) {
    if (d.NodeID == did) out.push_back(std::move(d));
  }
  return out;
}

bool AppendTX(BlockChain& bc, TX tx) { return bc.txManager->Append(std::move(tx)); }
void RemoveTX(BlockChain& bc, const TX& tx) { bc.txManager->Remove(tx); }
bool HasTX(BlockChain& bc, const TX& tx) { return bc.txManager->Has(tx); }
std::vector<TX> GetAllTX(BlockChain& bc) { return bc.txManager->GetAll(); }

bool NIS_DNS_In(const std::any& list, const std::any& element) {
  // The pointer form of any_cast gives null for another type instead of throwing, so a list of the
  // wrong type answers false.
  const auto* dns = std::any_cast<std::vector<DN>>(&list);
  if (dns == nullptr) return false;
  std::string_view name;
  if (const auto* s = std::any_cast<std::string>(&element)) {
    name = *s;
  } else if (const auto* v = std::any_cast<std::string_view>(&element)) {
    name = *v;
  } else if (const auto* c = std::any_cast<const char*>(&element); c != nullptr && *c != nullptr) {
    name = *c;
  } else {
    // Reached by a null C string as well as by an element of any other type.
    return false;
  }
  return std::ranges::any_of(*dns, [&](const DN& d) { return d.Name == name; });
}

}  // namespace blockchain
