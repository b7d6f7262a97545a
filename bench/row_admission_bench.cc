// The committer's rows from 300 staged registrations of full servers, each signed by its own
// key, on a fresh chain: the signature checks, the registry reads and the IP rule per row.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench_service.h"
#include "brova/base/format.h"
#include "service/rows/node_signed.h"
#include "service/rows/row_admission.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

void BM_NodeUpdateWith(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;

  std::vector<blockchain::Node> rows;
  std::map<std::string, blockchain::Attr> staged;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const utils::BlsSign k(utils::NewBlsKeyPair());
    blockchain::Node n;
    n.ID = k.DID();
    n.IsFull = true;
    n.Address = brova::Sprintf("127.0.%d.%d:17939", 1 + i / 200, 1 + i % 200);
    n.Connectors.emplace();
    n.Hash = service::hashData(n);
    n.Signature = *k.Sign(brova::ByteView(n.Hash.data(), n.Hash.size()));
    staged.emplace(n.ID, blockchain::Attr::REGISTRATION);
    rows.push_back(std::move(n));
  }
  const uint32_t target = s.GetLatestBlockHeight() + 2;
  for (auto _ : state) {
    const std::vector<blockchain::Node> out = service::nodeUpdateWith(s, rows, target, staged);
    if (out.size() != rows.size()) state.SkipWithError("a row was refused");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NodeUpdateWith)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
