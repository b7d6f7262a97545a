// Framed TCP sessions over loopback: a whole handshake (two signatures and two verifications
// included), and 1 KiB frames through the send queue to a peer that reads them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bn256/g2.h"
#include "bn256/scalar.h"
#include "brova/base/bn256_suite.h"
#include "service/net/session.h"
#include "utils/bls.h"

namespace {

using namespace service::net;

std::shared_ptr<const utils::BlsSign> BenchKey(uint64_t n) {
  // The secret is a fixed base plus n, and the public point is the G2 generator times that secret.
  // The same n gives the same key in every run, and the benchmarks use 1 to 4 so that the two ends
  // of a session have different identities.
  const bn256::Scalar s = bn256::Scalar::FromUint64(0xbe4c000 + n);
  return std::make_shared<const utils::BlsSign>(brova::Bn256KeyPair{
      std::make_shared<brova::Bn256Scalar>(s),
      std::make_shared<brova::Bn256G2Point>(bn256::G2::Generator().Mul(s))});
}

SessionKeys BenchKeys(std::shared_ptr<const utils::BlsSign> key) {
  // The signer captures the shared pointer by value, so the key lives as long as any copy of these
  // callbacks. The verifier needs no key of its own: it works from the DID it is handed.
  return SessionKeys{[key](ByteView m) { return key->Sign(m); },
                     [](std::string_view did, ByteView m, ByteView sig) {
                       return utils::VerifyStrofPublic(did, m, sig);
                     }};
}

void BM_SessionHandshake(benchmark::State& state) {
  auto serverKey = BenchKey(1), dialerKey = BenchKey(2);
  // Port 0 lets the kernel choose, so the dialer must ask the server for its address. The accept
  // callback is empty because nothing is exchanged after the handshake.
  auto server = SessionServer::Listen(
      "127.0.0.1:0", {.localID = serverKey->DID(), .keys = BenchKeys(serverKey), .hooks = {}, .gate = {},
       .onHTTP = {}, .onRelay = {}},
      [](const SessionPtr&) {});
  if (!server) return state.SkipWithError(server.error().Message().c_str());
  // Built once outside the loop, which leaves only the dial and the close in the timing.
  const SessionKeys keys = BenchKeys(dialerKey);
  for (auto _ : state) {
    auto s = Dial(dialerKey->DID(), (*server)->address(), std::chrono::seconds(5),
                  serverKey->DID(), keys);
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    (*s)->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionSendQueued(benchmark::State& state, size_t size) {
  auto serverKey = BenchKey(3), dialerKey = BenchKey(4);
  // Atomic because the accept callback adds to it while the benchmark's thread reads it. It is
  // declared before the server, which captures it by reference, and so is destroyed after it.
  std::atomic<int64_t> received{0};
  auto server = SessionServer::Listen(
      "127.0.0.1:0", {.localID = serverKey->DID(), .keys = BenchKeys(serverKey), .hooks = {}, .gate = {},
       .onHTTP = {}, .onRelay = {}},
      [&](const SessionPtr& s) {
        while (s->Recv(std::chrono::seconds(30))) received.fetch_add(1, std::memory_order_relaxed);
      });
  if (!server) return state.SkipWithError(server.error().Message().c_str());
  auto s = Dial(dialerKey->DID(), (*server)->address(), std::chrono::seconds(5), "",
                BenchKeys(dialerKey));
  if (!s) return state.SkipWithError(s.error().Message().c_str());
  const Bytes frame(size, 'f');
  int64_t sent = 0;
  for (auto _ : state) {
    // A full queue refuses: the caller of this benchmark offers the frame again.
    while (!(*s)->SendQueued(frame)) std::this_thread::yield();
    // Counts a frame once, when the queue has taken it; refused offers are not counted.
    ++sent;
  }
  // Counted when the peer has read them all.
  while (received.load() < sent && !(*s)->QueueDead()) std::this_thread::yield();
  state.SetItemsProcessed(sent);
  // Counts frame contents only, without framing: 1,000 frames of 1,024 bytes give 1,024,000.
  state.SetBytesProcessed(sent * static_cast<int64_t>(size));
  (*s)->Close();
}
BENCHMARK_CAPTURE(BM_SessionSendQueued, 1KiB, 1024)->UseRealTime();

}  // namespace
