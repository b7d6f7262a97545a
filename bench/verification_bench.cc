// The synced-block check of an active block carrying 100 signed rows: the rows' signatures
// and the author's are checked with one product of pairings (the "pairings" counter).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench_service.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "service/rows/node_signed.h"
#include "service/service.h"
#include "service/round/verification.h"
#include "utils/bls.h"

namespace {

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

void BM_VerifySyncedBlock(benchmark::State& state) {
  service::Seams seams;
  seams.verifyOrganizer = [](service::Service&, const blockchain::Payload&) { return brova::Error(); };
  benchservice::BenchService bench(std::move(seams));
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  const blockchain::BlockPtr tip = s.Latest();

  const utils::BlsSign author(utils::NewBlsKeyPair());
  {
    std::unique_lock lock(s.chain->chainLock);
    s.chain->WorkerQueue.resize(3);
    s.chain->WorkerQueue[0] = blockchain::Pairs({author.DID()});
    s.chain->Retired.Height = tip->Head().Height;
  }
  const std::shared_ptr<blockchain::Payload> p = benchservice::RowsPayload(0, 100);
  auto b = std::make_shared<blockchain::Block>();
  b->Payload = p;
  b->Header = std::make_shared<blockchain::BlockHeader>(*blockchain::ActiveHeader(
      1, *p, author.DID(), s.clock.UnixNano(), blockchain::BlockHash(*tip)));
  b->Signature = *author.Sign(View(blockchain::BlockHash(*b->Header)));

  const uint64_t before = utils::PairingsDone();
  for (auto _ : state) {
    if (!service::VerifySyncedBlock(s, b, tip)) {
      state.SkipWithError(service::stuckWhy(s).c_str());
      break;
    }
  }
  state.counters["pairings"] = benchmark::Counter(
      static_cast<double>(utils::PairingsDone() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_VerifySyncedBlock)->Name("BM_VerifySyncedBlock/100rows")->Unit(benchmark::kMillisecond);

}  // namespace
