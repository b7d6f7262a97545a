// The graduation of a signer whose pools hold 5,000 transactions and 300 rows, half of each in
// the final payload: clearing against that payload, building and encoding the hand-over list.
// Nobody is heard yet, so nothing is sent. And the slashing round over 100 evidence records
// already handled: read and skipped.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "bench_chain.h"
#include "bench_service.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "service/round/handover.h"
#include "service/round/round_layer.h"
#include "service/round/slashing.h"
#include "service/service.h"

namespace {

// Rebuilds both pools from the loop indexes alone, so a payload copied from one fill still matches
// the next. Each pool is changed under its own mutex, and the first is released before the second
// is taken.
void Fill(service::Service& s, int txs, int rows) {
  {
    std::lock_guard lock(s.pendingTX.mu);
    s.pendingTX.txs.clear();
    for (int i = 0; i < txs; ++i) {
      blockchain::TX tx;
      tx.From = blockchain::benchchain::BenchDID(1);
      tx.To = blockchain::benchchain::BenchDID(2);
      // Only Balance differs between these transactions, running from 1 to txs.
      tx.Balance = static_cast<uint64_t>(i) + 1;
      s.pendingTX.txs.emplace(blockchain::TXKey(tx), std::move(tx));
    }
  }
  std::lock_guard lock(s.pendingPK.mu);
  s.pendingPK.rows.clear();
  s.pendingPK.attrs.clear();
  for (int i = 0; i < rows; ++i) {
    blockchain::Node n;
    n.ID = blockchain::benchchain::BenchDID(100 + static_cast<uint64_t>(i));
    n.Address = "127.0.4.1:17939";
    s.pendingPK.rows.push_back(std::move(n));
    s.pendingPK.attrs.push_back(i % 2 ? blockchain::Attr::UPDATE : blockchain::Attr::REGISTRATION);
  }
}

void BM_Graduate(benchmark::State& state, int txs, int rows) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  {
    std::unique_lock lock(s->chain->chainLock);
    // This node sits in the first of the three entries; the other two hold different DIDs.
    s->chain->WorkerQueue = {blockchain::Pairs({s->NodeID()}),
                             blockchain::Pairs({blockchain::benchchain::BenchDID(3)}),
                             blockchain::Pairs({blockchain::benchchain::BenchDID(4)})};
  }
  Fill(*s, txs, rows);
  auto best = std::make_shared<blockchain::Payload>();
  {
    std::lock_guard lock(s->pendingTX.mu);
    int i = 0;
    // Takes every second entry in the container's own order, which need not follow Balance: 2500
    // of 5000.
    for (const auto& [key, tx] : s->pendingTX.txs) {
      if (i++ % 2 == 0) best->TXs.push_back(tx);
    }
  }
  {
    std::lock_guard lock(s->pendingPK.mu);
    // Indexes 0, 2, up to 298 give 150 of 300 rows. Fill marks even indexes REGISTRATION, so no
    // UPDATE row is chosen.
    for (size_t i = 0; i < s->pendingPK.rows.size(); i += 2) {
      best->Nodes.push_back(s->pendingPK.rows[i]);
    }
  }
  const blockchain::BlockPtr latest = s->Latest();
  for (auto _ : state) {
    state.PauseTiming();
    // Graduating clears against the pools, so they are refilled, off the clock, before each run;
    // otherwise later iterations would have less to do.
    Fill(*s, txs, rows);
    state.ResumeTiming();
    const service::Graduation g = service::graduate(*s, latest, best);
    benchmark::DoNotOptimize(g);
  }
  // Confirms a hand-over is held for the latest height, so a run that did no such work is not
  // reported as a timing.
  if (s->handover.height() != latest->Head().Height) state.SkipWithError("nothing held");
}
BENCHMARK_CAPTURE(BM_Graduate, 5000txs300rows, 5000, 300)->Unit(benchmark::kMillisecond);

void BM_SubmitSlashes(benchmark::State& state, int64_t records) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  {
    // The inner scope closes the stream, which flushes the records to disk before submitSlashes
    // reads them.
    std::ofstream out(service::slashEvidencePath());
    for (int64_t i = 0; i < records; ++i) {
      out << brova::Sprintf(
          "{\"key\":\"k%d\",\"alarmer\":%q,\"alarm_hash\":\"%064x\",\"kept\":"
          "\"/nonexistent/%d\"}\n",
          i, blockchain::benchchain::BenchDID(1), i + 1, i);
    }
  }
  service::submitSlashes(*s, 100);  // each record is handled: its kept alarm is not at hand
  for (auto _ : state) service::submitSlashes(*s, 100);
  // Looks up the hash of the first record, i = 0, written as i + 1 = 1 in 64 hex digits; an empty
  // note means the untimed pass did not handle it.
  if (s->slashes.noteOf(brova::Sprintf("%064x", 1)).empty()) state.SkipWithError("not handled");
}
BENCHMARK_CAPTURE(BM_SubmitSlashes, 100records, 100)->Unit(benchmark::kMillisecond);

}  // namespace
