// cbSigOK of a clock block carrying 31 organizer proofs: cold (a new clock block each time:
// the proofs in one product of pairings, then the signature) and memoised (the same clock
// block again).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_chain.h"
#include "bench_service.h"
#include "blockchain/home_test_util.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/rules_test_util.h"
#include "service/service.h"
#include "service/payload/sig_checks.h"
#include "utils/bls.h"

namespace {

// Borrows the hash's bytes without copying them. A temporary hash passed in lives to the end of
// the full expression, which is long enough for the Sign call around it.
brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

constexpr uint32_t kCB = 24;
constexpr size_t kProofs = 31;

void CbSigOK(benchmark::State& state, bool memoised) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;

  // Registered full servers; below a million IPs the drawn row holds 23, so some of the 31
  // proofs come from one member twice (VerifyProofs allows it).
  std::vector<std::unique_ptr<utils::BlsSign>> servers;
  for (unsigned i = 0; i < 120; ++i) {
    servers.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
    if (blockchain::pkInsert(*s.chain, rulestest::Row(servers.back()->DID(), 0, true, rulestest::AddressOf(i + 1)))) {
      state.SkipWithError("row insert");
      return;
    }
  }
  // 24 - 3 + 2 = 23: the row is drawn for label 23, while the proofs below attest height 21.
  brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s.chain, kCB - 3 + 2);
  std::vector<const utils::BlsSign*> members;
  for (auto& k : servers) {
    // Members keep the order of registration, not that of the row. A failed draw adds none, so the
    // one test for an empty list below covers both cases and picks the matching message.
    if (row && std::ranges::find(*row, k->DID()) != row->end()) members.push_back(k.get());
  }
  if (members.empty()) {
    state.SkipWithError(row ? "no server in the drawn row" : row.error().Message().c_str());
    return;
  }
  const common::Hash hc = *blockchain::HCAt(*s.chain, kCB - 3);
  std::vector<blockchain::Attend> proofs;
  for (size_t i = 0; i < kProofs; ++i) {
    blockchain::Attend a;
    // Goes round the members until there are 31 proofs: with 23 members, proofs 23 to 30 come from
    // members 0 to 7 again.
    const utils::BlsSign& by = *members[i % members.size()];
    a.DID = by.DID();
    a.H = kCB - 3;
    a.HC = hc;
    // Each signature covers the height and the HC of that height together, so both fields are set
    // before it is made.
    a.Sig = *by.Sign(View(blockchain::DDMessage(a.H, a.HC)));
    proofs.push_back(std::move(a));
  }
  const utils::BlsSign& author = *members[0];
  int64_t stamp = 0;
  // Makes a valid clock block that differs from all earlier ones of this run by its timestamp, and
  // therefore by its hash. The proofs are made once and copied into each, so only the stamp and
  // the author's signature are new.
  const auto next = [&] {
    blockchain::ClockBlock cb;
    cb.NewBlock = std::make_shared<blockchain::Block>(blockchain::hometest::BlockAt(kCB, author.DID()));
    cb.Header->NodeID = author.DID();
    cb.Header->Height = kCB;
    cb.Header->NewBlockHash = blockchain::BlockHash(*cb.NewBlock);
    cb.Header->Timestamp = blockchain::hometest::kStampBase + ++stamp;
    for (const blockchain::Attend& p : proofs) cb.Header->OrgSigs.emplace_back(p);
    // Signed last: the signature is over the block's hash, and a header field changed after this
    // would no longer match it.
    cb.Signature = *author.Sign(View(*blockchain::BlockHash(cb)));
    return cb;
  };

  blockchain::ClockBlock cb = next();
  // Checks the fixture once before the loop. In the memoised case this also puts the block in the
  // memo, so the first timed call already finds it.
  if (!service::cbSigOK(s, cb)) {
    state.SkipWithError("the clock block does not check");
    return;
  }
  for (auto _ : state) {
    if (!memoised) {
      // Hashing and signing the new block stay out of the cold figure, which holds the check
      // alone.
      state.PauseTiming();
      cb = next();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(service::cbSigOK(s, cb));
  }
  ::unsetenv("ZORVANE_DATA_PATH");
}

void BM_CbSigOK_cold(benchmark::State& state) { CbSigOK(state, false); }
void BM_CbSigOK_memoised(benchmark::State& state) { CbSigOK(state, true); }

}  // namespace

BENCHMARK(BM_CbSigOK_cold)->Name("BM_CbSigOK/31proofs/cold")->Unit(benchmark::kMillisecond)->UseRealTime();
// Shown in microseconds, where the cold case uses milliseconds; mind the units when comparing the
// two lines.
BENCHMARK(BM_CbSigOK_memoised)->Name("BM_CbSigOK/31proofs/memoised")->Unit(benchmark::kMicrosecond)->UseRealTime();
