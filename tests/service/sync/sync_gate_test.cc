// The gate of synced blocks on a real service and its LMDB chain: what happens to a copy of a
// held block, a block at an occupied height, one above the next height, one that fails the
// synced-block check and one that passes; the hold of the stuck memory on the service's test
// clock; a cached list whose third block is refused; a run with a bad block first, in the
// middle or last; the mesh map after a block with a row; a run of signed blocks checked as
// one group, and one with a bad signature wherever it stands.
// The fork judgement is the test's, noting what the gate asks of it.
#include "service/sync/sync_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/chain/chain_remove.h"
#include "blockchain/chain/registries.h"
#include "blockchain/handle/registries.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "service/base/timing.h"
#include "service/peers/mesh_map.h"
#include "service/round/verification.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/registry_rows.h"
#include "service/row_test_util.h"
#include "service/sync/no_fork_judgement.h"
#include "service/sync/signed_run.h"
#include "service/sync/sync_client.h"
#include "utils/bls.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using servicetest::LogLines;
using service::Service;

// A passive block on `prev` as the lone server's chain carries it: the genesis node is the
// centre of every row, and the stamp one height spacing on (`skew` moves it).
BlockPtr PassiveOn(const Block& prev, int64_t skew = 0) {
  auto b = std::make_shared<Block>();
  const int64_t stamp = blockchain::TsAddMs(prev.Head().Timestamp,
                                            service::timing::Ms(service::timing::kHeightSpacing));
  *b->Header = blockchain::PassiveHeader(prev.Head().Height + 1, stamp + skew,
                                         blockchain::BlockHash(prev), blockchain::Genesis_NodeID());
  return b;
}

// The fork judgement as a node without it, noting what the gate asks of it and answering as
// the test sets: the split handling's verdict, the self-review's checkpoint and whether our own
// check refused a block before.
class GateFork : public service::NoForkJudgement {
 public:
  explicit GateFork(servicetest::Recorder& rec) : rec_(rec) {}

  brova::Error forked = brova::Error::New("the split handling's verdict");
  std::optional<service::HeightFlag> point;
  bool refused = false;

  brova::Error forkOpen(service::SyncLayer&, const BlockPtr& b, const std::string& from) override {
    rec_.Note(brova::Sprintf("forkOpen %d %s", b->Head().Height, from));
    return forked;
  }
  service::HeightFlag syncReviewPoint(uint32_t h) override {
    return point.value_or(service::HeightFlag{h, true});
  }
  bool refusedBefore(const BlockPtr&) override { return refused; }
  void noteRefusedUgly(const BlockPtr& b) override {
    rec_.Note(brova::Sprintf("ugly %d", b->Head().Height));
  }
  void noteSignerRefused(uint32_t h, const std::string& from) override {
    rec_.Note(brova::Sprintf("signerRefused %d %s", h, from));
  }
  void syncSigners(const BlockPtr& b) override {
    rec_.Note(brova::Sprintf("syncSigners %d", b->Head().Height));
  }
  void reportRefused(const BlockPtr& b, std::string_view why) override {
    rec_.Note(brova::Sprintf("report %d %s", b->Head().Height, why));
  }

 private:
  servicetest::Recorder& rec_;
};

class SyncGate : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, /*full=*/true, &clock_);
    o.rounds = false;
    o.fork = fork_;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(service::applySyncedBlock(*s_, PassiveOn(*s_->Latest()), "A"));
    }
    ASSERT_EQ(s_->tipH(), 3u);
    rec_.Clear();
  }
  void TearDown() override {
    blockchain::NoDB.store(false);
    if (s_) s_->Stop();
  }

  BlockPtr At(uint32_t h) { return blockchain::Read_Height(*s_->chain, h); }

  // After a run above h0 refused at run[bad]: the blocks before it stored, none after, the
  // stored top at the block before it, and the run's group closed.
  void ExpectKeptBefore(const std::vector<BlockPtr>& run, uint32_t h0, size_t bad) {
    for (size_t i = 0; i < run.size(); ++i) {
      const BlockPtr at = At(h0 + 1 + static_cast<uint32_t>(i));
      if (i < bad) {
        ASSERT_TRUE(at) << i;
        EXPECT_EQ(blockchain::BlockHash(*at), blockchain::BlockHash(*run[i])) << i;
      } else {
        EXPECT_EQ(at, nullptr) << i;
      }
    }
    const brova::Result<std::optional<uint32_t>> top = blockchain::blockTop(*s_->chain);
    ASSERT_TRUE(top && *top);
    EXPECT_EQ(**top, h0 + bad);
    EXPECT_EQ(s_->chain->group, nullptr) << "the run's group was left open";
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  servicetest::Recorder rec_;
  std::shared_ptr<GateFork> fork_ = std::make_shared<GateFork>(rec_);
  std::shared_ptr<Service> s_;
};

TEST_F(SyncGate, EachKindOfOfferedBlock) {
  const BlockPtr tip = s_->Latest();
  const BlockPtr two = At(2);
  ASSERT_TRUE(two);
  const int64_t want = PassiveOn(*tip)->Head().Timestamp;
  const std::string skewed = brova::Sprintf(
      "VerifySyncedBlock: liveness block H_4 timestamp mismatch: expected %d, got %d", want, want + 1);
  const std::string offParent =
      "VerifySyncedBlock: PrevHash mismatch: latest_H_3, synced_H_4 (synced block does not chain "
      "onto our H_3)";
  Block elsewhere = *PassiveOn(*tip);
  elsewhere.Header->PrevHash[0] ^= 1;
  struct Case {
    std::string name;
    BlockPtr block;
    std::function<void()> set;  // what the case changes first; undone after it
    std::string want;           // the error's text, "" for none
    std::vector<std::string> calls;
    uint32_t tipAfter;
  };
  const std::vector<Case> cases = {
      {"a copy of our block", std::make_shared<Block>(*two), {}, "block already exists", {}, 3},
      {"another block at an occupied height", PassiveOn(*At(1), 1), {},
       "the split handling's verdict", {"forkOpen 2 B"}, 3},
      {"two above the tip", PassiveOn(*PassiveOn(*tip)), {},
       "block H=5 not admissible: ProcessBlock: gap ahead at H_5", {}, 3},
      {"a DB-less node", PassiveOn(*tip), [] { blockchain::NoDB.store(true); },
       "H_4: a DB-less client writes no downloaded block", {}, 3},
      {"a checkpoint below the block", PassiveOn(*tip), [&] { fork_->point = {3, true}; },
       "H_4 above the checkpoint H_3: the pre-sync review is unsuccessful — the syncing point is "
       "the checkpoint",
       {}, 3},
      {"a review that cannot cut", PassiveOn(*tip), [&] { fork_->point = {4, false}; },
       "H_4 above the checkpoint H_4: the pre-sync review is unsuccessful — the syncing point is "
       "the checkpoint",
       {}, 3},
      {"refused before by our own check", PassiveOn(*tip), [&] { fork_->refused = true; },
       "H_4 refused before by our own check: not taken again", {"signerRefused 4 B"}, 3},
      {"the next block failing the check", PassiveOn(*tip, 1), {},
       "sync block rejected at H_4: " + skewed,
       {"ugly 4", "signerRefused 4 B", "syncSigners 4", "report 4 " + skewed}, 3},
      {"the next block on another parent", std::make_shared<Block>(elsewhere), {},
       "sync block rejected at H_4: " + offParent, {"report 4 " + offParent}, 3},
      {"the next block", PassiveOn(*tip), {}, "", {}, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogLines log;
    rec_.Clear();
    if (k.set) k.set();
    const brova::Error err = service::applySyncedBlock(*s_, k.block, "B");
    blockchain::NoDB.store(false);
    fork_->point.reset();
    fork_->refused = false;
    EXPECT_EQ(err.Message(), k.want);
    EXPECT_EQ(rec_.Calls(), k.calls);
    EXPECT_EQ(s_->tipH(), k.tipAfter);
    // Fork choice ran only for blocks above the tip.
    if (k.block->Head().Height <= 3) {
      EXPECT_FALSE(log.Has("_COMMON_")) << log.All();
    }
    if (k.want.starts_with("sync block rejected")) {
      EXPECT_EQ(service::stuckWhy(*s_), k.want.substr(k.want.find(": ") + 2));
    }
  }
  // The copy is recognised by identity, also through a wrap.
  const brova::Error copy = service::applySyncedBlock(*s_, At(2), "B");
  EXPECT_TRUE(copy.Same(service::ErrBlockExists()));
  EXPECT_TRUE(brova::Errorf("run: %w", copy).Is(service::ErrBlockExists()));
  EXPECT_FALSE(brova::Error::New("block already exists").Is(service::ErrBlockExists()));
  // The block that passed is ours now, whole.
  ASSERT_TRUE(At(4));
  EXPECT_EQ(blockchain::BlockHash(*At(4)), blockchain::BlockHash(*cases.back().block));
}

TEST_F(SyncGate, ThreePeersRefusedAtOneHeightHoldTheSync) {
  const BlockPtr bad = PassiveOn(*s_->Latest(), 1);
  for (const std::string from : {"A", "A", "B"}) {
    EXPECT_TRUE(service::applySyncedBlock(*s_, bad, from));
    EXPECT_FALSE(service::stuckHold(*s_, 4)) << from;
  }
  EXPECT_TRUE(service::applySyncedBlock(*s_, bad, "C"));
  EXPECT_TRUE(service::stuckHold(*s_, 4));
  EXPECT_EQ(s_->tipH(), 3u);

  // The rule itself, step by step on the service's clock.
  struct Step {
    std::string name;
    std::function<void()> act;
    bool at99, at100, at120;
  };
  const auto reject = [&](uint32_t h, std::string peer) {
    return [this, h, peer] { service::noteReject(*s_, h, peer); };
  };
  const auto wait = [&](int secs) { return [this, secs] { clock_.Advance(std::chrono::seconds(secs)); }; };
  const std::vector<Step> steps = {
      {"A at 100", reject(100, "A"), false, false, false},
      {"A again", reject(100, "A"), false, false, false},
      {"B", reject(100, "B"), false, false, false},
      {"C: armed", reject(100, "C"), false, true, true},
      {"59 s on", wait(59), false, true, true},
      {"60 s on", wait(1), false, false, false},
      {"D renews it", reject(100, "D"), false, true, true},
      {"59 s after D", wait(59), false, true, true},
      {"A at 101 disarms", reject(101, "A"), false, false, false},
      {"B and C at 101: armed at 101", [&] { reject(101, "B")(); reject(101, "C")(); }, false, false, true},
  };
  for (const Step& st : steps) {
    st.act();
    EXPECT_EQ(service::stuckHold(*s_, 99), st.at99) << st.name;
    EXPECT_EQ(service::stuckHold(*s_, 100), st.at100) << st.name;
    EXPECT_EQ(service::stuckHold(*s_, 120), st.at120) << st.name;
  }
  service::noteSyncErr(*s_, "sync stalled: 3 blocks pending, none arriving");
  EXPECT_EQ(s_->stall.err(), "sync stalled: 3 blocks pending, none arriving");
}

TEST_F(SyncGate, ACachedListKeepsWhatPrecedesARefusedBlock) {
  const BlockPtr four = PassiveOn(*s_->Latest());
  const BlockPtr five = PassiveOn(*four);
  const BlockPtr six = PassiveOn(*five, 1);
  const BlockPtr seven = PassiveOn(*six);
  std::vector<std::string> got;
  for (const BlockPtr& b : {four, five, six, seven}) {
    const brova::Error err = service::applySyncedBlock(*s_, b, "cache");
    got.push_back(err.Message());
    if (err) break;
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1], "");
  EXPECT_TRUE(got[2].starts_with("sync block rejected at H_6: VerifySyncedBlock: liveness block H_6"))
      << got[2];
  EXPECT_EQ(s_->tipH(), 5u);
  ASSERT_TRUE(At(4) && At(5));
  EXPECT_EQ(blockchain::BlockHash(*At(5)), blockchain::BlockHash(*five));
  EXPECT_EQ(At(6), nullptr);
  EXPECT_EQ(rec_.Count("report 6 " + service::stuckWhy(*s_)), 1u);
}

// A run of synced blocks with one that fails the check, wherever it stands: the blocks before
// it are appended and their group closed, the bad one is refused with the check's own text,
// none after it is taken, and the stored chain ends at the tip.
TEST_F(SyncGate, ARunWithABadBlockKeepsWhatPrecedesIt) {
  struct Case {
    std::string name;
    size_t bad;
  };
  const std::vector<Case> cases = {{"first", 0}, {"middle", 2}, {"last", 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const BlockPtr base = s_->Latest();
    const uint32_t h0 = base->Head().Height;
    std::vector<BlockPtr> run;
    for (size_t i = 0; i < 5; ++i) {
      run.push_back(PassiveOn(run.empty() ? *base : *run.back(), i == k.bad ? 1 : 0));
    }
    const uint32_t bad = h0 + 1 + static_cast<uint32_t>(k.bad);
    const int64_t want = run[k.bad]->Head().Timestamp - 1;
    const brova::Error err = service::syncFromCache(*s_, run);
    EXPECT_EQ(err.Message(),
              brova::Sprintf("sync block rejected at H_%d: VerifySyncedBlock: liveness block H_%d "
                             "timestamp mismatch: expected %d, got %d",
                             bad, bad, want, want + 1));
    EXPECT_EQ(s_->tipH(), bad - 1);
    ExpectKeptBefore(run, h0, k.bad);
  }
  blockchain::PeerTip.store(0);  // set by the cached run, read by the draws of later tests
}


// The authors of the signed runs stand in the draws beside the genesis node.
class SyncGateSigned : public SyncGate {
 protected:
  void SetUp() override {
    SyncGate::SetUp();
    if (HasFatalFailure()) return;
    authors_.Register(*s_->chain);
  }
  void TearDown() override {
    blockchain::PeerTip.store(0);  // set by the cached runs, read by the draws of later tests
    SyncGate::TearDown();
  }

  synctest::SignedAuthors authors_;
};

// A run of signed blocks through the gate together costs fewer pairings than the same blocks
// one at a time, and ends on the same chain.
TEST_F(SyncGateSigned, ARunOfSignedBlocksIsCheckedAsOneGroup) {
  const BlockPtr base = s_->Latest();
  const uint32_t h0 = base->Head().Height;
  const std::vector<BlockPtr> run = authors_.Run(*s_->chain, base, 8);
  ASSERT_EQ(run.size(), 8u);

  const uint64_t p0 = utils::PairingsDone();
  for (const BlockPtr& b : run) {
    const brova::Error err = service::applySyncedBlock(*s_, b, "A");
    ASSERT_FALSE(err) << err.Message() << " / " << service::stuckWhy(*s_);
  }
  const uint64_t alone = utils::PairingsDone() - p0;
  ASSERT_EQ(s_->tipH(), h0 + 8);
  ASSERT_TRUE(blockchain::RollbackTo(*s_->chain, h0));
  ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));
  ASSERT_EQ(s_->tipH(), h0);

  // The blocks' own checks pair nothing the group's batch proved, transactions included:
  // the run costs the batch alone. The node's proven transactions are forgotten first, or
  // the one-by-one pass above would have proven them.
  s_->provenTXSigs.Clear();
  utils::VerifiedSigs probe;
  const uint64_t pb = utils::PairingsDone();
  service::verifyGroupSigs(*s_, run, probe);
  const uint64_t batch = utils::PairingsDone() - pb;
  s_->provenTXSigs.Clear();
  const uint64_t p1 = utils::PairingsDone();
  const brova::Error err = service::syncFromCache(*s_, run);
  const uint64_t grouped = utils::PairingsDone() - p1;
  ASSERT_FALSE(err) << err.Message();
  EXPECT_LT(grouped, alone);
  EXPECT_EQ(grouped, batch);
  ASSERT_EQ(s_->tipH(), h0 + 8);
  for (size_t i = 0; i < run.size(); ++i) {
    const BlockPtr at = At(h0 + 1 + static_cast<uint32_t>(i));
    ASSERT_TRUE(at) << i;
    EXPECT_EQ(blockchain::BlockHash(*at), blockchain::BlockHash(*run[i])) << i;
  }
  EXPECT_EQ(s_->chain->group, nullptr);
}

// A bad signature of a header, a row, a committer or a transaction, first, in the middle or last: the blocks before it
// are appended, the bad one is refused with the text its own check gives, none after it is
// taken, and the stored chain ends at the tip.
TEST_F(SyncGateSigned, ARunWithABadSignatureKeepsWhatPrecedesIt) {
  struct Case {
    std::string name;
    size_t bad;
    synctest::BadSig kind;
  };
  using synctest::BadSig;
  const std::vector<Case> cases = {
      {"header first", 0, BadSig::kHeader}, {"header middle", 2, BadSig::kHeader},
      {"header last", 4, BadSig::kHeader},  {"row first", 0, BadSig::kRow},
      {"row middle", 2, BadSig::kRow},      {"row last", 4, BadSig::kRow},
      {"committer first", 0, BadSig::kCommitter}, {"committer last", 4, BadSig::kCommitter},
      {"transaction first", 0, BadSig::kTX},  {"transaction middle", 2, BadSig::kTX},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const BlockPtr base = s_->Latest();
    const uint32_t h0 = base->Head().Height;
    const std::vector<BlockPtr> run = authors_.Run(*s_->chain, base, 5, k.bad, k.kind);
    ASSERT_EQ(run.size(), 5u);
    const uint32_t bad = h0 + 1 + static_cast<uint32_t>(k.bad);
    const brova::Error err = service::syncFromCache(*s_, run);
    EXPECT_EQ(err.Message(), synctest::BadSigRefusal(run[k.bad], k.kind));
    EXPECT_EQ(s_->tipH(), bad - 1);
    ExpectKeptBefore(run, h0, k.bad);
  }
}

// A block that passes the gate is applied to the mesh map: the row it registers is mapped at
// once. The block is an active one by a key drawn into the queue's first row, carrying one
// registration committed by a key of the committer row.
TEST_F(SyncGateSigned, AnAppendedBlockIsAppliedToTheMeshMap) {
  const rowtest::Key joiner;
  const BlockPtr tip = s_->Latest();
  const auto [author, committer] = authors_.Drawn(*s_->chain, tip->Head().Height);
  ASSERT_TRUE(author != nullptr && committer != nullptr) << "none of the keys is drawn";
  auto p = std::make_shared<blockchain::Payload>();
  p->Height = tip->Head().Height;
  p->Nodes.push_back(rowtest::Signed(joiner, /*full=*/true, "127.0.0.7:17939"));
  p->Attrs.push_back(blockchain::Attr::REGISTRATION);
  p->CommitterID = committer->id();
  const common::Hash digest = *blockchain::OrgDigest(p.get());
  p->CommitterSig = *committer->k.Sign(brova::ByteView(digest.data(), digest.size()));
  p->Hash = *blockchain::PayloadHash(*p);
  auto b = std::make_shared<Block>();
  b->Payload = p;
  *b->Header = *blockchain::ActiveHeader(tip->Head().Height + 1, *p, author->id(),
                                         PassiveOn(*tip)->Head().Timestamp,
                                         blockchain::BlockHash(*tip));
  const common::Hash hh = blockchain::BlockHash(*b->Header);
  b->Signature = *author->k.Sign(brova::ByteView(hh.data(), hh.size()));

  ASSERT_FALSE(s_->mesh.Find(joiner.id()));
  const brova::Error err = service::applySyncedBlock(*s_, b, "B");
  ASSERT_FALSE(err) << err.Message() << " / " << service::stuckWhy(*s_);
  EXPECT_EQ(s_->tipH(), 4u);
  const std::optional<service::MeshEntry> mapped = s_->mesh.Find(joiner.id());
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->IsFull);
  EXPECT_EQ(mapped->Addr, "127.0.0.7:17939");
  EXPECT_EQ(rec_.Calls(), std::vector<std::string>{});
}

}  // namespace
