// A colleague's organizer signature through every check of the handler: the window, the draw
// of the organizer row, the challenge, the BLS check and the pool (the record is held after
// the first pass, so later passes take the duplicate path, which checks just as much).
#include <benchmark/benchmark.h>

#include "blockchain/rules/proofs.h"
#include "service/net/consensus_records.h"
#include "service/round/organizer_sigs.h"
#include "service/service.h"
#include "testing/organizer_node.h"

namespace {

void BM_HandleDDSig(benchmark::State& state) {
  testutil::OrganizerNode node(8);
  service::Service& s = *node.s;
  const uint32_t h = testutil::OrganizerNode::kTip;
  const utils::BlsSign* signer = node.Attending(h);
  if (signer == nullptr) {
    state.SkipWithError("no colleague in the organizer row");
    return;
  }
  service::OrganizerSig r;
  r.Height = h;
  r.Signer = signer->DID();
  r.HC = *blockchain::HCAt(*s.chain, h);
  r.Sig = testutil::OrganizerNode::SignDD(*signer, h, r.HC);
  r.Sent = s.clock.UnixNano();

  for (auto _ : state) {
    if (!service::handleDDSig(s, r, s.clock.Now())) {
      state.SkipWithError("the record was refused");
      break;
    }
  }
}
BENCHMARK(BM_HandleDDSig)->Unit(benchmark::kMicrosecond);

}  // namespace
