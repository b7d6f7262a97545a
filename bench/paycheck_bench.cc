// A one-day paycheck as every node checks it: the replay of the claim over its 1440 stored
// blocks (real LMDB files) and the check of the OC's aggregate co-signature, one BLS
// signature per height folded into one multi-pairing.
//
// The home is in memory when the machine has /dev/shm, so the figures are the rules' own
// work and not the disk's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blockchain/ledger/paycheck.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/block_store.h"
#include "blockchain/test_chain.h"
#include "utils/bls.h"

namespace blockchain {
namespace {

constexpr uint32_t kDay = 1440;

// One home for the run, removed at exit: a client centre whose column is one full server
// (the OC), the blocks 0..kDay, and the OC's aggregate over every height of the day. Other
// benchmarks move ZORVANE_HOME, so each use points it back first.
class PayHome {
 public:
  PayHome() : centre_(utils::NewBlsKeyPair()), oc_(utils::NewBlsKeyPair()) {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "vimo-pay-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    Enter();
    if (pkInsert(bc, Row(centre_.DID(), false, {oc_.DID() + "@10.0.0.2:17939|0"}))) std::abort();
    if (pkInsert(bc, Row(oc_.DID(), true, {}))) std::abort();
    std::vector<Bytes> sigs;
    for (uint32_t h = 0; h <= kDay; ++h) {
      Block b;
      b.Header->Type = 1;
      b.Header->Height = h;
      b.Header->NodeID = oc_.DID();
      b.Header->Timestamp = 1'700'000'000'000'000'000 + int64_t{h};
      b.Signature = Bytes(64, 0x5a);
      b.Payload = std::make_shared<Payload>();
      if (blockPut(bc, h, BlockToBytes(&b))) std::abort();
      if (h == 0) continue;
      const common::Hash m = CellMsg(h, centre_.DID(), oc_.DID(), BlockHash(b));
      sigs.push_back(*oc_.Sign(ByteView(m.data(), m.size())));
    }
    sig = *utils::AggregateSigs(sigs);
    runs = {CellRun{.OC = oc_.DID(), .Start = 1, .End = kDay}};
  }
  ~PayHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PayHome(const PayHome&) = delete;
  PayHome& operator=(const PayHome&) = delete;

  void Enter() const { ::setenv("ZORVANE_HOME", path_.c_str(), 1); }
  const std::string& centre() const { return centre_.DID(); }

  chaintest::TestChain bc;
  std::vector<CellRun> runs;
  Bytes sig;

 private:
  static Node Row(const std::string& did, bool full, std::vector<std::string> col) {
    Node row;
    row.ID = did;
    row.IsFull = full;
    row.Address = full ? "10.0.0.2:17939" : "";
    row.Connectors = std::move(col);
    row.Signature = Bytes(64, 0x11);
    return row;
  }

  utils::BlsSign centre_, oc_;
  std::string path_;
};

PayHome& Home() {
  static PayHome home;
  home.Enter();
  return home;
}

void BM_ReplayClaim(benchmark::State& state) {
  PayHome& home = Home();
  const auto to = static_cast<uint32_t>(state.range(0));
  std::vector<CellRun> runs = home.runs;
  runs[0].End = to;
  // The aggregate covers the whole day; a shorter claim would not verify.
  if (to != kDay) {
    state.SkipWithError("the aggregate is made for one day");
    return;
  }
  for (auto _ : state) {
    // As the ledger checks a claim: the signature check takes the hashes the replay read.
    ClaimBlocks read;
    brova::Result<ClaimWork> work = ReplayClaim(home.bc, home.centre(), 1, to, runs, {}, &read);
    if (!work) {
      state.SkipWithError(work.error().Message().c_str());
      break;
    }
    if (brova::Error err = CellSigCheck(home.bc, home.centre(), runs, home.sig, &read)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(work->Amt);
  }
  // VerifyAggregate pairs the signature with the generator and each distinct OC's summed
  // message points with its key: one multi-pairing of that many pairs.
  brova::Result<CellPairs> pairs = cellPairs(home.bc, home.centre(), runs);
  const std::set<std::string> ocs(pairs->ocs.begin(), pairs->ocs.end());
  state.counters["pairings"] = static_cast<double>(ocs.size() + 1);
  state.counters["heights"] = static_cast<double>(pairs->msgs.size());
}
BENCHMARK(BM_ReplayClaim)->Arg(kDay)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace blockchain
