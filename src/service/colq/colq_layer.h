// The column-query layer: both ends of the one-message question a client asks its connectors
// in place of a chain of its own. The serving side (colq_server.h) answers blocks, payroll
// queries, tips, stamps and generation counts (gen_count.h) from this node's chain; the
// asking side (colq_client.h) chooses the targets, keeps one session per connector, waits
// for the answer with the request's nonce and mutes connectors that fail. A client's chain
// reads its blocks and payroll answers through it. It may use the views layer and below.
//
// Thread safety: keptMu guards keptOCs and is held only for a map access; each KeptSess's mu
// is held for a whole exchange with its connector. tipMu guards tipOCs. topUpAt is atomic.
// The payroll server is made once, on first use, after the chain is loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blockchain/ledger/pr_server.h"
#include "service/core/remote_queries.h"
#include "service/views/views_layer.h"

namespace service {

// The session kept open to one connector; none until the first exchange, or after a failure.
struct KeptSess {
  std::mutex mu;
  SessionPtr sess;  // guarded by mu
};

class ColqLayer : public ViewsLayer {
 public:
  // The payroll server of op "pr" (its verdict memo shared by every session).
  blockchain::PRServer& prServer();

  std::mutex keptMu;
  std::map<std::string, std::shared_ptr<KeptSess>> keptOCs;  // guarded by keptMu
  // The tip OCs found through the seed hosts and still in use; replaced as a whole.
  std::mutex tipMu;
  std::vector<ColqTarget> tipOCs;  // guarded by tipMu
  // The height of the last top-up of the tip OCs; none has run yet, so the first one runs
  // also at height 0 (a client that starts from the genesis block).
  std::atomic<uint32_t> topUpAt{UINT32_MAX};

 protected:
  explicit ColqLayer(Options& o) : ViewsLayer(o) {}

 private:
  std::once_flag prOnce_;
  std::unique_ptr<blockchain::PRServer> pr_;
};

}  // namespace service
