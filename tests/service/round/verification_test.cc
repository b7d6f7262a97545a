// The checks of payloads, signed records and blocks against a real service on a real chain,
// with keys made here: every refusal of the synced-block check, the SIGNED intake with its
// counters and the forfeit of a signer that signs twice, and the row check.
#include "service/round/verification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/network_data.h"
#include "blockchain/rules/worker_queue.h"
#include "service/net/consensus_records.h"
#include "service/rows/node_signed.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using blockchain::Attr;
using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::Node;
using blockchain::Payload;
using service::FinalizedPayload;
using service::Service;

// A stamp as the check prints it: whole seconds, local time.
std::string Shown(int64_t ns) { return blockchain::TsShow(ns / 1'000'000'000 * 1'000'000'000); }

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// A row signed by its owner.
Node SignedRow(const utils::BlsSign& k, bool full = true) {
  Node n;
  n.ID = k.DID();
  n.IsFull = full;
  n.Connectors.emplace();
  n.Hash = service::hashData(n);
  n.Signature = *k.Sign(View(n.Hash));
  return n;
}

// The payload of label `label` carrying the rows (sorted as a payload orders them).
std::shared_ptr<Payload> PayloadOf(uint32_t label, std::vector<Node> rows,
                                   const std::function<void(Payload&)>& edit = {}) {
  std::sort(rows.begin(), rows.end(), [](const Node& a, const Node& b) { return a.ID < b.ID; });
  auto p = std::make_shared<Payload>();
  p->Height = label;
  for (Node& n : rows) {
    p->Nodes.push_back(std::move(n));
    p->Attrs.push_back(Attr::REGISTRATION);
  }
  if (edit) edit(*p);
  p->Hash = *blockchain::PayloadHash(*p);
  return p;
}

class VerifyTest : public testing::Test {
 protected:
  void SetUp() override {
    service::Seams seams;
    // The committer check and the committer row belong to other features: here they pass
    // and hold the test's signer.
    seams.verifyOrganizer = [](Service&, const Payload&) { return brova::Error(); };
    seams.committerRow = [this](Service&, uint32_t) -> brova::Result<service::DIDs> {
      return service::DIDs{signer_.DID()};
    };
    // The rules of registration groups belong to the registration feature; the clock's
    // readings come from any sender here.
    seams.regGroupCheck = [](Service&, const Payload&, uint32_t) { return brova::Error(); };
    seams.pkFull = [](Service&, const std::string&) { return true; };
    seams.signedIn = [this](Service&, std::string_view why) { rec_.Note(std::string(why)); };
    // No round: its reset would take SIGNED records again (finalizedLight).
    seams.startRound = [](Service&, int64_t) {};
    s_ = servicetest::Build(keys_, true, std::move(seams), &clock_);
    ASSERT_TRUE(s_);
    SetQueue({author_.DID()});
  }

  // WQ[0] and the retired row's height (the tip's).
  void SetQueue(const std::vector<std::string>& row0) {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue.resize(3);
    s_->chain->WorkerQueue[0] = blockchain::Pairs(row0);
    s_->chain->Retired.Height = s_->GetLatestBlockHeight();
  }

  // An active block on the tip, signed by `by`.
  BlockPtr Active(const BlockPtr& tip, std::vector<Node> rows, int64_t stamp,
                  const utils::BlsSign* by = nullptr,
                  const std::function<void(Payload&)>& edit = {}) {
    by = by ? by : &author_;
    auto b = std::make_shared<Block>();
    b->Payload = PayloadOf(tip->Head().Height, std::move(rows), edit);
    b->Header = std::make_shared<blockchain::BlockHeader>(*blockchain::ActiveHeader(
        tip->Head().Height + 1, *b->Payload, by->DID(), stamp, blockchain::BlockHash(*tip)));
    b->Signature = *by->Sign(View(blockchain::BlockHash(*b->Header)));
    return b;
  }
  BlockPtr Passive(const BlockPtr& tip, int64_t stamp) {
    auto b = std::make_shared<Block>();
    *b->Header = blockchain::PassiveHeader(tip->Head().Height + 1, stamp,
                                           blockchain::BlockHash(*tip), author_.DID());
    return b;
  }

  // A signed record of the signer on the tip.
  FinalizedPayload Record(std::vector<Node> rows, int64_t stamp = 1'900'000'000'000'000'000,
                          const std::function<void(Payload&)>& edit = {}) {
    FinalizedPayload r;
    const BlockPtr tip = s_->Latest();
    r.Payload = PayloadOf(tip->Head().Height, std::move(rows), edit);
    r.PrevHash = blockchain::BlockHash(*tip);
    r.FinalizerNodeID = signer_.DID();
    r.Timestamp = stamp;
    auto h = blockchain::ActiveHeader(tip->Head().Height + 1, *r.Payload, r.FinalizerNodeID, stamp,
                                      r.PrevHash);
    r.Signature = *signer_.Sign(View(blockchain::BlockHash(*h)));
    return r;
  }

  size_t PoolSize() {
    std::lock_guard lock(s_->mu);
    return s_->finalizedPool.size();
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  servicetest::Recorder rec_;
  utils::BlsSign author_{utils::NewBlsKeyPair()};
  utils::BlsSign signer_{utils::NewBlsKeyPair()};
  std::shared_ptr<Service> s_;
};

TEST_F(VerifyTest, SyncedBlockRefusals) {
  const utils::BlsSign r1(utils::NewBlsKeyPair()), r2(utils::NewBlsKeyPair());
  const BlockPtr genesis = s_->Latest();
  const std::string author = author_.DID();
  const int64_t t = clock_.UnixNano() - 3'600'000'000'000;
  const auto spoiled = [](BlockPtr b, const std::function<void(Block&)>& f) {
    f(*b);
    return b;
  };
  struct Case {
    std::string name;
    std::function<BlockPtr()> block;
    std::string why;  // "" passes
  };
  const std::vector<Case> onGenesis = {
      {"active block with signed rows", [&] { return Active(genesis, {SignedRow(r1), SignedRow(r2)}, t); }, ""},
      {"passive at tip + 60 s", [&] { return Passive(genesis, 60); }, ""},
      {"type 2", [&] { return spoiled(Passive(genesis, 60), [](Block& b) { b.Header->Type = 2; }); },
       "VerifySyncedBlock: invalid type 2"},
      {"height", [&] { return spoiled(Passive(genesis, 60), [](Block& b) { b.Header->Height = 2; }); },
       "VerifySyncedBlock: height mismatch: expected 1, got 2"},
      {"prev hash", [&] { return spoiled(Passive(genesis, 60), [](Block& b) { b.Header->PrevHash[0] ^= 1; }); },
       "VerifySyncedBlock: PrevHash mismatch: latest_H_0, synced_H_1 (synced block does not chain onto our H_0)"},
      {"author outside WQ[0]", [&] { return Active(genesis, {}, t, &r1); },
       "VerifySyncedBlock: Synced_" + utils::Short(r1.DID()) + " not in WQ[0] (1 members), LH_0, RH_1"},
      {"header against payload",
       [&] { return spoiled(Active(genesis, {SignedRow(r1)}, t), [](Block& b) { b.Header->PKRoot[0] ^= 1; }); },
       "VerifySyncedBlock: H_1 header: header differs from its payload"},
      {"bad row signature",
       [&] {
         Node bad = SignedRow(r2);
         bad.Signature = SignedRow(r1).Signature;
         return Active(genesis, {SignedRow(r1), bad}, t);
       },
       "VerifySyncedBlock: " + utils::Short(r2.DID()) + " row signature: bls: invalid signature"},
      {"row hash",
       [&] {
         Node bad = SignedRow(r1);
         bad.Domain = "example.org";
         return Active(genesis, {bad}, t);
       },
       "VerifySyncedBlock: " + utils::Short(r1.DID()) + " row hash mismatch"},
      {"payload hash",
       [&] {
         BlockPtr b = Active(genesis, {SignedRow(r1)}, t);
         b->Payload->Hash[0] ^= 1;
         return b;
       },
       "VerifySyncedBlock: payload hash mismatch"},
      {"replay hist without labels",
       [&] { return Active(genesis, {}, t, nullptr, [](Payload& p) { p.Hist[1] = common::Hash{}; }); },
       "VerifySyncedBlock: H_1 replay: hist without labels"},
      {"passive with a signature",
       [&] { return spoiled(Passive(genesis, 60), [](Block& b) { b.Signature = brova::Bytes{1}; }); },
       "VerifySyncedBlock: H_1 header: passive header with payload fields"},
      {"passive at tip + 61 s", [&] { return Passive(genesis, 61); },
       "VerifySyncedBlock: liveness block H_1 timestamp mismatch: expected 60, got 61"},
      {"transactions", [&] {
         BlockPtr b = Active(genesis, {}, t);
         b->Payload->TXs.emplace_back();
         return b;
       },
       "VerifySyncedBlock: H_1 header: header differs from its payload"},
      {"block signature by another key",
       [&] { return spoiled(Active(genesis, {SignedRow(r1)}, t), [&](Block& b) {
           b.Signature = *r1.Sign(View(blockchain::BlockHash(*b.Header)));
         }); },
       "VerifySyncedBlock: invalid signature for " + author + ": bls: invalid signature"},
  };
  const auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      servicetest::LogLines logs;
      const bool ok = service::VerifySyncedBlock(*s_, c.block(), s_->Latest());
      EXPECT_EQ(ok, c.why.empty()) << c.name << ": " << s_->seams.stuckWhy(*s_);
      if (!c.why.empty()) {
        EXPECT_EQ(s_->seams.stuckWhy(*s_), c.why) << c.name;
        EXPECT_TRUE(logs.Has(c.why)) << c.name;
      }
    }
  };
  run(onGenesis);

  // Passive author not the centre: a second member ahead of the author.
  SetQueue({r1.DID(), author});
  run({{"passive not by the centre", [&] { return Passive(genesis, 60); },
        "VerifySyncedBlock: H_1 passive NodeID not the WQ[0] center"}});
  SetQueue({author});
  {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->Retired.Height = 7;
  }
  run({{"retired row", [&] { return Passive(genesis, 60); }, "VerifySyncedBlock: Retired_H 7 != latest_H 0"}});

  // On a tip stamped in nanoseconds, with block 1 stored and the network clock set.
  const BlockPtr one = Passive(genesis, 60);
  one->Header->Timestamp = t;
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, one));
  SetQueue({author});
  const BlockPtr tip = s_->Latest();
  ASSERT_EQ(tip->Head().Height, 1u);
  s_->netClock.noteGlobalTimestamp(r1.DID(), 1, clock_.UnixNano(), 1);
  s_->netClock.rollGlobalTimestamp();
  s_->netClock.noteRoundMB({});
  ASSERT_TRUE(s_->netClock.netBased());
  const int64_t now = s_->netClock.cbTimestamp();
  const int64_t ahead = now + 600'000'000'000;
  const int64_t tooFar = now + 601'000'000'000;
  run({
      {"passive at tip + 60 s in ns", [&] { return Passive(tip, t + 60'000'000'000); }, ""},
      {"600 s ahead of the network", [&] { return Active(tip, {}, ahead); }, ""},
      {"601 s ahead of the network", [&] { return Active(tip, {}, tooFar); },
       "VerifySyncedBlock: H_2 stamp " + Shown(tooFar) +
           " is 10m1s in the future of UCP"},
      {"before our H_1", [&] { return Active(tip, {}, t - 1); },
       "VerifySyncedBlock: H_2 stamp " + Shown(t - 1) + " predates our H_1 " + Shown(t) +
           " — not this universe"},
  });
}

TEST_F(VerifyTest, HandleFinalizedCountsAndForfeits) {
  const utils::BlsSign r1(utils::NewBlsKeyPair());
  servicetest::LogLines logs;
  const std::string signer = signer_.DID();

  EXPECT_EQ(service::verifyFinalizedOnce(*s_, Record({SignedRow(r1)})).Message(), "");
  FinalizedPayload none;
  EXPECT_FALSE(s_->seams.handleFinalized(*s_, none, signer));
  EXPECT_TRUE(logs.Has("handleFinalized: Received nil payload"));

  const FinalizedPayload good = Record({SignedRow(r1)});
  EXPECT_FALSE(s_->seams.handleFinalized(*s_, good, signer));  // light off before a round
  EXPECT_TRUE(logs.Has("after the Time_2 deadline (light off) — not handled"));
  s_->finalizedLight = 1;

  FinalizedPayload otherParent = good;
  otherParent.PrevHash[0] ^= 1;
  otherParent.Signature = brova::Bytes(64, 7);  // never checked
  EXPECT_FALSE(s_->seams.handleFinalized(*s_, otherParent, signer));
  EXPECT_FALSE(s_->seams.handleFinalized(*s_, good, r1.DID()));  // not in the committer row

  FinalizedPayload forged = good;
  forged.Signature = *r1.Sign(View(forged.PrevHash));
  EXPECT_FALSE(s_->seams.handleFinalized(*s_, forged, signer));
  EXPECT_TRUE(logs.Has("handleFinalized: ❌ Verification failed: signature invalid: bls: invalid signature"));

  // A genesis-DID row other than the built-in one is checked like every row.
  Node g = blockchain::GetGenesisBlock()->Payload->Nodes[0];
  EXPECT_FALSE(service::nodeSigned(g));
  g.Address = "203.0.113.9:17939";
  EXPECT_EQ(service::nodeSigned(g).Message(), "row hash mismatch");
  EXPECT_FALSE(s_->seams.handleFinalized(*s_, Record({g}), signer));
  EXPECT_TRUE(logs.Has("handleFinalized: ❌ Verification failed: row hash mismatch"));
  EXPECT_EQ(PoolSize(), 0u);  // nothing refused reached the pool

  EXPECT_TRUE(s_->seams.handleFinalized(*s_, good, signer));
  EXPECT_EQ(PoolSize(), 1u);
  EXPECT_TRUE(s_->seams.handleFinalized(*s_, good, signer));  // an equal resend changes nothing
  EXPECT_EQ(PoolSize(), 1u);
  EXPECT_FALSE(logs.Has("_FINALIZE_"));

  // A second, different record of the signer for the label forfeits it.
  const FinalizedPayload second = Record({SignedRow(r1), SignedRow(author_)});
  EXPECT_TRUE(s_->seams.handleFinalized(*s_, second, signer));
  EXPECT_TRUE(logs.Has("_FINALIZE_ H:0 " + utils::Short(signer) +
                       " signed two distinct messages — forfeits this height"));
  EXPECT_EQ(PoolSize(), 0u);
  EXPECT_TRUE(s_->seams.handleFinalized(*s_, good, signer));
  EXPECT_EQ(PoolSize(), 0u);

  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"light", "parent", "row", "verify", "verify",
                                                    "stored", "stored", "stored", "stored"}));
}

// Each refusal of the signed-record check, in the check's order.
TEST_F(VerifyTest, SignedRecordRefusals) {
  const utils::BlsSign r1(utils::NewBlsKeyPair()), r2(utils::NewBlsKeyPair());
  const std::string s1 = utils::Short(r1.DID());
  struct Case {
    std::string name;
    std::function<FinalizedPayload()> record;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"good", [&] { return Record({SignedRow(r1), SignedRow(r2)}); }, ""},
      {"not in the row",
       [&] {
         FinalizedPayload r = Record({});
         r.FinalizerNodeID = r1.DID();
         return r;
       },
       "signer " + s1 + " not in the row of payload H_0"},
      {"a row twice",
       [&] {
         FinalizedPayload r = Record({SignedRow(r1)});
         r.Payload->Nodes.push_back(r.Payload->Nodes[0]);
         r.Payload->Attrs.push_back(Attr::REGISTRATION);
         return r;
       },
       "sections: rows: the same MSG by " + s1 + " twice"},
      {"update of an unregistered DID",
       [&] {
         FinalizedPayload r = Record({SignedRow(r1)});
         r.Payload->Attrs[0] = Attr::UPDATE;
         return r;
       },
       s1 + " UPDATE, not registered"},
      {"the genesis row as UPDATE",
       [&] {
         const BlockPtr genesis = blockchain::GetGenesisBlock();
         return Record({genesis->Payload->Nodes.at(0)}, 1'900'000'000'000'000'000,
                       [](Payload& p) { p.Attrs[0] = Attr::UPDATE; });
       },
       ""},
      {"row signed by another key",
       [&] {
         Node n = SignedRow(r1);
         n.Signature = *r2.Sign(View(n.Hash));
         return Record({n});
       },
       "row signature: bls: invalid signature"},
      {"payload hash",
       [&] {
         FinalizedPayload r = Record({SignedRow(r1)});
         r.Payload->Hash[0] ^= 1;
         return r;
       },
       "Hash mismatch: recomputed="},
      {"a transaction without a subject",
       [&] {
         FinalizedPayload r = Record({});
         r.Payload->TXs.emplace_back();
         r.Payload->Hash = *blockchain::PayloadHash(*r.Payload);
         return r;
       },
       "TX: subject : no wallet and no such name"},
      {"stamp not the signed one",
       [&] {
         FinalizedPayload r = Record({SignedRow(r1)});
         r.Timestamp += 1;
         return r;
       },
       "signature invalid: bls: invalid signature"},
  };
  for (const Case& c : cases) {
    const std::string got = service::verifyFinalizedOnce(*s_, c.record()).Message();
    if (c.err.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_EQ(got.substr(0, c.err.size()), c.err) << c.name;
    }
  }
}

// Until the rules of transactions land, their seam admits no transaction; the genesis block's
// own row passes the row and column rules.
TEST_F(VerifyTest, UnbuiltRulesRefuseAllButTheGenesisRow) {
  const utils::BlsSign r1(utils::NewBlsKeyPair());
  const service::Seams defaults;
  const Node genesisRow = blockchain::GetGenesisBlock()->Payload->Nodes[0];
  const Node row = SignedRow(r1);
  const Payload ofGenesis = *PayloadOf(0, {genesisRow});
  const Payload ofRow = *PayloadOf(0, {row});
  EXPECT_FALSE(defaults.regGroupCheck(*s_, ofGenesis, 0));
  EXPECT_FALSE(defaults.connectorsByOracle(*s_, nullptr, genesisRow, 0));
  EXPECT_TRUE(defaults.stampColumn(*s_, true, nullptr, {}, 0, 0).empty());
  Payload withTX = ofRow;
  withTX.TXs.emplace_back();
  EXPECT_FALSE(defaults.payloadTXs(*s_, ofRow, 1));
  EXPECT_TRUE(defaults.payloadTXs(*s_, withTX, 1));

  // The payload check itself, with the built-in genesis row and a row carrying a column.
  EXPECT_EQ(service::verifyPayloadLocal(*s_, ofGenesis).Message(), "");
  Node withColumn = row;
  withColumn.Connectors = std::vector<std::string>{r1.DID() + "|7"};
  servicetest::LogLines logs;
  EXPECT_EQ(service::verifyPayloadLocal(*s_, *PayloadOf(0, {withColumn})).Message(),
            "node " + utils::Short(r1.DID()) + ": column heights not the derived ones");
}

}  // namespace
