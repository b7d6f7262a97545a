// The messaging layer's hot paths: a duplicate envelope recognised before decoding (from 8
// tasks at once, as the UDP workers do), a new envelope opened and dispatched, chunked
// messages reassembled, and datagrams through the real socket and the 64 workers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brova/base/clock.h"
#include "service/net/chunking.h"
#include "service/net/message_layer.h"
#include "service/net/net_test_util.h"
#include "service/net/udp_manager.h"

namespace {

using namespace service::net;

// An envelope of about `size` bytes with `n` in its data.
std::string Hello(size_t size, uint64_t n) {
  std::string data = R"({"signer":"s","n":)" + std::to_string(n) + R"(,"pad":")";
  data.append(size > data.size() + 40 ? size - data.size() - 40 : 0, 'p');
  data += "\"}";
  return std::string(R"({"type":"DDHELLO","data":)") + data + R"(,"height":51})";
}

struct Node {
  nettest::FakeNode node;
  Node() {
    node.setTip(50);
    node.setQueue(nettest::Rows({{"a"}, {"b"}, {node.selfID()}}));
  }
};

void BM_EnvelopeDuplicate(benchmark::State& state, size_t size) {
  static Node n;
  static MessageLayer layer(brova::SystemClock(), n.node, {});
  static const std::string raw = Hello(size, 1);
  static const bool seen = [] {
    layer.dispatch().openEnvelope(nettest::B(raw), "10.0.0.1", "");
    return true;
  }();
  (void)seen;
  const brova::Bytes bytes = nettest::B(raw);
  for (auto _ : state) layer.dispatch().openEnvelope(bytes, "10.0.0.2", "");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_EnvelopeDuplicate, 1KiB, 1024)->Threads(8)->UseRealTime();

void BM_EnvelopeOpen(benchmark::State& state, size_t size) {
  Node n;
  EnvelopeHandlers h;
  std::atomic<int64_t> handled{0};
  h.handleDDHello = [&](brova::ByteView) { handled.fetch_add(1, std::memory_order_relaxed); };
  MessageLayer layer(brova::SystemClock(), n.node, h);
  std::string raw = Hello(size, 1'000'000'000);
  const size_t digits = raw.find("1000000000");
  uint64_t i = 1'000'000'000;
  for (auto _ : state) {
    // A new message each time: another number in its data.
    std::string num = std::to_string(++i);
    std::copy(num.begin(), num.end(), raw.begin() + static_cast<std::ptrdiff_t>(digits));
    layer.dispatch().openEnvelope(
        brova::ByteView(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), "10.0.0.1", "");
  }
  if (handled.load() != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("an envelope was not dispatched");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_EnvelopeOpen, 1KiB, 1024);

void BM_ChunkReassembly(benchmark::State& state) {
  constexpr int kSenders = 10, kPerSender = 5;
  constexpr size_t kSize = 500'000;
  std::mt19937 r(3);
  std::vector<std::pair<std::string, brova::Bytes>> chunks;
  for (int s = 0; s < kSenders; ++s) {
    const std::string from = "10.0.0." + std::to_string(s) + ":17939";
    for (int m = 0; m < kPerSender; ++m) {
      brova::Bytes msg(kSize);
      for (auto& b : msg) b = static_cast<uint8_t>(r());
      DatagramSink sink;
      sink.write = [&](brova::ByteView d) {
        chunks.emplace_back(from, brova::Bytes(d.begin(), d.end()));
        return brova::Error();
      };
      if (writeChunked(sink, msg, nullptr)) state.SkipWithError("cannot chunk");
    }
  }
  std::shuffle(chunks.begin(), chunks.end(), r);
  for (auto _ : state) {
    ChunkAssembler a(brova::SystemClock());
    int done = 0;
    for (const auto& [from, c] : chunks) done += a.add(c, from).has_value();
    if (done != kSenders * kPerSender) state.SkipWithError("a message did not complete");
  }
  state.SetBytesProcessed(state.iterations() * kSenders * kPerSender * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_ChunkReassembly)->Unit(benchmark::kMillisecond);

void BM_UdpLoopback(benchmark::State& state) {
  constexpr int64_t kBatch = 5000;
  std::mutex mu;
  std::condition_variable cv;
  int64_t got = 0;  // guarded by mu
  auto m = UDPManager::NewUDPManager(
      [&](brova::ByteView, const Endpoint&) {
        std::lock_guard l(mu);
        if (++got % kBatch == 0) cv.notify_all();
      },
      "0");
  if (!m) {
    state.SkipWithError(m.error().Message().c_str());
    return;
  }
  nettest::Peer peer;
  const auto to = nettest::Loopback((*m)->localEndpoint().port());
  const brova::Bytes d(500, 'u');
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) peer.sendTo(to, d);
    sent += kBatch;
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return got >= sent; })) {
      state.SkipWithError("datagrams were dropped");
      break;
    }
  }
  if ((*m)->dropped() != 0) state.SkipWithError("the queue dropped datagrams");
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_UdpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
