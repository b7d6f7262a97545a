// The signature check of a list of transactions (one product of pairings for the list) and
// the check of a signed payload with 100 rows and 100 transactions, whose senders hold the
// registration grant of block 1, committed and signed by a member of its committer row (the
// "pairings" counter counts the pairings per check).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench_service.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/draw_cache.h"
#include "blockchain/store/registries.h"
#include "service/net/consensus_records.h"
#include "service/rows/node_signed.h"
#include "service/service.h"
#include "service/payload/sig_checks.h"
#include "service/payload/tx_intake.h"
#include "service/round/verification.h"
#include "utils/bls.h"
#include "bench_chain.h"

namespace {

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

using Keys = std::vector<std::unique_ptr<utils::BlsSign>>;

Keys MakeKeys(int n) {
  Keys keys;
  for (int i = 0; i < n; ++i) keys.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
  return keys;
}

// A transfer of one coin from the key's DID to `to`, signed.
blockchain::TX Transfer(const utils::BlsSign& from, const std::string& to) {
  blockchain::TX tx;
  tx.From = from.DID();
  tx.To = to;
  tx.Balance = blockchain::kCoin;
  tx.Signature = *from.Sign(View(blockchain::BlockHash(tx)));
  return tx;
}

// Appends the block on the tip that registers the keys' DIDs, the first `full` of them as full
// servers on IPs of their own; false when it is refused.
bool Register(service::Service& s, const Keys& keys, size_t full = 0) {
  const auto b = blockchain::benchchain::EmptyBlockOn(*s.Latest());
  const uint32_t h = b->Head().Height;
  std::vector<blockchain::Node> rows;
  for (size_t i = 0; i < keys.size(); ++i) {
    blockchain::Node n;
    n.ID = keys[i]->DID();
    if (i < full) {
      n.IsFull = true;
      n.Address = "10.0.0." + std::to_string(1 + i) + ":17939";
    }
    n.RegHeight = n.AddrHeight = h;
    n.Connectors.emplace();
    n.Signature = brova::Bytes(64, 0x22);
    rows.push_back(std::move(n));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.ID < y.ID; });
  for (blockchain::Node& n : rows) {
    b->Payload->Nodes.push_back(std::move(n));
    b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  return blockchain::Append_Block(*s.chain, b);
}

// The list's signatures: checked afresh each time (the node's proven signatures forgotten
// first), or with the list proven before, as a block's check finds what intake proved.
void TxSigs(benchmark::State& state, bool proven) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  const Keys senders = MakeKeys(static_cast<int>(state.range(0)));
  const std::string to = utils::BlsSign(utils::NewBlsKeyPair()).DID();
  std::vector<blockchain::TX> txs;
  for (const auto& k : senders) txs.push_back(Transfer(*k, to));
  const uint32_t h = s.GetLatestBlockHeight() + 2;

  const uint64_t before = utils::PairingsDone();
  for (auto _ : state) {
    if (!proven) {
      state.PauseTiming();
      s.provenTXSigs.Clear();
      state.ResumeTiming();
    }
    if (brova::Error err = service::txSigs(s, txs, h)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["pairings"] = benchmark::Counter(
      static_cast<double>(utils::PairingsDone() - before), benchmark::Counter::kAvgIterations);
}
void BM_TxSigs(benchmark::State& state) { TxSigs(state, false); }
void BM_TxSigsProven(benchmark::State& state) { TxSigs(state, true); }
BENCHMARK(BM_TxSigs)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TxSigsProven)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_VerifyFinalized(benchmark::State& state) {
  // Each run is a new chain: draws an earlier run cached would answer for this one.
  blockchain::drawCache().Forget();
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;

  // 100 senders and their payee hold the grant of block 1; eight senders are full servers, of
  // which the committer rows are drawn.
  Keys senders = MakeKeys(100);
  senders.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
  if (!Register(s, senders, 8)) {
    state.SkipWithError("the senders' block was refused");
    return;
  }
  // Draws see the rows registered ten heights below them: the tip rises past that.
  while (s.GetLatestBlockHeight() < 23) {
    if (!blockchain::Append_Block(*s.chain, blockchain::benchchain::BenchBlock(*s.Latest(), 0, 0, 0, 1))) {
      state.SkipWithError("an empty block was refused");
      return;
    }
  }
  const blockchain::BlockPtr tip = s.Latest();
  // The signer: a member of the committer row of the payload's label. It commits the payload
  // and signs the record.
  const utils::BlsSign* signer = nullptr;
  brova::Result<service::DIDs> committers = service::committerRow(s, tip->Head().Height);
  for (const auto& k : senders) {
    if (committers && std::find(committers->begin(), committers->end(), k->DID()) != committers->end()) {
      signer = k.get();
      break;
    }
  }
  if (signer == nullptr) {
    state.SkipWithError("no full server of the senders in the committer row");
    return;
  }
  const std::string payee = senders.back()->DID();
  senders.pop_back();
  {
    std::unique_lock lock(s.chain->chainLock);
    s.chain->WorkerQueue.resize(3);
    s.chain->WorkerQueue[0] = blockchain::Pairs({signer->DID()});
  }

  auto p = std::make_shared<blockchain::Payload>();
  p->Height = tip->Head().Height;
  std::vector<blockchain::Node> rows;
  for (const auto& k : MakeKeys(100)) {
    blockchain::Node n;
    n.ID = k->DID();
    n.IsFull = true;
    n.Connectors.emplace();
    n.Hash = service::hashData(n);
    n.Signature = *k->Sign(View(n.Hash));
    rows.push_back(std::move(n));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (auto& n : rows) {
    p->Nodes.push_back(std::move(n));
    p->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  for (const auto& k : senders) p->TXs.push_back(Transfer(*k, payee));
  // Senders are DIDs: requester order is sender order.
  std::sort(p->TXs.begin(), p->TXs.end(), [](const auto& a, const auto& b) { return a.From < b.From; });
  p->CommitterID = signer->DID();
  p->CommitterSig = *signer->Sign(View(*blockchain::OrgDigest(p.get())));
  p->Hash = *blockchain::PayloadHash(*p);

  service::FinalizedPayload r;
  r.Payload = p;
  r.PrevHash = blockchain::BlockHash(*tip);
  r.FinalizerNodeID = signer->DID();
  // A new stamp (and signature) each round, so the memo of verdicts does not answer.
  int64_t stamp = 1'900'000'000'000'000'000;
  const auto resign = [&] {
    r.Timestamp = ++stamp;
    const blockchain::BlockHeader header = *blockchain::ActiveHeader(
        tip->Head().Height + 1, *p, r.FinalizerNodeID, r.Timestamp, r.PrevHash);
    r.Signature = *signer->Sign(View(blockchain::BlockHash(header)));
  };

  uint64_t pairings = 0;
  for (auto _ : state) {
    state.PauseTiming();
    resign();
    const uint64_t before = utils::PairingsDone();
    state.ResumeTiming();
    if (brova::Error err = service::verifyFinalized(s, r)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    pairings += utils::PairingsDone() - before;
  }
  state.counters["pairings"] =
      benchmark::Counter(static_cast<double>(pairings), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_VerifyFinalized)->Name("BM_VerifyFinalized/100rows100txs")->Unit(benchmark::kMillisecond);

}  // namespace
