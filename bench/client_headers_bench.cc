// The connector's co-signing paths: one height's signed headers to 100 client centres, and a
// centre taking one connector-signed clock block (the inner envelope opened and dispatched,
// one signature check).
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_service.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/ledger/paycheck.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/json.h"
#include "service/colq/client_headers.h"
#include "service/colq/occb.h"
#include "service/net/dispatch.h"
#include "service/net/envelope.h"
#include "service/peers/mesh_map.h"
#include "service/peers/unicast.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

void BM_HeaderToClients(benchmark::State& state) {
  benchservice::BenchService bench([](service::Service::Options& o) {
    o.remote = std::make_shared<service::NoRemoteQueries>();
  });
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  // The centres' datagrams go to one socket that nobody reads.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which the next line reads back. The socket stays
  // bound for the whole benchmark, so the datagrams have a real destination; once its buffer is
  // full, the kernel drops the rest.
  boost::asio::ip::udp::socket sink(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string at = "127.0.0.1:" + std::to_string(sink.local_endpoint().port());
  service::MeshEntry me;
  for (int i = 0; i < 100; ++i) {
    const std::string id = blockchain::benchchain::BenchDID(1000 + i);
    // The own entry's Up list names the centres, and each name also needs a mesh entry of its own
    // that gives the address. All 100 share one address and differ only in their IDs, numbered
    // 1000 to 1099.
    me.Up.push_back(id);
    service::MeshEntry centre;
    centre.Addr = at;
    s->mesh.Store(id, centre);
  }
  s->mesh.Store(s->NodeID(), me);
  // A tip above the genesis block: a height to claim.
  if (!blockchain::Append_Block(*s->chain, blockchain::benchchain::EmptyBlockOn(*s->Latest()))) {
    state.SkipWithError("no block appended");
    return;
  }
  const blockchain::BlockPtr tip = s->Latest();
  for (auto _ : state) {
    // A new object in each pass, so that no member state of the pass before, hdrSentH among it, is
    // still there at the next call. Building it is therefore part of the measured time.
    service::ClientHeaders headers(*s, s->local.path() + ".bench");
    headers.headerToClients(tip);
    benchmark::DoNotOptimize(headers.hdrSentH.load());
  }
  // Every centre's datagram left: the benchmark measured the sends it names.
  state.counters["sent"] = benchmark::Counter(
      static_cast<double>(s->uni.Get(service::UniStats::kUDP)), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HeaderToClients)->Name("BM_HeaderToClients/100centres")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Holds every envelope as first seen and checks the co-signature's BLS signature.
class Checking : public service::NoEvidence {
 public:
  // Returns a copy made under the lock, or nothing for an envelope that was not put into the map
  // beforehand.
  std::optional<service::AubiHeld> aubiHeld(const common::Hash& envelope) override {
    std::lock_guard lock(mu);
    if (auto it = held.find(envelope); it != held.end()) return it->second;
    return std::nullopt;
  }
  // VerifyStrofPublic reports an error, and no error means that the signature fits, hence the
  // negation. The message is rebuilt from the height, this centre, the connector and the hash, so
  // a change in one of them makes the check fail. centre is read without the lock and must be set
  // before the first call.
  bool noteOCSig(uint32_t h, const common::Hash& hash, const std::string& oc,
                 brova::ByteView sig) override {
    return !utils::VerifyStrofPublic(oc, blockchain::CellMsg(h, centre, oc, hash), sig);
  }
  std::string centre;
  std::mutex mu;
  std::map<common::Hash, service::AubiHeld> held;  // guarded by mu
};

void BM_TakeOCCB(benchmark::State& state) {
  auto evidence = std::make_shared<Checking>();
  benchservice::BenchService bench([&](service::Service::Options& o) {
    o.remote = std::make_shared<service::NoRemoteQueries>();
    o.evidence = evidence;
  });
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  // The node's ID can be read only once the service is ready, while the evidence had to be handed
  // over in the options. The shared pointer kept here allows it to be filled in afterwards.
  evidence->centre = s->NodeID();
  const utils::BlsSign oc(utils::NewBlsKeyPair());
  // Distinct clock blocks, so that each one is opened as new.
  constexpr int kBlocks = 64;
  std::vector<std::string> datas;
  for (int i = 0; i < kBlocks; ++i) {
    blockchain::ClockBlock cb;
    cb.NewBlock = blockchain::benchchain::EmptyBlockOn(*s->Latest());
    // All 64 blocks sit on the same tip at the same height, and the shifted timestamp tells them
    // apart. The shift has to come before BlockHash below, or the clock block would name the hash
    // of a different block.
    cb.NewBlock->Header->Timestamp += i;
    cb.Header->NodeID = blockchain::benchchain::BenchDID(7);
    cb.Header->Height = cb.NewBlock->Header->Height;
    cb.Header->NewBlockHash = blockchain::BlockHash(*cb.NewBlock);
    cb.Signature = brova::Bytes(64, 1);
    const brova::Bytes env = service::net::cbRaw(cb);
    const uint32_t h = cb.Header->Height;
    const common::Hash& hash = cb.Header->NewBlockHash;
    {
      std::lock_guard lock(evidence->mu);
      // The key is the ID of the exact envelope bytes that go into the message below, with the
      // same height and hash, so that aubiHeld finds the entry when the message is taken.
      evidence->held[service::net::envelopeID(env)] = {h, hash};
    }
    // Signed over the same four fields from which noteOCSig rebuilds its message, with this node
    // as the centre.
    datas.push_back(brova::json::Encode(service::OCCB{
        env, h, hash, oc.DID(), *oc.Sign(blockchain::CellMsg(h, s->NodeID(), oc.DID(), hash))}));
  }
  service::ConnectorCBs cbs(*s);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& d = datas[i++ % datas.size()];
    cbs.takeOCCB(brova::ByteView(reinterpret_cast<const uint8_t*>(d.data()), d.size()),
                 "127.0.0.9", oc.DID());
  }
}
// The iteration count equals kBlocks, so the index runs from 0 to 63 and each message is taken
// once. With more iterations the modulo would start again at messages already taken.
BENCHMARK(BM_TakeOCCB)->Iterations(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
