// The lap relay's intake of a received SIGNED whose payload carries 1,000 rows, offered as the
// dispatcher offers it (the record it decoded for the round engine, whose check matched the
// payload's hash to its contents, and the envelope's ID) against a held best it does not
// beat; and ranked puts into the pacing queue on 1,000 keys.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_service.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/json.h"
#include "service/relay/lap_relay.h"
#include "service/net/dispatch.h"
#include "service/net/envelope.h"
#include "service/relay/pace_queue.h"
#include "service/relay/relay_layer.h"
#include "service/service.h"

namespace {

// A DID-shaped text of 256 hex digits, distinct for each i.
std::string Did(size_t i) {
  std::string d(256, 'a');
  const std::string tail = std::to_string(i);
  d.replace(d.size() - tail.size(), tail.size(), tail);
  return d;
}

// A received SIGNED as the dispatcher hands it on.
struct Received {
  service::net::ConsensusEnvelope c;
  common::Hash key{};
  std::shared_ptr<const service::FinalizedPayload> fp;
};

Received SignedWithRows(size_t rows, const std::string& signer, uint8_t sig) {
  service::FinalizedPayload fp;
  fp.Payload = std::make_shared<blockchain::Payload>();
  fp.Payload->Height = 50;
  for (size_t i = 0; i < rows; ++i) {
    blockchain::Node n;
    n.ID = Did(i);
    n.IsFull = i % 4 == 0;
    n.Address = n.IsFull ? "198.18.0." + std::to_string(i % 250 + 1) + ":17939" : "";
    n.Connectors = std::vector<std::string>{Did(i + 1) + "|49"};
    n.RegHeight = 49;
    n.Signature = brova::Bytes(64, static_cast<uint8_t>(i));
    fp.Payload->Nodes.push_back(std::move(n));
    fp.Payload->Attrs.push_back(blockchain::Attr{});
  }
  fp.Payload->Hash = *blockchain::PayloadHash(*fp.Payload);
  fp.FinalizerNodeID = signer;
  fp.Signature = brova::Bytes(64, sig);
  Received out;
  out.c = service::net::consensusEnvelope(fp);
  out.key = service::net::envelopeID(out.c.raw);
  // Decoded from the bytes, as the dispatcher does.
  out.fp = std::make_shared<const service::FinalizedPayload>(
      *brova::json::Decode<service::FinalizedPayload>(out.c.envelope.Data.text()));
  return out;
}

void BM_LapOffer(benchmark::State& state, size_t rows) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  const auto best = SignedWithRows(rows, Did(900001), 1);
  const auto offer = SignedWithRows(rows, Did(900002), 2);
  // Past the relay window: the held best is not sent anywhere meanwhile.
  s.t2StartNs = 1;
  service::lapOffer(s, best.c.raw, best.key, best.fp, Did(900001), best.c.envelope, "127.0.0.1",
                    "");
  // Each offer is made afresh; the relay keeps nothing of one it does not keep. The decoding
  // is the dispatcher's, done for the round engine: not part of the offer.
  for (auto _ : state) {
    service::lapOffer(s, offer.c.raw, offer.key, offer.fp, Did(900002), offer.c.envelope,
                      "127.0.0.1", Did(7));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * offer.c.raw.size()));
}
BENCHMARK_CAPTURE(BM_LapOffer, 1000rows, 1000)->Unit(benchmark::kMicrosecond);

void BM_PaceRanked(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  s.t2StartNs = s.clock.UnixNano();
  // The sends are not the queue's cost: they go nowhere.
  service::PaceQueue q(
      s.tasks.executor(), s.clock,
      [](const std::string&, brova::ByteView, const service::UDPMessage&) {},
      [&s](std::string_view type) { return service::lapSendOpen(s, type); });
  std::vector<std::string> dsts;
  for (size_t i = 0; i < 1000; ++i) dsts.push_back(Did(i));
  const brova::Bytes raw = service::net::makeEnvelope("SIGNED", R"({"k":1})", 50);
  const service::UDPMessage m = *service::net::decodeEnvelope(raw);
  size_t i = 0;
  for (auto _ : state) {
    q.put(service::PaceKey{true, "SIGNED", dsts[i], 50}, 0, raw, m);
    if (++i == dsts.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PaceRanked);

}  // namespace
