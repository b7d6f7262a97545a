// The checks of payloads, signed records and blocks against a real service on a real chain,
// with keys made here: every refusal of the synced-block check, the SIGNED intake with its
// counters and the forfeit of a signer that signs twice, and the row check. The signer (also
// the committer of the payloads it signs) and the reader of the network clock are registered
// full servers, the signer drawn into the committer row of the label on the tip.
#include "service/round/verification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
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
#include "blockchain/store/block_read.h"
#include "service/net/consensus_records.h"
#include "service/organizer_test_util.h"
#include "service/payload/tx_intake.h"
#include "service/peers/columns.h"
#include "service/relay/seen_counts.h"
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

class VerifyTest : public testing::Test {
 protected:
  void SetUp() override {
    // No round: its reset would take SIGNED records again (finalizedLight).
    s_ = servicetest::BuildQuiet(keys_, true, &clock_);
    ASSERT_TRUE(s_);
    std::vector<std::string> dids{author_.DID(), reader_.DID()};
    std::vector<const utils::BlsSign*> candidates;
    for (const utils::BlsSign& k : candidates_) {
      dids.push_back(k.DID());
      candidates.push_back(&k);
    }
    orgtest::RegisterFull(*s_, dids, 20);
    ASSERT_FALSE(HasFatalFailure());
    // The signer is one the committer row of the tip's label holds (the draw's choice).
    const std::vector<const utils::BlsSign*> in = orgtest::InRow(*s_, T(), candidates);
    ASSERT_FALSE(in.empty()) << "no row holds a candidate";
    signer_ = *in[0];
    SetQueue({author_.DID()});
  }

  // The tip's height: the label of the payloads on it.
  uint32_t T() const { return s_->GetLatestBlockHeight(); }

  // WQ[0] and the retired row's height (the tip's).
  void SetQueue(const std::vector<std::string>& row0) {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue.resize(3);
    s_->chain->WorkerQueue[0] = blockchain::Pairs(row0);
    s_->chain->Retired.Height = s_->GetLatestBlockHeight();
  }

  // The payload of label `label` carrying the rows (sorted as a payload orders them), edited,
  // and signed by the signer as its committer when it carries anything.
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
    if (!p->Nodes.empty() || !p->TXs.empty() || !p->Names.empty()) {
      p->CommitterID = signer_.DID();
      p->CommitterSig = *signer_.Sign(View(*blockchain::OrgDigest(p.get())));
    }
    p->Hash = *blockchain::PayloadHash(*p);
    return p;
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
  utils::BlsSign author_{utils::NewBlsKeyPair()};
  utils::BlsSign signer_{utils::NewBlsKeyPair()};
  utils::BlsSign reader_{utils::NewBlsKeyPair()};
  // Registered full servers with fresh keys, each its own.
  const std::vector<utils::BlsSign> candidates_ = [] {
    std::vector<utils::BlsSign> out;
    for (int i = 0; i < 6; ++i) out.emplace_back(utils::NewBlsKeyPair());
    return out;
  }();
  std::shared_ptr<Service> s_;
};

TEST_F(VerifyTest, SyncedBlockRefusals) {
  const utils::BlsSign r1(utils::NewBlsKeyPair()), r2(utils::NewBlsKeyPair());
  const BlockPtr tip = s_->Latest();
  const uint32_t h = T() + 1;
  const std::string author = author_.DID();
  // The chain's stamps are nanoseconds; a block may not predate our block 1.
  const int64_t tipTs = tip->Head().Timestamp;
  const int64_t t = tipTs + 1'000'000'000;
  const int64_t passive = tipTs + 60'000'000'000;
  const auto spoiled = [](BlockPtr b, const std::function<void(Block&)>& f) {
    f(*b);
    return b;
  };
  struct Case {
    std::string name;
    std::function<BlockPtr()> block;
    std::string why;  // "" passes
  };
  const std::vector<Case> onTip = {
      {"active block with signed rows", [&] { return Active(tip, {SignedRow(r1), SignedRow(r2)}, t); }, ""},
      {"passive at tip + 60 s", [&] { return Passive(tip, passive); }, ""},
      {"type 2", [&] { return spoiled(Passive(tip, passive), [](Block& b) { b.Header->Type = 2; }); },
       "VerifySyncedBlock: invalid type 2"},
      {"height", [&] { return spoiled(Passive(tip, passive), [&](Block& b) { b.Header->Height = h + 1; }); },
       brova::Sprintf("VerifySyncedBlock: height mismatch: expected %d, got %d", h, h + 1)},
      {"prev hash", [&] { return spoiled(Passive(tip, passive), [](Block& b) { b.Header->PrevHash[0] ^= 1; }); },
       brova::Sprintf("VerifySyncedBlock: PrevHash mismatch: latest_H_%d, synced_H_%d (synced block does "
                      "not chain onto our H_%d)",
                      h - 1, h, h - 1)},
      {"author outside WQ[0]", [&] { return Active(tip, {}, t, &r1); },
       brova::Sprintf("VerifySyncedBlock: Synced_%s not in WQ[0] (1 members), LH_%d, RH_%d",
                      utils::Short(r1.DID()), h - 1, h)},
      {"header against payload",
       [&] { return spoiled(Active(tip, {SignedRow(r1)}, t), [](Block& b) { b.Header->PKRoot[0] ^= 1; }); },
       brova::Sprintf("VerifySyncedBlock: H_%d header: header differs from its payload", h)},
      {"bad row signature",
       [&] {
         Node bad = SignedRow(r2);
         bad.Signature = SignedRow(r1).Signature;
         return Active(tip, {SignedRow(r1), bad}, t);
       },
       "VerifySyncedBlock: " + utils::Short(r2.DID()) + " row signature: bls: invalid signature"},
      {"row hash",
       [&] {
         Node bad = SignedRow(r1);
         bad.Domain = "example.org";
         return Active(tip, {bad}, t);
       },
       "VerifySyncedBlock: " + utils::Short(r1.DID()) + " row hash mismatch"},
      {"payload hash",
       [&] {
         BlockPtr b = Active(tip, {SignedRow(r1)}, t);
         b->Payload->Hash[0] ^= 1;
         return b;
       },
       "VerifySyncedBlock: payload hash mismatch"},
      {"replay hist without labels",
       [&] { return Active(tip, {}, t, nullptr, [](Payload& p) { p.Hist[1] = common::Hash{}; }); },
       brova::Sprintf("VerifySyncedBlock: H_%d replay: hist without labels", h)},
      {"a commitle of a committer outside the row",
       [&] {
         BlockPtr b = Active(tip, {SignedRow(r1)}, t);
         b->Payload->CommitterID = r2.DID();
         b->Payload->CommitterSig = *r2.Sign(View(*blockchain::OrgDigest(b->Payload.get())));
         b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
         *b->Header = *blockchain::ActiveHeader(h, *b->Payload, author, t, blockchain::BlockHash(*tip));
         b->Signature = *author_.Sign(View(blockchain::BlockHash(*b->Header)));
         return b;
       },
       brova::Sprintf("VerifySyncedBlock: H_%d committer %s not in the row of H_%d", h,
                      utils::Short(r2.DID()), h - 1)},
      {"passive with a signature",
       [&] { return spoiled(Passive(tip, passive), [](Block& b) { b.Signature = brova::Bytes{1}; }); },
       brova::Sprintf("VerifySyncedBlock: H_%d header: passive header with payload fields", h)},
      {"passive at tip + 61 s", [&] { return Passive(tip, passive + 1'000'000'000); },
       brova::Sprintf("VerifySyncedBlock: liveness block H_%d timestamp mismatch: expected %d, got %d", h,
                      passive, passive + 1'000'000'000)},
      {"transactions", [&] {
         BlockPtr b = Active(tip, {}, t);
         b->Payload->TXs.emplace_back();
         return b;
       },
       brova::Sprintf("VerifySyncedBlock: H_%d header: header differs from its payload", h)},
      {"block signature by another key",
       [&] { return spoiled(Active(tip, {SignedRow(r1)}, t), [&](Block& b) {
           b.Signature = *r1.Sign(View(blockchain::BlockHash(*b.Header)));
         }); },
       "VerifySyncedBlock: invalid signature for " + author + ": bls: invalid signature"},
  };
  const auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      servicetest::LogLines logs;
      const bool ok = service::VerifySyncedBlock(*s_, c.block(), s_->Latest());
      EXPECT_EQ(ok, c.why.empty()) << c.name << ": " << service::stuckWhy(*s_);
      if (!c.why.empty()) {
        EXPECT_EQ(service::stuckWhy(*s_), c.why) << c.name;
        EXPECT_TRUE(logs.Has(c.why)) << c.name;
      }
    }
  };
  run(onTip);

  // Passive author not the centre: a second member ahead of the author.
  SetQueue({r1.DID(), author});
  run({{"passive not by the centre", [&] { return Passive(tip, passive); },
        brova::Sprintf("VerifySyncedBlock: H_%d passive NodeID not the WQ[0] center", h)}});
  SetQueue({author});
  {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->Retired.Height = 7;
  }
  run({{"retired row", [&] { return Passive(tip, passive); },
        brova::Sprintf("VerifySyncedBlock: Retired_H 7 != latest_H %d", h - 1)}});

  // With the network clock set by a full server's clock block: an hour after the tip.
  SetQueue({author});
  s_->netClock.noteGlobalTimestamp(reader_.DID(), h - 1, tipTs + 3'600'000'000'000, 1);
  s_->netClock.rollGlobalTimestamp();
  s_->netClock.noteRoundMB({});
  ASSERT_TRUE(s_->netClock.netBased());
  const int64_t now = s_->netClock.cbTimestamp();
  const int64_t ahead = now + 600'000'000'000;
  const int64_t tooFar = now + 601'000'000'000;
  const int64_t h1 = blockchain::Read_Height(*s_->chain, 1)->Head().Timestamp;
  run({
      {"passive at tip + 60 s in ns", [&] { return Passive(tip, passive); }, ""},
      {"600 s ahead of the network", [&] { return Active(tip, {}, ahead); }, ""},
      {"601 s ahead of the network", [&] { return Active(tip, {}, tooFar); },
       brova::Sprintf("VerifySyncedBlock: H_%d stamp ", h) + Shown(tooFar) +
           " is 10m1s in the future of UCP"},
      {"before our H_1", [&] { return Active(tip, {}, h1 - 1); },
       brova::Sprintf("VerifySyncedBlock: H_%d stamp ", h) + Shown(h1 - 1) + " predates our H_1 " +
           Shown(h1) + " — not this universe"},
  });
}

TEST_F(VerifyTest, HandleFinalizedCountsAndForfeits) {
  const utils::BlsSign r1(utils::NewBlsKeyPair()), r2(utils::NewBlsKeyPair());
  servicetest::LogLines logs;
  const std::string signer = signer_.DID();

  EXPECT_EQ(service::verifyFinalizedOnce(*s_, Record({SignedRow(r1)})).Message(), "");
  FinalizedPayload none;
  EXPECT_FALSE(service::handleFinalized(*s_, none, signer));
  EXPECT_TRUE(logs.Has("handleFinalized: Received nil payload"));

  const FinalizedPayload good = Record({SignedRow(r1)});
  EXPECT_FALSE(service::handleFinalized(*s_, good, signer));  // light off before a round
  EXPECT_TRUE(logs.Has("after the Time_2 deadline (light off) — not handled"));
  s_->finalizedLight = 1;

  FinalizedPayload otherParent = good;
  otherParent.PrevHash[0] ^= 1;
  otherParent.Signature = brova::Bytes(64, 7);  // never checked
  EXPECT_FALSE(service::handleFinalized(*s_, otherParent, signer));
  EXPECT_FALSE(service::handleFinalized(*s_, good, r1.DID()));  // not in the committer row

  FinalizedPayload forged = good;
  forged.Signature = *r1.Sign(View(forged.PrevHash));
  EXPECT_FALSE(service::handleFinalized(*s_, forged, signer));
  EXPECT_TRUE(logs.Has("handleFinalized: ❌ Verification failed: signature invalid: bls: invalid signature"));

  // A genesis-DID row other than the built-in one is checked like every row (an update: a
  // registration may not move a registered row's address at all).
  Node g = blockchain::GetGenesisBlock()->Payload->Nodes[0];
  EXPECT_FALSE(service::nodeSigned(g));
  g.Address = "203.0.113.9:17939";
  EXPECT_EQ(service::nodeSigned(g).Message(), "row hash mismatch");
  EXPECT_FALSE(service::handleFinalized(
      *s_, Record({g}, 1'900'000'000'000'000'000, [](Payload& p) { p.Attrs[0] = Attr::UPDATE; }), signer));
  EXPECT_TRUE(logs.Has("handleFinalized: ❌ Verification failed: row hash mismatch"));
  EXPECT_EQ(PoolSize(), 0u);  // nothing refused reached the pool

  EXPECT_TRUE(service::handleFinalized(*s_, good, signer));
  EXPECT_EQ(PoolSize(), 1u);
  EXPECT_TRUE(service::handleFinalized(*s_, good, signer));  // an equal resend changes nothing
  EXPECT_EQ(PoolSize(), 1u);
  EXPECT_FALSE(logs.Has("_FINALIZE_"));

  // A second, different record of the signer for the label forfeits it.
  const FinalizedPayload second = Record({SignedRow(r1), SignedRow(r2)});
  EXPECT_TRUE(service::handleFinalized(*s_, second, signer));
  EXPECT_TRUE(logs.Has(brova::Sprintf("_FINALIZE_ H:%d ", T()) + utils::Short(signer) +
                       " signed two distinct messages — forfeits this height"));
  EXPECT_EQ(PoolSize(), 0u);
  EXPECT_TRUE(service::handleFinalized(*s_, good, signer));
  EXPECT_EQ(PoolSize(), 0u);

  // Each outcome was counted: light, parent, row, verify twice and stored four times.
  EXPECT_EQ(service::finalizedInLine(*s_, T()),
            brova::Sprintf("_SIGNEDIN_ H:%d stored 4 dropped: light 1, parent 1, row 1, verify 2", T()));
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
       brova::Sprintf("signer %s not in the row of payload H_%d", s1, T())},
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
       [&] { return Record({}, 1'900'000'000'000'000'000, [](Payload& p) { p.TXs.emplace_back(); }); },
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

// The rules of registration groups, columns and transactions: a transaction without a subject
// is refused; the genesis block's own row passes the row and column rules.
TEST_F(VerifyTest, TheRowAndColumnRulesPassTheGenesisRow) {
  const utils::BlsSign r1(utils::NewBlsKeyPair());
  const Node genesisRow = blockchain::GetGenesisBlock()->Payload->Nodes[0];
  const Node row = SignedRow(r1);
  const Payload ofGenesis = *PayloadOf(0, {genesisRow});
  const Payload ofRow = *PayloadOf(0, {row});
  EXPECT_FALSE(service::regGroupCheck(*s_, ofGenesis, 0));
  EXPECT_FALSE(service::connectorsByOracle(*s_, nullptr, genesisRow, 0));
  EXPECT_TRUE(service::stampColumn(*s_, true, nullptr, {}, 0, 0).empty());
  Payload withTX = ofRow;
  withTX.TXs.emplace_back();
  EXPECT_FALSE(service::payloadTXs(*s_, ofRow, 1));
  EXPECT_TRUE(service::payloadTXs(*s_, withTX, 1));

  // The payload check itself, with the built-in genesis row and a row carrying a column, each
  // committed by a member of the committer row of the label on the tip.
  EXPECT_EQ(service::verifyPayloadLocal(*s_, *PayloadOf(T(), {genesisRow})).Message(), "");
  Node withColumn = row;
  withColumn.Connectors = std::vector<std::string>{r1.DID() + "|7"};
  servicetest::LogLines logs;
  EXPECT_EQ(service::verifyPayloadLocal(*s_, *PayloadOf(T(), {withColumn})).Message(),
            "node " + utils::Short(r1.DID()) + ": column heights not the derived ones");
}

}  // namespace
