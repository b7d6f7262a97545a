// Rival branches on a real service and chain: the branch-lost marks, the winner check with
// signed clock blocks, the split probe against scripted sync servers on loopback, the fork
// opening with cached siblings and its follow from the cache, and a look-down in which the
// lower chain wins. The service's fork judgement is the test's: it ranks blocks as the test
// says and hands forkOpen to the rival branches under test, which start their syncs through
// a recording starter. The peers listen on the session port 28633, which a full server of
// another test holds on every address.
// ctest-resource-lock: vimo_ports
#include "service/sync/rival_branches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/handle/registries.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_read.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "service/base/timing.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/sync/recording_starter.h"
#include "service/sync/no_fork_judgement.h"
#include "service/sync/sync_messages.h"
#include "service/sync/sync_peer.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using blockchain::Block;
using blockchain::BlockHash;
using blockchain::BlockPtr;
using blockchain::ClockBlock;
using servicetest::LogLines;
using service::Service;
using namespace std::chrono_literals;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }
std::string Hex4(const common::Hash& h) { return brova::HexEncode(brova::ByteView(h.data(), 4)); }

utils::BlsSign FixedKey(uint64_t n) {
  return utils::BlsSign(brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(n)));
}

// The passive block the gate takes on `prev`; `skew` moves its stamp, which makes a sibling
// that the check of synced blocks refuses.
BlockPtr PassiveOn(const Block& prev, int64_t skew = 0) {
  auto b = std::make_shared<Block>();
  const int64_t stamp = blockchain::TsAddMs(prev.Head().Timestamp,
                                            service::timing::Ms(service::timing::kHeightSpacing));
  *b->Header = blockchain::PassiveHeader(prev.Head().Height + 1, stamp + skew,
                                         BlockHash(prev), blockchain::Genesis_NodeID());
  return b;
}

// Ranks blocks by a table (unlisted: 0) for both the split and the sibling choice; hands
// forkOpen to the rival branches under test; notes each self-review reset with whether the
// syncing flag stood.
class RankFork : public service::NoForkJudgement {
 public:
  explicit RankFork(servicetest::Recorder& rec) : rec_(rec) {}
  bool splitJudge(const BlockPtr& ours, const BlockPtr& theirs) override {
    return Rank(theirs) > Rank(ours);
  }
  bool siblingWins(const BlockPtr& ours, const BlockPtr& theirs) override {
    return splitJudge(ours, theirs);
  }
  brova::Error forkOpen(service::SyncLayer& s, const BlockPtr& b,
                        const std::string& from) override {
    if (service::RivalBranches* r = rb.load()) return r->forkOpen(b, from);
    return NoForkJudgement::forkOpen(s, b, from);
  }
  void selfRevReset(uint32_t h) override {
    rec_.Note(brova::Sprintf("selfRevReset %d syncing=%s", h, s->isSyncing() ? "true" : "false"));
  }
  void SetRank(const BlockPtr& b, int r) {
    std::lock_guard lock(mu_);
    rank_[BlockHash(*b)] = r;
  }

  std::atomic<service::RivalBranches*> rb{nullptr};
  Service* s = nullptr;

 private:
  int Rank(const BlockPtr& b) {
    std::lock_guard lock(mu_);
    auto it = rank_.find(BlockHash(*b));
    return it == rank_.end() ? 0 : it->second;
  }
  servicetest::Recorder& rec_;
  std::mutex mu_;
  std::map<common::Hash, int> rank_;  // guarded by mu_
};

using Starter = synctest::RecordingStarter;

const std::string kPeerIP = "127.0.76.5";
const std::string kOtherIP = "127.0.76.6";

class RivalBranches : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, /*full=*/true);
    o.rounds = false;
    o.fork = fork_;
    o.syncRead = brova::Duration(2s);
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    fork_->s = s_.get();
    rb_ = std::make_unique<service::RivalBranches>(*s_, starter_);
    fork_->rb.store(rb_.get());
    // Ours: H_1, H_2 as the gate takes them, then O_3..O_5 on a stamp the gate refuses.
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(service::applySyncedBlock(*s_, PassiveOn(*s_->Latest()), "A"));
    }
    ours3_ = PassiveOn(*s_->Latest(), 1);
    ASSERT_TRUE(blockchain::Append_Block(*s_->chain, ours3_));
    ASSERT_TRUE(blockchain::Append_Block(*s_->chain, PassiveOn(*ours3_)));
    ASSERT_TRUE(blockchain::Append_Block(*s_->chain, PassiveOn(*s_->Latest())));
    ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));
    ASSERT_EQ(s_->tipH(), 5u);
    two_ = At(2);
    valid3_ = PassiveOn(*two_);
    valid4_ = PassiveOn(*valid3_);
  }
  void TearDown() override {
    blockchain::Phone.store(false);
    fork_->rb.store(nullptr);
    if (s_) s_->Stop();
  }

  BlockPtr At(uint32_t h) { return blockchain::Read_Height(*s_->chain, h); }

  std::shared_ptr<ClockBlock> CB(const BlockPtr& b, const utils::BlsSign& from,
                                 const utils::BlsSign& signer) {
    auto cb = std::make_shared<ClockBlock>();
    cb->NewBlock = b;
    cb->Header->NodeID = from.DID();
    cb->Header->Address = "127.0.76.9:17939";
    cb->Header->Height = b->Head().Height;
    cb->Header->NewBlockHash = BlockHash(*b);
    cb->Header->Timestamp = b->Head().Timestamp;
    cb->Header->IsFull = true;
    cb->Header->Version = blockchain::kVersion;
    cb->Signature = *signer.Sign(View(*BlockHash(*cb)));
    return cb;
  }

  // Registers the rows of node DIDs at these IPs in an active block on our tip.
  void Register(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> with;
    for (const auto& [did, ip] : rows) {
      blockchain::Node r = blockchain::handletest::Row(did, 1);
      r.Address = ip + ":17939";
      with.emplace_back(std::move(r), blockchain::Attr::REGISTRATION);
    }
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(with))));
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  LogLines log_;
  servicetest::Recorder rec_;
  std::shared_ptr<RankFork> fork_ = std::make_shared<RankFork>(rec_);
  Starter starter_;
  std::shared_ptr<Service> s_;
  std::unique_ptr<service::RivalBranches> rb_;
  BlockPtr two_, ours3_, valid3_, valid4_;
};

TEST_F(RivalBranches, AMarkHoldsAtItsTipAndLeavesFiveHeightsOn) {
  const std::string a = "a", b = "b";
  rb_->noteBranchLost(a, 10);
  EXPECT_TRUE(rb_->branchLostNow(a, 10));
  EXPECT_TRUE(rb_->branchLostNow(a, 9));
  EXPECT_FALSE(rb_->branchLostNow(a, 11));
  EXPECT_FALSE(rb_->branchLostNow(b, 10));
  rb_->noteBranchLost(b, 14);
  EXPECT_EQ(rb_->branchLostSize(), 2u);
  rb_->noteBranchLost(b, 15);
  EXPECT_EQ(rb_->branchLostSize(), 1u);
  EXPECT_FALSE(rb_->branchLostNow(a, 10));
}

TEST_F(RivalBranches, WinnersStartOneLookPerHeight) {
  const utils::BlsSign a = FixedKey(0xa1), b = FixedKey(0xb2), c = FixedKey(0xc3),
                       d = FixedKey(0xd4), e = FixedKey(0xe5);
  const BlockPtr tip = s_->Latest();
  const BlockPtr rival3 = PassiveOn(*two_, 7);
  const BlockPtr rival4 = PassiveOn(*valid3_, 7);
  const BlockPtr rival2 = PassiveOn(*At(1), 7);
  struct Case {
    std::string name;
    std::shared_ptr<ClockBlock> cb;
    std::function<void()> set;
    bool want;
    size_t asks;  // looks started so far
  };
  const std::vector<Case> cases = {
      {"our own block", CB(At(3), a, a), {}, false, 0},
      {"above the tip", CB(PassiveOn(*tip), a, a), {}, false, 0},
      {"phone mode", CB(rival3, a, a), [] { blockchain::Phone.store(true); }, false, 0},
      {"a bad signature", CB(rival3, e, a), {}, false, 0},
      {"a winner off our chain", CB(rival3, a, a), {}, true, 1},
      {"the same sender at the same tip", CB(rival3, a, a), {}, true, 1},
      {"a second sender's winner", CB(rival4, b, b), {}, true, 2},
      {"a third sender at that height", CB(rival4, c, c), {}, true, 2},
      {"a sync running", CB(rival2, d, d),
       [&] {
         std::lock_guard lock(s_->syncMu);
         s_->syncing = true;
       },
       false, 2},
      {"a sync running, branch marked", CB(rival2, d, d),
       [&] {
         rb_->noteBranchLost(d.DID(), 5);
         std::lock_guard lock(s_->syncMu);
         s_->syncing = true;
       },
       true, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.set) k.set();
    EXPECT_EQ(rb_->noteWinner(*k.cb, tip), k.want);
    blockchain::Phone.store(false);
    {
      std::lock_guard lock(s_->syncMu);
      s_->syncing = false;
    }
    EXPECT_EQ(starter_.Asks().size(), k.asks);
  }
  const auto asks = starter_.Asks();
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].node, a.DID());
  EXPECT_EQ(asks[0].target, 3u);
  EXPECT_TRUE(asks[0].winner);
  EXPECT_TRUE(asks[0].hint.empty());
  EXPECT_FALSE(asks[0].life);
  EXPECT_EQ(asks[1].node, b.DID());
  EXPECT_EQ(asks[1].target, 4u);
  const std::string line = brova::Sprintf(
      "_WINNER_ H:3 %s by %s not on our chain (ours %s; our tip H:5) — looking at its split",
      Hex4(BlockHash(*rival3)), utils::Short(blockchain::Genesis_NodeID()),
      Hex4(BlockHash(*At(3))));
  EXPECT_EQ(log_.With("_WINNER_").size(), 2u) << log_.All();
  EXPECT_EQ(log_.With(line).size(), 1u) << log_.All();
  EXPECT_TRUE(rb_->branchLostNow(a.DID(), 5));
}

TEST_F(RivalBranches, TheProbeJudgesTheFirstBlockWeLack) {
  synctest::SyncPeer peer(kPeerIP, 31);
  synctest::SyncPeer impostor(kOtherIP, 32);
  const std::string stranger = blockchain::handletest::DID(77);
  ASSERT_NO_FATAL_FAILURE(Register({{peer.did(), kPeerIP}, {stranger, kOtherIP}}));
  // Ours now: H_1, H_2, O_3, O_4, O_5, R_6 (the rows).
  const BlockPtr one = At(1);
  const auto item = [](const BlockPtr& b) {
    return service::invItem{b->Head().Height, BlockHash(*b)};
  };
  const auto inv = [](std::vector<service::invItem> items, bool complete) {
    service::invMsg m;
    if (!items.empty()) m.items = std::move(items);
    m.complete = complete;
    return brova::json::Encode(m);
  };
  const auto block = [](const BlockPtr& b) {
    service::blockMsg m;
    m.block = b;
    return brova::json::Encode(m);
  };
  const BlockPtr off3 = PassiveOn(*PassiveOn(*one, 9));  // a block on another H_2
  std::vector<std::string> twentyOne(21, inv({item(one)}, false));
  std::vector<std::string> twenty(20, inv({item(one)}, false));
  twenty.push_back(inv({item(two_)}, true));
  std::vector<std::string> noise(40, R"({"type":"ping"})");

  struct Case {
    std::string name;
    std::vector<std::string> script;
    int rank3;            // the rank of valid3_ (ours 0)
    std::string err;      // "" for none
    bool theirs;
    std::optional<uint32_t> at;
    int getdata;
  } cases[] = {
      {"all items ours", {inv({item(one), item(two_)}, true)}, 0, "", false, std::nullopt, 0},
      {"the first missing above our tip",
       {inv({item(one), {8, BlockHash(*valid4_)}}, true)}, 0, "", true, 8u, 0},
      {"a clean split that ours wins",
       {inv({item(two_), item(valid3_)}, true), block(valid3_)}, -1, "", false, 3u, 1},
      {"a clean split that theirs wins",
       {inv({item(two_), item(valid3_)}, false), inv({}, true), block(valid3_)}, 1, "", true, 3u,
       1},
      {"an unclean split", {inv({item(off3)}, true), block(off3)}, -1, "", true, 3u, 1},
      {"a block of another hash", {inv({item(valid3_)}, true), block(valid4_)}, 0, "bad block",
       false, std::nullopt, 1},
      {"a block announced under another height",
       {inv({{2, BlockHash(*valid3_)}}, true), block(valid3_)}, 0, "bad block", false,
       std::nullopt, 1},
      {"a block frame without a block", {inv({item(valid3_)}, true), R"({"type":"block"})"}, 0,
       "bad block", false, std::nullopt, 1},
      {"busy", {R"({"type":"busy"})"}, 0, "busy", false, std::nullopt, 0},
      {"refuse", {R"({"type":"refuse"})"}, 0, "refuse", false, std::nullopt, 0},
      {"an undecodable inventory", {R"({"type":"inv","items":5})"}, 0, "bad inv", false,
       std::nullopt, 0},
      {"21 incomplete pieces", twentyOne, 0, "bad inv", false, std::nullopt, 0},
      {"20 incomplete pieces, then the last", twenty, 0, "", false, std::nullopt, 0},
      {"frames of other types without end", noise, 0, "bad inv", false, std::nullopt, 0},
  };
  int sessions = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    peer.Script(k.script);
    fork_->SetRank(valid3_, k.rank3);
    const int before = peer.getdata();
    const service::SplitProbe p = rb_->probeSplit(peer.did(), 8);
    EXPECT_EQ(p.err.Message(), k.err);
    EXPECT_EQ(p.theirsWins, k.theirs);
    EXPECT_EQ(p.splitHeight, k.at);
    // A scripted block may be read before the request for it has been counted.
    if (k.getdata > 0) {
      EXPECT_TRUE(peer.AwaitGetdata(before + k.getdata));
    }
    EXPECT_EQ(peer.getdata() - before, k.getdata);
    EXPECT_EQ(peer.sessions(), ++sessions);
  }
  EXPECT_EQ(s_->tipH(), 6u);

  // The target's table entry, and the node that answers there.
  const std::string nobody = blockchain::handletest::DID(78);
  EXPECT_EQ(rb_->probeSplit(nobody, 8).err.Message(),
            "no address for " + utils::Short(nobody) + " in our table");
  EXPECT_EQ(rb_->probeSplit(stranger, 8).err.Message(), "answered as another node");
  EXPECT_EQ(impostor.getblocks(), 0);
}

TEST_F(RivalBranches, ForkOpeningWeighsOursTheOfferedAndTheCachedSiblings) {
  const BlockPtr offered3 = PassiveOn(*two_, 2);
  const common::Hash tip = s_->tipHash();
  struct Case {
    std::string name;
    BlockPtr b;
    std::string err;
  } cases[] = {
      {"not on our block below", PassiveOn(*PassiveOn(*At(1), 9)),
       "split at H_2 not compared (first block offered H_3): not switched"},
      {"no own block there", PassiveOn(*s_->Latest()), "no own block at H_6"},
      {"ours the best", offered3, blockchain::ErrOursMoreBeautiful().Message()},
  };
  fork_->SetRank(ours3_, 5);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rb_->forkOpen(k.b, "B").Message(), k.err);
  }
  EXPECT_TRUE(rb_->forkOpen(offered3, "B").Is(blockchain::ErrOursMoreBeautiful()));
  fork_->SetRank(ours3_, 0);

  // A cached sibling beats both: parked, then followed from the cache.
  fork_->SetRank(offered3, 2);
  fork_->SetRank(valid3_, 3);
  s_->rivals.noteCached(valid3_, 5);
  const brova::Error parked = rb_->forkOpen(offered3, "B");
  EXPECT_TRUE(parked.Is(service::errCachedMoreBeautiful())) << parked.Message();
  EXPECT_EQ(s_->tipHash(), tip);
  rb_->followPreferred();
  EXPECT_EQ(s_->tipH(), 3u);
  EXPECT_EQ(s_->tipHash(), BlockHash(*valid3_));
  EXPECT_TRUE(log_.Has("_SYNC_ done success from H_5 to H_3, theirs won, cache")) << log_.All();
  EXPECT_EQ(rec_.Calls(), std::vector<std::string>{"selfRevReset 3 syncing=false"});
  EXPECT_FALSE(rb_->takePrefer());

  // The offered block best: fork choice takes it.
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, PassiveOn(*valid3_, 4)));
  ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));
  fork_->SetRank(valid4_, 1);
  const brova::Error taken = rb_->forkOpen(valid4_, "B");
  EXPECT_FALSE(taken) << taken.Message();
  EXPECT_EQ(s_->tipHash(), BlockHash(*valid4_));
}

TEST_F(RivalBranches, ALookDownInWhichTheLowerChainWinsHoldsTheSyncingFlag) {
  synctest::SyncPeer peer(kPeerIP, 33);
  peer.Serve({At(1), two_, valid3_, valid4_});
  fork_->SetRank(valid3_, 1);
  // The cached chain does not join ours: the look-down syncs from the node.
  const service::Blocks cached = {PassiveOn(*PassiveOn(*At(1), 9))};
  const brova::Error err = rb_->lookDown(peer.did(), 4, kPeerIP + ":17939", cached);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(s_->tipH(), 4u);
  EXPECT_EQ(s_->tipHash(), BlockHash(*valid4_));
  EXPECT_EQ(peer.sessions(), 1);
  // Raised while the lower chain was taken, lowered once at the end.
  EXPECT_EQ(rec_.Calls(), std::vector<std::string>{"selfRevReset 4 syncing=true"});
  EXPECT_FALSE(s_->isSyncing());
  EXPECT_FALSE(rb_->looking());
  EXPECT_FALSE(rb_->stopped());
  EXPECT_TRUE(log_.Has("_SYNC_ done success from H_5 to H_4, theirs won, communication"))
      << log_.All();
}

// A branch marked lost keeps its winners taken up while our tip stands; once our chain holds
// that very block at its height under a new tip, the same clock block is ours again.
TEST_F(RivalBranches, AWinnerThatBecameOursIsOursUnderTheNewTip) {
  const utils::BlsSign a = FixedKey(0xa1);
  const BlockPtr rival5 = PassiveOn(*At(4), 7);
  const std::shared_ptr<ClockBlock> cb = CB(rival5, a, a);
  rb_->noteBranchLost(a.DID(), 5);
  EXPECT_TRUE(rb_->noteWinner(*cb, s_->Latest()));
  EXPECT_TRUE(rb_->noteWinner(*cb, s_->Latest()));
  ASSERT_TRUE(blockchain::RollbackTo(*s_->chain, 4));
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, rival5));
  ASSERT_EQ(s_->tipHash(), BlockHash(*rival5));
  EXPECT_FALSE(rb_->noteWinner(*cb, s_->Latest()));
  EXPECT_TRUE(starter_.Asks().empty());
}

}  // namespace
