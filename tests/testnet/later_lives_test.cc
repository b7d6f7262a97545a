// Later lives on a real service of the test network, whose founders' key the fixture holds:
// the life of an H_1, the first block of an expecting sync, the clock-block and signed-payload
// triggers with their hourly ask (driven by a test clock), and the leftover file at start.
// The triggers start their syncs through a recording starter.
#include "service/sync/later_lives.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/base/timing.h"
#include "service/net/consensus_records.h"
#include "service/net/envelope.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/sync/recording_starter.h"
#include "testnet/genesis_key.h"
#include "utils/bls.h"
#include "utils/short_form.h"

#ifndef VIMO_TEST_NETWORK
#error "the later-life test is built in the test-network tree only"
#endif

namespace {

using blockchain::Block;
using blockchain::BlockHash;
using blockchain::BlockPtr;
using blockchain::ClockBlock;
using servicetest::LogLines;
using service::Service;

constexpr int64_t kSec = 1'000'000'000;
// Our chain's H_1 stamp, in nanoseconds.
constexpr int64_t kOurStart = 1'800'000'000 * kSec;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

utils::BlsSign FixedKey(uint64_t n) {
  return utils::BlsSign(brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(n)));
}

int64_t Ns(service::timing::Id id) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(service::timing::Of(id)).count();
}

// An active H_1 on `genesis` with an empty payload by `by`, signed by `signer` (none: unsigned).
BlockPtr H1(const Block& genesis, const utils::BlsSign& by, const utils::BlsSign* signer,
            int64_t stamp) {
  auto b = std::make_shared<Block>();
  b->Payload = std::make_shared<blockchain::Payload>();
  b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
  *b->Header = *blockchain::ActiveHeader(1, *b->Payload, by.DID(), stamp, BlockHash(genesis));
  if (signer != nullptr) b->Signature = *signer->Sign(View(BlockHash(*b->Header)));
  return b;
}

// A passive block one height spacing after `prev`.
BlockPtr Next(const Block& prev) {
  auto b = std::make_shared<Block>();
  *b->Header = blockchain::PassiveHeader(prev.Head().Height + 1,
                                         prev.Head().Timestamp + Ns(service::timing::kHeightSpacing),
                                         BlockHash(prev), blockchain::Genesis_NodeID());
  return b;
}

using Starter = synctest::RecordingStarter;

class LaterLives : public ::testing::Test {
 protected:
  // A service on the genesis key (a member of every row); `height` blocks on our founder's
  // H_1 (none: genesis only).
  void Make(uint32_t height) {
    testnet::UseGenesisKey(keys_);
    service::Service::Options o = servicetest::Options(keys_, /*full=*/true, &clock_);
    o.rounds = false;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    genesis_ = s_->Latest();
    lives_ = std::make_unique<service::LaterLives>(*s_, starter_);
    if (height == 0) return;
    own1_ = H1(*genesis_, founder_, &founder_, kOurStart);
    ASSERT_TRUE(blockchain::Append_Block(*s_->chain, own1_));
    for (uint32_t h = 2; h <= height; ++h) {
      ASSERT_TRUE(blockchain::Append_Block(*s_->chain, Next(*s_->Latest())));
    }
    ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));
  }
  void TearDown() override {
    if (s_) s_->Stop();
  }

  // A clock block from `from` of a block at height h whose chain started `later` after ours,
  // stamped in seconds when `inSeconds`; signed by `from` unless `unsigned_`.
  std::shared_ptr<ClockBlock> CB(const utils::BlsSign& from, uint32_t h, int64_t later,
                                 bool inSeconds = false, bool unsigned_ = false) {
    const int64_t stamp = kOurStart + later + int64_t{h - 1} * Ns(service::timing::kHeightSpacing);
    auto nb = std::make_shared<Block>();
    *nb->Header = blockchain::PassiveHeader(h, stamp, {}, blockchain::Genesis_NodeID());
    auto cb = std::make_shared<ClockBlock>();
    cb->NewBlock = nb;
    cb->Header->NodeID = from.DID();
    cb->Header->Address = "127.0.77.3:17939";
    cb->Header->Height = h;
    cb->Header->NewBlockHash = BlockHash(*nb);
    cb->Header->Timestamp = inSeconds ? stamp / kSec : stamp;
    cb->Header->IsFull = true;
    cb->Header->Version = blockchain::kVersion;
    if (!unsigned_) cb->Signature = *from.Sign(View(*BlockHash(*cb)));
    return cb;
  }

  servicetest::Home home_;
  servicetest::Keys keys_{false};
  brova::TestClock clock_;
  LogLines log_;
  Starter starter_;
  const utils::BlsSign founder_{testnet::GenesisKey()};
  std::shared_ptr<Service> s_;
  std::unique_ptr<service::LaterLives> lives_;
  BlockPtr genesis_, own1_;
};

TEST_F(LaterLives, TheLifeOfABlock) {
  ASSERT_NO_FATAL_FAILURE(Make(3));
  ASSERT_TRUE(blockchain::IsFounder(founder_.DID()));
  const utils::BlsSign other = FixedKey(0x0e1);
  auto elsewhere = std::make_shared<Block>();
  *elsewhere->Header = *genesis_->Header;
  elsewhere->Header->Timestamp += 1;
  struct Case {
    std::string name;
    BlockPtr b;
    int life;
  } cases[] = {
      {"our own H_1", own1_, 0},
      {"the founder's later H_1", H1(*genesis_, founder_, &founder_, kOurStart + kSec), 1},
      {"the founder's H_1 unsigned", H1(*genesis_, founder_, nullptr, kOurStart + kSec), -1},
      {"an H_1 by another node", H1(*genesis_, other, &other, kOurStart + kSec), -1},
      {"the founder's H_1 on another genesis",
       H1(*elsewhere, founder_, &founder_, kOurStart + kSec), -1},
      {"a block at height 2", Next(*own1_), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(service::lifeOf(*s_, k.b), k.life);
    EXPECT_EQ(s_->fork->lifeOf(k.b), k.life);
  }
  // onOurChain: a child of the tip, and one two above it.
  const BlockPtr child = Next(*s_->Latest());
  EXPECT_TRUE(service::onOurChain(*s_, child, s_->Latest()));
  EXPECT_FALSE(service::onOurChain(*s_, Next(*child), s_->Latest()));
}

TEST_F(LaterLives, TheFirstBlockOfAnExpectingSync) {
  ASSERT_NO_FATAL_FAILURE(Make(5));
  const service::LifeExpect want{9, kOurStart, false};
  const BlockPtr later = H1(*genesis_, founder_, &founder_, kOurStart + kSec);
  // Not expecting: anything passes.
  EXPECT_FALSE(lives_->lifeFirstBlock(Next(*s_->Latest())));

  lives_->setLifeWant(want);
  const brova::Error five = lives_->lifeFirstBlock(s_->Latest());
  EXPECT_EQ(five.Message(), "never followed: not a chain's start (first block H_5)");
  EXPECT_TRUE(five.Is(service::errNotOurs()));
  // Spent by that block: the next is not judged by it.
  EXPECT_FALSE(lives_->lifeFirstBlock(s_->Latest()));

  lives_->setLifeWant(want);
  EXPECT_FALSE(lives_->lifeFirstBlock(later));
  lives_->setLifeWant(want);
  EXPECT_EQ(lives_->lifeFirstBlock(own1_).Message(),
            "never followed: not a later life of our founders");
  lives_->setLifeWant(want);
  lives_->setLifeWant(std::nullopt);
  EXPECT_FALSE(lives_->lifeFirstBlock(own1_));
}

TEST_F(LaterLives, WithoutAnOwnH1TheFirstBlockMustBeOurFoundersStart) {
  ASSERT_NO_FATAL_FAILURE(Make(0));
  auto elsewhere = std::make_shared<Block>();
  *elsewhere->Header = *genesis_->Header;
  elsewhere->Header->Timestamp += 1;
  const utils::BlsSign other = FixedKey(0x0e2);
  const service::LifeExpect want{1, kOurStart, true};
  struct Case {
    std::string name;
    BlockPtr b;
    std::string err;
  } cases[] = {
      {"on another genesis", H1(*elsewhere, founder_, &founder_, kOurStart),
       "never followed: its H_1 is not our founders'"},
      {"by another node", H1(*genesis_, other, &other, kOurStart),
       "never followed: its H_1 is not our founders'"},
      {"unsigned", H1(*genesis_, founder_, nullptr, kOurStart),
       "never followed: its H_1 is not our founders'"},
      {"our founder's", H1(*genesis_, founder_, &founder_, kOurStart), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lives_->setLifeWant(want);
    EXPECT_EQ(lives_->lifeFirstBlock(k.b).Message(), k.err);
  }
}

TEST_F(LaterLives, AClockBlockOfALaterChainAsksItsSenderOnceAnHour) {
  ASSERT_NO_FATAL_FAILURE(Make(6));
  const BlockPtr tip = s_->Latest();
  const int64_t gap = Ns(service::timing::kLaterLifeGap);
  const utils::BlsSign a = FixedKey(0xa11), b = FixedKey(0xb22);
  const std::string line = brova::Sprintf(
      "_LIFE_ H:6 %s's CB H_6 implies a chain started %.0f min after ours — asking it",
      utils::Short(a.DID()), static_cast<double>(gap) / 60e9);

  // Just short of the gap, in either unit of stamp: nothing.
  lives_->noteLaterLife(*CB(a, 6, gap - kSec), tip);
  lives_->noteLaterLife(*CB(a, 6, gap - kSec, /*inSeconds=*/true), tip);
  // An unsigned copy naming a: nothing, and a's hour is not spent.
  lives_->noteLaterLife(*CB(a, 6, gap, false, /*unsigned_=*/true), tip);
  EXPECT_TRUE(starter_.Asks().empty());
  EXPECT_FALSE(log_.Has("_LIFE_")) << log_.All();

  // At the gap, stamped in seconds: one ask.
  lives_->noteLaterLife(*CB(a, 6, gap, /*inSeconds=*/true), tip);
  ASSERT_EQ(starter_.Asks().size(), 1u);
  EXPECT_EQ(log_.With(line).size(), 1u) << log_.All();
  const service::GuardedAsk ask = starter_.Asks()[0];
  EXPECT_EQ(ask.node, a.DID());
  EXPECT_EQ(ask.target, 6u);
  EXPECT_EQ(ask.hint, "127.0.77.3:17939");
  EXPECT_FALSE(ask.winner);
  ASSERT_TRUE(ask.life);
  EXPECT_EQ(ask.life->h, 6u);

  // Within the hour a asks nothing more; b does; after it a asks again.
  lives_->noteLaterLife(*CB(a, 6, gap), tip);
  EXPECT_EQ(starter_.Asks().size(), 1u);
  lives_->noteLaterLife(*CB(b, 5, gap + 10 * kSec), tip);
  EXPECT_EQ(starter_.Asks().size(), 2u);
  clock_.Advance(service::timing::Of(service::timing::kLifeAskWindow));
  lives_->noteLaterLife(*CB(a, 6, gap), tip);
  EXPECT_EQ(starter_.Asks().size(), 3u);

  // One instant in either unit starts the chain at one time.
  EXPECT_EQ(service::chainStartNs(kOurStart / kSec + 300, 4),
            service::chainStartNs(kOurStart + 300 * kSec, 4));
}

TEST_F(LaterLives, ASignedPayloadOfALowerChainAsksItsSigner) {
  ASSERT_NO_FATAL_FAILURE(Make(70));
  ASSERT_TRUE(s_->actsAsWQM());
  const uint32_t tipH = s_->tipH();
  const int64_t gap = Ns(service::timing::kLaterLifeGap);
  const int64_t spacing = Ns(service::timing::kHeightSpacing);
  const utils::BlsSign signer = FixedKey(0x5167);
  // A SIGNED at label h of a chain started `later` after ours, signed by `by`.
  const auto signedAt = [&](uint32_t h, int64_t later, const utils::BlsSign& by) {
    service::FinalizedPayload fp;
    fp.Payload = std::make_shared<blockchain::Payload>();
    fp.Payload->Height = h;
    fp.Payload->Hash = *blockchain::PayloadHash(*fp.Payload);
    fp.PrevHash[0] = 0x42;
    fp.FinalizerNodeID = signer.DID();
    fp.Timestamp = kOurStart + later + int64_t{h - 1} * spacing;
    const blockchain::BlockHeader header = *blockchain::ActiveHeader(
        h + 1, *fp.Payload, fp.FinalizerNodeID, fp.Timestamp, fp.PrevHash);
    fp.Signature = *by.Sign(View(BlockHash(header)));
    service::UDPMessage m;
    m.Type = std::string(service::net::types::kSigned);
    m.Data = brova::json::RawJSON(brova::json::Encode(fp));
    m.Height = h;
    return m;
  };
  service::UDPMessage undecodable;
  undecodable.Type = std::string(service::net::types::kSigned);
  undecodable.Data = brova::json::RawJSON(R"({"payload":7})");
  undecodable.Height = 1;
  struct Case {
    std::string name;
    service::UDPMessage m;
    size_t asks;
  } cases[] = {
      {"59 heights below our tip", signedAt(tipH - 59, gap, signer), 0},
      {"a chain started just after ours", signedAt(tipH - 60, gap - kSec, signer), 0},
      {"a signature not the signer's", signedAt(tipH - 60, gap, FixedKey(0x5168)), 0},
      {"undecodable", undecodable, 0},
      {"60 below, an hour later, signed", signedAt(tipH - 60, gap, signer), 1},
      {"the same signer again", signedAt(tipH - 61, gap, signer), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lives_->noteLowerWQ(k.m);
    EXPECT_EQ(starter_.Asks().size(), k.asks);
  }
  const std::string line = brova::Sprintf(
      "_LIFE_ H:%d a WQM here and in a lower chain's WQ (SIGNED H_%d by %s) — asking it", tipH,
      tipH - 60, utils::Short(signer.DID()));
  EXPECT_EQ(log_.With(line).size(), 1u) << log_.All();
  const service::GuardedAsk ask = starter_.Asks().at(0);
  EXPECT_EQ(ask.node, signer.DID());
  EXPECT_EQ(ask.target, tipH - 60);
  EXPECT_TRUE(ask.hint.empty());
  ASSERT_TRUE(ask.life);
}

TEST_F(LaterLives, TheLeftoverUnpullableListIsDeletedAtStart) {
  const std::string path = home_.state() + "/unpullable.txt";
  std::ofstream(path) << "x\n";
  ASSERT_NO_FATAL_FAILURE(Make(0));
  EXPECT_FALSE(std::ifstream(path).good());
  EXPECT_EQ(log_.With("_SYNC_ unpullable.txt deleted: the unpullable list is gone").size(), 1u);
  service::removeUnpullableFile();
  EXPECT_EQ(log_.With("_SYNC_ unpullable.txt deleted").size(), 1u);
}

}  // namespace
