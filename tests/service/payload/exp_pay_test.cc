// The test payments over a real chain in a temporary home: this node, A and B registered, this
// node owning the names 9, 10 and a and A owning 7, b and c; an organizer standing as a UDP
// sink; and a scripted random source, so that each burst's draws are the test's choice.
#include "service/payload/exp_pay.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle/registries.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/payload/tx_intake.h"
#include "service/rows/node_signed.h"
#include "service/rows/register_msgs.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/sink_routes.h"
#include "testing/node_identity.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using blockchain::TX;
using servicetest::LogLines;
using utils::Short;
using Draws = std::vector<uint64_t>;

const std::string kOrganizer(64, 'a');

// Draws in the order they are asked for. Past the end each answers the largest value it may,
// which takes no optional step (no registration, sale or forgery).
class Script final : public service::ExpRandom {
 public:
  explicit Script(Draws ints, std::vector<double> floats = {})
      : ints_(std::move(ints)), floats_(std::move(floats)) {}
  uint64_t Intn(uint64_t n) override {
    if (next_ >= ints_.size()) return n - 1;
    const uint64_t v = ints_[next_++];
    EXPECT_LT(v, n) << "draw " << next_ - 1;
    return v;
  }
  double Float() override { return nextFloat_ < floats_.size() ? floats_[nextFloat_++] : 0.5; }
  bool AllTaken() const { return next_ == ints_.size(); }

 private:
  Draws ints_;
  std::vector<double> floats_;
  size_t next_ = 0, nextFloat_ = 0;
};

Draws Cat(std::initializer_list<Draws> parts) {
  Draws out;
  for (const Draws& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

blockchain::BlockPtr Next(service::Service& s, std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows,
                          std::vector<TX> names = {}) {
  blockchain::BlockPtr b = blockchain::handletest::MakeBlock(*s.Latest(), std::move(rows));
  b->Payload->Names = std::move(names);
  return b;
}

// The transactions as JSON, which shows every field where they differ.
std::vector<std::string> Texts(const std::vector<TX>& txs) {
  std::vector<std::string> out;
  for (const TX& tx : txs) out.push_back(brova::json::Encode(tx));
  return out;
}

TX Name(const std::string& from, const std::string& name, const std::string& to = "",
        uint64_t fee = blockchain::kNameFee) {
  TX tx;
  tx.From = from;
  tx.To = to;
  tx.Name = name;
  tx.Balance = to.empty() ? fee : 0;
  return tx;
}

class ExpPayTest : public testing::Test {
 protected:
  void SetUp() override {
    s = servicetest::BuildWithSinks(keys, {{kOrganizer, &organizer}}, clock);
    ASSERT_TRUE(s);
    me = s->NodeID();
    // A's column names its connectors as a row holds them, with address and height.
    blockchain::Node rowA = blockchain::handletest::Row(
        a.DID(), 1, {b.DID() + "@127.0.0.9:1|1", me + "|1"});
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
    for (blockchain::Node row : {blockchain::handletest::Row(me, 1), rowA,
                                 blockchain::handletest::Row(b.DID(), 1)}) {
      rows.emplace_back(std::move(row), blockchain::Attr::REGISTRATION);
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& x, const auto& y) { return x.first.ID < y.first.ID; });
    ASSERT_TRUE(blockchain::Append_Block(*s->chain, Next(*s, std::move(rows))));
    ASSERT_TRUE(blockchain::Append_Block(
        *s->chain, Next(*s, {},
                        {Name(me, "9"), Name(me, "10"), Name(me, "a"), Name(a.DID(), "7"),
                         Name(a.DID(), "b"), Name(a.DID(), "c")})));
    // The draws see the registrations from ten heights on.
    while (s->GetLatestBlockHeight() < 12) Grow();
    Queue(false);
  }
  void TearDown() override {
    if (s) s->Stop();
  }

  void Grow() { ASSERT_TRUE(blockchain::Append_Block(*s->chain, servicetest::NextBlock(*s))); }
  // The sink organizes; with `self`, this node too.
  void Queue(bool self) {
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue = {blockchain::Pairs({me}), blockchain::Pairs({kOrganizer}),
                             self ? blockchain::Pairs({kOrganizer, me})
                                  : blockchain::Pairs({kOrganizer})};
  }
  uint32_t H() const { return s->GetLatestBlockHeight(); }

  // The 16 seed draws with which the random DID comes out as `did`.
  Draws SeedFor(const std::string& did) {
    for (uint64_t k = 0; k < 65536; ++k) {
      std::array<uint8_t, 16> seed{};
      seed[0] = static_cast<uint8_t>(k);
      seed[1] = static_cast<uint8_t>(k >> 8);
      auto got = blockchain::RandomExistingDID(*s->chain, H(), seed);
      if (got && *got == did) return Draws(seed.begin(), seed.end());
    }
    ADD_FAILURE() << "no seed draws " << Short(did);
    return Draws(16, 0);
  }

  // One burst with these draws, all of which it must take.
  void Burst(Draws draws) {
    auto script = std::make_unique<Script>(std::move(draws));
    const Script& taken = *script;
    service::ExpPay pay(*s, std::move(script));
    pay.expPayBurst();
    EXPECT_TRUE(taken.AllTaken());
  }

  // What the organizer received: the transactions (signatures checked against this node and
  // then cleared) and the forged rows.
  struct Received {
    std::vector<TX> txs;
    std::vector<blockchain::Node> rows;
  };
  Received Receive() {
    Received out;
    for (const service::UDPMessage& m : servicetest::ReceiveEnvelopes(organizer)) {
      if (m.Type == "TX") {
        auto tx = brova::json::Decode<TX>(m.Data.text());
        if (!tx) {
          ADD_FAILURE() << m.Data.text();
          continue;
        }
        const brova::Bytes sig = tx->Signature;
        tx->Signature.clear();
        const common::Hash h = blockchain::BlockHash(*tx);
        EXPECT_FALSE(s->sign->Verify(brova::ByteView(h.data(), h.size()), sig))
            << "not signed over its hash by this node";
        out.txs.push_back(std::move(*tx));
      } else if (m.Type == "UPDATE_STAGED") {
        auto msg = brova::json::Decode<service::UpdateMsg>(m.Data.text());
        if (msg && msg->Node) out.rows.push_back(*msg->Node);
      }
    }
    return out;
  }

  // The traffic's own lines, in order.
  static std::vector<std::string> Lines(const LogLines& log) {
    std::vector<std::string> out;
    for (std::string& l : log.With("_EXP")) {
      if (l.starts_with("_EXP")) out.push_back(std::move(l));
    }
    return out;
  }

  // The service's clock (the system's when null), and a test clock that outlives the service.
  const brova::Clock* clock = nullptr;
  std::unique_ptr<brova::TestClock> testClock;
  servicetest::Home home;
  servicetest::Keys keys;
  nettest::Peer organizer;
  std::shared_ptr<service::Service> s;
  std::string me;
  const utils::BlsSign a{utils::NewBlsKeyPair()};
  const utils::BlsSign b{utils::NewBlsKeyPair()};
};

// Pay draws: to a name (0) or not (1) with its pick, the sender's draw (0: as another's name,
// else this node's own), as one of its own names (0) or not with its pick, the amount.
Draws Plain(uint64_t amount) { return {1, 1, 1, amount}; }

TEST_F(ExpPayTest, BurstsSendWhatTheirDrawsSayAndLogOneSummary) {
  const std::string h = std::to_string(H());
  const std::string head = "_EXPPAY_ H:" + h + " " + Short(me) + " paid ";
  const std::string owns = "; owns [10 9 a]), balance 700.00";
  const auto tx = [](std::string from, std::string to, uint64_t amount, std::string name = "") {
    TX t;
    t.From = std::move(from);
    t.To = std::move(to);
    t.Balance = amount;
    t.Name = std::move(name);
    return t;
  };
  const Draws toMe = SeedFor(me), toA = SeedFor(a.DID()), toB = SeedFor(b.DID());
  struct Case {
    std::string what;
    Draws draws;
    bool organizes;
    std::vector<std::string> lines;
    std::vector<TX> txs;
  };
  const std::vector<Case> cases = {
      {"every payee this node",
       Cat({{2}, toMe, toMe, toMe}),
       false,
       {head + "0 payees 0.00 coins (as a name 0, to a name 0, meant to be refused 0" + owns},
       {}},
      {"the least and the most",
       Cat({{1}, toA, Plain(0), toB, Plain(59'999)}),
       false,
       {head + "2 payees 600.01 coins (as a name 0, to a name 0, meant to be refused 0" + owns},
       {tx(me, a.DID(), 1'000'000), tx(me, b.DID(), 60'000'000'000)}},
      {"to a name, as its own name, as another's name",
       Cat({{2}, toA, {0, 1, 3, 0, 0, 99}, toMe, toB, {1, 0, 0, 0}}),
       false,
       {head + "2 payees 1.01 coins (as a name 1, to a name 1, meant to be refused 1" + owns},
       {tx("10", "b", 100'000'000), tx("7", b.DID(), 1'000'000)}},
      {"a registration of a free name",
       Cat({{0}, toMe, {0, 125}}),
       false,
       {"_EXPNAME_ H:" + h + " " + Short(me) + " registers \"z\" (fee 100 coins; owner now: none)",
        head + "0 payees 0.00 coins (as a name 0, to a name 0, meant to be refused 0" + owns},
       {tx(me, "", 10'000'000'000, "z")}},
      {"a registration of a taken name",
       Cat({{0}, toMe, {0, 100}}),
       false,
       {"_EXPNAME_ H:" + h + " " + Short(me) + " registers \"a\" (fee 100 coins; owner now: " +
            Short(me) + ")",
        head + "0 payees 0.00 coins (as a name 0, to a name 0, meant to be refused 0" + owns},
       {tx(me, "", 10'000'000'000, "a")}},
      // Held even where intake would refuse it: the pool takes what this node makes.
      {"a sale, held in the own pool by an organizer with every payment",
       Cat({{1}, toA, Plain(4), toB, {1, 0, 0, 0}, {3, 0, 2}, toA}),
       true,
       {"_EXPSELL_ H:" + h + " " + Short(me) + " sells \"a\" to " + Short(a.DID()) +
            " (signed by the seller)",
        head + "2 payees 0.06 coins (as a name 0, to a name 0, meant to be refused 1" + owns},
       {tx(me, a.DID(), 5'000'000), tx("7", b.DID(), 1'000'000), tx(me, a.DID(), 0, "a")}},
      {"a sale to this node itself sends nothing",
       Cat({{0}, toMe, {3, 0, 0}, toMe}),
       false,
       {head + "0 payees 0.00 coins (as a name 0, to a name 0, meant to be refused 0" + owns},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queue(c.organizes);
    {
      std::lock_guard lock(s->pendingTX.mu);
      s->pendingTX.txs.clear();
    }
    LogLines log;
    Burst(c.draws);
    EXPECT_EQ(Lines(log), c.lines) << log.All();
    const Received got = Receive();
    EXPECT_EQ(Texts(got.txs), Texts(c.txs));
    EXPECT_TRUE(got.rows.empty());
    std::lock_guard lock(s->pendingTX.mu);
    EXPECT_EQ(s->pendingTX.txs.size(), c.organizes ? c.txs.size() : 0u);
  }
}

TEST_F(ExpPayTest, AForgeryCarriesTheHeightsDomainAndBareDIDsUnderAStrangersSignature) {
  LogLines log;
  Burst(Cat({{0}, SeedFor(me), {3, 5, 0}, SeedFor(a.DID())}));
  service::ExpPay pay(*s, std::make_unique<Script>(Draws{}));
  pay.expForge(a.DID(), me, 1234);
  // Nobody, this node itself, or a DID without a row: nothing.
  pay.expForge("", me, 1234);
  pay.expForge(me, me, 1234);
  pay.expForge(std::string(256, 'f'), me, 1234);

  const Received got = Receive();
  EXPECT_TRUE(got.txs.empty());
  ASSERT_EQ(got.rows.size(), 2u);
  const auto forged = [&](uint32_t h) {
    return brova::Sprintf("_EXPFORGE_ H:%d %s sent an UPDATE of %s's row signed with a random key — must be refused",
                          h, Short(me), Short(a.DID()));
  };
  EXPECT_EQ(Lines(log), (std::vector<std::string>{
                            forged(H()),
                            "_EXPPAY_ H:" + std::to_string(H()) + " " + Short(me) +
                                " paid 0 payees 0.00 coins (as a name 0, to a name 0, meant to "
                                "be refused 0; owns [10 9 a]), balance 700.00",
                            forged(1234)}));
  for (size_t i = 0; i < got.rows.size(); ++i) {
    const blockchain::Node& n = got.rows[i];
    EXPECT_EQ(n.ID, a.DID());
    EXPECT_EQ(n.Domain, i == 0 ? "forged-" + std::to_string(H()) + ".invalid" : "forged-1234.invalid");
    EXPECT_EQ(n.Connectors, (std::vector<std::string>{b.DID(), me}));
    EXPECT_EQ(n.Hash, service::hashData(n));
    // The row's own key does not sign it.
    EXPECT_TRUE(a.VerifyStrofPublic(a.DID(), brova::ByteView(n.Hash.data(), n.Hash.size()),
                                    n.Signature));
    EXPECT_TRUE(service::nodeSigned(n).Message().starts_with("row signature: "))
        << service::nodeSigned(n).Message();
  }
}

TEST_F(ExpPayTest, ANameFromAnotherOwnerIsReportedOnceAtTheFirstBurstOfANewHeight) {
  service::ExpPay pay(*s, std::make_unique<Script>(Draws{}));
  LogLines log;
  const auto got = [&] { return log.With("_EXPGOT_"); };
  pay.expPayBurst();
  EXPECT_TRUE(got().empty()) << "the first snapshot has none before it";
  ASSERT_TRUE(blockchain::Append_Block(*s->chain, Next(*s, {}, {Name(a.DID(), "c", me)})));
  ASSERT_EQ(blockchain::NameOf(*s->chain, "c")->PK, me);
  const uint32_t h = H();
  pay.expPayBurst();
  pay.expPayBurst();
  EXPECT_EQ(got(), (std::vector<std::string>{brova::Sprintf(
                       "_EXPGOT_ H:%d %s got \"c\" from %s (its owner's signature transferred it)",
                       h, Short(me), Short(a.DID()))}));
  EXPECT_EQ(log.With("owns [10 9 a c]").size(), 2u) << log.All();
  Grow();
  pay.expPayBurst();
  EXPECT_EQ(got().size(), 1u);
  EXPECT_EQ(pay.names().h, H());
}

TEST_F(ExpPayTest, NothingIsSentOrLoggedWhileSyncingOrWithoutOwnRow) {
  LogLines log;
  {
    std::lock_guard lock(s->syncMu);
    s->syncing = true;
  }
  Burst({});
  {
    std::lock_guard lock(s->syncMu);
    s->syncing = false;
  }
  EXPECT_TRUE(Lines(log).empty()) << log.All();
  const Received got = Receive();
  EXPECT_TRUE(got.txs.empty());
}

class ExpPayLoopTest : public ExpPayTest {
 protected:
  ExpPayLoopTest() {
    testClock = std::make_unique<brova::TestClock>();
    clock = testClock.get();
  }
};

// The waits are max(200 ms, -20 s × ln(1 - u)) by the service's clock: u = 0 gives the
// shortest, u = 1 - 1/e the mean. The stop event ends the loop in its wait.
TEST_F(ExpPayLoopTest, BurstsFollowTheirWaitsAndTheStopEndsTheLoop) {
  using namespace std::chrono_literals;
  LogLines log;
  const auto bursts = [&] { return log.With("_EXPPAY_").size(); };
  const auto awaitBursts = [&](size_t n) {
    for (int i = 0; i < 1000 && bursts() < n; ++i) std::this_thread::sleep_for(10ms);
    return bursts();
  };
  servicetest::Settle(*testClock);
  const size_t others = testClock->Waiters();
  brova::network::Event stop;
  service::ExpPay pay(*s, std::make_unique<Script>(Draws{}, std::vector<double>{0.0, 1 - std::exp(-1.0)}));
  std::thread loop([&] { pay.expPayLoop(stop); });
  ASSERT_TRUE(testClock->AwaitWaiters(others + 1));
  testClock->Advance(199ms);
  servicetest::Settle(*testClock);
  EXPECT_EQ(bursts(), 0u);
  testClock->Advance(1ms);
  EXPECT_EQ(awaitBursts(1), 1u);
  ASSERT_TRUE(testClock->AwaitWaiters(others + 1));
  testClock->Advance(19'999ms);
  servicetest::Settle(*testClock);
  EXPECT_EQ(bursts(), 1u);
  testClock->Advance(1ms);
  EXPECT_EQ(awaitBursts(2), 2u);
  ASSERT_TRUE(testClock->AwaitWaiters(others + 1));
  stop.Set();
  loop.join();
  EXPECT_EQ(bursts(), 2u);
}

TEST(ExpPayName, TheDrawNamesTheTestNames) {
  for (const auto& [draw, want] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "1"}, {9, "10"}, {99, "100"}, {100, "a"}, {125, "z"}}) {
    Script script({draw});
    EXPECT_EQ(service::expName(script), want) << draw;
  }
}

TEST(ExpPayCoins, WholeCoinsAndHundredthsCutTowardZero) {
  for (const auto& [units, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "0.00"}, {123'400'000, "1.23"}, {1'999'999, "0.01"}, {60'000'000'000, "600.00"},
           {-50'000'000, "-0.50"}, {-123'400'000, "-1.23"}}) {
    EXPECT_EQ(service::expCoins(units), want) << units;
  }
}

TEST(ExpPayStops, ANodeWithoutItsRowOrWithoutAChainDatabaseLogsNothing) {
  for (bool full : {true, false}) {
    servicetest::Home home;
    servicetest::Keys keys;
    LogLines log;
    auto s = servicetest::BuildQuiet(keys, full);
    ASSERT_TRUE(s);
    if (!full) {
      ASSERT_TRUE(blockchain::Phone.load());
    }
    service::ExpPay pay(*s, std::make_unique<Script>(Draws{}));
    pay.expPayBurst();
    EXPECT_TRUE(log.With("_EXP").empty()) << full;
    s->Stop();
  }
}

// A signer that cannot sign ends the payments at once: nothing sent, no summary.
TEST(ExpPaySigner, AFailingSignerEndsTheBurstWithoutItsSummary) {
  servicetest::Home home;
  servicetest::Keys keys(/*withServiceKey=*/false);
  // The server's key without its private half: the node signs nothing.
  auto identity = std::make_shared<brova::network::ServerIdentity>(brova::network::NewServerIdentity(
      std::make_shared<brova::Bn256G2Point>(*keys.server.Public),
      brova::network::Address("tcp://127.0.0.1:7770")));
  nettest::Peer organizer;
  service::Service::Options o = servicetest::Options(keys, true);
  o.identity = identity;
  o.rounds = false;
  auto s = servicetest::Build(std::move(o));
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->sign);
  service::MeshEntry e;
  e.IsFull = true;
  e.Addr = organizer.target();
  s->mesh.Store(kOrganizer, std::move(e));
  const std::string me = s->NodeID();
  const utils::BlsSign other(utils::NewBlsKeyPair());
  std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
  for (const std::string& id : {me, other.DID()}) {
    rows.emplace_back(blockchain::handletest::Row(id, 1), blockchain::Attr::REGISTRATION);
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& x, const auto& y) { return x.first.ID < y.first.ID; });
  ASSERT_TRUE(blockchain::Append_Block(*s->chain, Next(*s, std::move(rows))));
  while (s->GetLatestBlockHeight() < 12) {
    ASSERT_TRUE(blockchain::Append_Block(*s->chain, servicetest::NextBlock(*s)));
  }
  {
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue = {blockchain::Pairs({me}), blockchain::Pairs({kOrganizer}),
                             blockchain::Pairs({kOrganizer})};
  }
  // One payment, to the other node.
  Draws draws{0};
  for (uint64_t k = 0;; ++k) {
    ASSERT_LT(k, 256u) << "no seed draws the other node";
    std::array<uint8_t, 16> seed{static_cast<uint8_t>(k)};
    auto got = blockchain::RandomExistingDID(*s->chain, s->GetLatestBlockHeight(), seed);
    if (!got || *got != other.DID()) continue;
    draws.insert(draws.end(), seed.begin(), seed.end());
    break;
  }
  draws.insert(draws.end(), {1, 1, 1, 0});
  LogLines log;
  service::ExpPay pay(*s, std::make_unique<Script>(draws));
  pay.expPayBurst();
  EXPECT_TRUE(log.With("_EXP").empty()) << log.All();
  EXPECT_TRUE(servicetest::ReceiveEnvelopes(organizer).empty());
  s->Stop();
}

}  // namespace
