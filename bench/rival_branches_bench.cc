// The winner check of a clock block whose sender's branch is already marked lost at our tip:
// the work every further clock block of a losing branch costs while the tip stays.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_service.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "utils/bls.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;

BlockPtr PassiveOn(const Block& prev, int64_t skew) {
  auto b = std::make_shared<Block>();
  *b->Header = blockchain::PassiveHeader(prev.Head().Height + 1,
                                         prev.Head().Timestamp + 60'000'000'000 + skew,
                                         blockchain::BlockHash(prev), blockchain::Genesis_NodeID());
  return b;
}

void BM_NoteWinnerLost(benchmark::State& state) {
  benchservice::BenchService svc;
  service::Service* s = svc.ready(state);
  if (s == nullptr) return;
  const BlockPtr one = PassiveOn(*s->Latest(), 0);
  if (!blockchain::Append_Block(*s->chain, one) ||
      !blockchain::Append_Block(*s->chain, PassiveOn(*one, 0))) {
    state.SkipWithError("the chain took no block");
    return;
  }
  const BlockPtr tip = s->Latest();
  const utils::BlsSign sender(utils::NewBlsKeyPair());
  blockchain::ClockBlock cb;
  cb.NewBlock = PassiveOn(*one, 1);
  cb.Header->NodeID = sender.DID();
  cb.Header->Height = 2;
  cb.Header->NewBlockHash = blockchain::BlockHash(*cb.NewBlock);
  cb.Signature = *sender.Sign(brova::ByteView(cb.Header->NewBlockHash.data(), 32));
  s->fork->noteBranchLost(sender.DID(), tip->Head().Height);
  for (auto _ : state) benchmark::DoNotOptimize(s->fork->noteWinner(cb, tip));
}
BENCHMARK(BM_NoteWinnerLost);

}  // namespace
