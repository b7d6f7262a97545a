// The cell broadcast on a real service and chain: registered rows, real signatures, the real
// rival-block cache, and the cell's nodes played by plain UDP sockets on loopback, which the
// mesh map names as full servers. The centres this node serves come from the topology, which
// is not built: the test's own answers them.
#include "service/round/cell_broadcast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/json.h"
#include "service/core/topology.h"
#include "service/net/chunking.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/peers/centre_rows.h"
#include "service/peers/mesh_map.h"
#include "service/service_test_util.h"
#include "utils/bls.h"

namespace {

using blockchain::BlockPtr;
using blockchain::handletest::DID;
using blockchain::handletest::Row;
using nettest::Peer;
using service::CellStats;
using service::Service;
using service::UDPMessage;
using C = service::CellStats;

// A block at height h, distinct by salt.
BlockPtr BlockAt(uint32_t h, int64_t salt) {
  auto b = std::make_shared<blockchain::Block>();
  b->Header->Height = h;
  b->Header->Timestamp = 1'800'000'000'000'000'000 + salt;
  return b;
}

// The envelope of a cell block for b by `by`, signed over `signedHash` (b's own by default).
brova::Bytes CellEnvelope(const utils::BlsSign& by, const BlockPtr& b,
                          std::optional<common::Hash> signedHash = std::nullopt) {
  service::CellBlock cb{by.DID(), blockchain::BlockToBytes(b.get()),
                        *by.Sign(service::cellMessage(signedHash.value_or(blockchain::BlockHash(*b->Header))))};
  return service::net::makeEnvelope("CELLBLOCK", brova::json::Encode(cb), b->Header->Height);
}

// The topology's answer of the centres this node serves.
class Centres : public service::NoTopology {
 public:
  explicit Centres(service::DIDs ids) : ids_(std::move(ids)) {}
  service::DIDs centersOfMe() override { return ids_; }

 private:
  const service::DIDs ids_;
};

class CellTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& id : {A(), c1_, c2_, F1(), f2_}) sinks_[id] = std::make_unique<Peer>();
    // The test drives the queue's roles itself: no rounds of the service's own. This node
    // serves F1 and f2 (full servers) and a client.
    service::Service::Options o = servicetest::Options(keys_, true);
    o.rounds = false;
    o.topology = std::make_shared<Centres>(service::DIDs{F1(), client_, f2_});
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    // This node's column: the author A, c1 and c2 (and entries that do not count); A's row
    // lists c2 (not c1) as a connector.
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
    for (blockchain::Node n :
         {Row(s_->NodeID(), 1,
              {A() + "|1", "|1", c1_ + "@127.0.0.1:1|1", s_->NodeID() + "|1", c2_ + "|1"}),
          Row(A(), 1, {c2_ + "|1"}), Row(F1(), 1), Row(f2_, 1), Row(client_, 1, {}, /*full=*/false)}) {
      rows.emplace_back(std::move(n), blockchain::Attr::REGISTRATION);
    }
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(rows))));
    while (s_->GetLatestBlockHeight() < kTip) {
      ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
    }
    // The mesh map names each sink's node as a full server at the sink's address; stored
    // after the blocks, whose rows would have the map read them from the registry again.
    for (const auto& [id, sink] : sinks_) {
      service::MeshEntry e;
      e.IsFull = true;
      e.Addr = sink->target();
      s_->mesh.Store(id, std::move(e));
    }
    SetQueue({{A()}, {F1()}, {}});
  }

  void SetQueue(const std::vector<std::vector<std::string>>& rows) {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = nettest::Rows(rows);
  }

  void Handle(const brova::Bytes& raw, const std::string& from) {
    auto m = service::net::decodeEnvelope(raw);
    ASSERT_TRUE(m);
    service::handleCellBlock(*s_, raw, "127.0.0.1", from, *m);
  }

  // The whole message the node's sink got within `wait`, reassembled from chunks.
  std::optional<brova::Bytes> Got(const std::string& id, std::chrono::milliseconds wait) {
    service::net::ChunkAssembler chunks(brova::SystemClock());
    while (auto d = sinks_.at(id)->recv(wait)) {
      if (!service::net::isChunk(*d)) return d;
      if (auto whole = chunks.add(*d, "s")) return whole;
    }
    return std::nullopt;
  }
  // Exactly these sinks get raw, once each, and the fan-out counted them: the counters are
  // then those of the intake plus the fan-out's.
  void ExpectReceivers(const brova::Bytes& raw, const std::set<std::string>& want,
                       std::map<std::string, int64_t> counts) {
    for (const std::string& id : want) {
      auto got = Got(id, std::chrono::milliseconds(3000));
      EXPECT_TRUE(got && *got == raw) << id;
    }
    const int64_t n = static_cast<int64_t>(want.size());
    EXPECT_TRUE(nettest::Eventually([&] { return s_->cells.stats.Get(C::kDelivered) >= n; }));
    if (n > 0) counts["targets"] = counts["delivered"] = n;
    EXPECT_EQ(Counts(), counts);
    for (const auto& [id, sink] : sinks_) {
      EXPECT_FALSE(Got(id, std::chrono::milliseconds(want.empty() ? 20 : 60))) << id;
    }
  }

  std::map<std::string, int64_t> Counts() {
    static constexpr const char* kNames[] = {
        "offered", "not WQM", "sent before", "sent", "targets", "delivered", "in", "bad",
        "window", "not in WQ", "bad sig", "known", "cell", "bridge", "kept"};
    std::map<std::string, int64_t> out;
    const CellStats::Values v = s_->cells.stats.Take();
    for (size_t i = 0; i < C::kCount; ++i) {
      if (v[i]) out[kNames[i]] = v[i];
    }
    return out;
  }

  // Whether the rival cache holds b.
  bool Cached(const BlockPtr& b) const {
    const common::Hash want = blockchain::BlockHash(*b->Header);
    for (const BlockPtr& c : s_->rivals.rivalsOn(b->Header->PrevHash, b->Header->Height)) {
      if (blockchain::BlockHash(*c->Header) == want) return true;
    }
    return false;
  }

  std::string A() const { return author_.DID(); }
  std::string F1() const { return centre_.DID(); }

  static constexpr uint32_t kTip = 5;
  servicetest::Home home_;
  servicetest::Keys keys_;
  utils::BlsSign author_{utils::NewBlsKeyPair()};  // in WQ[0], one of this node's connectors
  utils::BlsSign centre_{utils::NewBlsKeyPair()};  // in WQ[1], a full centre of this node
  utils::BlsSign outsider_{utils::NewBlsKeyPair()};  // in no worker-queue row
  const std::string c1_ = DID(1), c2_ = DID(2), f2_ = DID(3), client_ = DID(4);
  std::map<std::string, std::unique_ptr<Peer>> sinks_;
  std::shared_ptr<Service> s_;
};

TEST_F(CellTest, RelayRules) {
  struct Case {
    const char* name;
    const utils::BlsSign* by;
    std::string from;
    uint32_t h;
    bool signOther;
    std::string counter;
    std::set<std::string> receivers;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"from its author, a connector: to the other connectors, never back", &author_, A(), kTip,
       false, "cell", {c1_, c2_}, true},
      {"relayed by a connector the author lists", &author_, c2_, kTip, false, "cell", {c1_},
       true},
      {"relayed by a connector the author does not list", &author_, c1_, kTip, false, "kept", {},
       true},
      {"from its author, a full centre: to the other full centres", &centre_, F1(), kTip + 1,
       false, "bridge", {f2_}, true},
      {"relayed by a full centre that is not its author", &author_, f2_, kTip, false, "kept", {},
       true},
      {"two below the tip is taken", &author_, c1_, kTip - 2, false, "kept", {}, true},
      {"five above the tip is taken", &author_, c1_, kTip + 5, false, "kept", {}, true},
      {"three below the tip", &author_, A(), kTip - 3, false, "window", {}, false},
      {"six above the tip", &author_, A(), kTip + 6, false, "window", {}, false},
      {"signed over another block's hash", &author_, A(), kTip, true, "bad sig", {}, false},
      {"an author in no worker-queue row", &outsider_, A(), kTip, false, "not in WQ", {}, false},
  };
  int64_t salt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockPtr b = BlockAt(c.h, ++salt);
    const brova::Bytes raw =
        c.signOther ? CellEnvelope(*c.by, b, blockchain::BlockHash(*BlockAt(c.h, 1000)->Header))
                    : CellEnvelope(*c.by, b);
    Handle(raw, c.from);
    ExpectReceivers(raw, c.receivers, {{"in", 1}, {c.counter, 1}});
    EXPECT_EQ(Cached(b), c.cached);
  }
}

TEST_F(CellTest, ASecondCopyIsKnownAndNotPassedOn) {
  const brova::Bytes raw = CellEnvelope(author_, BlockAt(kTip, 1));
  Handle(raw, A());
  ExpectReceivers(raw, {c1_, c2_}, {{"in", 1}, {"cell", 1}});
  Handle(raw, c2_);
  ExpectReceivers(raw, {}, {{"in", 1}, {"known", 1}});
}

TEST_F(CellTest, BadInputCountsBad) {
  const BlockPtr b = BlockAt(kTip, 1);
  const std::string blk = brova::json::Encode(blockchain::BlockToBytes(b.get()));
  const std::string sig = brova::json::Encode(*author_.Sign(service::cellMessage(blockchain::BlockHash(*b->Header))));
  const std::string author = "\"" + A() + "\"";
  const std::vector<std::pair<std::string, uint32_t>> bad = {
      {"[1,2]", kTip},
      {R"({"author":)" + author + R"(,"block":)" + blk + "}", kTip},
      {R"({"block":)" + blk + R"(,"sig":)" + sig + "}", kTip},
      {R"({"author":)" + author + R"(,"sig":)" + sig + "}", kTip},
      {R"({"author":)" + author + R"(,"block":"AAEC","sig":)" + sig + "}", kTip},
      {R"({"author":)" + author + R"(,"block":)" + blk + R"(,"sig":)" + sig + "}", kTip + 1},
  };
  for (const auto& [data, h] : bad) {
    Handle(service::net::makeEnvelope("CELLBLOCK", data, h), A());
    EXPECT_EQ(Counts(), (std::map<std::string, int64_t>{{"in", 1}, {"bad", 1}})) << data;
  }
  EXPECT_EQ(s_->rivals.size(), 0u);
}

TEST_F(CellTest, SendsOwnCellBlockOnceToConnectorsThenFullCentres) {
  SetQueue({{A()}, {F1()}, {s_->NodeID()}});
  const BlockPtr b = BlockAt(kTip + 1, 1);
  service::offerCellBlock(*s_, b, kTip);
  std::map<std::string, brova::Bytes> got;
  for (const std::string& id : {A(), c1_, c2_, F1(), f2_}) {
    auto d = Got(id, std::chrono::milliseconds(3000));
    ASSERT_TRUE(d) << id;
    got[id] = *d;
  }
  EXPECT_EQ(got[A()], got[f2_]);
  auto m = service::net::decodeEnvelope(got[A()]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "CELLBLOCK");
  EXPECT_EQ(m->Height, kTip + 1);
  auto cb = brova::json::Decode<service::CellBlock>(m->Data.text());
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->Author, s_->NodeID());
  auto back = blockchain::BlockFromBytes(cb->Block);
  ASSERT_TRUE(back);
  EXPECT_EQ(blockchain::BlockHash(*back->Header), blockchain::BlockHash(*b->Header));
  EXPECT_FALSE(utils::VerifyStrofPublic(
      s_->NodeID(), service::cellMessage(blockchain::BlockHash(*b->Header)), cb->Sig));
  // The fan-out counts after its last send.
  ASSERT_TRUE(nettest::Eventually([&] { return s_->cells.stats.Get(C::kDelivered) == 5; }));
  EXPECT_EQ(Counts(), (std::map<std::string, int64_t>{
                          {"offered", 1}, {"sent", 1}, {"targets", 5}, {"delivered", 5}}));

  service::offerCellBlock(*s_, b, kTip);
  EXPECT_EQ(Counts(), (std::map<std::string, int64_t>{{"offered", 1}, {"sent before", 1}}));
  SetQueue({{A()}, {F1()}, {}});
  service::offerCellBlock(*s_, BlockAt(kTip + 1, 2), kTip);
  EXPECT_EQ(Counts(), (std::map<std::string, int64_t>{{"offered", 1}, {"not WQM", 1}}));
  for (const std::string& id : {A(), c1_, c2_, F1(), f2_}) {
    EXPECT_FALSE(Got(id, std::chrono::milliseconds(50))) << id;
  }
}

TEST_F(CellTest, SummaryOnlyWhenSomethingWasOfferedOrReceived) {
  servicetest::LogLines log;
  service::sciSummary(*s_, 7);
  s_->cells.stats.Add(C::kTargets);
  service::sciSummary(*s_, 7);
  EXPECT_FALSE(log.Has("_SCI_"));
  Handle(service::net::makeEnvelope("CELLBLOCK", "{}", kTip), A());
  service::sciSummary(*s_, 7);
  EXPECT_EQ(log.With("_SCI_"),
            std::vector<std::string>{
                "_SCI_ H:7      dd blocks offered 0 (not a WQM 0, sent before 0) sent 0 to 0 "
                "targets, 0 delivered | in 1: bad 1 window 0 author not in WQ 0 bad sig 0 known "
                "0 | new: forwarded in the cell 0 bridged to other cells 0 kept only 0"});
  service::sciSummary(*s_, 8);
  EXPECT_EQ(log.With("_SCI_").size(), 1u);
}

TEST_F(CellTest, ClientCentresAreRowsMissingOrNotFull) {
  service::ClientCentres cc;
  EXPECT_FALSE(cc.isClientCentre(*s_, F1()));
  EXPECT_TRUE(cc.isClientCentre(*s_, client_));
  EXPECT_TRUE(cc.isClientCentre(*s_, DID(77)));
  EXPECT_EQ(service::fullCentresOfMe(*s_), (std::vector<std::string>{F1(), f2_}));
  EXPECT_EQ(service::cellTargets(*s_), (std::vector<std::string>{A(), c1_, c2_, F1(), f2_}));
}

TEST(CellClaims, FirstClaimOnlyUntilItAgesOut) {
  service::CellClaims claims;
  common::Hash a{}, b{};
  a[0] = 1;
  b[0] = 2;
  EXPECT_TRUE(claims.first(5, 5, a));
  EXPECT_FALSE(claims.first(5, 5, a));
  EXPECT_FALSE(claims.first(5, 7, a));  // 5 + 2 is not below 7
  EXPECT_TRUE(claims.first(9, 8, b));   // prunes the claim of 5
  EXPECT_TRUE(claims.first(5, 8, a));
}

TEST(ListedAt, FindsTheConnectorEntry) {
  blockchain::Node row = Row(DID(9), 1, {DID(1) + "@127.0.0.1:17939|12", DID(2), DID(3) + "|x"});
  struct Case {
    std::string id;
    service::HeightFlag want;
  };
  for (const Case& c : std::vector<Case>{{DID(1), {12, true}}, {DID(2), {0, true}},
                                         {DID(3), {0, true}}, {DID(4), {0, false}}}) {
    const service::HeightFlag got = service::listedAt(row, c.id);
    EXPECT_EQ(got.ok, c.want.ok) << c.id.substr(250);
    EXPECT_EQ(got.h, c.want.h) << c.id.substr(250);
  }
}

}  // namespace
