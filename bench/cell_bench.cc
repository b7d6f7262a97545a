// One new cell block through every check of the intake: decoding, the block, the window, the
// author's place in the worker queue, its signature, the rival cache and the relay choice
// (kept only: the sender is a connector of the own row, but no connector of the author's).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "bench_rows.h"
#include "bench_service.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/json.h"
#include "service/net/envelope.h"
#include "service/round/cell_broadcast.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

void BM_HandleCellBlock(benchmark::State& state) {
  const utils::BlsSign author(utils::NewBlsKeyPair());
  const std::string connector(256, 'c');
  benchservice::BenchService svc;
  service::Service* ready = svc.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  // The own row lists the author and the connector.
  if (!benchrows::Append(s, {benchrows::FullRow(s.NodeID(), "127.0.3.1:17939",
                                                {author.DID() + "|1", connector + "|1"})})) {
    state.SkipWithError("the chain refused the own row");
    return;
  }
  {
    std::unique_lock lock(s.chain->chainLock);
    s.chain->WorkerQueue.assign(3, {});
    s.chain->WorkerQueue[0] = blockchain::Pairs({author.DID()});
  }
  const uint32_t h = s.GetLatestBlockHeight() + 1;
  int64_t salt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_shared<blockchain::Block>();
    b->Header->Height = h;
    b->Header->Timestamp = ++salt;
    service::CellBlock cb{author.DID(), blockchain::BlockToBytes(b.get()),
                          *author.Sign(service::cellMessage(blockchain::BlockHash(*b->Header)))};
    service::UDPMessage m;
    m.Type = "CELLBLOCK";
    m.Data = brova::json::RawJSON(brova::json::Encode(cb));
    m.Height = h;
    const brova::Bytes raw = service::net::encodeEnvelope(m);
    state.ResumeTiming();
    service::handleCellBlock(s, raw, "127.0.0.1", connector, m);
  }
  if (s.cells.stats.Get(service::CellStats::kKept) != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("a cell block was not taken");
  }
}
BENCHMARK(BM_HandleCellBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
