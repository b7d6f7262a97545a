// Commit and adoption of organized payloads on a real service and chain: the committer check,
// the one-winner-per-label adoption with its counts, the voiding of a committer that sends two
// different commitles, the gossip picks and their window, the signers' lookup, the won-commit
// memo and the statistics line. Committer rows are named by the committerRow seam, with fresh
// keys as committers.
#include "service/round/organized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/rules/worker_queue.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/net/envelope.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using blockchain::Payload;
using service::DIDs;
using service::Service;
using utils::Short;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// A commitle of label `label` by `by` carrying `txs` transactions; `salt` makes its content
// differ from another of the same size.
std::shared_ptr<Payload> Commitle(const utils::BlsSign& by, uint32_t label, int txs,
                                  std::string salt = "") {
  auto p = std::make_shared<Payload>();
  p->Height = label;
  for (int i = 0; i < txs; ++i) {
    blockchain::TX tx;
    tx.To = "to" + std::to_string(i);
    tx.Balance = 1;
    p->TXs.push_back(tx);
  }
  if (!salt.empty()) p->Founders.push_back(salt);
  p->CommitterID = by.DID();
  p->Timestamp = 1'900'000'000'000'000'000;
  p->CommitterSig = *by.Sign(View(*blockchain::OrgDigest(p.get())));
  return p;
}

class OrganizedTest : public testing::Test {
 protected:
  // The service with the committer row `row_`, the targets `targets_` and the sends recorded;
  // with `stubVerify` every received payload passes its full check.
  void Start(bool stubVerify = true) {
    service::Seams seams;
    seams.committerRow = [this](Service&, uint32_t) -> brova::Result<DIDs> {
      if (rowFails_) return brova::Fail(brova::Error::New("no queue"));
      return row_;
    };
    seams.heldProofs = [this](Service&, uint32_t h, const DIDs&) {
      proofsAt_ = h;
      return proofs_;
    };
    if (stubVerify) seams.orgVerifyFn = [](Service&, const Payload&) { return brova::Error(); };
    seams.lapTargets = [this](Service&, std::string_view kind, uint32_t h) {
      rec_.Note(brova::Sprintf("targets %s %d", kind, h));
      return targets_;
    };
    seams.lapCountSends = [this](Service&, std::string_view kind, size_t n) {
      rec_.Note(brova::Sprintf("count %s %d", kind, n));
    };
    seams.lapSend = [this](Service&, const DIDs& picks, brova::ByteView raw,
                           const service::UDPMessage& env) {
      for (const std::string& p : picks) sent_.push_back(p);
      auto decoded = service::net::decodeEnvelope(raw);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->Type, "ORGANIZED");
      EXPECT_EQ(env.Height, decoded->Height);
      ++sends_;
    };
    s_ = servicetest::Build(keys_, true, std::move(seams), &clock_);
    ASSERT_TRUE(s_);
    // The service's own round opens Time_2 once at start; a late run of it on a busy machine
    // would open the window again after a test has moved it.
    servicetest::Settle(clock_);
    s_->t2StartNs = clock_.UnixNano();
  }

  int Stat(const std::string& word) {
    std::lock_guard lock(s_->orgs.mu);
    auto it = s_->orgs.stat.find(word);
    return it == s_->orgs.stat.end() ? 0 : it->second;
  }
  size_t PoolOf(const std::string& committer) {
    std::lock_guard lock(s_->mu);
    auto it = s_->committedPool.find(committer);
    return it == s_->committedPool.end() ? 0 : it->second.size();
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  servicetest::Recorder rec_;
  servicetest::LogLines log_;
  utils::BlsSign a_{utils::NewBlsKeyPair()}, b_{utils::NewBlsKeyPair()};
  utils::BlsSign outsider_{utils::NewBlsKeyPair()};
  DIDs row_{a_.DID(), b_.DID()};
  bool rowFails_ = false;
  std::vector<blockchain::Attend> proofs_;
  uint32_t proofsAt_ = 99;
  DIDs targets_{"t1", "t2", "t3"};
  std::vector<std::string> sent_;
  int sends_ = 0;
  std::shared_ptr<Service> s_;
};

TEST_F(OrganizedTest, AdoptsTheBestAndCountsACopyWorseWithoutGossip) {
  Start();
  service::orgReceive(*s_, *Commitle(a_, 1, 1), "peer1");
  ASSERT_NE(service::orgHeld(*s_, 1), nullptr);
  EXPECT_EQ(Stat("adopted"), 1);
  EXPECT_EQ(PoolOf(a_.DID()), 1u);
  EXPECT_EQ(sends_, 1);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(rec_.Count("count ORGANIZED 2"), 1u);
  EXPECT_TRUE(log_.Has("_FWD_ ORGANIZED H:1 role=committer drawn=3 sampled=2"));

  // The same content again from another node.
  service::orgReceive(*s_, *Commitle(a_, 1, 1), "peer2");
  EXPECT_EQ(Stat("worse"), 1);
  EXPECT_EQ(Stat("adopted"), 1);
  EXPECT_EQ(sends_, 1);

  // A better one of the other committer replaces it in the pool too.
  service::orgReceive(*s_, *Commitle(b_, 1, 2), "peer3");
  EXPECT_EQ(Stat("adopted"), 2);
  EXPECT_EQ(service::orgHeld(*s_, 1)->CommitterID, b_.DID());
  EXPECT_EQ(PoolOf(a_.DID()), 0u);
  EXPECT_EQ(PoolOf(b_.DID()), 1u);
  // A new held commitle starts with no sends: it may go to the same nodes again.
  EXPECT_EQ(sends_, 2);
}

TEST_F(OrganizedTest, TwoCommitlesOfOneCommitterVoidItAtTheSignersLookup) {
  Start();
  service::orgReceive(*s_, *Commitle(a_, 1, 1), "peer1");
  // A different one that only claims the committer's ID does not void it.
  auto forged = Commitle(a_, 1, 0, "forged");
  forged->CommitterSig = Commitle(b_, 1, 0, "forged")->CommitterSig;
  service::orgReceive(*s_, *forged, "peer9");
  EXPECT_EQ(service::orgHeld(*s_, 1)->CommitterID, a_.DID());
  EXPECT_EQ(Stat("voided"), 0);
  // The second one wins the comparison and is still adopted; the void waits for the lookup.
  service::orgReceive(*s_, *Commitle(a_, 1, 2), "peer2");
  EXPECT_EQ(Stat("adopted"), 2);
  EXPECT_TRUE(log_.Has(brova::Sprintf(
      "_ORGG_ H:1 committer %s sent two distinct committles — voided at the epoch's end",
      Short(a_.DID()))));
  EXPECT_EQ(service::orgHeld(*s_, 1), nullptr);
  EXPECT_EQ(Stat("voided"), 1);
  EXPECT_TRUE(log_.Has(brova::Sprintf(
      "_ORGG_ H:1 committer %s voided at the epoch's end: no commitle to sign", Short(a_.DID()))));
  // The entry is gone; a commitle of another committer adopted since is signed.
  EXPECT_EQ(service::orgHeld(*s_, 1), nullptr);
  EXPECT_EQ(Stat("voided"), 1);
  service::orgReceive(*s_, *Commitle(b_, 1, 1), "peer3");
  auto held = service::orgHeld(*s_, 1);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->CommitterID, b_.DID());
}

TEST_F(OrganizedTest, ReceiptsOffTheTipOrFromOutsideTheRowNeverCompare) {
  Start();
  service::orgReceive(*s_, *Commitle(a_, 1, 1), "peer");
  // Tip 0: labels 0 and 2 are off the tip, whatever their quality.
  service::orgReceive(*s_, *Commitle(a_, 0, 5), "peer");
  service::orgReceive(*s_, *Commitle(a_, 2, 5), "peer");
  EXPECT_EQ(Stat("not-on-tip"), 2);
  EXPECT_EQ(service::orgHeld(*s_, 2), nullptr);
  // Better, but its committer is not in the row; then the row cannot be drawn.
  service::orgReceive(*s_, *Commitle(outsider_, 1, 5), "peer");
  rowFails_ = true;
  service::orgReceive(*s_, *Commitle(b_, 1, 5), "peer");
  EXPECT_EQ(Stat("not-a-committer"), 2);
  EXPECT_EQ(Stat("worse"), 0);
  EXPECT_EQ(service::orgHeld(*s_, 1)->CommitterID, a_.DID());
}

TEST_F(OrganizedTest, AFailedCheckOfAWinnerCountsIncorrectAndWorse) {
  // The full check as built in: an empty commitle passes, one with a transaction does not.
  Start(/*stubVerify=*/false);
  service::orgReceive(*s_, *Commitle(a_, 1, 0, "x"), "peer");
  ASSERT_NE(service::orgHeld(*s_, 1), nullptr);
  service::orgReceive(*s_, *Commitle(b_, 1, 1), "peer");
  EXPECT_EQ(Stat("incorrect"), 1);
  EXPECT_EQ(Stat("worse"), 1);
  EXPECT_TRUE(log_.Has(brova::Sprintf("_ORGG_ H:1 organization of %s not correct: ", Short(b_.DID()))));
  EXPECT_EQ(service::orgHeld(*s_, 1)->CommitterID, a_.DID());
  // The node's own commitle is not checked again.
  service::orgTake(*s_, Commitle(b_, 1, 2), true, "");
  EXPECT_EQ(service::orgHeld(*s_, 1)->CommitterID, b_.DID());
}

TEST_F(OrganizedTest, GossipPicksTwoNeverRepeatsAndClosesAfterItsWindow) {
  targets_ = {"t1", "t2", "t3"};
  Start();
  service::orgReceive(*s_, *Commitle(a_, 1, 1), "peer");
  ASSERT_EQ(sent_.size(), 2u);
  // The third target is the only one left; then nothing is left.
  service::orgGossip(*s_, 1, "peer");
  service::orgGossip(*s_, 1, "peer");
  EXPECT_EQ(std::set<std::string>(sent_.begin(), sent_.end()),
            (std::set<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sends_, 2);

  // This node, the organizer and the sender are never targets: one is left, and picked.
  sent_.clear();
  targets_ = {s_->NodeID(), b_.DID(), "peer", "t9"};
  service::orgReceive(*s_, *Commitle(b_, 1, 2), "peer");
  EXPECT_EQ(sent_, (std::vector<std::string>{"t9"}));

  // 32 s past Time_2 a better commitle is adopted but not gossiped.
  sent_.clear();
  targets_ = {"t1", "t2"};
  // (Time_2 is moved back rather than the clock on: a moved clock would run the service's
  // own round timers, whose Time_2 opens the window again.)
  s_->t2StartNs = clock_.UnixNano() -
                  std::chrono::nanoseconds(service::timing::Of(service::timing::kOrganizedLapOpen)).count();
  service::orgReceive(*s_, *Commitle(a_, 1, 3), "peer");
  EXPECT_EQ(service::orgHeld(*s_, 1)->TXs.size(), 3u);
  EXPECT_TRUE(sent_.empty());
  // Nor without a Time_2 start.
  s_->t2StartNs = 0;
  service::orgGossip(*s_, 1, "peer");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(OrganizedTest, VerifyOrganizerTexts) {
  Start();
  auto unsignedOf = [&](std::shared_ptr<Payload> p) {
    p->CommitterID.clear();
    p->CommitterSig.clear();
    return p;
  };
  auto badAttrs = Commitle(a_, 1, 0);
  badAttrs->Nodes.emplace_back();
  badAttrs->Nodes.back().ID = "n1";
  auto forged = Commitle(a_, 1, 1);
  forged->CommitterSig = Commitle(b_, 1, 1)->CommitterSig;
  struct Case {
    std::string name;
    std::shared_ptr<Payload> p;
    bool rowFails;
    std::string want;  // "" for a pass
  } cases[] = {
      {"empty without organizer", unsignedOf(Commitle(a_, 1, 0)), false, ""},
      {"signed", Commitle(a_, 1, 1), false, ""},
      {"no committer", unsignedOf(Commitle(a_, 1, 1)), false, "no committer"},
      {"row", Commitle(a_, 1, 1), true, "committer row of H_1: no queue"},
      {"outsider", Commitle(outsider_, 1, 1), false,
       brova::Sprintf("committer %s not in the row of H_1", Short(outsider_.DID()))},
      {"digest", badAttrs, false, "HashNode: 0 attributes for 1 entries"},
      {"signature", forged, false,
       brova::Sprintf("committer %s: signature: ", Short(a_.DID()))},
  };
  for (const Case& c : cases) {
    rowFails_ = c.rowFails;
    const brova::Error err = service::verifyOrganizer(*s_, *c.p);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << c.name << ": " << err.Message();
    }
  }
  // The seam as built in agrees.
  EXPECT_FALSE(s_->seams.verifyOrganizer(*s_, *unsignedOf(Commitle(a_, 1, 0))));
}

TEST_F(OrganizedTest, TheCommitterRowAsBuiltInIsTheChainsRow) {
  servicetest::Keys keys;
  auto s = servicetest::Build(keys, true);
  ASSERT_TRUE(s);
  Payload p;
  p.Height = 1;
  p.TXs.emplace_back();
  ASSERT_FALSE(s->seams.commitOrganized(*s, p, s->NodeID(), s->tipHash()));
  const brova::Error err = s->seams.verifyOrganizer(*s, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), brova::Sprintf("committer %s not in the row of H_1", Short(s->NodeID())));
}

TEST_F(OrganizedTest, OwnCommitIsSignedLoggedAndReportedWhenItWins) {
  Start();
  row_ = {s_->NodeID()};
  Payload p;
  p.Height = 1;
  p.Timestamp = 1'900'000'000'000'000'000;
  p.Hash[0] = 7;
  ASSERT_FALSE(service::commitOrganized(*s_, p, s_->NodeID(), s_->tipHash()));
  EXPECT_EQ(p.Hash, common::Hash{});
  EXPECT_EQ(p.CommitterID, s_->NodeID());
  EXPECT_FALSE(service::verifyOrganizer(*s_, p));
  const auto org = log_.With("_ORG_ H:1 committer " + Short(s_->NodeID()) + " ");
  ASSERT_EQ(org.size(), 1u) << log_.All();
  EXPECT_NE(org[0].find(" | proofs"), std::string::npos) << org[0];

  // A block at the label without a committer signature logs nothing and keeps the memo.
  auto plain = std::make_shared<blockchain::Block>();
  plain->Header->Height = 0;
  service::noteWon(*s_, plain);
  EXPECT_FALSE(log_.Has("_WON_"));
  {
    std::lock_guard lock(s_->orgs.signedMemo.mu);
    EXPECT_EQ(s_->orgs.signedMemo.m.size(), 1u);
  }
  // A later block without one still prunes it.
  auto later = std::make_shared<blockchain::Block>();
  later->Header->Height = 1;
  Payload other = p;
  other.CommitterSig.clear();
  later->Payload = std::make_shared<Payload>(other);
  service::noteWon(*s_, later);
  EXPECT_FALSE(log_.Has("_WON_"));
  {
    std::lock_guard lock(s_->orgs.signedMemo.mu);
    EXPECT_TRUE(s_->orgs.signedMemo.m.empty());
  }

  // Committed again, and carried: "_WON_" with the commit's text.
  ASSERT_FALSE(service::commitOrganized(*s_, p, s_->NodeID(), s_->tipHash()));
  auto carrying = std::make_shared<blockchain::Block>();
  carrying->Header->Height = 2;
  carrying->Payload = std::make_shared<Payload>(p);
  s_->seams.noteWon(*s_, carrying);
  const auto won = log_.With("_WON_ H:2      ");
  ASSERT_EQ(won.size(), 1u) << log_.All();
  EXPECT_NE(won[0].find(" ntp none          now "), std::string::npos) << won[0];
}

TEST_F(OrganizedTest, NoteFinalizedText) {
  Start();
  Payload p = *Commitle(a_, 1, 0);
  const int64_t ntp = 1'900'000'000'123'000'000;
  service::noteFinalized(*s_, p, ntp, brova::Time(std::chrono::nanoseconds(ntp + 1'000'000)));
  std::lock_guard lock(s_->orgs.signedMemo.mu);
  const auto& m = s_->orgs.signedMemo.m;
  ASSERT_EQ(m.size(), 1u);
  const service::SignedTuple& t = m.begin()->second;
  EXPECT_EQ(t.h, 1u);
  const std::string who = blockchain::ShortestUniqueOf(*s_->chain, a_.DID());
  EXPECT_EQ(t.t, brova::Sprintf("%-4s ntp %s  now %s", who, service::localClockText(ntp),
                                service::localClockText(ntp + 1'000'000)));
  EXPECT_EQ(service::localClockText(ntp).size(), 12u);
}

TEST_F(OrganizedTest, StatisticsLineAndRetirement) {
  Start();
  EXPECT_EQ(service::orgLine(*s_, 7),
            "_ORGG_ H:7 adopted 0 dd-grew 0 worse 0 incorrect 0 bad-ddsig 0 not-on-tip 0 "
            "not-a-committer 0 voided 0 equivocation 0");
  EXPECT_EQ(s_->seams.orgLine(*s_, 7), service::orgLine(*s_, 7));
  service::orgReceive(*s_, *Commitle(a_, 1, 1), "peer");
  service::orgReceive(*s_, *Commitle(a_, 5, 1), "peer");
  EXPECT_EQ(service::orgLine(*s_, 8),
            "_ORGG_ H:8 adopted 1 dd-grew 0 worse 0 incorrect 0 bad-ddsig 0 not-on-tip 1 "
            "not-a-committer 0 voided 0 equivocation 0");
  EXPECT_NE(service::orgLine(*s_, 8).find("adopted 0"), std::string::npos);

  service::orgVoid(*s_, 1, a_.DID());
  service::orgVoid(*s_, 2, a_.DID());
  const auto counts = [&](uint32_t label) {
    std::lock_guard lock(s_->orgs.mu);
    return std::make_pair(s_->orgs.m.count(label), s_->orgs.voided.count(label));
  };
  // Labels below the tip's height go; the tip's own label stays.
  service::orgRetire(*s_, 1);
  EXPECT_EQ(counts(1), std::make_pair(size_t{1}, size_t{1}));
  service::orgRetire(*s_, 2);
  EXPECT_EQ(counts(1), std::make_pair(size_t{0}, size_t{0}));
  EXPECT_EQ(counts(2), std::make_pair(size_t{0}, size_t{1}));
}

TEST_F(OrganizedTest, OrganizerProofSummary) {
  Start();
  Payload p;
  p.Height = 1;
  EXPECT_EQ(service::organizerOrg(*s_, p), "proofs 0/1 [ ] (no dd round yet)");
  // From label 2 on, the proofs held for the label's height − 2, by row member.
  p.Height = 2;
  auto row = blockchain::OrganizerRow(*s_->chain, 2);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 1u);
  EXPECT_EQ(service::organizerOrg(*s_, p),
            brova::Sprintf("proofs 0/1 [ %s· ] 0 held", Short(row->at(0))));
  blockchain::Attend a;
  a.DID = row->at(0);
  proofs_ = {a, a};
  EXPECT_EQ(service::organizerOrg(*s_, p),
            brova::Sprintf("proofs 1/1 [ %s+ ] 1 held", Short(row->at(0))));
  EXPECT_EQ(proofsAt_, 0u);
}

TEST(PickK, DrawsDistinctEntriesOrAllInOrder) {
  const std::vector<std::string> three{"a", "b", "c"};
  EXPECT_EQ(service::pickK(three, 3), three);
  EXPECT_EQ(service::pickK(three, 0), three);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto two = service::pickK(three, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NE(two[0], two[1]);
    seen.insert(two.begin(), two.end());
  }
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
