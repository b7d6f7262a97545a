// The command-line views' hot paths: the terminal filter every view's output passes, and the
// registry view over a large reply.
#include <benchmark/benchmark.h>

#include <string>

#include "api/records.h"
#include "app/registry_views.h"
#include "app/view_output.h"
#include "blockchain/model/records.h"

namespace {

// Times TerminalSafe alone: the input is built once before the loop, and DoNotOptimize keeps each
// discarded result from being dropped.
void BM_ViewOutputFilter(benchmark::State& state) {
  // Mostly plain text, with accents, arrows, escapes, carriage returns and a stray byte.
  const std::string piece =
      "H:1234, Type:1, PKs:3, TXs:0, NMs:1, Time:2026/12/18 07:05:09, NodeID:ab12_9f3c\n"
      "  caf\xc3\xa9 \xe2\x86\x92 outside \x1b[1;31mred\x1b[0m \x1b]0;title\x07 done\r\n\x9b";
  std::string text;
  while (text.size() < (1u << 20)) text += piece;
  // The loop above stops at or past 1 MiB, so this cuts the last piece, perhaps in mid-sequence,
  // to exactly 1048576 bytes.
  text.resize(1u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(app::TerminalSafe(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ViewOutputFilter);

void BM_PkdbView(benchmark::State& state) {
  api::NodeIDReply reply;
  const int64_t n = state.range(0);
  for (int64_t k = 0; k < n; ++k) {
    blockchain::Node row;
    // 7919 is prime and does not divide 100000, so the products modulo n visit each number once:
    // IDs are distinct but out of order (k=1 gives 7919, k=13 gives 2947). An n that is a multiple
    // of 7919 would repeat IDs.
    row.ID = "node" + std::to_string((k * 7919) % n) + "0123456789abcdef0123456789abcdef";
    row.IsFull = k % 3 == 0;
    row.Address = row.IsFull ? "203.0.113." + std::to_string(k % 250) + ":7770" : "";
    row.RegHeight = static_cast<uint32_t>(k % 1000);
    row.Connectors = std::vector<std::string>{"node" + std::to_string((k + 1) % n) +
                                              "0123456789abcdef0123456789abcdef|" +
                                              std::to_string(k)};
    reply.Nodes.push_back(row.Format());
    // Nodes, Wallets and Seen get one entry per row, so index k means the same row in all three.
    reply.Wallets.push_back(static_cast<uint64_t>(k) * 150000000u);
    reply.Seen.push_back(static_cast<uint64_t>(k % 5));
  }
  // Rows register at heights 0 to 999, so none lies above the latest height.
  reply.Latest = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(app::pkdbView(reply, 0, 1000));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PkdbView)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
