// The per-height cleaning of a full server whose pools, tables and local buckets are full: every
// entry is of the cleaning height or later, so each pass walks them all and keeps them (the
// cards' nodes and the own row read from the registry).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_chain.h"
#include "bench_rows.h"
#include "bench_service.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/net/message_layer.h"
#include "service/round/pool_cleaning.h"

namespace {

constexpr int kPool = 1000;     // entries of each in-memory pool
constexpr int kSeen = 10000;    // seen messages
constexpr int kBucket = 1000;   // entries of each local bucket walked

// The key of bucket entry i: a node's DID.
std::string Key(int i) { return blockchain::benchchain::BenchDID(static_cast<uint64_t>(i)); }

brova::Error Fill(service::Service& s) {
  const auto payload = [](uint32_t h) {
    auto p = std::make_shared<blockchain::Payload>();
    p->Height = h;
    return p;
  };
  for (int i = 0; i < kPool; ++i) {
    const std::string id = brova::Sprintf("node-%05d", i);
    {
      std::lock_guard lock(s.mu);
      auto fp = std::make_shared<service::FinalizedPayload>();
      fp->Payload = payload(1);
      s.finalizedPool[id] = fp;
      s.committedPool[id] = {payload(1), payload(2), payload(3)};
    }
    {
      std::lock_guard lock(s.cbMu);
      auto cb = std::make_shared<blockchain::ClockBlock>();
      cb->NewBlock = std::make_shared<blockchain::Block>();
      cb->NewBlock->Header->Height = 1;
      s.CBs.push_back(cb);
      s.goodMBs.push_back(cb->NewBlock);
    }
    {
      std::lock_guard lock(s.candMu);
      s.candidates.push_back(id);
      s.candAt[id] = 1;
    }
    s.orgSigs.put(1, id, brova::Bytes{1}, common::Hash{});
  }
  service::net::UDPMessage m;
  m.Type = "ANY";
  m.Height = 1;
  for (int i = 0; i < kSeen; ++i) {
    common::Hash key{};
    key[0] = static_cast<uint8_t>(i);
    key[1] = static_cast<uint8_t>(i >> 8);
    s.messages->admission().admitOncePerMsg(key, m);
  }
  std::shared_ptr<kv::DB> db = s.local.localDB();
  if (!db) return brova::Error::New("no local database");
  const std::string future = brova::json::Encode(s.clock.Now() + std::chrono::hours(1));
  return db->Update([&](kv::Tx& tx) -> brova::Error {
    for (const char* bucket : {"qrc", "told", "colqmute", "colfail", "livefull"}) {
      brova::Result<kv::Bucket> b = tx.CreateBucketIfNotExists(bucket);
      if (!b) return b.error();
      for (int i = 0; i < kBucket; ++i) {
        const std::string key = Key(i);
        std::string value = R"({"addr":"127.0.0.1:17939","last_h":1})";
        if (std::string_view(bucket) == "colqmute") value = future;
        if (std::string_view(bucket) == "told") {
          service::ToldTX t;
          t.tx.To = key;
          value = brova::json::Encode(t);
        }
        if (brova::Error e = b->Put(key, value)) return e;
      }
    }
    return {};
  });
}

void BM_CleanEachHeight(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* s = bench.ready(state);
  if (s == nullptr || !s->messages) return;
  // The own row lists every failed connector, and every kept card's node lists this node (a
  // full server) as one of its connectors.
  std::vector<std::string> connectors;
  for (int i = 0; i < kBucket; ++i) connectors.push_back(Key(i) + "|1");
  std::vector<blockchain::Node> rows{benchrows::FullRow(s->NodeID(), "127.0.3.1:17939", connectors)};
  for (int i = 0; i < kBucket; ++i) {
    blockchain::Node row = benchrows::FullRow(Key(i), "", {s->NodeID() + "|1"});
    row.IsFull = false;
    rows.push_back(std::move(row));
  }
  if (!benchrows::Append(*s, std::move(rows))) {
    state.SkipWithError("the chain refused the rows");
    return;
  }
  if (brova::Error err = Fill(*s)) {
    const std::string why = err.Message();
    state.SkipWithError(why.c_str());
    return;
  }
  // A block of height 1 carrying transactions the told entries do not name.
  auto b = std::make_shared<blockchain::Block>();
  b->Header->Height = 1;
  b->Payload = std::make_shared<blockchain::Payload>();
  b->Payload->TXs.resize(100);
  for (size_t i = 0; i < b->Payload->TXs.size(); ++i) b->Payload->TXs[i].Balance = i + 1;
  for (auto _ : state) {
    service::cleanEachHeightAt(*s, b, 1);
  }
  std::lock_guard lock(s->mu);
  if (s->committedPool.size() != kPool || !s->local.GetJSON("colfail", Key(1)) ||
      !s->local.GetJSON("qrc", Key(1))) {
    state.SkipWithError("the pools did not stay full");
  }
}
BENCHMARK(BM_CleanEachHeight)->Unit(benchmark::kMillisecond);

}  // namespace
