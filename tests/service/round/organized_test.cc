// Commit and adoption of organized payloads on a real service and chain: the committer check,
// the one-winner-per-label adoption with its counts, the voiding of a committer that sends two
// different commitles, the gossip picks and their window, the signers' lookup, the won-commit
// memo and the statistics line. The committers are registered full servers with fresh keys,
// drawn into the committer row of the label on the tip; the gossip's targets are the
// onliners, and its sends reach plain UDP sockets on loopback.
#include "service/round/organized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/rules/worker_queue.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/net/chunking.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/organizer_test_util.h"
#include "service/peers/mesh_map.h"
#include "service/relay/lap_relay.h"
#include "service/row_test_util.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using blockchain::Payload;
using service::DIDs;
using service::Service;
using utils::Short;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// The i-th client of the rows commitles carry: one key per index for the whole process, so
// that two commitles of n rows carry the same rows.
const rowtest::Key& RowKey(size_t i) {
  static std::vector<std::unique_ptr<rowtest::Key>> keys;
  while (keys.size() <= i) keys.push_back(std::make_unique<rowtest::Key>());
  return *keys[i];
}

// Signs p as a commitle of `by`.
std::shared_ptr<Payload> SignedBy(const utils::BlsSign& by, std::shared_ptr<Payload> p) {
  p->CommitterID = by.DID();
  p->Timestamp = 1'900'000'000'000'000'000;
  p->CommitterSig = *by.Sign(View(*blockchain::OrgDigest(p.get())));
  return p;
}

// A commitle of label `label` by `by` registering `rows` new clients, each row signed by its
// owner (a payload the full check passes); `salt` makes its content differ from another of
// the same size.
std::shared_ptr<Payload> Commitle(const utils::BlsSign& by, uint32_t label, int rows,
                                  std::string salt = "") {
  auto p = std::make_shared<Payload>();
  p->Height = label;
  std::vector<blockchain::Node> nodes;
  for (int i = 0; i < rows; ++i) nodes.push_back(rowtest::Signed(RowKey(static_cast<size_t>(i)), false));
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (blockchain::Node& n : nodes) {
    p->Nodes.push_back(std::move(n));
    p->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  if (!salt.empty()) p->Founders.push_back(salt);
  return SignedBy(by, std::move(p));
}

// A commitle carrying `txs` transactions, which the full check refuses (no wallet pays them).
std::shared_ptr<Payload> TXCommitle(const utils::BlsSign& by, uint32_t label, int txs) {
  auto p = std::make_shared<Payload>();
  p->Height = label;
  for (int i = 0; i < txs; ++i) {
    blockchain::TX tx;
    tx.To = "to" + std::to_string(i);
    tx.Balance = 1;
    p->TXs.push_back(tx);
  }
  return SignedBy(by, std::move(p));
}

// A node without a chain database asks its connectors for every draw; with none to ask, no
// committer row can be drawn while this lives.
struct NoRowDrawn {
  NoRowDrawn() { blockchain::NoDB.store(true); }
  ~NoRowDrawn() { blockchain::NoDB.store(false); }
};

class OrganizedTest : public testing::Test {
 protected:
  // The service on a chain where this node and eight colleagues are registered full servers,
  // its tip where the committer row of the next label (L) holds the node and two colleagues
  // (a_ and b_); the targets t1, t2, t3 and t9 are sockets on loopback.
  void Start() {
    s_ = servicetest::BuildQuiet(keys_, true, &clock_);
    ASSERT_TRUE(s_);
    std::vector<std::string> dids{s_->NodeID()};
    std::vector<const utils::BlsSign*> keys;
    for (int i = 0; i < 8; ++i) {
      colleagues_.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
      dids.push_back(colleagues_.back()->DID());
      keys.push_back(colleagues_.back().get());
    }
    orgtest::RegisterFull(*s_, dids, 20);
    ASSERT_FALSE(HasFatalFailure());
    // The draw's choice: the tip moves on until the row of the next label holds them.
    for (int tries = 0;; ++tries) {
      ASSERT_LT(tries, 60) << "no row holds the node and two colleagues";
      L = s_->GetLatestBlockHeight() + 1;
      const blockchain::DIDList row = *blockchain::OrganizerRow(*s_->chain, L);
      const std::vector<const utils::BlsSign*> in = orgtest::InRow(*s_, L, keys);
      if (in.size() >= 2 && std::ranges::find(row, s_->NodeID()) != row.end()) {
        a_ = *in[0];
        b_ = *in[1];
        break;
      }
      ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
    }
    for (const std::string t : {"t1", "t2", "t3", "t9"}) {
      sinks_[t] = std::make_unique<nettest::Peer>();
      service::MeshEntry e;
      e.IsFull = true;
      e.Addr = sinks_[t]->target();
      s_->mesh.Store(t, std::move(e));
    }
    Targets({"t1", "t2", "t3"});
    s_->t2StartNs = clock_.UnixNano();
  }

  // The gossip's targets: the committers noted online at L − 1, and no one else.
  void Targets(const std::vector<std::string>& ids) {
    s_->onliners.note(1'000'000, "", 1'000'000);  // ages out every height noted before
    for (const std::string& id : ids) s_->onliners.note(L - 1, id, s_->GetLatestBlockHeight());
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
  // The targets the gossip sent the held commitle of L to.
  std::set<std::string> SentTo() {
    std::lock_guard lock(s_->orgs.mu);
    auto it = s_->orgs.m.find(L);
    return it == s_->orgs.m.end() ? std::set<std::string>{} : it->second.sent;
  }
  // The gossip rounds that sent (each logs its draw) and the destinations they counted.
  size_t Gossips() const { return log_.With("_FWD_ ORGANIZED").size(); }
  int64_t Sends() {
    std::lock_guard lock(s_->laps.mu);
    return s_->laps.counts["ORGANIZED"].sends;
  }
  // The type and height of the message the target's socket got within `wait`, reassembled
  // from its chunks; none for none.
  std::optional<std::pair<std::string, uint32_t>> Got(const std::string& t,
                                                      std::chrono::milliseconds wait) {
    service::net::ChunkAssembler chunks(brova::SystemClock());
    while (auto d = sinks_.at(t)->recv(wait)) {
      std::optional<brova::Bytes> whole = *d;
      if (service::net::isChunk(*d)) whole = chunks.add(*d, "sink");
      if (!whole) continue;
      auto m = service::net::decodeEnvelope(*whole);
      if (!m) return std::make_pair(std::string("?"), 0u);
      return std::make_pair(m->Type, m->Height);
    }
    return std::nullopt;
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  servicetest::LogLines log_;
  std::vector<std::unique_ptr<utils::BlsSign>> colleagues_;
  utils::BlsSign a_{utils::NewBlsKeyPair()}, b_{utils::NewBlsKeyPair()};
  utils::BlsSign outsider_{utils::NewBlsKeyPair()};
  uint32_t L = 0;  // the label on the tip
  std::map<std::string, std::unique_ptr<nettest::Peer>> sinks_;
  std::shared_ptr<Service> s_;
};

TEST_F(OrganizedTest, AdoptsTheBestAndCountsACopyWorseWithoutGossip) {
  Start();
  service::orgReceive(*s_, *Commitle(a_, L, 1), "peer1");
  ASSERT_NE(service::orgHeld(*s_, L), nullptr);
  EXPECT_EQ(Stat("adopted"), 1);
  EXPECT_EQ(PoolOf(a_.DID()), 1u);
  EXPECT_EQ(Gossips(), 1u);
  EXPECT_EQ(SentTo().size(), 2u);
  EXPECT_EQ(Sends(), 2);
  EXPECT_TRUE(log_.Has(brova::Sprintf("_FWD_ ORGANIZED H:%d role=committer drawn=3 sampled=2", L)));

  // The same content again from another node.
  service::orgReceive(*s_, *Commitle(a_, L, 1), "peer2");
  EXPECT_EQ(Stat("worse"), 1);
  EXPECT_EQ(Stat("adopted"), 1);
  EXPECT_EQ(Gossips(), 1u);

  // A better one of the other committer replaces it in the pool too.
  service::orgReceive(*s_, *Commitle(b_, L, 2), "peer3");
  EXPECT_EQ(Stat("adopted"), 2);
  EXPECT_EQ(service::orgHeld(*s_, L)->CommitterID, b_.DID());
  EXPECT_EQ(PoolOf(a_.DID()), 0u);
  EXPECT_EQ(PoolOf(b_.DID()), 1u);
  // A new held commitle starts with no sends: it may go to the same nodes again.
  EXPECT_EQ(Gossips(), 2u);
  EXPECT_EQ(SentTo().size(), 2u);
}

TEST_F(OrganizedTest, TwoCommitlesOfOneCommitterVoidItAtTheSignersLookup) {
  Start();
  service::orgReceive(*s_, *Commitle(a_, L, 1), "peer1");
  // A different one that only claims the committer's ID does not void it.
  auto forged = Commitle(a_, L, 0, "forged");
  forged->CommitterSig = Commitle(b_, L, 0, "forged")->CommitterSig;
  service::orgReceive(*s_, *forged, "peer9");
  EXPECT_EQ(service::orgHeld(*s_, L)->CommitterID, a_.DID());
  EXPECT_EQ(Stat("voided"), 0);
  // The second one wins the comparison and is still adopted; the void waits for the lookup.
  service::orgReceive(*s_, *Commitle(a_, L, 2), "peer2");
  EXPECT_EQ(Stat("adopted"), 2);
  EXPECT_TRUE(log_.Has(brova::Sprintf(
      "_ORGG_ H:%d committer %s sent two distinct committles — voided at the epoch's end", L,
      Short(a_.DID()))));
  EXPECT_EQ(service::orgHeld(*s_, L), nullptr);
  EXPECT_EQ(Stat("voided"), 1);
  EXPECT_TRUE(log_.Has(brova::Sprintf(
      "_ORGG_ H:%d committer %s voided at the epoch's end: no commitle to sign", L, Short(a_.DID()))));
  // The entry is gone; a commitle of another committer adopted since is signed.
  EXPECT_EQ(service::orgHeld(*s_, L), nullptr);
  EXPECT_EQ(Stat("voided"), 1);
  service::orgReceive(*s_, *Commitle(b_, L, 1), "peer3");
  auto held = service::orgHeld(*s_, L);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->CommitterID, b_.DID());
}

TEST_F(OrganizedTest, ReceiptsOffTheTipOrFromOutsideTheRowNeverCompare) {
  Start();
  service::orgReceive(*s_, *Commitle(a_, L, 1), "peer");
  // The labels below and above the next one are off the tip, whatever their quality.
  service::orgReceive(*s_, *Commitle(a_, L - 1, 5), "peer");
  service::orgReceive(*s_, *Commitle(a_, L + 1, 5), "peer");
  EXPECT_EQ(Stat("not-on-tip"), 2);
  EXPECT_EQ(service::orgHeld(*s_, L + 1), nullptr);
  // Better, but its committer is not in the row; then the row cannot be drawn.
  service::orgReceive(*s_, *Commitle(outsider_, L, 5), "peer");
  {
    NoRowDrawn noRow;
    service::orgReceive(*s_, *Commitle(b_, L, 5), "peer");
  }
  EXPECT_EQ(Stat("not-a-committer"), 2);
  EXPECT_EQ(Stat("worse"), 0);
  EXPECT_EQ(service::orgHeld(*s_, L)->CommitterID, a_.DID());
}

TEST_F(OrganizedTest, AFailedCheckOfAWinnerCountsIncorrectAndWorse) {
  // The full check: an empty commitle passes, one with a transaction does not.
  Start();
  service::orgReceive(*s_, *Commitle(a_, L, 0, "x"), "peer");
  ASSERT_NE(service::orgHeld(*s_, L), nullptr);
  service::orgReceive(*s_, *TXCommitle(b_, L, 1), "peer");
  EXPECT_EQ(Stat("incorrect"), 1);
  EXPECT_EQ(Stat("worse"), 1);
  EXPECT_TRUE(log_.Has(brova::Sprintf("_ORGG_ H:%d organization of %s not correct: ", L, Short(b_.DID()))));
  EXPECT_EQ(service::orgHeld(*s_, L)->CommitterID, a_.DID());
  // The node's own commitle is not checked again.
  service::orgTake(*s_, TXCommitle(b_, L, 2), true, "");
  EXPECT_EQ(service::orgHeld(*s_, L)->CommitterID, b_.DID());
}

TEST_F(OrganizedTest, GossipPicksTwoNeverRepeatsAndClosesAfterItsWindow) {
  Start();
  service::orgReceive(*s_, *Commitle(a_, L, 1), "peer");
  ASSERT_EQ(SentTo().size(), 2u);
  // The third target is the only one left; then nothing is left.
  service::orgGossip(*s_, L, "peer");
  service::orgGossip(*s_, L, "peer");
  EXPECT_EQ(SentTo(), (std::set<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(Sends(), 3);
  EXPECT_EQ(Gossips(), 2u);
  // Each target got the commitle once, as ORGANIZED of its label.
  for (const std::string t : {"t1", "t2", "t3"}) {
    EXPECT_EQ(Got(t, std::chrono::milliseconds(3000)), std::make_pair(std::string("ORGANIZED"), L)) << t;
    EXPECT_FALSE(Got(t, std::chrono::milliseconds(20))) << t;
  }

  // This node, the organizer and the sender are never targets: one is left, and picked.
  Targets({s_->NodeID(), b_.DID(), "peer", "t9"});
  service::orgReceive(*s_, *Commitle(b_, L, 2), "peer");
  EXPECT_EQ(SentTo(), std::set<std::string>{"t9"});
  EXPECT_EQ(Got("t9", std::chrono::milliseconds(3000)), std::make_pair(std::string("ORGANIZED"), L));

  // 32 s past Time_2 a better commitle is adopted but not gossiped.
  Targets({"t1", "t2"});
  const size_t gossips = Gossips();
  s_->t2StartNs = clock_.UnixNano() -
                  std::chrono::nanoseconds(service::timing::Of(service::timing::kOrganizedLapOpen)).count();
  service::orgReceive(*s_, *Commitle(a_, L, 3), "peer");
  EXPECT_EQ(service::orgHeld(*s_, L)->Nodes.size(), 3u);
  EXPECT_TRUE(SentTo().empty());
  // Nor without a Time_2 start.
  s_->t2StartNs = 0;
  service::orgGossip(*s_, L, "peer");
  EXPECT_TRUE(SentTo().empty());
  EXPECT_EQ(Gossips(), gossips);
}

TEST_F(OrganizedTest, VerifyOrganizerTexts) {
  Start();
  auto unsignedOf = [&](std::shared_ptr<Payload> p) {
    p->CommitterID.clear();
    p->CommitterSig.clear();
    return p;
  };
  auto badAttrs = Commitle(a_, L, 0);
  badAttrs->Nodes.emplace_back();
  badAttrs->Nodes.back().ID = "n1";
  auto forged = Commitle(a_, L, 1);
  forged->CommitterSig = Commitle(b_, L, 1)->CommitterSig;
  struct Case {
    std::string name;
    std::shared_ptr<Payload> p;
    bool rowFails;
    std::string want;  // "" for a pass
  } cases[] = {
      {"empty without organizer", unsignedOf(Commitle(a_, L, 0)), false, ""},
      {"signed", Commitle(a_, L, 1), false, ""},
      {"no committer", unsignedOf(Commitle(a_, L, 1)), false, "no committer"},
      {"row", Commitle(a_, L, 1), true,
       brova::Sprintf("committer row of H_%d: ChooseNewNode: no OC to ask", L)},
      {"outsider", Commitle(outsider_, L, 1), false,
       brova::Sprintf("committer %s not in the row of H_%d", Short(outsider_.DID()), L)},
      {"digest", badAttrs, false, "HashNode: 0 attributes for 1 entries"},
      {"signature", forged, false,
       brova::Sprintf("committer %s: signature: ", Short(a_.DID()))},
  };
  for (const Case& c : cases) {
    std::optional<NoRowDrawn> noRow;
    if (c.rowFails) noRow.emplace();
    const brova::Error err = service::verifyOrganizer(*s_, *c.p);
    noRow.reset();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << c.name << ": " << err.Message();
    }
  }
}

TEST_F(OrganizedTest, TheCommitterRowIsTheChainsRow) {
  servicetest::Keys keys;
  auto s = servicetest::BuildQuiet(keys, true);
  ASSERT_TRUE(s);
  Payload p;
  p.Height = 1;
  p.TXs.emplace_back();
  ASSERT_FALSE(service::commitOrganized(*s, p, s->NodeID(), s->tipHash()));
  const brova::Error err = service::verifyOrganizer(*s, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), brova::Sprintf("committer %s not in the row of H_1", Short(s->NodeID())));
}

TEST_F(OrganizedTest, OwnCommitIsSignedLoggedAndReportedWhenItWins) {
  Start();
  Payload p;
  p.Height = L;
  p.Timestamp = 1'900'000'000'000'000'000;
  p.Hash[0] = 7;
  ASSERT_FALSE(service::commitOrganized(*s_, p, s_->NodeID(), s_->tipHash()));
  EXPECT_EQ(p.Hash, common::Hash{});
  EXPECT_EQ(p.CommitterID, s_->NodeID());
  EXPECT_FALSE(service::verifyOrganizer(*s_, p));
  const auto org = log_.With(brova::Sprintf("_ORG_ H:%d committer %s ", L, Short(s_->NodeID())));
  ASSERT_EQ(org.size(), 1u) << log_.All();
  EXPECT_NE(org[0].find(" | proofs"), std::string::npos) << org[0];

  // A block below the label without a committer signature logs nothing and keeps the memo.
  auto plain = std::make_shared<blockchain::Block>();
  plain->Header->Height = L - 1;
  service::noteWon(*s_, plain);
  EXPECT_FALSE(log_.Has("_WON_"));
  {
    std::lock_guard lock(s_->orgs.signedMemo.mu);
    EXPECT_EQ(s_->orgs.signedMemo.m.size(), 1u);
  }
  // A later block without one still prunes it.
  auto later = std::make_shared<blockchain::Block>();
  later->Header->Height = L;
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
  carrying->Header->Height = L + 1;
  carrying->Payload = std::make_shared<Payload>(p);
  service::noteWon(*s_, carrying);
  const auto won = log_.With(brova::Sprintf("_WON_ H:%-6d ", L + 1));
  ASSERT_EQ(won.size(), 1u) << log_.All();
  EXPECT_NE(won[0].find(" ntp none          now "), std::string::npos) << won[0];
}

TEST_F(OrganizedTest, NoteFinalizedText) {
  Start();
  Payload p = *Commitle(a_, L, 0);
  const int64_t ntp = 1'900'000'000'123'000'000;
  service::noteFinalized(*s_, p, ntp, brova::Time(std::chrono::nanoseconds(ntp + 1'000'000)));
  std::lock_guard lock(s_->orgs.signedMemo.mu);
  const auto& m = s_->orgs.signedMemo.m;
  ASSERT_EQ(m.size(), 1u);
  const service::SignedTuple& t = m.begin()->second;
  EXPECT_EQ(t.h, L);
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
  service::orgReceive(*s_, *Commitle(a_, L, 1), "peer");
  service::orgReceive(*s_, *Commitle(a_, L + 4, 1), "peer");
  EXPECT_EQ(service::orgLine(*s_, 8),
            "_ORGG_ H:8 adopted 1 dd-grew 0 worse 0 incorrect 0 bad-ddsig 0 not-on-tip 1 "
            "not-a-committer 0 voided 0 equivocation 0");
  EXPECT_NE(service::orgLine(*s_, 8).find("adopted 0"), std::string::npos);

  service::orgVoid(*s_, L, a_.DID());
  service::orgVoid(*s_, L + 1, a_.DID());
  const auto counts = [&](uint32_t label) {
    std::lock_guard lock(s_->orgs.mu);
    return std::make_pair(s_->orgs.m.count(label), s_->orgs.voided.count(label));
  };
  // Labels below the tip's height go; the tip's own label stays.
  service::orgRetire(*s_, L);
  EXPECT_EQ(counts(L), std::make_pair(size_t{1}, size_t{1}));
  service::orgRetire(*s_, L + 1);
  EXPECT_EQ(counts(L), std::make_pair(size_t{0}, size_t{0}));
  EXPECT_EQ(counts(L + 1), std::make_pair(size_t{0}, size_t{1}));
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
  // A proof of another height is not one of label 2.
  ASSERT_TRUE(s_->orgSigs.put(1, row->at(0), brova::Bytes{1}, common::Hash{}));
  EXPECT_EQ(service::organizerOrg(*s_, p),
            brova::Sprintf("proofs 0/1 [ %s· ] 0 held", Short(row->at(0))));
  ASSERT_TRUE(s_->orgSigs.put(0, row->at(0), brova::Bytes{1}, common::Hash{}));
  EXPECT_EQ(service::organizerOrg(*s_, p),
            brova::Sprintf("proofs 1/1 [ %s+ ] 1 held", Short(row->at(0))));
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
