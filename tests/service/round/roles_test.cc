// The payload roles of the worker queue on a real service and chain, with the queue set by
// the test: the commit stamp, the organizer's one freeze per label, the committer's commit
// and hand-over, and the signer's choice of payload with the record it sends.
#include "service/round/roles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/net/consensus_records.h"
#include "service/net/envelope.h"
#include "service/service_test_util.h"
#include "testing/log_capture.h"
#include "utils/short_form.h"

namespace {

using blockchain::BlockPtr;
using blockchain::Payload;
using service::FinalizedPayload;
using service::Service;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// The lines that start with `tag`.
std::vector<std::string> Tagged(testutil::Capture& log, std::string_view tag) {
  std::vector<std::string> out;
  for (const std::string& l : log.At()) {
    if (l.starts_with(tag)) out.push_back(l);
  }
  return out;
}

// The signature of the record verifies over the active header a verifier rebuilds.
void ExpectVerifies(const FinalizedPayload& r, uint32_t height, const std::string& did) {
  ASSERT_TRUE(r.Payload);
  auto header = blockchain::ActiveHeader(height, *r.Payload, r.FinalizerNodeID, r.Timestamp,
                                         r.PrevHash);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(r.FinalizerNodeID, did);
  EXPECT_FALSE(utils::VerifyStrofPublic(did, View(blockchain::BlockHash(*header)), r.Signature));
}

class RolesTest : public testing::Test {
 protected:
  void SetUp() override {
    service::Seams seams;
    seams.pkFull = [](Service&, const std::string&) { return true; };
    seams.packOrganize = [this](Service&, const BlockPtr& tip) -> std::optional<Payload> {
      rec_.Note("pack " + std::to_string(tip->Head().Height));
      return packed_;
    };
    seams.commitOrganized = [this](Service&, Payload& p, const std::string& committer,
                                   const common::Hash& prev) -> brova::Error {
      rec_.Note("commit " + std::to_string(p.Height) + (prev == expectPrev_ ? " on prev" : " elsewhere"));
      if (commitErr_) return commitErr_;
      p.CommitterID = committer;
      p.Hash = common::Hash{};
      return brova::Error();
    };
    seams.orgTake = [this](Service&, const std::shared_ptr<Payload>& p, bool own,
                           const std::string& from) {
      rec_.Note("take " + std::to_string(p->Height) + (own ? " own" : " theirs") + " from '" +
                from + "' rows " + std::to_string(p->Nodes.size()));
      taken_ = p;
    };
    seams.orgHeld = [this](Service&, uint32_t label) {
      rec_.Note("held " + std::to_string(label));
      return held_;
    };
    seams.graduate = [this](Service&, const BlockPtr& tip, const std::shared_ptr<Payload>& p) {
      rec_.Note("graduate " + std::to_string(tip->Head().Height) + (p ? " held" : " none"));
    };
    seams.addOwnOrgSig = [this](Service&, uint32_t target, const service::DIDs& row, uint32_t h,
                                const common::Hash& hc) {
      rec_.Note("ownsig " + std::to_string(target) + " over " + std::to_string(h) +
                (hc == blockchain::HC(h, row) ? " hc ok" : " hc wrong"));
      return true;
    };
    seams.committerRow = [this](Service&, uint32_t) -> brova::Result<service::DIDs> {
      return service::DIDs{self()};
    };
    seams.lapOwn = [this](Service&, brova::ByteView, const std::string&,
                          const service::UDPMessage& m) {
      std::lock_guard lock(sentMu_);
      sent_.push_back(m);
    };
    // The test drives the queue's roles itself: no rounds of the service's own.
    seams.startRound = [](service::Service&, int64_t) {};
    s_ = servicetest::Build(keys_, true, std::move(seams), &clock_);
    ASSERT_TRUE(s_);
    s_->t2StartNs = kT2;
  }

  std::string self() const { return s_->NodeID(); }

  // Rows 0, 1, 2 of the queue: this node in those marked.
  void SetQueue(bool r0, bool r1, bool r2) {
    const std::string other(256, 'a');
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue.clear();
    for (bool in : {r0, r1, r2}) {
      s_->chain->WorkerQueue.push_back(blockchain::Pairs(in ? service::DIDs{other, self()} : service::DIDs{other}));
    }
  }

  std::vector<service::UDPMessage> Sent() {
    std::lock_guard lock(sentMu_);
    return sent_;
  }

  static constexpr int64_t kT2 = 1'735'689'620'123'456'789;

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  servicetest::Recorder rec_;
  std::optional<Payload> packed_;
  brova::Error commitErr_;
  common::Hash expectPrev_{};
  std::shared_ptr<Payload> held_;
  std::shared_ptr<Payload> taken_;
  std::mutex sentMu_;
  std::vector<service::UDPMessage> sent_;  // guarded by sentMu_
  std::shared_ptr<Service> s_;
};

TEST(CommitStamp, SixtySecondsAheadRoundedHalfUpToTheMillisecond) {
  constexpr int64_t B = 1'735'689'600'000'000'000;
  constexpr int64_t Ahead = B + 60'000'000'000;
  const struct {
    int64_t base, want;
  } cases[] = {
      {B, Ahead},
      {B + 123'000'000, Ahead + 123'000'000},
      {B + 123'499'999, Ahead + 123'000'000},  // below the half: down
      {B + 123'500'000, Ahead + 124'000'000},  // the half: up
      {B + 123'999'999, Ahead + 124'000'000},
      {B + 999'500'000, Ahead + 1'000'000'000},  // carries into the next second
      {0, 60'000'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(service::commitStamp(c.base), c.want) << c.base;
}

TEST_F(RolesTest, CommitStampTakesTheRoundsConsensusTimeElseTime2Start) {
  const BlockPtr tip = s_->Latest();
  const common::Hash tipHash = blockchain::BlockHash(*tip);
  // One passive clock-block stamp: the reading is 8 s (the passive lead) past it.
  constexpr int64_t stamp = 1'735'689'600'000'500'000;
  const struct {
    const char* name;
    bool reading;
    bool roundOnTip;
    int64_t want;
  } cases[] = {
      {"consensus time of a round on this tip", true, true, 1'735'689'668'001'000'000},
      {"a round on another tip", true, false, 1'735'689'680'123'000'000},
      {"a round on this tip without readings", false, true, 1'735'689'680'123'000'000},
  };
  for (const auto& c : cases) {
    if (c.reading) s_->netClock.noteGlobalTimestamp(std::string(256, 'b'), 1, stamp, 0);
    s_->netClock.rollGlobalTimestamp();
    common::Hash other = tipHash;
    other[0] ^= 1;
    service::NetClock::Tip at;
    at.hash = c.roundOnTip ? tipHash : other;
    s_->netClock.noteRoundMB(at);
    EXPECT_EQ(service::commitPayload(*s_, tip).Timestamp, c.want) << c.name;
    s_->netClock.rollGlobalTimestamp();  // the next case starts without readings
  }
}

TEST_F(RolesTest, TheOrganizerPacksOncePerLabel) {
  Payload p;
  p.TXs.push_back(blockchain::TX{});
  p.Nodes.emplace_back().ID = std::string(256, 'c');
  p.Attrs = {blockchain::Attr::REGISTRATION};
  packed_ = p;
  const BlockPtr tip = s_->Latest();

  SetQueue(true, true, false);  // not in WQ[2]
  service::freezeOrganize(*s_, tip);
  EXPECT_EQ(rec_.Count("pack 0"), 0u);

  SetQueue(false, false, true);
  service::freezeOrganize(*s_, tip);
  service::freezeOrganize(*s_, tip);  // a second Time_2 on the same tip finds it frozen
  EXPECT_EQ(rec_.Count("pack 0"), 1u);
  {
    std::lock_guard lock(s_->ddFrozen.mu);
    EXPECT_EQ(s_->ddFrozen.byLabel.size(), 1u);
    EXPECT_TRUE(s_->ddFrozen.byLabel.contains(2));
  }

  // One round later the committer finds the packing for its label, without the log line,
  // also when the same step froze the next label first (a node in WQ[1] and WQ[2]).
  testutil::Capture log(5);
  const BlockPtr next = servicetest::NextBlock(*s_);
  service::freezeOrganize(*s_, next);
  EXPECT_EQ(rec_.Count("pack 1"), 1u);
  const Payload committed = service::commitPayload(*s_, next);
  EXPECT_EQ(committed.Height, 2u);
  EXPECT_EQ(committed.Nodes.size(), 1u);
  EXPECT_EQ(committed.TXs.size(), 1u);
  EXPECT_EQ(committed.Attrs, p.Attrs);
  EXPECT_TRUE(Tagged(log, "_ORGANIZE_").empty());
  // On the tip itself the label is another one: nothing packed for it.
  EXPECT_TRUE(service::commitPayload(*s_, tip).Nodes.empty());
  EXPECT_EQ(Tagged(log, "_ORGANIZE_"), std::vector<std::string>{
      "_ORGANIZE_ H:1 no organization packed for this label (DD-sigs only)"});
}

TEST_F(RolesTest, TheCommitterCommitsAndHandsItsPayloadToAdoption) {
  const BlockPtr tip = s_->Latest();
  expectPrev_ = blockchain::BlockHash(*tip);
  Payload twice;  // one row item twice: the sections refuse it
  twice.Nodes.resize(2);
  twice.Nodes[0].ID = twice.Nodes[1].ID = std::string(256, 'd');
  twice.Attrs = {blockchain::Attr::REGISTRATION, blockchain::Attr::REGISTRATION};
  const struct {
    const char* name;
    std::optional<Payload> frozen;  // frozen for label 1
    brova::Error commitErr;
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // of "_ORGANIZE_", "_SECTION_" and "committer:"
  } cases[] = {
      {"nothing frozen: an empty payload", std::nullopt, {},
       {"commit 1 on prev", "take 1 own from '' rows 0"},
       {"_ORGANIZE_ H:1 no organization packed for this label (DD-sigs only)"}},
      {"the commit fails", std::nullopt, brova::Error::New("no key"),
       {"commit 1 on prev"},
       {"_ORGANIZE_ H:1 no organization packed for this label (DD-sigs only)", "committer: no key"}},
      {"inconsistent sections", twice, {}, {}, {"_SECTION_ H:1 committer: own payload not sent: "}},
  };
  SetQueue(false, true, false);
  for (const auto& c : cases) {
    rec_.Clear();
    commitErr_ = c.commitErr;
    {
      std::lock_guard lock(s_->ddFrozen.mu);
      s_->ddFrozen.byLabel.clear();
      if (c.frozen) s_->ddFrozen.byLabel.emplace(1, c.frozen);
    }
    testutil::Capture log(5);
    service::commitAndSend(*s_, tip);
    EXPECT_EQ(rec_.Calls(), c.calls) << c.name;
    std::vector<std::string> lines;
    for (const std::string& l : log.At()) {
      if (l.starts_with("_ORGANIZE_") || l.starts_with("committer:")) lines.push_back(l);
      // The section error and the content dump vary: compare up to the error.
      if (l.starts_with("_SECTION_")) lines.push_back(l.substr(0, c.lines.back().size()));
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
  // The empty commitle carries the committer and the stamp of the round.
  ASSERT_TRUE(taken_);
  EXPECT_EQ(taken_->CommitterID, self());
  EXPECT_EQ(taken_->Timestamp, 1'735'689'680'123'000'000);

  // Not in WQ[1]: nothing at all.
  rec_.Clear();
  SetQueue(true, false, true);
  service::commitAndSend(*s_, tip);
  EXPECT_TRUE(rec_.Calls().empty());
}

TEST_F(RolesTest, SignPayload) {
  const common::Hash prev = blockchain::BlockHash(*s_->Latest());
  // No payload: neither signature nor stamp.
  auto none = service::signPayload(*s_, nullptr, 1, prev);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->PrevHash, prev);
  EXPECT_EQ(none->FinalizerNodeID, self());
  EXPECT_FALSE(none->Payload);
  EXPECT_TRUE(none->Signature.empty());
  EXPECT_EQ(none->Timestamp, 0);

  // The payload's stamp, else the Time_2 start.
  for (int64_t stamp : {int64_t{0}, int64_t{1'735'689'700'000'000'000}}) {
    auto p = std::make_shared<Payload>();
    p->Timestamp = stamp;
    auto r = service::signPayload(*s_, p, 1, prev);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Timestamp, stamp != 0 ? stamp : kT2);
    ExpectVerifies(*r, 1, self());
  }
}

TEST_F(RolesTest, TheSignerSignsTheHeldPayloadElseItsOwnElseAnEmptyOne) {
  // Blocks 1 and 2 stored; the signer's round is on tip 2, or on a block 2 of another chain.
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
  const BlockPtr stored = s_->Latest();
  const BlockPtr offChain = blockchain::handletest::Passive(*stored, 7);
  offChain->Header->Height = 2;
  offChain->Header->PrevHash[0] ^= 1;
  SetQueue(true, false, false);
  expectPrev_ = stored->Head().PrevHash;

  auto heldPayload = std::make_shared<Payload>();
  heldPayload->Height = 2;
  heldPayload->CommitterID = std::string(256, 'e');
  heldPayload->TXs.resize(2);
  const std::string me = utils::Short(self());
  const struct {
    const char* name;
    BlockPtr tip;
    std::shared_ptr<Payload> held;
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // "_OWNORGANIZED_", "_NOOWNPAYLOAD_"
    std::string committer;
    size_t msgs;
  } cases[] = {
      {"held", stored, heldPayload, {"held 2", "graduate 2 held"}, {}, heldPayload->CommitterID, 2},
      {"own", stored, nullptr,
       {"held 2", "graduate 2 none", "ownsig 2 over 0 hc ok", "commit 2 on prev"},
       {"_OWNORGANIZED_ H:2 " + me + " proved its own attendance over H_0",
        "_OWNORGANIZED_ H:2 " + me + " committed its own payload (its committer turn missed)"},
       self(), 0},
      {"off the stored chain", offChain, nullptr, {"held 2", "graduate 2 none"},
       {"_NOOWNPAYLOAD_ H:3 " + me + " signs without its own dd-sig: ownOrganized failed — WQ rows disagree"},
       "", 0},
  };
  for (const auto& c : cases) {
    rec_.Clear();
    {
      // Each case is another round: signing twice for one label would forfeit it.
      std::lock_guard lock(s_->mu);
      s_->finalizedPool.clear();
      std::lock_guard by(s_->finalizedBy.mu);
      s_->finalizedBy.digest.clear();
      s_->finalizedBy.forfeited.clear();
    }
    {
      std::lock_guard lock(sentMu_);
      sent_.clear();
    }
    held_ = c.held;
    testutil::Capture log(5);
    service::signAndSend(*s_, c.tip);
    EXPECT_EQ(rec_.Calls(), c.calls) << c.name;
    std::vector<std::string> lines = Tagged(log, "_OWNORGANIZED_");
    for (const std::string& l : Tagged(log, "_NOOWNPAYLOAD_")) lines.push_back(l);
    EXPECT_EQ(lines, c.lines) << c.name;

    // Sent as SIGNED with the label as height; the record verifies and is the pool's.
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].Type, "SIGNED");
    EXPECT_EQ(sent[0].Height, 2u);
    auto r = brova::json::Decode<FinalizedPayload>(sent[0].Data.text());
    ASSERT_TRUE(r.has_value()) << c.name;
    ExpectVerifies(*r, 3, self());
    EXPECT_EQ(r->PrevHash, blockchain::BlockHash(*c.tip));
    EXPECT_EQ(r->Payload->Height, 2u);
    EXPECT_EQ(r->Payload->CommitterID, c.committer) << c.name;
    EXPECT_EQ(r->Payload->Hash, *blockchain::PayloadHash(*r->Payload));
    {
      std::lock_guard lock(s_->mu);
      ASSERT_TRUE(s_->finalizedPool.contains(self())) << c.name;
      EXPECT_EQ(s_->finalizedPool.at(self())->Signature, r->Signature);
    }
    EXPECT_EQ(Tagged(log, "_PICK_"),
              std::vector<std::string>{brova::Sprintf(
                  "_PICK_ H:2 signer %s signed %x (committer %s, msgs %d) holding 0 committed", me,
                  brova::Bytes(r->Payload->Hash.begin(), r->Payload->Hash.begin() + 4),
                  utils::Short(c.committer), c.msgs)})
        << c.name;
  }
  // The held payload is shared with the adoption: it was signed as a copy.
  EXPECT_EQ(heldPayload->Hash, common::Hash{});
}

}  // namespace
