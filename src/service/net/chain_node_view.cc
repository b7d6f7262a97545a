/*
 * Answers a node's questions about its chain by passing them to the blockchain lookups, and turns
 * a missing tip or row into an empty result. The handle is borrowed, and nothing is cached, so
 * each call sees the chain as it is then.
 */
#include "service/net/chain_node_view.h"

#include <mutex>
#include <shared_mutex>

#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/tip.h"

namespace service::net {

std::optional<uint32_t> ChainNodeView::tipHeight() const {
  blockchain::BlockPtr b = tip();
  if (b == nullptr) return std::nullopt;
  return b->Head().Height;
}

blockchain::BlockPtr ChainNodeView::tip() const { return blockchain::GetLatest(chain_); }

WorkerQueueRows ChainNodeView::workerQueue() const {
  // The returned rows are built before the lock is released, so the caller can use them without
  // it.
  std::shared_lock lock(chain_.chainLock);
  return chain_.WorkerQueue;
}

bool ChainNodeView::addressKnown(std::string_view did) const {
  return blockchain::AddressDBHas(did);
}

std::shared_ptr<const blockchain::Node> ChainNodeView::nodeRow(std::string_view did) const {
  auto row = blockchain::GetPKById(chain_, did);
  // A failed lookup and an absent row look the same to the caller: null.
  if (!row) return nullptr;
  return *row;
}

std::string ChainNodeView::dialAddr(std::string_view did) const {
  return blockchain::AddrOf(chain_, did);
}

brova::Result<std::vector<std::string>> ChainNodeView::organizerRow(uint32_t h) const {
  return blockchain::OrganizerRow(chain_, h);
}

}  // namespace service::net
