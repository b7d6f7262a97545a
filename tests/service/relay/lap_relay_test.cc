// The lap contest relay on a real service moved by a test clock, its targets drawn from the
// real onliners table and its sends reaching a UDP sink on loopback for every target (through
// the pacing queue and unicast): the best per lap, the counters, the exclusions of gossip and
// forward, the windows, the pruning, the summary line; and one relay through the real send
// path with the bytes as they were offered.
#include "service/relay/lap_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/beauty.h"
#include "blockchain/model/hash_rules.h"
#include "service/base/timing.h"
#include "service/net/dispatch.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/relay/pace_queue.h"
#include "service/service_test_util.h"
#include "service/sink_routes.h"

namespace {

using service::Service;

struct Msg {
  brova::Bytes raw;
  service::UDPMessage m;
};

blockchain::TX Tx(int i) {
  blockchain::TX tx;
  tx.To = "to" + std::to_string(i);
  tx.Balance = 1;
  return tx;
}

// A signed payload of label h by `signer` with a one-byte signature; `txs` sizes its
// payload, `stamp` changes its bytes without changing its rank.
Msg Signed(uint32_t h, const std::string& signer, uint8_t sig, int txs = 1, int64_t stamp = 0) {
  service::FinalizedPayload fp;
  fp.Payload = std::make_shared<blockchain::Payload>();
  fp.Payload->Height = h;
  for (int i = 0; i < txs; ++i) fp.Payload->TXs.push_back(Tx(i));
  fp.FinalizerNodeID = signer;
  fp.Signature = {sig};
  fp.Timestamp = stamp;
  const service::net::ConsensusEnvelope c = service::net::consensusEnvelope(fp);
  return {c.raw, c.envelope};
}

Msg Organized(uint32_t h, int txs) {
  blockchain::Payload p;
  p.Height = h;
  for (int i = 0; i < txs; ++i) p.TXs.push_back(Tx(i));
  const service::net::ConsensusEnvelope c = service::net::consensusEnvelope(p);
  return {c.raw, c.envelope};
}

// A SIGNED as the dispatcher hands on one the round engine took: decoded, the payload's hash
// that of its contents, the envelope's ID. `txs` names the payload's transactions.
struct Taken {
  Msg msg;
  common::Hash key{};
  std::shared_ptr<const service::FinalizedPayload> fp;
};

Taken TakenSigned(uint32_t h, const std::string& signer, uint8_t sig, const std::vector<int>& txs) {
  service::FinalizedPayload fp;
  fp.Payload = std::make_shared<blockchain::Payload>();
  fp.Payload->Height = h;
  for (int i : txs) fp.Payload->TXs.push_back(Tx(i));
  fp.Payload->Hash = *blockchain::PayloadHash(*fp.Payload);
  fp.FinalizerNodeID = signer;
  fp.Signature = {sig};
  const service::net::ConsensusEnvelope c = service::net::consensusEnvelope(fp);
  return {{c.raw, c.envelope},
          service::net::envelopeID(c.raw),
          std::make_shared<const service::FinalizedPayload>(std::move(fp))};
}

// An envelope whose data is no record of its type.
Msg Undecodable(std::string_view type, uint32_t h) {
  Msg out;
  out.raw = service::net::makeEnvelope(type, R"("junk")", h);
  out.m = *service::net::decodeEnvelope(out.raw);
  return out;
}

// kept, sends, forwards, worse, echoes, stops.
using Counts = std::array<int64_t, 6>;

// Who the relay's sends reached, with the bytes each got.
using Reach = std::map<std::string, std::vector<brova::Bytes>>;

std::set<std::string> Names(const Reach& r) {
  std::set<std::string> out;
  for (const auto& [name, got] : r) out.insert(name);
  return out;
}

class LapRelayTest : public testing::Test {
 protected:
  void SetUp() override {
    s_ = servicetest::BuildQuiet(keys_, true, &clock_);
    ASSERT_TRUE(s_);
    s_->t2StartNs = clock_.UnixNano();
    // Every node a relay may pick is a full server at a sink of its own.
    for (const char* name : {"a", "b", "c", "d", "e", "f", "x", "y", "peer", "author"}) {
      auto sink = std::make_unique<nettest::Peer>();
      service::MeshEntry e;
      e.IsFull = true;
      e.Addr = sink->target();
      s_->mesh.Store(name, std::move(e));
      sinks_.emplace(name, std::move(sink));
    }
  }

  // Organizers seen at height h.
  void Sighted(uint32_t h, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) s_->onliners.note(h, id, 0);
  }
  void Offer(const Msg& msg, const std::string& author, const std::string& from = "peer") {
    service::lapOffer(*s_, msg.raw, author, msg.m, "127.0.0.1", from);
  }
  void Own(const Msg& msg) { service::lapOwn(*s_, msg.raw, s_->NodeID(), msg.m); }
  void OfferTaken(const Taken& t, const std::string& from = "peer") {
    service::lapOffer(*s_, t.msg.raw, t.key, t.fp, t.fp->FinalizerNodeID, t.msg.m, "127.0.0.1",
                      from);
  }

  Counts CountsOf(const std::string& type) {
    std::lock_guard lock(s_->laps.mu);
    auto it = s_->laps.counts.find(type);
    if (it == s_->laps.counts.end()) return {};
    const service::LapCount& c = it->second;
    return {c.kept, c.sends, c.forwards, c.worse, c.echoes, c.stops};
  }
  std::vector<service::LapKey> Open() {
    std::lock_guard lock(s_->laps.mu);
    std::vector<service::LapKey> out;
    for (const auto& [k, lap] : s_->laps.laps) out.push_back(k);
    return out;
  }

  // What the sends filed so far delivered: what leaves at once, then what waits for its
  // key's pacing gap to pass on the test clock. A second send of one key within its gap may
  // replace the one that waits, so a target reached counts once however often it was picked.
  Reach Reached() {
    Reach out;
    Collect(out);
    // The relay's windows stay where they were while the gap passes.
    const brova::Duration gap = service::timing::Of(service::timing::kGossipGap);
    if (const int64_t t2 = s_->t2StartNs.load(); t2 != 0) {
      s_->t2StartNs = t2 + std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count();
    }
    servicetest::RunFor(clock_, gap);
    Collect(out);
    return out;
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  std::shared_ptr<Service> s_;
  std::map<std::string, std::unique_ptr<nettest::Peer>> sinks_;

 private:
  // Everything the sinks receive until none has received anything for 200 ms.
  void Collect(Reach& out) {
    for (auto quiet = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(200);) {
      bool any = false;
      for (auto& [name, sink] : sinks_) {
        while (auto got = sink->recv(std::chrono::milliseconds(0))) {
          out[name].push_back(std::move(*got));
          any = true;
        }
      }
      if (any) quiet = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// Every target reached got exactly these bytes.
void AllGot(const Reach& r, const brova::Bytes& raw) {
  for (const auto& [name, got] : r) {
    for (const brova::Bytes& b : got) EXPECT_EQ(b, raw) << name;
  }
}

TEST_F(LapRelayTest, BeforeTheFirstTime2ABestIsKeptAndNothingSent) {
  s_->t2StartNs = 0;
  Sighted(3, {"a", "b"});
  Offer(Signed(5, "x", 1), "x");
  EXPECT_TRUE(Reached().empty());
  EXPECT_EQ(CountsOf("SIGNED"), (Counts{1, 0, 0, 0, 0, 1}));
}

TEST_F(LapRelayTest, GossipAndForwardGoToUpToTwoCandidates) {
  struct Case {
    std::vector<std::string> atMinus2, atMinus1;
    std::set<std::string> reached;  // gossip and forward together
    bool twoOfThree;                // more candidates than picks: two of them or more
    Counts counts;
  };
  const std::vector<Case> cases = {
      {{"a"}, {}, {"a"}, false, {1, 2, 1, 0, 1, 0}},
      {{"b"}, {"a"}, {"a", "b"}, false, {1, 4, 1, 0, 1, 0}},
      {{}, {}, {}, false, {1, 0, 0, 0, 0, 1}},
      {{"a", "c"}, {"b"}, {}, true, {1, 4, 1, 0, 1, 0}},
  };
  uint32_t h = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(h);
    h += 10;
    Sighted(h - 2, c.atMinus2);
    Sighted(h - 1, c.atMinus1);
    service::lapSummary(*s_);  // fresh counters
    const Msg msg = Signed(h, "x", 1);
    Offer(msg, "x");
    const Reach got = Reached();
    AllGot(got, msg.raw);
    if (c.twoOfThree) {
      EXPECT_GE(got.size(), 2u);
      for (const std::string& id : Names(got)) EXPECT_TRUE(id == "a" || id == "b" || id == "c") << id;
    } else {
      EXPECT_EQ(Names(got), c.reached);
    }
    EXPECT_EQ(CountsOf("SIGNED"), c.counts);
  }
}

TEST_F(LapRelayTest, EqualOffersAreWorseAndTheSecondAfterAChangeStops) {
  Sighted(3, {"a", "b", "c", "d", "e", "f"});
  // The same payload, signature and signer in other bytes compares equal.
  const Msg best = Signed(5, "x", 2), same = Signed(5, "x", 2, 1, 7), better = Signed(5, "x", 1);
  struct Step {
    const Msg* msg;
    Counts after;  // kept, sends, forwards, worse, echoes, stops
  };
  const std::vector<Step> steps = {
      {&best, {1, 4, 1, 0, 1, 0}},   {&same, {1, 4, 1, 1, 1, 0}},
      {&same, {1, 4, 1, 2, 1, 1}},   {&best, {1, 4, 1, 3, 1, 1}},
      {&better, {2, 8, 2, 3, 2, 1}}, {&same, {2, 8, 2, 4, 2, 1}},
      {&same, {2, 8, 2, 5, 2, 2}},   {&same, {2, 8, 2, 6, 2, 2}},
  };
  int64_t filed = 0;
  std::optional<brova::Bytes> last;
  for (size_t i = 0; i < steps.size(); ++i) {
    Offer(*steps[i].msg, "x");
    EXPECT_EQ(CountsOf("SIGNED"), steps[i].after) << i;
    // A step that files sends reaches targets with its message; one that files none, nobody.
    const Reach got = Reached();
    const int64_t sends = steps[i].after[1] - filed;
    filed = steps[i].after[1];
    EXPECT_EQ(got.empty(), sends == 0) << i;
    EXPECT_LE(static_cast<int64_t>(got.size()), sends) << i;
    AllGot(got, steps[i].msg->raw);
    if (!got.empty()) last = got.begin()->second.back();
  }
  EXPECT_EQ(last, better.raw);
}

// A taken SIGNED is hashed only when the order needs it; the verdict is the order's all the
// same, whether the best was received or own, the rival's payload alike or another of its size.
TEST_F(LapRelayTest, ATakenSignedRanksAsTheOrderOfRivalBlocks) {
  s_->t2StartNs = 0;
  struct Case {
    bool ownBest;
    std::vector<int> rivalTxs;
    uint8_t rivalSig;
  };
  const std::vector<int> bestTxs = {0, 1};
  const std::vector<Case> cases = {
      {false, {0, 1}, 4}, {false, {0, 1}, 6}, {false, {0, 1}, 5}, {false, {7, 8}, 4},
      {false, {7, 8}, 6}, {false, {0}, 1},    {false, {0, 1, 2}, 9}, {true, {0, 1}, 4},
      {true, {0, 1}, 6},  {true, {7, 8}, 4},  {true, {7, 8}, 6},
  };
  std::set<bool> verdicts;
  uint32_t h = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(h);
    ++h;
    const std::string bestSigner = c.ownBest ? s_->NodeID() : "x";
    const Taken best = TakenSigned(h, bestSigner, 5, bestTxs);
    const Taken rival = TakenSigned(h, "y", c.rivalSig, c.rivalTxs);
    if (c.ownBest) {
      Own(best.msg);
    } else {
      OfferTaken(best);
    }
    const int64_t kept = CountsOf("SIGNED")[0];
    OfferTaken(rival);
    const bool better = blockchain::GlobalBetter(
        rival.fp->Payload.get(), rival.fp->Signature, "y", best.fp->Payload.get(), bestSigner,
        best.fp->Signature);
    verdicts.insert(better);
    EXPECT_EQ(CountsOf("SIGNED")[0], kept + (better ? 1 : 0));
    std::lock_guard lock(s_->laps.mu);
    const service::LapState& lap = s_->laps.laps.at({"SIGNED", h});
    ASSERT_TRUE(lap.best);
    // The best carries the bytes it came in for its sends.
    EXPECT_EQ(lap.best->raw, (better ? rival : best).msg.raw);
  }
  EXPECT_EQ(verdicts, (std::set<bool>{false, true}));
}

TEST_F(LapRelayTest, AnOwnWorseMessageGossipsTheBestToOthers) {
  s_->t2StartNs = 0;  // no forward: only gossip sends
  Sighted(3, {"a", "b", "c", "d"});
  const Msg best = Signed(5, "x", 1);
  Offer(best, "x");
  s_->t2StartNs = clock_.UnixNano();
  // The received best left the lap's gossip with nothing sent; the first own message sends
  // it to two targets (and forwards it once), the second to the other two, the third finds
  // no one.
  EXPECT_TRUE(Reached().empty());
  // Whom each round's gossip picked (the lap's record of whom the best went to), and who was
  // reached: the first round's forward goes to two of the four as well, the later ones' none.
  std::set<std::string> gossiped;
  const size_t fresh[] = {2, 2, 0};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Own(Signed(5, s_->NodeID(), 9));
    const Reach got = Reached();
    AllGot(got, best.raw);
    std::set<std::string> picked;
    {
      std::lock_guard lock(s_->laps.mu);
      for (const std::string& id : s_->laps.laps.at({"SIGNED", 5}).sent) {
        if (!gossiped.contains(id)) picked.insert(id);
      }
      gossiped = s_->laps.laps.at({"SIGNED", 5}).sent;
    }
    EXPECT_EQ(picked.size(), fresh[i]);
    for (const std::string& id : picked) EXPECT_TRUE(got.contains(id)) << id;
    if (i > 0) {
      EXPECT_EQ(Names(got), picked);
    }
  }
  EXPECT_EQ(gossiped, (std::set<std::string>{"a", "b", "c", "d"}));
  // Gossip of the own rounds: two that sent, one stop; the forward of the best once; two
  // picks each.
  const Counts c = CountsOf("SIGNED");
  EXPECT_EQ(c[0], 1);  // kept
  EXPECT_EQ(c[1], 6);  // sends
  EXPECT_EQ(c[2], 1);  // forwards
  EXPECT_EQ(c[3], 3);  // worse
  EXPECT_EQ(c[4], 2);  // echoes
  EXPECT_EQ(c[5], 2);  // stops: the closed window at the first offer, the third own round
}

TEST_F(LapRelayTest, GossipSkipsSelfAuthorAndSenderButForwardMayReturnToTheSender) {
  servicetest::LogLines log;
  Sighted(3, {s_->NodeID(), "author", "peer", "x"});
  Offer(Signed(5, "author", 1), "author", "peer");
  // Gossip to x alone; the forward to the sender and x.
  EXPECT_EQ(Names(Reached()), (std::set<std::string>{"peer", "x"}));
  EXPECT_EQ(CountsOf("SIGNED"), (Counts{1, 3, 1, 0, 1, 0}));
  EXPECT_TRUE(log.Has("_FWD_ SIGNED H:5 role=finalizer drawn=1 sampled=1"));
  EXPECT_TRUE(log.Has("_FWD_ SIGNED H:5 role=finalizer forward drawn=2 sampled=2"));
}

TEST_F(LapRelayTest, HeightsZeroAndOneHaveNoTargets) {
  Sighted(0, {"a", "b"});
  Sighted(1, {"c"});
  Offer(Signed(0, "x", 1), "x");
  Offer(Signed(1, "x", 1), "x");
  Own(Organized(1, 1));
  EXPECT_TRUE(Reached().empty());
  EXPECT_EQ(CountsOf("SIGNED"), (Counts{2, 0, 0, 0, 0, 2}));
  EXPECT_EQ(CountsOf("ORGANIZED"), (Counts{1, 0, 0, 0, 0, 1}));
}

TEST_F(LapRelayTest, RankOfUndecodableAndOrganizedMessages) {
  s_->t2StartNs = 0;
  struct Step {
    Msg msg;
    Counts after;
  };
  const std::vector<Step> steps = {
      {Undecodable("SIGNED", 5), {1, 0, 0, 0, 0, 1}},
      {Signed(5, "x", 1), {2, 0, 0, 0, 0, 2}},
      {Undecodable("SIGNED", 5), {2, 0, 0, 1, 0, 2}},
  };
  for (const Step& s : steps) {
    Offer(s.msg, "x");
    EXPECT_EQ(CountsOf("SIGNED"), s.after);
  }
  // A committed payload with more content is better, one with less worse.
  const std::vector<Step> org = {
      {Organized(6, 1), {1, 0, 0, 0, 0, 1}},
      {Organized(6, 2), {2, 0, 0, 0, 0, 2}},
      {Organized(6, 1), {2, 0, 0, 1, 0, 2}},
      {Undecodable("ORGANIZED", 6), {2, 0, 0, 2, 0, 3}},
  };
  for (const Step& s : org) {
    Offer(s.msg, "c");
    EXPECT_EQ(CountsOf("ORGANIZED"), s.after);
  }
  // Other types are not relayed.
  Offer(Undecodable("DDSIG", 6), "c");
  EXPECT_EQ(Open().size(), 2u);
}

TEST_F(LapRelayTest, WindowsRunFromTime2OnTheWallClock) {
  const auto sec = [](double x) {
    return std::chrono::duration_cast<brova::Duration>(std::chrono::duration<double>(x)) /
           service::timing::Divisor();
  };
  struct Case {
    brova::Duration since;
    bool signedOpen, organizedOpen;
  };
  for (const Case& c : std::vector<Case>{{sec(0), true, true},
                                         {sec(19.9), true, true},
                                         {sec(20), false, true},
                                         {sec(31.9), false, true},
                                         {sec(32), false, false}}) {
    s_->t2StartNs = clock_.UnixNano() - c.since.count();
    EXPECT_EQ(service::lapSendOpen(*s_, "SIGNED"), c.signedOpen) << c.since.count();
    EXPECT_EQ(service::lapForwardOpen(*s_), c.signedOpen) << c.since.count();
    EXPECT_EQ(service::lapSendOpen(*s_, "ORGANIZED"), c.organizedOpen) << c.since.count();
  }
  s_->t2StartNs = 0;
  EXPECT_FALSE(service::lapSendOpen(*s_, "ORGANIZED"));
  EXPECT_FALSE(service::lapForwardOpen(*s_));
}

TEST_F(LapRelayTest, ContestEndForwardsOnlyABestNotYetForwardedWhileOpen) {
  s_->t2StartNs = 0;
  Sighted(3, {"a"});
  Offer(Signed(5, "x", 1), "x");
  Offer(Organized(5, 1), "c");
  service::lapContestEndOf(*s_, "SIGNED");
  EXPECT_TRUE(Reached().empty()) << "window closed";
  s_->t2StartNs = clock_.UnixNano();
  service::lapContestEndOf(*s_, "ORGANIZED");
  EXPECT_TRUE(Reached().empty()) << "committed payloads are not forwarded";
  service::lapContestEndOf(*s_, "SIGNED");
  const Reach forwarded = Reached();
  EXPECT_EQ(Names(forwarded), (std::set<std::string>{"a"}));
  EXPECT_EQ(forwarded.at("a").size(), 1u);
  service::lapContestEndOf(*s_, "");
  EXPECT_TRUE(Reached().empty()) << "the best was forwarded already";
  EXPECT_EQ(CountsOf("SIGNED")[2], 1);
}

TEST_F(LapRelayTest, PruningByANewLapTime1AndTime2) {
  s_->t2StartNs = 0;
  for (uint32_t h : {4u, 5u, 6u}) {
    Offer(Signed(h, "x", 1), "x");
    Offer(Organized(h, 1), "c");
  }
  const auto open = [this] {
    std::vector<std::string> out;
    for (const service::LapKey& k : Open()) out.push_back(k.typ + std::to_string(k.h));
    return out;
  };
  while (s_->tipH() < 5) ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
  // An offer to a lap that exists drops nothing; a new lap drops those below the tip.
  Offer(Signed(5, "x", 2), "x");
  EXPECT_EQ(open().size(), 6u);
  Offer(Signed(7, "x", 1), "x");
  EXPECT_EQ(open(), (std::vector<std::string>{"ORGANIZED5", "ORGANIZED6", "SIGNED5", "SIGNED6",
                                              "SIGNED7"}));
  service::lapReset(*s_, 5);
  EXPECT_EQ(open(), (std::vector<std::string>{"ORGANIZED5", "ORGANIZED6", "SIGNED6", "SIGNED7"}));
  service::lapT2Began(*s_, 5);
  EXPECT_EQ(open(), (std::vector<std::string>{"ORGANIZED6", "SIGNED6", "SIGNED7"}));
}

TEST_F(LapRelayTest, TheSummaryLogsActivityOnceAndLeavesPacingAloneWhenQuiet) {
  servicetest::LogLines log;
  // A send of the pacing queue, counted there.
  const Msg m = Signed(3, "x", 1);
  service::paceRanked(*s_, "nobody", "SIGNED", 3, m.raw, m.m);
  ASSERT_TRUE(nettest::Eventually([&] { return s_->paceQ.nextSize() == 1; }));
  service::lapSummary(*s_);
  EXPECT_FALSE(log.Has("_LAP_"));
  EXPECT_EQ(service::paceLine(*s_), "_PACE_ sent 1, replaced 0, abandoned 0, waiting 0");

  s_->t2StartNs = 0;
  Offer(Signed(5, "x", 1), "x");
  service::lapCountSends(*s_, "ORGANIZED", 2);
  service::lapSummary(*s_);
  service::lapSummary(*s_);
  EXPECT_EQ(log.With("_LAP_"),
            std::vector<std::string>{
                "_PACE_ sent 0, replaced 0, abandoned 0, waiting 0 | _LAP_ H:0 open 1 | "
                "ORGANIZED kept 0 sends 2 forwards 0 worse 0 echoes 0 stops 0 | "
                "SIGNED kept 1 sends 0 forwards 0 worse 0 echoes 0 stops 1"});
}

// The default send path: the relay's picks through the pacing queue and unicast, the bytes
// as they were offered.
TEST(LapRelaySend, ARelayReachesItsTargetAsOffered) {
  servicetest::Home home;
  servicetest::Keys keys;
  brova::TestClock clock;
  nettest::Peer sink;
  auto s = servicetest::BuildWithSinks(keys, {{"sink", &sink}}, &clock);
  ASSERT_TRUE(s);
  s->t2StartNs = clock.UnixNano();
  s->onliners.note(3, "sink", 0);
  const Msg m = Signed(5, "x", 1);
  service::lapOffer(*s, m.raw, "x", m.m, "127.0.0.1", "peer");
  // The gossip and the forward file one key: one datagram now, and at most one more (the
  // forward's, unless it replaced the gossip's before its turn) after the gap.
  auto got = sink.recv(std::chrono::milliseconds(3000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, m.raw);
  EXPECT_FALSE(sink.recv(std::chrono::milliseconds(50)));
  clock.Advance(service::timing::Of(service::timing::kGossipGap));
  if (auto second = sink.recv(std::chrono::milliseconds(300))) {
    EXPECT_EQ(*second, m.raw);
  }
  EXPECT_FALSE(sink.recv(std::chrono::milliseconds(50)));
}

}  // namespace
