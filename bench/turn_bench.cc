// The TURN relay of a full server: 1,000-byte ChannelData from a client through handle and
// the relay socket to a peer on loopback, and a request whose integrity is wrong (its user
// name cached) answered 401.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "bench_service.h"
#include "brova/base/format.h"
#include "service/net/stun.h"
#include "service/net/udp_manager.h"
#include "service/peers/turn_creds.h"
#include "service/peers/turn_server.h"
#include "service/service.h"

namespace {

using namespace service::net;
using boost::asio::ip::make_address;

// A UDP socket on 127.0.0.1 that nobody reads: datagrams to it are dropped once its buffer is
// full, as they are at a slow peer.
struct Sink {
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ep = Endpoint(make_address("127.0.0.1"), ntohs(a.sin_port));
  }
  ~Sink() { ::close(fd); }
  int fd = -1;
  Endpoint ep;
};

std::shared_ptr<service::TurnServer> RelayOf(service::Service* s, benchmark::State& state) {
  auto relay = s ? std::dynamic_pointer_cast<service::TurnServer>(s->turnSrv) : nullptr;
  if (s && !relay) state.SkipWithError("no relay");
  return relay;
}

void BM_TurnChannelData(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  std::shared_ptr<service::TurnServer> relay = RelayOf(s, state);
  if (!relay) return;
  relay->auth = [](std::string_view) { return std::optional<std::string>("bench"); };
  relay->ip = [] { return std::optional(make_address("127.0.0.1")); };
  relay->peerOK = [](const boost::asio::ip::address&) { return true; };
  Sink client, peer;
  const std::string name = "1:bench:00";
  const auto key = service::turnKey(name);
  const StunTid tid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto ask = [&](uint16_t type, std::initializer_list<std::pair<uint16_t, brova::Bytes>> attrs) {
    StunOut o(type, tid);
    const std::string nonce = relay->nonce(0);
    o.add(kAttrUsername, brova::ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    o.add(kAttrNonce, brova::ByteView(reinterpret_cast<const uint8_t*>(nonce.data()), nonce.size()));
    for (const auto& [t, v] : attrs) o.add(t, v);
    relay->handle(o.seal(brova::ByteView(key.data(), key.size())), client.ep, *s->udpManager);
  };
  ask(0x0003, {{kAttrRequestedTransport, brova::Bytes{17, 0, 0, 0}}});
  ask(0x0009, {{kAttrChannelNumber, brova::Bytes{0x40, 0x01, 0, 0}}, {kAttrXorPeer, xorAddr(peer.ep, tid)}});
  std::shared_ptr<service::TurnAlloc> a;
  {
    std::lock_guard hold(relay->mu);
    if (!relay->allocs.empty()) a = relay->allocs.begin()->second;
  }
  if (!a || !a->chans.contains(0x4001)) {
    state.SkipWithError("no allocation with a channel");
    return;
  }
  brova::Bytes data = {0x40, 0x01, 0x03, 0xE8};
  data.resize(4 + 1000, 0x5A);
  int64_t n = 0;
  for (auto _ : state) {
    // The budget would hold the relay to a MiB a second: the figure is the relay's own cost.
    if (++n % 512 == 0) {
      std::lock_guard hold(relay->mu);
      a->tokens = service::kTurnBudget;
    }
    if (!relay->handle(data, client.ep, *s->udpManager)) {
      state.SkipWithError("not taken");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnChannelData);

void BM_TurnHandleRefused(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  std::shared_ptr<service::TurnServer> relay = RelayOf(s, state);
  if (!relay) return;
  Sink client;
  const int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>(s->netClock.netNow().time_since_epoch())
          .count() +
      3600;
  const std::string name = brova::Sprintf("%d:%s:00", exp, s->NodeID());
  {
    std::lock_guard hold(relay->mu);
    relay->users[name] = s->NodeID();
  }
  StunOut o(0x0003, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  o.add(kAttrUsername, brova::ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  o.add(kAttrRequestedTransport, brova::Bytes{17, 0, 0, 0});
  const brova::Bytes request = o.seal(brova::Bytes{'w', 'r', 'o', 'n', 'g'});
  for (auto _ : state) {
    if (!relay->handle(request, client.ep, *s->udpManager)) {
      state.SkipWithError("not taken");
      return;
    }
  }
}
BENCHMARK(BM_TurnHandleRefused);

}  // namespace
