// Pay claims on a real full server of the test network (whose day is 24 heights, so a claim
// falls due within a few dozen blocks): connectors with fixture keys co-sign the chain's real
// blocks, an organizer stands as a UDP sink, and the paycheck lands through the chain's own
// append. The due pass, the resends, the landing with its pruning, balance and income line,
// the refusal of a stale claim, and the failures that end a pass without a claim.
#include "service/payload/pay_claims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/handle/registries.h"
#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/ledger/paycheck.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/atomic_file.h"
#include "brova/base/json.h"
#include "service/base/helpers.h"
#include "service/payload/cell_world.h"
#include "service/payload/node_evidence.h"
#include "service/sink_routes.h"
#include "utils/coin_text.h"

#ifndef VIMO_TEST_NETWORK
#error "the pay claims test runs on the test network's short day"
#endif

namespace {

using blockchain::BlockPtr;
using blockchain::TX;
using celltest::CellWorld;

const std::string kOrganizer(256, 'a');

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(brova::ReadAll(path).value_or(""));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool Eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 200; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ok();
}

class PayClaimsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(w_.s, nullptr);
    service::MeshEntry e;
    e.IsFull = true;
    e.Addr = sink_.target();
    w_.s->mesh.Store(kOrganizer, std::move(e));
  }
  void TearDown() override {
    if (w_.s) w_.s->Stop();
  }
  service::Service& s() { return *w_.s; }
  service::NodeEvidence& ev() { return dynamic_cast<service::NodeEvidence&>(*s().evidence); }
  std::string me() { return w_.me(); }

  // One block on the tip; each connector co-signs it first (signed = true) so that its append
  // files the co-signatures. `txs` make it an active block carrying them.
  BlockPtr Append(bool signed_, std::vector<TX> txs = {}) {
    BlockPtr b = txs.empty() ? servicetest::NextBlock(s())
                             : blockchain::handletest::MakeBlock(*s().Latest(), {});
    if (!txs.empty()) b->Payload->TXs = std::move(txs);
    const uint32_t h = b->Head().Height;
    const common::Hash hash = blockchain::BlockHash(*b);
    for (size_t i = 0; signed_ && i < w_.oc.size(); ++i) {
      EXPECT_TRUE(s().evidence->noteOCSig(h, hash, w_.oc[i].id(), w_.Sig(i, h, hash)));
    }
    EXPECT_TRUE(s().writeBlockToDisk(b));
    return b;
  }
  bool Due() {
    BlockPtr tip = s().Latest();
    return blockchain::NextClaim(*s().chain, me(), tip->Head().Height,
                                 blockchain::BlockHash(*tip->Header))
        .due;
  }
  // Co-signed blocks until a claim is due (at most 100).
  void GrowUntilDue() {
    for (int i = 0; i < 100 && !Due(); ++i) Append(true);
    ASSERT_TRUE(Due()) << "no claim due by H_" << s().GetLatestBlockHeight();
  }
  // This node and the sink organize the coming block.
  void Queue() {
    std::unique_lock lock(s().chain->chainLock);
    s().chain->WorkerQueue = {blockchain::Pairs({me()}), blockchain::Pairs({kOrganizer}),
                              blockchain::Pairs({kOrganizer, me()})};
  }
  std::vector<TX> Received() {
    std::vector<TX> out;
    for (const service::UDPMessage& m : servicetest::ReceiveEnvelopes(sink_)) {
      EXPECT_EQ(m.Type, "TX");
      brova::Result<TX> tx = brova::json::Decode<TX>(m.Data.text());
      EXPECT_TRUE(tx);
      if (tx) out.push_back(*tx);
    }
    return out;
  }
  int64_t Balance() { return blockchain::WalletOf(*s().chain, me()).balance; }

  CellWorld w_{3, 3};
  nettest::Peer sink_;
};

TEST_F(PayClaimsTest, ADueClaimIsSentUntilItLandsThenItsEvidenceGoes) {
  GrowUntilDue();
  Queue();
  const BlockPtr tip = s().Latest();
  const uint32_t L = tip->Head().Height;
  const blockchain::NextClaimOut next =
      blockchain::NextClaim(*s().chain, me(), L, blockchain::BlockHash(*tip->Header));
  // Lines that do not parse are passed over: the claim is built from the valid ones.
  std::ofstream(ev().online().evidencePath(), std::ios::app)
      << "garbage\n" << L - 1 << " zz " << w_.oc[0].id() << " 00\n\n";
  const std::vector<blockchain::CellRun> runs =
      blockchain::EvidenceRuns(*s().chain, me(), next.from, L, ev().evidenceFor(next.from, L));
  ASSERT_FALSE(runs.empty());

  servicetest::LogLines log;
  ev().sendPayClaims(tip);
  std::optional<TX> claim = ev().payClaims().outstanding();
  ASSERT_TRUE(claim) << log.All();
  EXPECT_TRUE(claim->From.empty());
  EXPECT_EQ(claim->To, me());
  EXPECT_EQ(brova::json::Encode(claim->Runs), brova::json::Encode(runs));
  EXPECT_FALSE(blockchain::CellSigCheck(*s().chain, me(), claim->Runs, claim->OCSig));
  EXPECT_TRUE(claim->Att.empty());
  const common::Hash hash = blockchain::BlockHash(*claim);
  EXPECT_FALSE(s().sanctionVerify(me(), brova::ByteView(hash.data(), hash.size()),
                                  claim->Signature));
  const uint32_t end = blockchain::ClaimEnd(*claim);
  brova::Result<blockchain::ClaimWork> work = blockchain::ReplayClaim(
      *s().chain, me(), blockchain::ClaimFromOf(*s().chain, me(), end), end, runs, {});
  ASSERT_TRUE(work);
  EXPECT_EQ(claim->Balance, work->Amt);
  const std::string payLine =
      brova::Sprintf("_PAY_ H:%d claim of %d.%08d for H_%d..H_%d (cell %d heights, %d runs, 0 proved)",
                     L, work->Amt / 100000000, work->Amt % 100000000, work->From, work->To,
                     work->Center, runs.size());
  const std::vector<std::string> lines = log.With("claim");
  ASSERT_EQ(lines.size(), 2u) << log.All();
  EXPECT_NE(lines[0].find("_CELL_ claim"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(payLine), std::string::npos) << lines[1] << "\nwant " << payLine;
  {
    std::lock_guard lock(s().pendingTX.mu);
    EXPECT_TRUE(s().pendingTX.txs.contains(blockchain::TXKey(*claim)));
  }

  // Two more passes before it lands: the same signed bytes each time.
  ev().sendPayClaims(tip);
  ev().sendPayClaims(tip);
  const std::vector<TX> sent = Received();
  ASSERT_EQ(sent.size(), 3u);
  for (const TX& tx : sent) EXPECT_EQ(brova::json::Encode(tx), brova::json::Encode(*claim));

  // Carried by a block through the chain's own append.
  const int64_t before = Balance();
  const BlockPtr carrying = Append(false, {*claim});
  const uint32_t paidH = carrying->Head().Height;
  ASSERT_EQ(blockchain::PayeeOf(*s().chain, me())->Paid, end);  // Paid equal to the end lands
  EXPECT_EQ(Balance(), before + static_cast<int64_t>(claim->Balance));
  Append(true);  // evidence above the paid height, which stays
  ev().sendPayClaims(s().Latest());
  EXPECT_TRUE(log.Has(brova::Sprintf("_PAY_ H:%d paycheck through H_%d landed", paidH + 1, end)))
      << log.All();
  EXPECT_FALSE(ev().payClaims().outstanding());
  const blockchain::EvidenceByHeight kept = ev().evidenceFor(0, paidH + 1);
  ASSERT_FALSE(kept.empty());
  EXPECT_GT(kept.begin()->first, end);
  for (const std::string& line : Lines(ev().online().evidencePath())) {
    EXPECT_GT(std::stoul(line.substr(0, line.find(' '))), end) << line;
  }
  const std::string income = service::nodeDataDir() + "/income.txt";
  const std::string want = brova::Sprintf("  PAYCHECK  +%s through H_%d  balance %s",
                                          utils::CoinText(claim->Balance), end,
                                          utils::CoinTextSigned(Balance()));
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& l : Lines(income)) {
      if (l.ends_with(want)) return true;
    }
    return false;
  })) << brova::ReadAll(income).value_or("(none)") << "\nwant " << want;

  // The next claim, overtaken by a shorter paycheck of this node's that lands first: the
  // ledger no longer takes it, so it is dropped once and its evidence kept.
  GrowUntilDue();
  ev().sendPayClaims(s().Latest());
  std::optional<TX> second = ev().payClaims().outstanding();
  ASSERT_TRUE(second) << log.All();
  const uint32_t shortEnd = blockchain::ClaimEnd(*second) - 5;
  TX rival;
  rival.To = me();
  for (blockchain::CellRun run : second->Runs) {
    run.End = std::min(run.End, shortEnd);
    if (run.Start <= run.End) rival.Runs.push_back(run);
  }
  rival.OCSig = *ev().runSigs(rival.Runs, ev().evidenceFor(0, shortEnd));
  rival.Balance = blockchain::ReplayClaim(*s().chain, me(),
                                          blockchain::ClaimFromOf(*s().chain, me(), shortEnd),
                                          shortEnd, rival.Runs, {})
                      ->Amt;
  const common::Hash rivalHash = blockchain::BlockHash(rival);
  rival.Signature = *s().sign->Sign(brova::ByteView(rivalHash.data(), rivalHash.size()));
  Append(false, {rival});
  ASSERT_EQ(blockchain::PayeeOf(*s().chain, me())->Paid, shortEnd);
  ev().sendPayClaims(s().Latest());
  const uint32_t L2 = s().GetLatestBlockHeight();
  EXPECT_TRUE(log.Has(brova::Sprintf("_PAY_ H:%d paycheck through H_%d dropped: ", L2,
                                     blockchain::ClaimEnd(*second))))
      << log.All();
  EXPECT_FALSE(ev().payClaims().outstanding());
  EXPECT_FALSE(ev().evidenceFor(0, L2).empty());
}

TEST_F(PayClaimsTest, AFailureEndsThePassWithoutAClaim) {
  GrowUntilDue();
  const BlockPtr tip = s().Latest();
  const uint32_t L = tip->Head().Height;
  const uint32_t f =
      blockchain::NextClaim(*s().chain, me(), L, blockchain::BlockHash(*tip->Header)).from;
  using Deps = service::PayClaims::Deps;
  struct Case {
    std::string what;
    std::function<void(Deps&)> change;
    std::string want;  // the one _PAY_ line; "" for none
    bool phone = false;
  } cases[] = {
      {"a phone-mode node", [](Deps&) {}, "", true},
      {"no runs and no proofs", [](Deps& d) { d.evidenceFor = [](uint32_t, uint32_t) {
         return blockchain::EvidenceByHeight{}; }; }, ""},
      {"a co-signature missing",
       [this](Deps& d) {
         d.runSigs = [this](const std::vector<blockchain::CellRun>& runs,
                            blockchain::EvidenceByHeight e) {
           e.rbegin()->second.pop_back();
           return ev().runSigs(runs, e);
         };
       },
       brova::Sprintf("_PAY_ H:%d claim H_%d..H_%d: ", L, f, L)},
      {"a failing signer",
       [](Deps& d) {
         d.sign = [](brova::ByteView) -> brova::Result<brova::Bytes> {
           return brova::Fail(brova::Error::New("no key"));
         };
       },
       "_PAY_ sign: no key"},
  };
  for (const Case& c : cases) {
    Deps d = ev().claimDeps({});
    c.change(d);
    service::PayClaims claims(s(), std::move(d));
    servicetest::LogLines log;
    // Nothing else runs on the chain meanwhile: the mode is this pass's only.
    if (c.phone) blockchain::Phone.store(true);
    claims.sendPayClaims(tip);
    if (c.phone) blockchain::Phone.store(false);
    EXPECT_FALSE(claims.outstanding()) << c.what;
    const std::vector<std::string> pay = log.With("_PAY_");
    if (c.want.empty()) {
      EXPECT_TRUE(pay.empty()) << c.what << ": " << log.All();
      EXPECT_TRUE(log.With("_CELL_").empty()) << c.what;
    } else {
      ASSERT_EQ(pay.size(), 1u) << c.what << ": " << log.All();
      EXPECT_NE(pay[0].find(c.want), std::string::npos) << c.what << ": " << pay[0];
    }
  }
  EXPECT_TRUE(Received().empty());
}

}  // namespace
