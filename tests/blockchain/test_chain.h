// A chain handle for tests: BlockChain made with a listener and a remote of the test's own.
// Each member does what the test sets, and otherwise what a node without a node service
// would: nothing for the events, no proofs, no release sum, the beauty order at a split, and
// the errors of a node that has no connector to ask.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/named_call.h"
#include "blockchain/model/beauty.h"

namespace blockchain::chaintest {

// What the chain tells the node service. Set the members before the chain runs; they are not
// guarded.
struct Listener : ChainListener {
  std::function<void(const BlockPtr&)> appended;
  std::function<void(const std::string& did)> row_changed;
  std::function<void(const BlockPtr&)> popped;
  std::function<std::optional<std::vector<Attend>>(uint32_t h)> proofs;
  std::function<common::Hash()> rel_sum;
  std::function<bool(const BlockPtr& ours, const BlockPtr& theirs)> judge;

  void OnAppended(const BlockPtr& block) override {
    if (appended) appended(block);
  }
  void OnRowChanged(const std::string& did) override {
    if (row_changed) row_changed(did);
  }
  void OnPop(const BlockPtr& block) override {
    if (popped) popped(block);
  }
  std::optional<std::vector<Attend>> ProofView(uint32_t h) override {
    return proofs ? proofs(h) : std::nullopt;
  }
  common::Hash OwnRelSum() override { return rel_sum ? rel_sum() : common::Hash{}; }
  bool SplitJudge(const BlockPtr& ours, const BlockPtr& theirs) override {
    return judge ? judge(ours, theirs) : GlobalBetter(*theirs, *ours);
  }
};

// The connectors of a node without a chain database.
struct Remote : RemoteChain {
  std::function<brova::Result<std::string>(std::string_view function, std::string_view input)>
      call;
  std::function<BlockPtr(uint32_t height)> fetch_block;
  std::function<std::optional<std::string>(const PRQuery& query)> fetch_pr;

  brova::Result<std::string> CallRemote(std::string_view function,
                                        std::string_view input) override {
    if (!call) return brova::Fail(noOCToAsk(function));
    return call(function, input);
  }
  BlockPtr FetchBlock(uint32_t height) override {
    return fetch_block ? fetch_block(height) : nullptr;
  }
  std::optional<std::string> FetchPR(const PRQuery& query) override {
    return fetch_pr ? fetch_pr(query) : std::nullopt;
  }
};

struct Parts {
  Listener events;
  Remote connector;
};

// The handle with its test listener (events) and remote (connector), made before it.
class TestChain : private Parts, public BlockChain {
 public:
  TestChain() : BlockChain(Own().events, &Own().connector) {}

  using Parts::connector;
  using Parts::events;

 private:
  // The parts, a base constructed before the handle.
  Parts& Own() { return *this; }
};

}  // namespace blockchain::chaintest
