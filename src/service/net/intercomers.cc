/*
 * Decides whether a sender belongs to the current worker queue or to the connectors of its
 * members, by DID or by IP host. Each query builds a key from the queue and refills both sets when
 * the key has changed.
 */
#include "service/net/intercomers.h"

#include "blockchain/model/column_entry.h"

namespace service::net {

// Rows [A, B], [], [C] give "A,B|C|".
std::string intercomerKey(const WorkerQueueRows& queue) {
  std::string key;
  for (const auto& row : queue) {
    if (row.empty()) continue;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) key += ',';
      key += row[i].PK;
    }
    key += '|';
  }
  return key;
}

bool Intercomers::intercomer(std::string_view ip, std::string_view id) {
  const WorkerQueueRows queue = node_.workerQueue();
  std::string key = intercomerKey(queue);
  std::lock_guard lock(mu_);
  // With no DIDs cached, every call rebuilds, since the initial empty key equals that of an empty
  // queue.
  if (key != rowKey_ || dids_.empty()) {
    rowKey_ = std::move(key);
    rebuildLocked(queue);
  }
  if (!id.empty() && dids_.contains(std::string(id))) return true;
  return !ip.empty() && hosts_.contains(std::string(ip));
}

void Intercomers::rebuildLocked(const WorkerQueueRows& queue) {
  ++rebuilds_;
  dids_.clear();
  hosts_.clear();
  for (const auto& row : queue) {
    for (const blockchain::WorkerPair& member : row) {
      dids_.insert(member.PK);
      auto node = node_.nodeRow(member.PK);
      // A member without a registry row is still recognised by its DID.
      if (node == nullptr) continue;
      const std::string host = blockchain::ipOf(node->Address);
      if (!host.empty()) hosts_.insert(host);
      // A full server whose address yields no host goes on to its connectors.
      if (node->IsFull && !host.empty()) continue;
      if (!node->Connectors) continue;
      for (const std::string& entry : *node->Connectors) {
        const std::string cid = blockchain::ColEntryID(entry);
        if (cid.empty()) continue;
        const std::string addr = node_.dialAddr(cid);
        // A connector without a dial address enters neither set.
        if (addr.empty()) continue;
        dids_.insert(cid);
        const std::string chost = blockchain::ipOf(addr);
        if (!chost.empty()) hosts_.insert(chost);
      }
    }
  }
}

size_t Intercomers::rebuilds() const {
  std::lock_guard lock(mu_);
  return rebuilds_;
}

}  // namespace service::net
