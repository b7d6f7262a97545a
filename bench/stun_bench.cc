// The STUN responder on one Binding request, the parser on a message of ten attributes, and
// the relay's check of a user name: cached, and new (one registry read, one signature check).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "bench_service.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "service/net/stun.h"
#include "service/peers/turn_creds.h"
#include "service/peers/turn_server.h"
#include "service/service.h"
#include "utils/bls.h"
#include "bench_chain.h"

namespace {

using namespace service::net;

const StunTid kTid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void BM_StunReply(benchmark::State& state) {
  // A request with no attributes added, encoded once so that the loop times only the answer to it.
  const brova::Bytes request = StunOut(kStunRequest | kStunBinding, kTid).b;
  const Endpoint from(boost::asio::ip::make_address("198.18.0.2"), 40000);
  for (auto _ : state) benchmark::DoNotOptimize(stunReply(request, from));
}
BENCHMARK(BM_StunReply);

void BM_ParseStun(benchmark::State& state, int attrs) {
  StunOut out(0x0003, kTid);
  // Types run upwards from 0x0006 and lengths from 5, so ten attributes have 5 to 14 bytes. STUN
  // pads values to four bytes, and these lengths cover every padding from none to three.
  for (int i = 0; i < attrs; ++i) out.add(uint16_t(0x0006 + i), brova::Bytes(5 + i, 'a'));
  const brova::Bytes m = out.seal(brova::Bytes{'k'});
  for (auto _ : state) benchmark::DoNotOptimize(parseStun(m));
}
BENCHMARK_CAPTURE(BM_ParseStun, 10attrs, 10);

// Appends the block that registers the key's DID as a client; false when it is refused.
bool Register(service::Service& s, const utils::BlsSign& key) {
  const auto b = blockchain::benchchain::EmptyBlockOn(*s.Latest());
  const uint32_t h = b->Head().Height;
  blockchain::Node n;
  n.ID = key.DID();
  // Both heights are that of the block that carries the row, taken from the header built on the
  // current tip.
  n.RegHeight = n.AddrHeight = h;
  n.Connectors.emplace();
  n.Signature = brova::Bytes(64, 0x22);
  b->Payload->Nodes.push_back(std::move(n));
  // Nodes and Attrs run in parallel: the entry here describes the node pushed just before it.
  b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
  return blockchain::Append_Block(*s.chain, b);
}

void BM_TurnVerify(benchmark::State& state, bool cached) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr) return;
  const utils::BlsSign user(utils::NewBlsKeyPair());
  // The user must be on the chain before the loop, because checking a new name reads its row from
  // the registry.
  if (!Register(*s, user)) {
    state.SkipWithError("the user's row was refused");
    return;
  }
  // The service's network clock in whole seconds plus one hour: 1,000 gives 4,600. The name
  // therefore stays valid throughout the run.
  const int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>(s->netClock.netNow().time_since_epoch())
          .count() +
      3600;
  // The signed message binds the expiry, the user and this node. The name below carries only the
  // first two and the signature in hex, joined by colons, so the node's ID has to come from the
  // relay's side.
  const common::Hash msg = service::turnCredMsg(exp, user.DID(), s->NodeID());
  const std::string name = brova::Sprintf(
      "%d:%s:%s", exp, user.DID(), brova::HexEncode(*user.Sign(brova::ByteView(msg.data(), msg.size()))));
  service::TurnServer relay(*s);
  for (auto _ : state) {
    if (!cached) {
      // The cache is emptied under the relay's mutex, and the lock ends with this block, before
      // verify is called. The clearing itself is part of the timing.
      std::lock_guard hold(relay.mu);
      relay.users.clear();
    }
    if (!relay.verify(name)) {
      state.SkipWithError("the name was refused");
      return;
    }
  }
}
// Only the first check of a run does the full work here; later ones find the name in the cache.
BENCHMARK_CAPTURE(BM_TurnVerify, cached, true);
BENCHMARK_CAPTURE(BM_TurnVerify, new, false)->Unit(benchmark::kMillisecond);

}  // namespace
