// What the messaging layer reads of the node: the tip, the worker queue, the node's own DID
// and kind, and the registry look-ups of the sender check. The node service gives one to the
// layer when it builds it (ChainNodeView reads a chain handle); tests give their own.
//
// Thread safety: implementations must allow every member from any task at once (the 64 UDP
// workers ask concurrently); the layer calls them without holding any lock of its own,
// except the intercomer cache's rebuild, which holds only that cache's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"

namespace service::net {

using WorkerQueueRows = std::vector<std::vector<blockchain::WorkerPair>>;

class NodeView {
 public:
  virtual ~NodeView() = default;

  // The latest block's height; none without a latest block.
  virtual std::optional<uint32_t> tipHeight() const = 0;
  // The latest block itself (null without one).
  virtual blockchain::BlockPtr tip() const = 0;
  // A copy of the worker queue's three rows (entry 0 of a row is its centre).
  virtual WorkerQueueRows workerQueue() const = 0;
  // The node's DID.
  virtual std::string selfID() const = 0;
  // This process is a full server.
  virtual bool isFull() const = 0;
  // The DID has an entry in the address database.
  virtual bool addressKnown(std::string_view did) const = 0;
  // The DID's registry row; null when it has none (or it cannot be read).
  virtual std::shared_ptr<const blockchain::Node> nodeRow(std::string_view did) const = 0;
  // A full node's dial address ("host:port"), "" when it has none.
  virtual std::string dialAddr(std::string_view did) const = 0;
  // The sorted organizer row of height h.
  virtual brova::Result<std::vector<std::string>> organizerRow(uint32_t h) const = 0;
};

}  // namespace service::net
