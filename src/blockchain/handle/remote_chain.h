// RemoteChain: how a node without a chain database reaches the chain through its connectors.
// The node service implements it on client nodes and gives it to the chain handle when it
// makes the handle (BlockChain's constructor); the handle keeps a pointer for its whole life,
// so the implementation must outlive the handle. A node with a chain database gives none.
//
// Threads and locks: every member may be called from any task, several at once, and with the
// chain's read locks (chainLock for reading, writePKMutex for reading) held by the caller; a
// member blocks for the round trip and must not take any lock of the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/error.h"

namespace blockchain {

class RemoteChain {
 public:
  virtual ~RemoteChain() = default;

  // A named call to a connector: the function's name and its input as JSON, the answer as
  // JSON ("null" for no row or block). The names and records are those of named_call.h; an
  // error is the call's or the connector's.
  virtual brova::Result<std::string> CallRemote(std::string_view function,
                                                std::string_view input) = 0;

  // The block at a height from a connector, for the phone block ring; null when no
  // connector gave one. The caller checks that it links to the blocks it holds.
  virtual BlockPtr FetchBlock(uint32_t height) = 0;

  // A connector's answer (JSON text) to a payroll query; nothing when none answered.
  virtual std::optional<std::string> FetchPR(const PRQuery& query) = 0;
};

}  // namespace blockchain
