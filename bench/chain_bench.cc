// The chain records' hashes and byte conversions, at the sizes blocks reach.
#include <benchmark/benchmark.h>

#include <string>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"

namespace blockchain {
namespace {

// Right-aligns the decimal number in 256 zeros, so 42 becomes 254 zeros followed by "42". The
// width is fixed, so different numbers from zero up give different DIDs, and their string order is
// their numeric order.
std::string DIDNumber(int i) {
  std::string did(256, '0');
  const std::string n = std::to_string(i);
  did.replace(256 - n.size(), n.size(), n);
  return did;
}

common::Hash Filled(uint8_t b) {
  common::Hash h{};
  h.fill(b);
  return h;
}

// The byte fills keep the low eight bits of i, so rows 0 and 256 carry the same hash and signature
// bytes; only the ID is distinct for each row. Row 5 lists the DIDs 5 to 12, with the suffixes
// "|0" to "|7".
Node SampleRow(int i) {
  Node n;
  n.ID = DIDNumber(i);
  n.Hash = Filled(static_cast<uint8_t>(i));
  n.IsFull = i % 2 == 0;
  n.Address = "198.18.0." + std::to_string(i % 250) + ":17939";
  // The list has to exist before the loop below can push through it.
  n.Connectors = std::vector<std::string>{};
  for (int c = 0; c < 8; ++c) n.Connectors->push_back(DIDNumber(i + c) + "|" + std::to_string(c));
  n.RegHeight = static_cast<uint32_t>(i);
  n.Signature = Bytes(64, static_cast<uint8_t>(i));
  return n;
}

Block BlockWithRows(int rows) {
  auto p = std::make_shared<Payload>();
  p->Height = 41;
  for (int i = 0; i < rows; ++i) {
    p->Nodes.push_back(SampleRow(i));
    // Nodes and Attrs run in parallel: entry i of one belongs to entry i of the other, so both
    // grow in the same step.
    p->Attrs.push_back(Attr::REGISTRATION);
  }
  // Hashed once the rows are complete and before the header is built from the payload. A row added
  // after this would leave the hash describing a shorter list.
  p->Hash = *PayloadHash(*p);
  Block b;
  b.Header = std::make_shared<BlockHeader>(
      *ActiveHeader(42, *p, DIDNumber(1), 1'700'000'000'000'000'000, Filled(9)));
  b.Signature = Bytes(64, 7);
  b.Payload = p;
  return b;
}

void BM_BlockHash(benchmark::State& state) {
  const Block b = BlockWithRows(1);
  for (auto _ : state) benchmark::DoNotOptimize(BlockHash(b));
}
BENCHMARK(BM_BlockHash);

void BM_TXHash(benchmark::State& state) {
  TX tx;
  tx.To = DIDNumber(1);
  tx.Balance = 123'456'789;
  for (int i = 0; i < 100; ++i) {
    // Run i covers heights 10i to 10i+9: 0-9, then 10-19, up to 990-999. The runs adjoin without
    // overlapping.
    tx.Runs.push_back(CellRun{DIDNumber(i), static_cast<uint32_t>(10 * i),
                              static_cast<uint32_t>(10 * i + 9)});
  }
  tx.OCSig = Bytes(64, 3);
  // Proofs in reverse order, so the hash has to sort them.
  for (int i = 19; i >= 0; --i) {
    tx.Att.push_back(Attend{DIDNumber(i), static_cast<uint32_t>(i), Filled(static_cast<uint8_t>(i)),
                            Bytes(64, static_cast<uint8_t>(i))});
  }
  tx.Signature = Bytes(64, 4);
  for (auto _ : state) benchmark::DoNotOptimize(BlockHash(tx));
}
BENCHMARK(BM_TXHash);

void BM_HashNode(benchmark::State& state) {
  const Block b = BlockWithRows(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (const Node& n : b.Payload->Nodes) {
    // Counted by hand as the throughput base. Row 0 gives 256 + 32 + 1 + 16 + 64 + 1 = 370 bytes,
    // and its eight connectors of 258 characters add 2064.
    bytes += n.ID.size() + 32 + 1 + n.Address.size() + n.Signature.size() + 1;
    for (const std::string& c : *n.Connectors) bytes += c.size();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(HashNode(b.Payload->Nodes, b.Payload->Attrs));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_HashNode)->Arg(1000);

void BM_BlockToBytes(benchmark::State& state) {
  const Block b = BlockWithRows(1000);
  size_t size = 0;
  for (auto _ : state) {
    const Bytes bytes = BlockToBytes(&b);
    // The block is the same in each pass, so the last size stands for all of them when the
    // throughput is worked out.
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BlockToBytes)->Name("BM_BlockToBytes/1000rows");

void BM_BlockFromBytes(benchmark::State& state) {
  const Block b = BlockWithRows(1000);
  const Bytes bytes = BlockToBytes(&b);
  for (auto _ : state) benchmark::DoNotOptimize(BlockFromBytes(ByteView(bytes)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BlockFromBytes)->Name("BM_BlockFromBytes/1000rows");

}  // namespace
}  // namespace blockchain
