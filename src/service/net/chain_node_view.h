// The node view over a chain handle: the tip and the worker queue as the handle holds them,
// the address database, the registry rows, the dial addresses and the organizer rows through
// the chain's own reads (which ask a connector on a node without a chain database).
//
// Thread safety: as NodeView; every read takes the chain's own locks.
#pragma once

#include <functional>
#include <string>

#include "blockchain/handle/chain_handle.h"
#include "service/net/node_view.h"

namespace service::net {

class ChainNodeView final : public NodeView {
 public:
  // selfID gives the node's DID (the service's atomic value); full tells whether this
  // process is a full server. The chain must outlive the view.
  ChainNodeView(blockchain::BlockChain& chain, std::function<std::string()> selfID, bool full)
      : chain_(chain), selfID_(std::move(selfID)), full_(full) {}

  std::optional<uint32_t> tipHeight() const override;
  blockchain::BlockPtr tip() const override;
  WorkerQueueRows workerQueue() const override;
  std::string selfID() const override { return selfID_(); }
  bool isFull() const override { return full_; }
  bool addressKnown(std::string_view did) const override;
  std::shared_ptr<const blockchain::Node> nodeRow(std::string_view did) const override;
  std::string dialAddr(std::string_view did) const override;
  brova::Result<std::vector<std::string>> organizerRow(uint32_t h) const override;

 private:
  blockchain::BlockChain& chain_;
  const std::function<std::string()> selfID_;
  const bool full_;
};

}  // namespace service::net
