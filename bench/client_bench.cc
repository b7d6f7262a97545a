// One Client call to a stand-in node on loopback over the kept connection: the round trip
// every command-line view pays per request. Should stay under 100 us.
#include <benchmark/benchmark.h>

#include "api/client.h"
#include "pellan/program_setup.h"
#include "testing/fixture_node.h"

namespace {

void BM_ClientCall(benchmark::State& state) {
  pellan::SetUpProgram();
  testutil::FixtureNode node("127.0.0.1");
  blockchain::Block block;
  block.Header->Height = 1234;
  block.Header->NodeID = std::string(256, 'a');
  block.Signature = brova::Bytes(64, 0x5a);
  node.Answer<api::BlockByIndexRequest>(block);
  auto roster = node.Roster();
  api::Client client;
  for (auto _ : state) {
    auto got = client.GetBlockByIndex(*roster, 1234);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->Head().Height);
  }
}
BENCHMARK(BM_ClientCall)->Name("BM_ClientCall/BlockByIndex")->UseRealTime();

}  // namespace
