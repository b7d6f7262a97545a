// The node's pay: the income lines of one block of 100 transactions, 10 of them to this node
// (on the chain's own ledger lines and the real "told" bucket), and the build of a due claim
// over 1440 heights co-signed by the eight connectors of the node's row: runs, the ledger's
// valuation, the aggregate and the signature.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_service.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/ledger/paycheck.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/block_read.h"
#include "service/payload/node_evidence.h"
#include "service/payload/owner_records.h"
#include "service/payload/pay_claims.h"
#include "service/peers/row_cache.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

using blockchain::handletest::MakeBlock;
using blockchain::handletest::Row;

void BM_IncomeOnChain(benchmark::State& state) {
  benchservice::BenchService bench(
      [](service::Service::Options& o) { o.evidence = std::make_shared<service::NoEvidence>(); });
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  const std::string me = s.NodeID();
  // This node and ten senders, each with the registration grant.
  std::vector<std::string> senders;
  std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
  rows.emplace_back(Row(me, 1), blockchain::Attr::REGISTRATION);
  for (unsigned i = 0; i < 10; ++i) {
    senders.push_back(blockchain::handletest::DID(100 + i));
    rows.emplace_back(Row(senders.back(), 1), blockchain::Attr::REGISTRATION);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first.ID < b.first.ID; });
  if (!s.writeBlockToDisk(MakeBlock(*s.Latest(), std::move(rows)))) {
    return state.SkipWithError("the rows were not written");
  }
  blockchain::BlockPtr b = MakeBlock(*s.Latest(), {});
  for (unsigned i = 0; i < 100; ++i) {
    blockchain::TX tx;
    tx.From = senders[i % 10];
    tx.To = i % 10 == 0 ? me : senders[(i + 1) % 10];
    tx.Balance = 100'000'000 + i;
    tx.Signature = brova::Bytes(8, static_cast<uint8_t>(i));
    b->Payload->TXs.push_back(std::move(tx));
  }
  if (!s.writeBlockToDisk(b)) return state.SkipWithError("the block was not written");
  service::OwnerRecords records(
      s, service::OwnerRecords::Deps{.dir = std::string(::getenv("ZORVANE_DATA_PATH")), .told = nullptr, .paidAt = {}});
  // Each pass writes the ten lines or clears their told marks, in turn.
  records.incomeOnChain(me, b);
  std::ifstream in(records.incomePath());
  const auto lines = std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  if (lines != 10) return state.SkipWithError("the ten transfers gave no ten income lines");
  for (auto _ : state) records.incomeOnChain(me, b);
}
BENCHMARK(BM_IncomeOnChain)->Name("BM_IncomeOnChain/100tx")->Unit(benchmark::kMillisecond);

void BM_BuildPayClaim(benchmark::State& state) {
  benchservice::BenchService bench;
  service::Service* ready = bench.ready(state);
  if (ready == nullptr) return;
  service::Service& s = *ready;
  const auto heights = static_cast<uint32_t>(state.range(0));
  const std::string me = s.NodeID();
  // The own row names eight full servers as its connectors.
  std::vector<utils::BlsSign> oc;
  std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
  std::vector<std::string> column;
  for (int i = 0; i < 8; ++i) {
    oc.emplace_back(utils::NewBlsKeyPair());
    rows.emplace_back(Row(oc.back().DID(), 1), blockchain::Attr::REGISTRATION);
    column.push_back(oc.back().DID() + "|1");
  }
  rows.emplace_back(Row(me, 1, column), blockchain::Attr::REGISTRATION);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first.ID < b.first.ID; });
  if (!s.writeBlockToDisk(MakeBlock(*s.Latest(), std::move(rows)))) {
    return state.SkipWithError("the rows were not written");
  }
  // Heights up to one day and ten, the last one salted until the claim is due there; the
  // connectors co-sign the last `heights` of them.
  const uint32_t last = blockchain::PayReach() + 10;
  blockchain::EvidenceByHeight ev;
  auto cosign = [&](const blockchain::BlockPtr& b) {
    const uint32_t h = b->Head().Height;
    if (h + heights <= last) return;
    const common::Hash hash = blockchain::BlockHash(*b);
    for (const utils::BlsSign& k : oc) {
      ev[h].push_back({k.DID(), hash, *k.Sign(blockchain::CellMsg(h, me, k.DID(), hash))});
    }
  };
  while (s.GetLatestBlockHeight() + 1 < last) {
    blockchain::BlockPtr b = blockchain::handletest::Passive(*s.Latest());
    cosign(b);
    if (!s.writeBlockToDisk(b)) return state.SkipWithError("a block was not written");
  }
  blockchain::BlockPtr tip;
  for (uint32_t salt = 1; !tip && salt < 100000; ++salt) {
    blockchain::BlockPtr b = blockchain::handletest::Passive(*s.Latest(), salt);
    if (blockchain::payDelay(me, blockchain::BlockHash(*b->Header)) <= 10) tip = b;
  }
  if (!tip) return state.SkipWithError("no salt made the claim due");
  cosign(tip);
  if (!s.writeBlockToDisk(tip)) return state.SkipWithError("the tip was not written");
  auto& node = dynamic_cast<service::NodeEvidence&>(*s.evidence);
  service::PayClaims::Deps deps = node.claimDeps({});
  deps.evidenceFor = [&ev](uint32_t f, uint32_t to) {
    blockchain::EvidenceByHeight out(ev.lower_bound(f), ev.upper_bound(to));
    return out;
  };
  deps.logCellClaim = {};
  size_t runs = 0;
  uint32_t covered = 0;
  for (auto _ : state) {
    service::PayClaims claims(s, deps);
    claims.sendPayClaims(tip);
    std::optional<blockchain::TX> tx = claims.outstanding();
    if (!tx) return state.SkipWithError("no claim was built");
    runs = tx->Runs.size();
    covered = tx->Runs.empty() ? 0 : tx->Runs[0].End - tx->Runs[0].Start + 1;
  }
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["heights"] = covered;
}
BENCHMARK(BM_BuildPayClaim)->Arg(1440)->Unit(benchmark::kMillisecond);

}  // namespace
