// The seed appends the node makes by itself: the chain's full-server IPs into the program
// folder's list once a row changed (at most once a period, and once after start), the seed
// hosts of the connectors it queries into its doormat (at most once a period), and the
// own-domain check of a full server's row.
//
// Thread safety: SeedRefresh guards the chain-derived state with one mutex and the
// connector-derived time with another; both are leaf locks, never held across the registry
// reads or the file writes. noteRowForSeeds runs from the row-changed hook (with the chain's
// locks held: it only sets a flag); the appenders run from the sending routine.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

class SeedRefresh {
 public:
  // The chain-derived seeds are stale (a row changed).
  void MarkDirty();
  // True, clearing the flag and noting `now`, when they are stale and `period` has passed
  // since the last chain-derived append (or none was made).
  bool ChainDue(brova::MonoTime now, brova::Duration period);
  // The append failed: it is tried again at the next turn.
  void ChainFailed();
  // True, noting `now`, when `period` has passed since the last connector-derived append.
  bool ColumnistDue(brova::MonoTime now, brova::Duration period);

 private:
  std::mutex chainMu_;
  bool dirty_ = true;                      // guarded by chainMu_
  std::optional<brova::MonoTime> at_;      // guarded by chainMu_
  std::mutex colMu_;
  std::optional<brova::MonoTime> colAt_;  // guarded by colMu_
};

// Marks the chain-derived seeds stale.
void noteRowForSeeds(PeersLayer& s);
// When due: appends the chain's full-server IPs (FullIPs) to seedsPath().
void refreshChainSeeds(PeersLayer& s);
// When due: appends the seed hosts (SeedOf) of the full-server rows among the column-query
// targets to this node's doormat.
void noteColumnistSeeds(PeersLayer& s);
// On a full server: when the row's domain differs from the own-domain option, submits the
// row with the wanted domain (submitSelfUpdate "domain"). Nothing without a row.
void checkOwnDomain(PeersLayer& s, const blockchain::Node* row);

}  // namespace service
