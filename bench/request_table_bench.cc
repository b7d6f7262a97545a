// The client request table's heaviest read: a page of stored blocks, from the encoded request
// through the service's gate, the handler's reads of the block store and the reply's encoding,
// as the client API hands it over. 100 blocks of 10 registry rows each; should stay under
// 20 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "api/records.h"
#include "bench_chain.h"
#include "blockchain/chain/chain_append.h"
#include "brova/base/bn256_suite.h"
#include "brova/network/address.h"
#include "brova/network/protobuf.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/client_request.h"
#include "pellan/program_setup.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

using blockchain::benchchain::BenchBlock;
using blockchain::benchchain::BenchHome;

// A server identity with a fresh "MorvekService" key pair.
std::shared_ptr<brova::network::ServerIdentity> NodeKeys() {
  const brova::Bn256KeyPair server = utils::NewBlsKeyPair();
  const brova::Bn256KeyPair key = utils::NewBlsKeyPair();
  auto identity = std::make_shared<brova::network::ServerIdentity>(brova::network::NewServerIdentity(
      std::make_shared<brova::Bn256G2Point>(*server.Public),
      brova::network::Address("tcp://127.0.0.1:7770")));
  identity->ServiceIdentities.push_back(brova::network::NewServiceIdentity(
      "MorvekService", *brova::Bn256(), std::make_shared<brova::Bn256G2Point>(*key.Public),
      std::make_shared<brova::Bn256Scalar>(*key.Private)));
  return identity;
}

void BM_PageReply(benchmark::State& state) {
  pellan::SetUpProgram();
  BenchHome home;
  const std::string data = home.path() + "/state";
  std::filesystem::create_directories(data);
  ::setenv("ZORVANE_DATA_PATH", data.c_str(), 1);
  const uint32_t blocks = static_cast<uint32_t>(state.range(0));
  {
    service::Service::Options o;
    o.identity = NodeKeys();
    o.full = true;
    // Ports the system chooses: a benchmark must not need the network's own.
    o.udpPort.emplace("0");
    o.sessionHost = "127.0.0.1";
    o.sessionAnyPort = true;
    auto s = service::Service::Create(std::move(o));
    if (!home.ok() || !s) {
      state.SkipWithError("no node service");
      ::unsetenv("ZORVANE_DATA_PATH");
      return;
    }
    for (uint32_t h = 1; h <= blocks; ++h) {
      blockchain::BlockPtr b = BenchBlock(*(*s)->Latest(), 10, 10, uint64_t{h} * 10, 1);
      if (!blockchain::Append_Block(*(*s)->chain, b)) {
        state.SkipWithError("append refused");
        break;
      }
    }
    brova::ClientRequest from;
    from.RemoteAddr = "127.0.0.1:40000";
    const brova::Bytes request = *brova::network::EncodeBody(api::PageRequest{.Current = 1, .Size = blocks});
    size_t bytes = 0;
    for (auto _ : state) {
      auto reply = (*s)->ProcessClientRequest(from, "PageRequest", request);
      if (!reply) {
        state.SkipWithError(reply.error().Message().c_str());
        break;
      }
      bytes = reply->reply.size();
      benchmark::DoNotOptimize(reply->reply.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["reply_bytes"] = static_cast<double>(bytes);
  }
  ::unsetenv("ZORVANE_DATA_PATH");
}
BENCHMARK(BM_PageReply)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
