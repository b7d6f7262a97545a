// The election at Time_5 over a full round's clock blocks: 31 signed active blocks on the tip
// (one per member of a full worker-queue row), each a candidate of its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "bench_service.h"
#include "blockchain/model/hash_rules.h"
#include "brova/log/log.h"
#include "service/round/election.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// Sees every level-5 line, as a node's log does, and keeps none.
class NullLogger : public brova::log::Logger {
 public:
  NullLogger() { info_.DebugLvl = 5, info_.RawMessage = true; }
  void Close() override {}
  brova::log::LoggerInfo& GetLoggerInfo() override { return info_; }
  void Log(int, std::string_view) override {}

 private:
  brova::log::LoggerInfo info_;
};

void BM_SelectMostBeautiful(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  const blockchain::BlockPtr tip = s.Latest();
  const common::Hash prev = blockchain::BlockHash(*tip);

  service::ClockBlockList cbs;
  for (int i = 0; i < 31; ++i) {
    const utils::BlsSign k(utils::NewBlsKeyPair());
    auto b = std::make_shared<blockchain::Block>();
    b->Payload = std::make_shared<blockchain::Payload>();
    b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
    b->Header = std::make_shared<blockchain::BlockHeader>(
        *blockchain::ActiveHeader(1, *b->Payload, k.DID(), s.clock.UnixNano() + i, prev));
    b->Signature = *k.Sign(View(blockchain::BlockHash(*b->Header)));
    auto cb = std::make_shared<blockchain::ClockBlock>();
    cb->NewBlock = b;
    cb->Header->NodeID = k.DID();
    cbs.push_back(std::move(cb));
  }
  {
    std::lock_guard lock(s.cbMu);
    s.CBs = cbs;
  }
  // The election's lines, its majority line with them, are formatted as in a round, for a
  // logger that keeps nothing.
  const int sink = brova::log::RegisterLogger(std::make_shared<NullLogger>());
  for (auto _ : state) {
    benchmark::DoNotOptimize(service::selectMostBeautiful(s, tip));
  }
  brova::log::UnregisterLogger(sink);
}
BENCHMARK(BM_SelectMostBeautiful)->Name("BM_SelectMostBeautiful/31cbs")->Unit(benchmark::kMicrosecond);

}  // namespace
