// The intake of a clock block that is followed: an active block one above the tip carrying
// 100 signed rows, better than the node's own candidate, with its signatures and its check
// already in the memo (as for every copy after the first one a round brings). Each pass finds
// the pool and the round's clock blocks as before the first copy, so that the block is
// followed, offered to the pool and forwarded again. The author stands in the queue's first
// row and in the committer row; the node has no connectors, so a forward sends nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench_service.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/draw_cache.h"
#include "blockchain/store/registries.h"
#include "service/intake/cb_intake.h"
#include "service/net/admission.h"
#include "service/net/message_layer.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

void BM_HandleCBFollow(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  const blockchain::BlockPtr tip = s.Latest();
  const uint32_t label = tip->Head().Height;
  // The author must stand in the committer row of its payload's label, which the draw makes
  // of the servers registered at height 0: eight candidates go there, and the author is one
  // the draw took.
  std::vector<utils::BlsSign> candidates;
  for (int i = 0; i < 8; ++i) {
    candidates.emplace_back(utils::NewBlsKeyPair());
    // Without an address it is no full server to send to.
    blockchain::Node row;
    row.ID = candidates.back().DID();
    row.IsFull = true;
    row.Connectors.emplace();
    if (blockchain::pkInsert(*s.chain, row)) {
      state.SkipWithError("the registry refused a candidate's row");
      return;
    }
  }
  blockchain::drawCache().Forget();
  const brova::Result<service::DIDs> drawn = service::committerRow(s, label);
  const utils::BlsSign* chosen = nullptr;
  for (const utils::BlsSign& c : candidates) {
    if (drawn && std::ranges::find(*drawn, c.DID()) != drawn->end()) chosen = &c;
  }
  if (chosen == nullptr) {
    state.SkipWithError("the draw took none of the candidates");
    return;
  }
  const utils::BlsSign& author = *chosen;
  {
    std::unique_lock lock(s.chain->chainLock);
    s.chain->WorkerQueue = {blockchain::Pairs({author.DID()}), {}, {}};
    s.chain->Retired.Height = tip->Head().Height;
  }
  blockchain::AddressDBInsert(author.DID());

  auto b = std::make_shared<blockchain::Block>();
  b->Payload = benchservice::RowsPayload(label, 100);
  // Committed by the author, as a payload of that label must be.
  b->Payload->CommitterID = author.DID();
  b->Payload->Hash = common::Hash{};
  const common::Hash digest = *blockchain::OrgDigest(b->Payload.get());
  b->Payload->CommitterSig = *author.Sign(View(digest));
  b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
  b->Header = std::make_shared<blockchain::BlockHeader>(*blockchain::ActiveHeader(
      tip->Head().Height + 1, *b->Payload, author.DID(), s.clock.UnixNano(),
      blockchain::BlockHash(*tip)));
  b->Signature = *author.Sign(View(blockchain::BlockHash(*b->Header)));
  auto cb = std::make_shared<blockchain::ClockBlock>();
  cb->NewBlock = b;
  cb->Header->NodeID = author.DID();
  cb->Header->Address = "127.0.0.1:17939";
  cb->Header->Height = b->Head().Height;
  cb->Header->NewBlockHash = blockchain::BlockHash(*b);
  cb->Header->Timestamp = s.netClock.cbTimestamp();
  cb->Header->IsFull = true;
  cb->Header->Version = 194;
  cb->Signature = *author.Sign(View(*blockchain::BlockHash(*cb)));

  auto fresh = [&] {
    {
      std::lock_guard lock(s.cbMu);
      s.CBs.clear();
    }
    {
      std::lock_guard lock(s.mu);
      s.finalizedPool.clear();
    }
    if (s.messages) s.messages->admission().resetRound();
  };
  auto followed = [&] {
    std::lock_guard lock(s.cbMu);
    return s.CBs.size() == 1 && s.CBs[0] == cb;
  };
  // The first copy fills the memo.
  (void)service::handleCB(s, cb, true, "127.0.0.1", author.DID());
  if (!followed()) {
    state.SkipWithError("the clock block was not followed");
    blockchain::AddressDBRemove(author.DID());
    return;
  }
  for (auto _ : state) {
    fresh();
    benchmark::DoNotOptimize(service::handleCB(s, cb, true, "127.0.0.1", author.DID()));
  }
  if (!followed()) state.SkipWithError("the clock block was not followed");
  blockchain::AddressDBRemove(author.DID());
}
BENCHMARK(BM_HandleCBFollow)->Unit(benchmark::kMicrosecond);

}  // namespace
