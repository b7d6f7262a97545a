// The election at Time_5 over a full round's clock blocks: 31 signed active blocks on the tip
// (one per member of a full worker-queue row), each a candidate of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bench_chain.h"
#include "blockchain/model/hash_rules.h"
#include "brova/log/log.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"
#include "pellan/program_setup.h"
#include "service/election.h"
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
  blockchain::benchchain::BenchHome home;
  const std::string data = home.path() + "/state";
  std::filesystem::create_directories(data);
  ::setenv("ZORVANE_DATA_PATH", data.c_str(), 1);
  pellan::SetUpProgram();

  const brova::Bn256KeyPair own = utils::NewBlsKeyPair();
  auto identity = std::make_shared<brova::network::ServerIdentity>(brova::network::NewServerIdentity(
      std::make_shared<brova::Bn256G2Point>(*own.Public), brova::network::Address("tcp://127.0.0.1:7770")));
  identity->SetPrivate(std::make_shared<brova::Bn256Scalar>(*own.Private));
  service::Service::Options o;
  o.identity = identity;
  o.full = true;
  o.udpPort = "0";
  // The majority line belongs to the round logs; the election is measured here.
  o.seams.logMaj = [](service::Service&, const blockchain::BlockPtr&, const blockchain::BlockPtr&,
                      int, int, bool) {};
  auto made = service::Service::Create(std::move(o));
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  service::Service& s = **made;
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
  // The election's lines are formatted as in a round, for a logger that keeps nothing.
  const int sink = brova::log::RegisterLogger(std::make_shared<NullLogger>());
  for (auto _ : state) {
    benchmark::DoNotOptimize(service::selectMostBeautiful(s, tip));
  }
  brova::log::UnregisterLogger(sink);
  s.Stop();
  ::unsetenv("ZORVANE_DATA_PATH");
}
BENCHMARK(BM_SelectMostBeautiful)->Name("BM_SelectMostBeautiful/31cbs")->Unit(benchmark::kMicrosecond);

}  // namespace
