// The synced-block check of an active block carrying 100 signed rows, committed by a member of
// the committer row: the rows' signatures and the author's are checked with one product of
// pairings, the committer's alone (the "pairings" counter).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "bench_service.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "service/round/verification.h"
#include "service/rows/node_signed.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

void BM_VerifySyncedBlock(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;

  // The author and eight committers are registered full servers, and the chain grows until
  // the draws see them: the committer row of the tip's label holds some of them. The draws
  // of an earlier benchmark's chain are the process's: forgotten first.
  blockchain::drawCache().Forget();
  const utils::BlsSign author(utils::NewBlsKeyPair());
  std::vector<utils::BlsSign> committers;
  std::vector<blockchain::Node> rows{benchrows::FullRow(author.DID(), "127.0.3.1:17939")};
  for (int i = 0; i < 8; ++i) {
    committers.emplace_back(utils::NewBlsKeyPair());
    rows.push_back(benchrows::FullRow(committers.back().DID(), "127.0.3." + std::to_string(10 + i) + ":17939"));
  }
  if (!benchrows::Append(s, std::move(rows)) || !benchrows::Grow(s, 20)) {
    state.SkipWithError("the chain refused a block");
    return;
  }
  const blockchain::BlockPtr tip = s.Latest();
  const uint32_t label = tip->Head().Height;
  const blockchain::DIDList row = *blockchain::OrganizerRow(*s.chain, label);
  const auto committer = std::ranges::find_if(committers, [&](const utils::BlsSign& k) {
    return std::ranges::find(row, k.DID()) != row.end();
  });
  if (committer == committers.end()) {
    state.SkipWithError("no committer in the row");
    return;
  }
  {
    std::unique_lock lock(s.chain->chainLock);
    s.chain->WorkerQueue.resize(3);
    s.chain->WorkerQueue[0] = blockchain::Pairs({author.DID()});
    s.chain->Retired.Height = label;
  }
  // The payload of the tip's label, committed by a member of the row.
  const std::shared_ptr<blockchain::Payload> p = benchservice::RowsPayload(label, 100);
  p->CommitterID = committer->DID();
  p->CommitterSig = *committer->Sign(View(*blockchain::OrgDigest(p.get())));
  p->Hash = *blockchain::PayloadHash(*p);
  auto b = std::make_shared<blockchain::Block>();
  b->Payload = p;
  // Stamped after the tip: no block may predate our block 1.
  b->Header = std::make_shared<blockchain::BlockHeader>(*blockchain::ActiveHeader(
      label + 1, *p, author.DID(), tip->Head().Timestamp + 1'000'000'000, blockchain::BlockHash(*tip)));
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
