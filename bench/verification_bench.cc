// The synced-block check of an active block carrying 100 signed rows: the rows' signatures
// and the author's are checked with one product of pairings (the "pairings" counter).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench_chain.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"
#include "pellan/program_setup.h"
#include "service/node_signed.h"
#include "service/service.h"
#include "service/verification.h"
#include "utils/bls.h"

namespace {

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

void BM_VerifySyncedBlock(benchmark::State& state) {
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
  o.seams.verifyOrganizer = [](service::Service&, const blockchain::Payload&) { return brova::Error(); };
  auto made = service::Service::Create(std::move(o));
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  service::Service& s = **made;
  const blockchain::BlockPtr tip = s.Latest();

  const utils::BlsSign author(utils::NewBlsKeyPair());
  {
    std::unique_lock lock(s.chain->chainLock);
    s.chain->WorkerQueue.resize(3);
    s.chain->WorkerQueue[0] = blockchain::Pairs({author.DID()});
    s.chain->Retired.Height = tip->Head().Height;
  }
  auto p = std::make_shared<blockchain::Payload>();
  std::vector<blockchain::Node> rows;
  for (int i = 0; i < 100; ++i) {
    const utils::BlsSign k(utils::NewBlsKeyPair());
    blockchain::Node n;
    n.ID = k.DID();
    n.IsFull = true;
    n.Connectors.emplace();
    n.Hash = service::hashData(n);
    n.Signature = *k.Sign(View(n.Hash));
    rows.push_back(std::move(n));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (auto& n : rows) {
    p->Nodes.push_back(std::move(n));
    p->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  p->Hash = *blockchain::PayloadHash(*p);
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
  s.Stop();
  ::unsetenv("ZORVANE_DATA_PATH");
}
BENCHMARK(BM_VerifySyncedBlock)->Name("BM_VerifySyncedBlock/100rows")->Unit(benchmark::kMillisecond);

}  // namespace
