// The payload roles of the worker queue on a real service and chain, with the queue set by
// the test: the commit stamp, the organizer's one freeze per label, the committer's commit
// and hand-over, and the signer's choice of payload with the record it hands to the lap
// relay. What packing finds and graduation is asked of the fork judgement, which is not built,
// comes from the test's own object.
#include "service/round/roles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/net/consensus_records.h"
#include "service/net/envelope.h"
#include "service/organizer_test_util.h"
#include "service/relay/lap_relay.h"
#include "service/round/organized.h"
#include "service/service_test_util.h"
#include "service/sync/no_fork_judgement.h"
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

// What the roles ask of the fork judgement, which is not built: the kept-record replay's
// payload, where packing looks first (so the test's answer is what the organizer packs),
// recorded.
class RolesFork : public service::NoForkJudgement {
 public:
  explicit RolesFork(servicetest::Recorder& rec) : rec_(rec) {}
  std::optional<Payload> replayChunkPayload(const BlockPtr& tip) override {
    rec_.Note("pack " + std::to_string(tip->Head().Height));
    std::lock_guard lock(mu_);
    return packed_;
  }
  void Pack(std::optional<Payload> p) {
    std::lock_guard lock(mu_);
    packed_ = std::move(p);
  }

 private:
  servicetest::Recorder& rec_;
  std::mutex mu_;
  std::optional<Payload> packed_;  // guarded by mu_
};

class RolesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test drives the queue's roles itself: no rounds of the service's own.
    service::Service::Options o = servicetest::Options(keys_, true, &clock_);
    o.rounds = false;
    fork_ = std::make_shared<RolesFork>(rec_);
    o.fork = fork_;
    s_ = servicetest::Build(std::move(o));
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

  // A consensus time for the round whose Time_2 saw the tip `on`: one passive clock-block
  // stamp of the registered full server kReader (the reading is 8 s, the passive lead, past it).
  void Reading(const common::Hash& on) {
    s_->netClock.noteGlobalTimestamp(kReader, 1, kStamp, 0);
    s_->netClock.rollGlobalTimestamp();
    service::NetClock::Tip at;
    at.hash = on;
    s_->netClock.noteRoundMB(at);
    ASSERT_NE(s_->netClock.consensusNTP(on), 0);
  }
  // The commits of this node that are held (committedPool) or were filed (the commit memo),
  // emptied for the next case.
  void ForgetCommits() {
    {
      std::lock_guard lock(s_->orgs.mu);
      s_->orgs.m.clear();
    }
    {
      std::lock_guard lock(s_->orgs.signedMemo.mu);
      s_->orgs.signedMemo.m.clear();
    }
    std::lock_guard lock(s_->mu);
    s_->committedPool.clear();
  }
  // The commit memo's entries: the label and the text of each own commit.
  std::vector<service::SignedTuple> Commits() {
    std::lock_guard lock(s_->orgs.signedMemo.mu);
    std::vector<service::SignedTuple> out;
    for (const auto& [sig, t] : s_->orgs.signedMemo.m) out.push_back(t);
    return out;
  }
  // The memo text of a commit on the tip `prev` while a reading gave that round its time.
  std::string CommittedOn(const common::Hash& prev) {
    return brova::Sprintf("ntp %s", service::localClockText(s_->netClock.consensusNTP(prev)));
  }
  // The held commitle of a label, as the adoption holds it.
  std::shared_ptr<Payload> HeldAt(uint32_t label) {
    std::lock_guard lock(s_->orgs.mu);
    auto it = s_->orgs.m.find(label);
    return it == s_->orgs.m.end() ? nullptr : it->second.p;
  }
  // The SIGNED envelope the lap relay holds as its own best of the label: what was sent.
  std::optional<service::UDPMessage> Sent(uint32_t label) {
    std::lock_guard lock(s_->laps.mu);
    auto it = s_->laps.laps.find(service::LapKey{"SIGNED", label});
    if (it == s_->laps.laps.end() || !it->second.best) return std::nullopt;
    return it->second.best->m;
  }

  static constexpr int64_t kT2 = 1'735'689'620'123'456'789;
  static constexpr int64_t kStamp = 1'735'689'600'000'500'000;
  static inline const std::string kReader = std::string(256, 'b');

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  servicetest::Recorder rec_;
  std::shared_ptr<RolesFork> fork_;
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
  // Readings count from full servers only: the reader is one.
  orgtest::RegisterFull(*s_, {kReader}, 1);
  ASSERT_FALSE(HasFatalFailure());
  const BlockPtr tip = s_->Latest();
  const common::Hash tipHash = blockchain::BlockHash(*tip);
  // One passive clock-block stamp: the reading is 8 s (the passive lead) past it.
  constexpr int64_t stamp = kStamp;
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
    if (c.reading) s_->netClock.noteGlobalTimestamp(kReader, 1, stamp, 0);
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
  fork_->Pack(p);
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
  // A reader registered (block 1), and a time for the round on the tip: the commit's memo
  // names the round's time only when it was made on that tip.
  orgtest::RegisterFull(*s_, {kReader}, 1);
  ASSERT_FALSE(HasFatalFailure());
  const BlockPtr tip = s_->Latest();
  const common::Hash tipHash = blockchain::BlockHash(*tip);
  Reading(tipHash);
  Payload twice;  // one row item twice: the sections refuse it
  twice.Nodes.resize(2);
  twice.Nodes[0].ID = twice.Nodes[1].ID = std::string(256, 'd');
  twice.Attrs = {blockchain::Attr::REGISTRATION, blockchain::Attr::REGISTRATION};
  Payload unhashable;  // a row without its attribute: its digest cannot be made
  unhashable.Nodes.resize(1);
  unhashable.Nodes[0].ID = std::string(256, 'd');
  const struct {
    const char* name;
    std::optional<Payload> frozen;  // frozen for label 2
    bool committed;                  // committed on the tip, and taken for adoption
    std::vector<std::string> lines;  // of "_ORGANIZE_", "_SECTION_" and "committer:"
  } cases[] = {
      {"nothing frozen: an empty payload", std::nullopt, true,
       {"_ORGANIZE_ H:2 no organization packed for this label (DD-sigs only)"}},
      {"the commit fails", unhashable, false, {"committer: HashNode: 0 attributes for 1 entries"}},
      {"inconsistent sections", twice, false, {"_SECTION_ H:2 committer: own payload not sent: "}},
  };
  SetQueue(false, true, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetCommits();
    {
      std::lock_guard lock(s_->ddFrozen.mu);
      s_->ddFrozen.byLabel.clear();
      if (c.frozen) s_->ddFrozen.byLabel.emplace(2, c.frozen);
    }
    testutil::Capture log(5);
    service::commitAndSend(*s_, tip);
    std::vector<std::string> lines;
    for (const std::string& l : log.At()) {
      if (l.starts_with("_ORGANIZE_") || l.starts_with("committer:")) lines.push_back(l);
      // The section error and the content dump vary: compare up to the error.
      if (l.starts_with("_SECTION_")) lines.push_back(l.substr(0, c.lines.back().size()));
    }
    EXPECT_EQ(lines, c.lines);
    const std::vector<service::SignedTuple> commits = Commits();
    const std::shared_ptr<Payload> taken = HeldAt(2);
    if (!c.committed) {
      EXPECT_TRUE(commits.empty());
      EXPECT_FALSE(taken);
      continue;
    }
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].h, 2u);
    EXPECT_NE(commits[0].t.find(CommittedOn(tipHash)), std::string::npos) << commits[0].t;
    // Taken for adoption as this node's own, with no rows: the empty commitle carries the
    // committer, its signature and the stamp of the round.
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->Nodes.empty());
    EXPECT_EQ(taken->CommitterID, self());
    EXPECT_FALSE(utils::VerifyStrofPublic(self(), View(*blockchain::OrgDigest(taken.get())),
                                          taken->CommitterSig));
    EXPECT_EQ(taken->Timestamp, service::commitStamp(s_->netClock.consensusNTP(tipHash)));
    std::lock_guard lock(s_->mu);
    EXPECT_EQ(s_->committedPool[self()], std::vector<std::shared_ptr<Payload>>{taken});
  }

  // Not in WQ[1]: nothing at all.
  ForgetCommits();
  SetQueue(true, false, true);
  service::commitAndSend(*s_, tip);
  EXPECT_TRUE(Commits().empty());
  EXPECT_FALSE(HeldAt(2));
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
  // The node and the reader are registered full servers and the chain is stored up to the tip
  // T (20 or above), where the committer row of label T holds the node (the draws read the
  // registry ten heights below theirs, and choose). The signer's round is on tip T, or on a
  // block T of another chain.
  orgtest::RegisterFull(*s_, {self(), kReader}, 20);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(orgtest::GrowUntil(*s_, [&] { return orgtest::RowHolds(*s_, s_->GetLatestBlockHeight(), self()); }));
  const uint32_t kTip = s_->GetLatestBlockHeight();
  const BlockPtr stored = s_->Latest();
  const BlockPtr offChain = blockchain::handletest::Passive(*stored, 7);
  offChain->Header->Height = kTip;
  offChain->Header->PrevHash[0] ^= 1;
  SetQueue(true, false, false);
  // The round in which this node was committer ran on the tip's parent, and had a time.
  Reading(stored->Head().PrevHash);
  const blockchain::DIDList row = *blockchain::OrganizerRow(*s_->chain, kTip);

  auto heldPayload = std::make_shared<Payload>();
  heldPayload->Height = kTip;
  heldPayload->CommitterID = std::string(256, 'e');
  heldPayload->TXs.resize(2);
  const std::string me = utils::Short(self());
  const auto Graduated = [&](int cleared) {
    return brova::Sprintf("_GRAD_ H:%d graduated to signer: %d MSGS cleared", kTip, cleared);
  };
  const struct {
    const char* name;
    BlockPtr tip;
    std::shared_ptr<Payload> held;  // the commitle the adoption holds for the label
    std::string graduation;  // the head of its "_GRAD_" line
    std::vector<std::string> lines;  // "_OWNORGANIZED_", "_NOOWNPAYLOAD_"
    bool own;  // its own attendance proved and its own payload committed on the parent
    std::string committer;
    size_t msgs;
  } cases[] = {
      {"held", stored, heldPayload, Graduated(1), {}, false, heldPayload->CommitterID, 2},
      {"own", stored, nullptr, Graduated(0),
       {brova::Sprintf("_OWNORGANIZED_ H:%d %s proved its own attendance over H_%d", kTip, me, kTip - 2),
        brova::Sprintf("_OWNORGANIZED_ H:%d %s committed its own payload (its committer turn missed)",
                       kTip, me)},
       true, self(), 0},
      {"off the stored chain", offChain, nullptr, Graduated(0),
       {brova::Sprintf("_NOOWNPAYLOAD_ H:%d %s signs without its own dd-sig: ownOrganized failed — WQ "
                       "rows disagree",
                       kTip + 1, me)},
       false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.Clear();
    {
      // Each case is another round: signing twice for one label would forfeit it.
      std::lock_guard lock(s_->mu);
      s_->finalizedPool.clear();
      std::lock_guard by(s_->finalizedBy.mu);
      s_->finalizedBy.digest.clear();
      s_->finalizedBy.forfeited.clear();
    }
    // The round's start drops the SIGNED laps of the tip and below; the pool of organizer
    // signatures starts empty too.
    service::lapReset(*s_, kTip);
    s_->orgSigs.prune(kTip + 100);
    ForgetCommits();
    if (c.held) {
      std::lock_guard lock(s_->orgs.mu);
      s_->orgs.m[kTip] = service::HeldOrg{c.held, {}};
    }
    // The graduation clears what the held payload carries: one pooled transaction that the
    // held payload holds too.
    {
      std::lock_guard lock(s_->pendingTX.mu);
      s_->pendingTX.txs = {{blockchain::TXKey(blockchain::TX{}), blockchain::TX{}}};
    }
    testutil::Capture log(5);
    service::signAndSend(*s_, c.tip);
    EXPECT_TRUE(rec_.Calls().empty());
    const std::vector<std::string> graduated = Tagged(log, "_GRAD_");
    ASSERT_EQ(graduated.size(), 1u);
    EXPECT_TRUE(graduated[0].starts_with(c.graduation)) << graduated[0];
    std::vector<std::string> lines = Tagged(log, "_OWNORGANIZED_");
    for (const std::string& l : Tagged(log, "_NOOWNPAYLOAD_")) lines.push_back(l);
    EXPECT_EQ(lines, c.lines);
    // Its own attendance over the label's height − 2, with the challenge of the label's row;
    // its own commit, on the parent.
    const std::optional<blockchain::Attend> ownSig = s_->orgSigs.get(kTip - 2, self());
    EXPECT_EQ(ownSig.has_value(), c.own);
    if (ownSig) {
      EXPECT_EQ(ownSig->HC, blockchain::HC(kTip - 2, row));
    }
    const std::vector<service::SignedTuple> commits = Commits();
    ASSERT_EQ(commits.size(), c.own ? 1u : 0u);
    if (c.own) {
      EXPECT_EQ(commits[0].h, kTip);
      EXPECT_NE(commits[0].t.find(CommittedOn(stored->Head().PrevHash)), std::string::npos)
          << commits[0].t;
    }

    // Sent as SIGNED with the label as height; the record verifies and is the pool's.
    const std::optional<service::UDPMessage> sent = Sent(kTip);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Type, "SIGNED");
    EXPECT_EQ(sent->Height, kTip);
    auto r = brova::json::Decode<FinalizedPayload>(sent->Data.text());
    ASSERT_TRUE(r.has_value());
    ExpectVerifies(*r, kTip + 1, self());
    EXPECT_EQ(r->PrevHash, blockchain::BlockHash(*c.tip));
    EXPECT_EQ(r->Payload->Height, kTip);
    EXPECT_EQ(r->Payload->CommitterID, c.committer);
    EXPECT_EQ(r->Payload->Hash, *blockchain::PayloadHash(*r->Payload));
    {
      std::lock_guard lock(s_->mu);
      ASSERT_TRUE(s_->finalizedPool.contains(self()));
      EXPECT_EQ(s_->finalizedPool.at(self())->Signature, r->Signature);
    }
    EXPECT_EQ(Tagged(log, "_PICK_"),
              std::vector<std::string>{brova::Sprintf(
                  "_PICK_ H:%d signer %s signed %x (committer %s, msgs %d) holding 0 committed", kTip,
                  me, brova::Bytes(r->Payload->Hash.begin(), r->Payload->Hash.begin() + 4),
                  utils::Short(c.committer), c.msgs)});
  }
  // The held payload is shared with the adoption: it was signed as a copy.
  EXPECT_EQ(heldPayload->Hash, common::Hash{});
}

}  // namespace
