// The online evidence on a full server whose own row names eight connectors: one connector's
// co-signature checked and filed (as a client files it, at once), one clock-block envelope
// through the column bit of the cached row and the held copies, and the aggregate of 1440
// heights' co-signatures read from the chain.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_service.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/ledger/paycheck.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/block_read.h"
#include "service/payload/node_evidence.h"
#include "service/payload/online_evidence.h"
#include "service/peers/row_cache.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

// The service's own row and its eight connectors, each a full server on 127.0.0.2x.
struct Cell {
  std::vector<utils::BlsSign> oc;
  // Stays false when the constructor returns early, so callers have to check it before they use
  // the cell.
  bool ok = false;

  // The connectors' rows go in first, then the own row that names them as "<DID>|1". Connector i
  // gets the address 127.0.0.(20+i), so the last one, index 7, is at 127.0.0.27. pkInsert returns
  // an error, and the first one ends the setup.
  explicit Cell(service::Service& s) {
    blockchain::Node own;
    own.ID = s.NodeID();
    own.IsFull = true;
    own.Address = "127.0.0.9:17939";
    own.Connectors.emplace();
    for (int i = 0; i < 8; ++i) {
      oc.emplace_back(utils::NewBlsKeyPair());
      blockchain::Node row;
      row.ID = oc.back().DID();
      row.IsFull = true;
      row.Address = "127.0.0." + std::to_string(20 + i) + ":17939";
      row.Connectors.emplace();
      if (blockchain::pkInsert(*s.chain, row)) return;
      own.Connectors->push_back(row.ID + "|1");
    }
    if (blockchain::pkInsert(*s.chain, own)) return;
    // The own row is served from a cache, which has to be marked stale after the insert, or ownRow
    // could go on giving what it held before.
    service::markOwnRowDirty(s);
    ok = service::ownRow(s) != nullptr;
  }
};

// The callbacks hold the service by reference and ask it at the time of use, so they see its
// current row and chain. The returned object must not outlive the service; the benchmarks declare
// it after the service, so it is destroyed first.
std::unique_ptr<service::OnlineEvidence> ClientEvidence(service::Service& s,
                                                         const std::string& dir) {
  service::OnlineEvidence::Deps d;
  d.full = false;
  d.dir = dir;
  d.me = [&s] { return s.NodeID(); };
  d.sign = [&s] { return s.sign; };
  d.ownRow = [&s] { return service::ownRow(s); };
  d.blockAt = [&s](uint32_t h) { return blockchain::Read_Height(*s.chain, h); };
  return std::make_unique<service::OnlineEvidence>(std::move(d));
}

void BM_NoteOCSig(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  Cell cell(s);
  if (!cell.ok) return state.SkipWithError("the own row was not registered");
  const std::string dir = std::string(::getenv("ZORVANE_DATA_PATH"));
  auto ev = ClientEvidence(s, dir);
  // Signatures of 64 heights, used in turn: each call writes a line.
  struct One {
    uint32_t h;
    common::Hash hash;
    brova::Bytes sig;
  };
  std::vector<One> sigs;
  for (uint32_t h = 1; h <= 64; ++h) {
    // The first byte is the height, at most 64, so each height gets a hash of its own.
    common::Hash hash{static_cast<uint8_t>(h), 1};
    const common::Hash msg = blockchain::CellMsg(h, s.NodeID(), cell.oc[7].DID(), hash);
    sigs.push_back({h, hash, *cell.oc[7].Sign(msg)});
  }
  size_t i = 0;
  for (auto _ : state) {
    // After 64 calls the signatures come round again: call 65 hands in height 1 a second time.
    const One& one = sigs[i++ % sigs.size()];
    if (!ev->noteOCSig(one.h, one.hash, cell.oc[7].DID(), one.sig)) {
      return state.SkipWithError("a good co-signature was refused");
    }
  }
}
BENCHMARK(BM_NoteOCSig)->Unit(benchmark::kMicrosecond);

void BM_AubiFirst(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  Cell cell(s);
  if (!cell.ok) return state.SkipWithError("the own row was not registered");
  // A cast to a reference throws when the object has another type, so a service set up with
  // different evidence stops here instead of being measured.
  auto& node = dynamic_cast<service::NodeEvidence&>(*s.evidence);
  const auto b = blockchain::handletest::Passive(*s.Latest());
  blockchain::ClockBlock cb;
  cb.NewBlock = b;
  cb.Header->NodeID = cell.oc[0].DID();
  cb.Header->Address = "127.0.0.20:17939";
  cb.Header->Height = b->Head().Height;
  cb.Header->NewBlockHash = blockchain::BlockHash(*b);
  // Filler bytes that no key produced. The clock block names connector 0 as its sender, while the
  // address passed in below is that of connector 7.
  cb.Signature = brova::Bytes(64, 7);
  // The last of the eight: the walk reads every entry.
  const std::string ip = "127.0.0.27";
  uint64_t n = 0;
  for (auto _ : state) {
    common::Hash key{};
    // Writes the counter into the first eight bytes, lowest byte first: 258 becomes 2, 1, 0 and so
    // on. Each call therefore brings a key not used before and counts as a new envelope.
    for (int k = 0; k < 8; ++k) key[k] = static_cast<uint8_t>(n >> (8 * k));
    ++n;
    node.aubiFirst(cb, ip, "", key);
    // Every new key can leave a copy behind, so they are cleared after each 60000 calls; otherwise
    // memory would grow with the number of passes. The timer is paused so that the clearing does
    // not count.
    if (n % 60000 == 0) {
      state.PauseTiming();
      node.firstSeen().aubiSettle(b);  // drops the copies
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_AubiFirst)->Unit(benchmark::kMicrosecond);

void BM_RunSigs(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  const auto heights = static_cast<uint32_t>(state.range(0));
  const utils::BlsSign oc(utils::NewBlsKeyPair());
  blockchain::EvidenceByHeight ev;
  // Each block is built on the current tip, so the write has to move the tip before the next turn;
  // the loop condition depends on that too. Every height written gets one signature over its real
  // block hash.
  while (s.GetLatestBlockHeight() < heights) {
    const auto b = blockchain::handletest::Passive(*s.Latest());
    if (!s.writeBlockToDisk(b)) return state.SkipWithError("a block was not written");
    const uint32_t h = b->Head().Height;
    const common::Hash hash = blockchain::BlockHash(*b);
    ev[h].push_back({oc.DID(), hash, *oc.Sign(blockchain::CellMsg(h, s.NodeID(), oc.DID(), hash))});
  }
  auto evid = ClientEvidence(s, std::string(::getenv("ZORVANE_DATA_PATH")));
  // One run of one connector, from height 1 to the last. It relies on the loop above having left a
  // signature for each height in it.
  const std::vector<blockchain::CellRun> runs = {{oc.DID(), 1, heights}};
  for (auto _ : state) {
    auto agg = evid->runSigs(runs, ev);
    if (!agg) return state.SkipWithError(agg.error().Message().c_str());
    benchmark::DoNotOptimize(agg);
  }
}
BENCHMARK(BM_RunSigs)->Arg(1440)->Unit(benchmark::kMillisecond);

}  // namespace
