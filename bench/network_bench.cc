// TCP frames one way over loopback: encode, frame, write, read, decode. Each iteration sends
// a batch and waits until the receiving task has decoded all of it, so the rate counts
// messages that arrived, not messages queued in socket buffers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "brova/base/ed25519.h"
#include "brova/network/tcp_conn.h"
#include "brova/network/tcp_errors.h"
#include "brova/network/tcp_listener.h"

namespace {

namespace net = brova::network;

// Data carries the bytes whose size the benchmark varies. Seq stays 1 in every frame sent, since
// arrivals are counted and not matched by number.
struct BenchFrame {
  int64_t Seq = 0;
  brova::Bytes Data;
  BROVA_RECORD(BenchFrame, "bench.Frame", BROVA_FIELD(Seq), BROVA_FIELD(Data));
};

// A dialled connection and its accepted end on 127.0.0.1.
struct Link {
  Link() : pool(std::make_shared<net::IoPool>(2)) {
    net::RegisterMessage<BenchFrame>();
    // Port 0 lets the system pick a free port, so the client below has to dial listener->Address()
    // and not this text.
    auto l = net::NewTCPListenerWithListenAddr(net::Address("tcp://127.0.0.1:0"), brova::Ed25519Suite(),
                                               "127.0.0.1:0", pool);
    if (!l) throw std::runtime_error(l.error().Message());
    listener = std::move(*l);
    loop = std::thread([this] {
      (void)listener->Listen([this](std::shared_ptr<net::Conn> c) {  // ends with Stop
        accepted = std::static_pointer_cast<net::TCPConn>(c);
        // Set only after accepted is stored: the constructor spins on this flag, so whoever holds
        // a finished Link can use accepted without a lock.
        ready = true;
      });
    });
    while (!listener->Listening()) std::this_thread::yield();
    auto c = net::NewTCPConn(listener->Address(), brova::Ed25519Suite(), pool);
    if (!c) throw std::runtime_error(c.error().Message());
    client = *c;
    while (!ready) std::this_thread::yield();
  }
  ~Link() {
    (void)client->Close();  // teardown
    (void)accepted->Close();
    (void)listener->Stop();
    // Listen runs on this thread until Stop, so the join has to come after it; joining first would
    // wait forever.
    loop.join();
  }

  std::shared_ptr<net::IoPool> pool;
  std::unique_ptr<net::TCPListener> listener;
  std::thread loop;
  std::shared_ptr<net::TCPConn> client;
  std::shared_ptr<net::TCPConn> accepted;
  std::atomic<bool> ready{false};
};

void BM_TcpFrameRoundTrip(benchmark::State& state, size_t size, int batch) {
  Link link;
  // Both counts run over the whole benchmark and are not reset per batch: with batches of 1,000,
  // the third iteration waits until received reaches 3,000.
  std::atomic<int64_t> received{0};
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    for (;;) {
      auto env = link.accepted->Receive();
      if (!env) {
        // The close at the end of the run reaches this thread as ErrClosed or ErrEOF and is a
        // normal end; any other error marks the run as failed and also frees the sender from its
        // wait.
        failed = !brova::Is(env.error(), net::ErrClosed) && !brova::Is(env.error(), net::ErrEOF);
        return;
      }
      received.fetch_add(1, std::memory_order_release);
    }
  });
  // Built once, so filling the buffer is not part of any batch's time.
  const net::Message msg = net::ToMessage(BenchFrame{1, brova::Bytes(size, 0x5a)});
  int64_t sent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) {
      if (link.client->Send(msg).error) state.SkipWithError("send failed");
    }
    sent += batch;
    while (received.load(std::memory_order_acquire) < sent && !failed) std::this_thread::yield();
    // The time runs from the first send to the moment the batch's last message is counted as
    // decoded.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  (void)link.client->Close();  // teardown
  // The close above ends the blocking Receive and so the reader; failed is final only after this
  // join.
  reader.join();
  if (failed) state.SkipWithError("receive failed");
  state.SetItemsProcessed(state.iterations() * batch);
  // Counts the Data bytes alone, without framing: a batch of 1,000 at 1 KiB is 1,024,000 bytes.
  state.SetBytesProcessed(state.iterations() * batch * int64_t(size));
  state.counters["msgs/s"] =
      benchmark::Counter(double(state.iterations() * batch), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_TcpFrameRoundTrip, 1KiB, 1024, 1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TcpFrameRoundTrip, 1MiB, 1024 * 1024, 8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
