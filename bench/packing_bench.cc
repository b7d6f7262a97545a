// An organizer's packing of one payload from full pools: 20,000 signed transfers between
// funded colleagues pending and 300 signed registration rows staged. Each pass gathers,
// sorts, admits rows, checks and admits transactions until the budget is spent.
#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>
#include <vector>

#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/json.h"
#include "service/rows/node_signed.h"
#include "service/payload/packing.h"
#include "service/service.h"
#include "testing/organizer_node.h"

namespace {

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// Transfer i: from colleague i mod n to the next one, 1 + i / n units; signed on 3 threads.
std::vector<blockchain::TX> Transfers(const testutil::OrganizerNode& node, size_t count) {
  const size_t n = node.keys.size();
  // Sized up front, so the threads write to separate elements and the vector never reallocates
  // under them.
  std::vector<blockchain::TX> txs(count);
  std::vector<std::thread> workers;
  for (size_t w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      // Thread w takes every third index: thread 1 signs transfers 1, 4, 7 and so on, so no two
      // threads share one.
      for (size_t i = w; i < count; i += 3) {
        const utils::BlsSign& from = *node.keys[i % n];
        blockchain::TX& tx = txs[i];
        tx.From = from.DID();
        tx.To = node.keys[(i + 1) % n]->DID();
        // With n = 200, transfer 205 goes from colleague 5 to colleague 6 and moves 1 + 205 / 200
        // = 2 units. A sender's amount grows with each round, so its transfers to the same
        // receiver all differ.
        tx.Balance = 1 + i / n;
        // Signed last, because the hash is taken over the transfer as filled in above.
        tx.Signature = *from.Sign(View(blockchain::BlockHash(tx)));
      }
    });
  }
  for (std::thread& t : workers) t.join();
  return txs;
}

void BM_PackOrganize(benchmark::State& state) {
  constexpr size_t txCount = 20000, rowCount = 300;
  testutil::OrganizerNode node(200);
  service::Service& s = *node.s;
  for (const blockchain::TX& tx : Transfers(node, txCount)) {
    std::lock_guard lock(s.pendingTX.mu);
    s.pendingTX.txs.emplace(blockchain::TXKey(tx), tx);
  }
  {
    // Held while all the rows are staged, and released by the closing brace before the first pass.
    std::lock_guard lock(s.pendingPK.mu);
    for (size_t i = 0; i < rowCount; ++i) {
      // A fresh key for each row gives each its own ID and lets the row be signed by the very key
      // that the ID comes from.
      const utils::BlsSign k(utils::NewBlsKeyPair());
      blockchain::Node row;
      row.ID = k.DID();
      // Makes the column present but empty, which differs from a column that is not set.
      row.Connectors.emplace();
      row.Hash = service::hashData(row);
      // The signature below covers this hash, so the ID and the column have to be in place before
      // it.
      row.Signature = *k.Sign(View(row.Hash));
      s.pendingPK.rows.push_back(std::move(row));
      // rows and attrs are parallel lists: entry i of one belongs to entry i of the other, so they
      // grow together.
      s.pendingPK.attrs.push_back(blockchain::Attr::REGISTRATION);
    }
  }
  // Taken once, so every pass packs on the same block.
  const blockchain::BlockPtr tip = s.Latest();
  size_t rows = 0, txs = 0, bytes = 0;
  for (auto _ : state) {
    std::optional<blockchain::Payload> p = service::packOrganize(s, tip);
    if (!p) {
      state.SkipWithError("nothing packed");
      break;
    }
    rows = p->Nodes.size();
    txs = p->TXs.size() + p->Names.size();
    // Started again in each pass, so the counters describe the last payload and not a sum over
    // passes.
    bytes = 0;
    for (const blockchain::Node& r : p->Nodes) bytes += brova::json::Encode(r).size();
    for (const blockchain::TX& t : p->TXs) bytes += brova::json::Encode(t).size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["txs"] = static_cast<double>(txs);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PackOrganize)->Name("BM_PackOrganize/20000tx300rows")->Unit(benchmark::kMillisecond);

}  // namespace
