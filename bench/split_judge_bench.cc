// The split judgement of two rival active blocks on a real chain with warm draws: afresh
// (both payloads hashed, both evidences drawn, the line logged) and from the memo.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "service/round/split_judge.h"
#include "service/service.h"
#include "testing/organizer_node.h"

namespace {

using blockchain::BlockPtr;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// A colleague drawn to sign at h and in the organizers' row of its label; null when none is.
const utils::BlsSign* Worker(testutil::OrganizerNode& node, uint32_t h) {
  brova::Result<blockchain::DIDList> signers = blockchain::ChooseNewNode(
      *node.s->chain, blockchain::signerDrawAt(h), blockchain::ROUsage::kWorkerQueue);
  brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*node.s->chain, h - 1);
  if (!signers || !row) return nullptr;
  for (const auto& k : node.keys) {
    if (std::ranges::find(*signers, k->DID()) != signers->end() &&
        std::ranges::find(*row, k->DID()) != row->end()) {
      return k.get();
    }
  }
  return nullptr;
}

// An active block on the tip by `k`, its payload of `rows` registrations committed by `k`.
BlockPtr Rival(const blockchain::Block& tip, const utils::BlsSign& k, int rows, uint32_t salt) {
  const uint32_t h = tip.Head().Height + 1;
  auto b = std::make_shared<blockchain::Block>();
  b->Header->Type = 1;
  b->Header->Height = h;
  b->Header->Timestamp = tip.Head().Timestamp + 60'000'000'000 + salt;
  b->Header->PrevHash = blockchain::BlockHash(tip);
  b->Payload = std::make_shared<blockchain::Payload>();
  blockchain::Payload& p = *b->Payload;
  p.Height = h - 1;
  for (int i = 0; i < rows; ++i) {
    blockchain::Node n;
    n.ID = std::string(240, 'a') + std::to_string(1'000'000 * salt + 1'000'000 + i);
    n.IsFull = true;
    n.Address = "127.0.3.1:" + std::to_string(20000 + i);
    n.RegHeight = n.AddrHeight = h;
    n.Connectors.emplace();
    n.Signature = brova::Bytes(64, 0x33);
    p.Nodes.push_back(std::move(n));
    p.Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  p.CommitterID = k.DID();
  p.CommitterSig = *k.Sign(View(*blockchain::OrgDigest(&p)));
  p.Hash = *blockchain::PayloadHash(p);
  b->Header->CommitterID = p.CommitterID;
  b->Header->NodeID = k.DID();
  b->Signature = *k.Sign(View(blockchain::BlockHash(*b->Header)));
  return b;
}

struct Pair {
  BlockPtr ours, theirs;
};

// Two rivals at tip + 1 whose evidence is good, with the draws they need made once.
bool Rivals(testutil::OrganizerNode& node, int rows, Pair& out) {
  const BlockPtr tip = node.s->Latest();
  const utils::BlsSign* k = Worker(node, tip->Head().Height + 1);
  if (k == nullptr) return false;
  out = {Rival(*tip, *k, rows, 1), Rival(*tip, *k, rows, 2)};
  service::evidenceOf(*node.s, out.ours);
  return true;
}

void BM_SplitJudge(benchmark::State& state, int rows) {
  testutil::OrganizerNode node(8);
  Pair p;
  if (!Rivals(node, rows, p)) {
    state.SkipWithError("no colleague signs and organizes at the next height");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(service::splitJudgeNow(*node.s, p.ours, p.theirs));
}
BENCHMARK_CAPTURE(BM_SplitJudge, 100rows, 100)->Unit(benchmark::kMicrosecond);

void BM_SplitJudgeMemo(benchmark::State& state) {
  testutil::OrganizerNode node(8);
  Pair p;
  if (!Rivals(node, 100, p)) {
    state.SkipWithError("no colleague signs and organizes at the next height");
    return;
  }
  service::splitJudge(*node.s, p.ours, p.theirs);
  if (node.s->splits.size() != 1) {
    state.SkipWithError("the verdict was not memoised");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(service::splitJudge(*node.s, p.ours, p.theirs));
}
BENCHMARK(BM_SplitJudgeMemo)->Unit(benchmark::kNanosecond);

}  // namespace
