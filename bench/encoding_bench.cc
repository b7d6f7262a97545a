// Envelope speed over a record holding 1,000 nested records with byte strings, the shape of
// a block full of transactions.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "brova/base/ed25519.h"
#include "brova/network/encoding.h"

namespace {

using brova::Bytes;

struct BenchItem {
  int64_t Index = 0;
  Bytes Data;
  std::string Label;
  std::array<uint8_t, 32> Hash{};
  BROVA_RECORD(BenchItem, "bench.Item", BROVA_FIELD(Index), BROVA_FIELD(Data), BROVA_FIELD(Label),
               BROVA_FIELD(Hash));
};

struct BenchBatch {
  int64_t Height = 0;
  std::vector<BenchItem> Items;
  BROVA_RECORD(BenchBatch, "bench.Batch", BROVA_FIELD(Height), BROVA_FIELD(Items));
};

// Built on the first call and shared by both benchmarks. The message type is registered in the
// same step, so whichever benchmark runs first, registration comes before its Marshal or
// Unmarshal.
const BenchBatch& Batch() {
  static const BenchBatch batch = [] {
    brova::network::RegisterMessage<BenchBatch>();
    BenchBatch b;
    b.Height = 123456;
    for (int i = 0; i < 1000; ++i) {
      BenchItem item;
      item.Index = i;
      // Only the low byte of i is kept, so item 300 is filled with 44. The hash below wraps too:
      // item 40 gives 280, stored as 24.
      item.Data.assign(256, static_cast<uint8_t>(i));
      item.Label = "transaction-" + std::to_string(i);
      item.Hash.fill(static_cast<uint8_t>(i * 7));
      b.Items.push_back(std::move(item));
    }
    return b;
  }();
  return batch;
}

void BM_EnvelopeEncode(benchmark::State& state) {
  const BenchBatch& batch = Batch();
  size_t bytes = 0;
  for (auto _ : state) {
    auto env = brova::network::Marshal(batch);
    if (!env) {
      state.SkipWithError(env.error().Message().c_str());
      return;
    }
    // Adds up the real size of each pass, so the total is reported as it is. The decode benchmark
    // reads one fixed envelope and multiplies its size by the passes instead.
    bytes += env->size();
    benchmark::DoNotOptimize(env->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EnvelopeEncode);

void BM_EnvelopeDecode(benchmark::State& state) {
  // Encoded once outside the loop, so only decoding is timed. Going through Batch() also registers
  // the type that Unmarshal has to recognise.
  auto env = brova::network::Marshal(Batch());
  if (!env) {
    state.SkipWithError(env.error().Message().c_str());
    return;
  }
  const brova::Suite* suite = brova::Ed25519Suite().get();
  for (auto _ : state) {
    auto msg = brova::network::Unmarshal(*env, suite);
    if (!msg) {
      state.SkipWithError(msg.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(msg->Value().get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * env->size()));
}
BENCHMARK(BM_EnvelopeDecode);

}  // namespace
