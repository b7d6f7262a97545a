// The block sync client against peers on loopback: scripted session servers that answer a
// run's requests as a table says, the choice and order of the addresses dialled, and a real
// sync from a second process (its own service and store) holding more blocks than one answer
// carries to a node at genesis; a burst of signed blocks that arrived whole before the run reads
// it, checked as one group. Every block goes through the real gate of synced blocks. The
// scripted peers listen on the session port 28633, which a full server of another test holds
// on every address.
// ctest-timeout: 300
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/chain/registries.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/json.h"
#include "service/base/timing.h"
#include "service/net/traffic.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/session_servers.h"
#include "service/sync/sync_client.h"
#include "service/sync/sync_messages.h"
#include "service/registry_rows.h"
#include "service/sync/signed_run.h"
#include "service/sync/sync_peer.h"
#include "testing/child_process.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using blockchain::BlockPtr;
using nettest::Eventually;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using service::Service;
using service::SessionPtr;
using namespace std::chrono_literals;

// More than two answers' worth: a sync server answers at most kMaxInventory items per
// request, so the run has to ask again each time the answer it had is in.
constexpr uint32_t kSourceBlocks = 2 * service::kMaxInventory + 500;
constexpr std::string_view kSourceAddr = "127.0.72.40";

// The passive block a lone server's chain carries on `prev`, which the gate of synced blocks
// takes: the genesis node is the centre of every row, and the stamp one height spacing on
// (`skew` moves it).
BlockPtr PassiveOn(const blockchain::Block& prev, int64_t skew = 0) {
  auto b = std::make_shared<blockchain::Block>();
  const int64_t stamp = blockchain::TsAddMs(prev.Head().Timestamp,
                                            service::timing::Ms(service::timing::kHeightSpacing));
  *b->Header = blockchain::PassiveHeader(prev.Head().Height + 1, stamp + skew,
                                         blockchain::BlockHash(prev), blockchain::Genesis_NodeID());
  return b;
}

// ---- The source process: a full server with a chain, serving on its own address ----

// Prints "DID <hex>", then "READY <tip hash hex>".
VIMO_CHILD(sync_source) {
  Home home;
  Keys keys;
  service::Service::Options o;
  o.identity = keys.identity;
  o.full = true;
  o.udpPort = "0";
  o.sessionHost = std::string(kSourceAddr);
  o.rounds = false;
  auto s = service::Service::Create(std::move(o));
  if (!s) return 2;
  BlockPtr prev = (*s)->Latest();
  for (uint32_t h = 1; h <= kSourceBlocks; ++h) {
    BlockPtr b = PassiveOn(*prev);
    if (blockchain::blockPut(*(*s)->chain, h, blockchain::BlockToBytes(b.get()))) return 3;
    prev = b;
  }
  blockchain::UpdateLatest(*(*s)->chain, prev);
  // The session servers started with the service.
  std::printf("DID %s\nREADY %s\n", (*s)->NodeID().c_str(),
              blockchain::handletest::Hex(
                  brova::ByteView((*s)->tipHash().data(), (*s)->tipHash().size()))
                  .c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}

// ---- Scripted peers ----

using ScriptedPeer = synctest::SyncPeer;

const std::string kBusy = R"({"type":"busy"})";

// Counts the inventory requests this node sends, through the traffic counter every session
// feeds.
class CountingTraffic : public service::net::Traffic {
 public:
  void noteNet(bool out, brova::ByteView frame, uint64_t wire) override {
    if (out && service::net::msgType(frame) == "getblocks") ++getblocks;
    Traffic::noteNet(out, frame, wire);
  }
  std::atomic<int> getblocks{0};
};

class SyncClient : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys, /*full=*/true);
    // The test runs every sync itself: no round may move the chain meanwhile.
    o.rounds = false;
    o.syncRead = SyncRead();
    o.traffic = traffic;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
  }

  // Short, so that a silent scripted peer ends its run soon.
  virtual brova::Duration SyncRead() const { return brova::Duration(200ms); }

  // Registers rows in the node's chain (an active block on the tip).
  void Register(std::vector<blockchain::Node> rows) {
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> with;
    for (auto& r : rows) with.emplace_back(std::move(r), blockchain::Attr::REGISTRATION);
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(with))));
  }

  Home home;
  Keys keys;
  LogLines log;
  std::shared_ptr<CountingTraffic> traffic = std::make_shared<CountingTraffic>();
  std::shared_ptr<Service> s_;
};

// A run ends as the peer's answers make it end; undecodable frames are logged and passed over.
TEST_F(SyncClient, ARunEndsAsThePeersAnswersSay) {
  const std::string hash = brova::json::Encode(common::Hash{7});
  const std::string one = R"({"type":"inv","items":[{"height":1,"hash":)" + hash +
                          R"(}],"complete":true})";
  // One piece of 10,001 items: what one answer may hold is kept, the rest passed over.
  std::string many = R"({"type":"inv","items":[)";
  for (uint32_t h = 1; h <= service::kMaxInventory + 1; ++h) {
    many += (h > 1 ? "," : "") + brova::Sprintf(R"({"height":%d,"hash":%s})", h, hash);
  }
  many += R"(],"complete":true})";
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::string err;   // the run's error, or its start
    std::string line;  // a line logged on the way, or ""
  } cases[] = {
      {"silent", {}, "peer sent no data after 3 timeouts", ""},
      {"an inventory and no blocks", {one}, "sync stalled: 1 blocks pending, none arriving", ""},
      {"an answer above its bound", {many}, "sync stalled: 10000 blocks pending, none arriving",
       ""},
      {"busy", {kBusy}, "sync server is itself syncing (busy) — not served, try later", ""},
      {"nothing new", {R"({"type":"inv","items":null,"complete":true})"},
       "peer tip H_0 is ours: nothing to serve for target H_20000", ""},
      {"items above the stop height are ignored",
       {R"({"type":"inv","items":[{"height":20001,"hash":)" + hash + R"(}],"complete":true})"},
       "peer tip H_0 is ours: nothing to serve for target H_20000", ""},
      {"not JSON", {"{nope"}, "recv: unmarshal envelope: ", ""},
      {"a bad inv", {R"({"type":"inv","items":"x"})", kBusy}, "sync server is itself syncing",
       "runSyncLoop: bad inv message: "},
      {"a null block", {R"({"type":"block","block":null})", kBusy},
       "sync server is itself syncing", "runSyncLoop: bad block message"},
      {"an unknown type", {R"({"type":"x"})", kBusy}, "sync server is itself syncing",
       R"(runSyncLoop: unknown message type "x")"},
  };
  uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    const std::string ip = "127.0.72." + std::to_string(1 + n);
    ScriptedPeer peer(ip, 100 + n++, c.script);
    const brova::Error err = service::syncFromAddr(*s_, peer.did(), ip, 20000);
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Has(c.line)) << log.All();
    }
    EXPECT_EQ(s_->tipH(), 0u);
  }
}

// Blocks sent unasked go through the gate up to the target and no further: here a held height
// announced again with another hash keeps the run waiting while H_3 arrives on top of H_2.
TEST_F(SyncClient, ABlockAboveTheTargetIsPassedOver) {
  BlockPtr b1 = PassiveOn(*s_->Latest());
  BlockPtr b2 = PassiveOn(*b1);
  BlockPtr b3 = PassiveOn(*b2);
  const auto block = [](const BlockPtr& b) {
    service::blockMsg m;
    m.block = b;
    return brova::json::Encode(m);
  };
  service::invMsg other;
  other.items.emplace({service::invItem{1, common::Hash{9}}});
  ScriptedPeer peer("127.0.72.30", 300,
                    {block(b1), brova::json::Encode(other), block(b2), block(b3)});
  const brova::Error err = service::syncFromAddr(*s_, peer.did(), "127.0.72.30", 2);
  EXPECT_EQ(err.Message(), "sync stalled: 1 blocks pending, none arriving");
  EXPECT_TRUE(log.Has("runSyncLoop: block H_3 above the target H_2 passed over")) << log.All();
  EXPECT_EQ(s_->tipH(), 2u);
  EXPECT_EQ(s_->tipHash(), blockchain::BlockHash(*b2));
}

TEST_F(SyncClient, ACancelledRunEndsAtOnce) {
  ScriptedPeer peer("127.0.72.19", 190);
  auto sess = service::net::Dial(s_->NodeID(), "127.0.72.19:28633", 5s, peer.did(),
                                 service::sessionKeys(*s_));
  ASSERT_TRUE(sess) << sess.error().Message();
  brova::network::Event cancel;
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Set();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const brova::Error err = service::runSyncLoop(*s_, cancel, *sess, 5);
  later.join();
  EXPECT_EQ(err.Message(), "context canceled");
  // Before the first read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 190ms);
  EXPECT_TRUE((*sess)->Closed());
}

TEST_F(SyncClient, AnotherNodeAtTheAddressIsAMismatch) {
  ScriptedPeer peer("127.0.72.20", 200);
  const std::string expected = sesstest::Key(201)->DID();
  const brova::Error err = service::syncFromAddr(*s_, expected, "127.0.72.20:17939", 5);
  EXPECT_EQ(err.Message(), "peer ID mismatch: expected " + expected + ", got " + peer.did());
}

// The hint goes first unless it is registered; this node's addresses are never dialled; after
// every candidate, at most three full servers heard ahead, neither the target nor this node.
TEST_F(SyncClient, AddressesAreTriedInTheirOrderWithoutThisNode) {
  ScriptedPeer target("127.0.72.21", 210, {kBusy});
  ScriptedPeer hinted("127.0.72.22", 210, {kBusy});
  ScriptedPeer connector("127.0.72.23", 211, {kBusy});
  // This node's own address: never to be dialled.
  auto selfKey = std::make_shared<const utils::BlsSign>(keys.service);
  auto selfServer = service::net::SessionServer::Listen(
      "127.0.72.24:28633", sesstest::ServerOptions(selfKey), [](const SessionPtr&) {
        ADD_FAILURE() << "this node's own address was dialled";
      });
  ASSERT_TRUE(selfServer);
  std::vector<std::unique_ptr<ScriptedPeer>> ahead;
  for (int i = 0; i < 4; ++i) {
    ahead.push_back(std::make_unique<ScriptedPeer>("127.0.72." + std::to_string(25 + i),
                                                   220 + i, std::vector<std::string>{kBusy}));
  }
  const std::string self = s_->NodeID();
  auto row = [](const std::string& did, const std::string& ip, std::vector<std::string> col) {
    blockchain::Node r = blockchain::handletest::Row(did, 1, std::move(col));
    r.Address = ip + ":17939";
    return r;
  };
  Register({row(target.did(), "127.0.72.21", {self + "|1", connector.did() + "|1"}),
            row(self, "127.0.72.24", {}), row(connector.did(), "127.0.72.23", {})});
  // Heard ahead: the target and this node (skipped), then four others, highest first.
  s_->heardFulls.note(target.did(), "127.0.72.21:17939", 20);
  s_->heardFulls.note(self, "127.0.72.24:17939", 20);
  for (int i = 0; i < 4; ++i) {
    s_->heardFulls.note(ahead[i]->did(), "127.0.72." + std::to_string(25 + i) + ":17939", 19 - i);
  }

  struct Case {
    std::string name;
    std::string hint;
    int hintedDials;
    size_t candidates;
  } cases[] = {
      {"a new hint first", "127.0.72.22:17939", 1, 3},
      {"a registered hint keeps the order", "127.0.72.23:17939", 0, 2},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    log.Clear();
    const brova::Error err = service::syncFromNode(*s_, target.did(), 10, c.hint);
    EXPECT_EQ(err.Message(),
              brova::Sprintf("syncFromNode: all %d addresses failed for node %s, last error: "
                             "sync server is itself syncing (busy) — not served, try later",
                             c.candidates, target.did()));
    EXPECT_EQ(hinted.sessions(), 1);
    EXPECT_EQ(target.sessions(), round);
    EXPECT_EQ(connector.sessions(), round);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ahead[i]->sessions(), i < 3 ? round : 0) << i;
    EXPECT_TRUE(log.Has("syncFromNode: dropping self (" + utils::Short(self) +
                        " @ 127.0.72.24:17939) from candidate addresses for " +
                        utils::Short(target.did())))
        << log.All();
    // The hint, when new, went first.
    const auto failed = log.With("syncFromNode: sync via ");
    ASSERT_FALSE(failed.empty());
    EXPECT_NE(failed.front().find(c.hintedDials ? "127.0.72.22" : "127.0.72.21"),
              std::string::npos)
        << failed.front();
  }
}

TEST_F(SyncClient, ANodeWithoutAddressesIsReported) {
  const std::string nobody = blockchain::handletest::DID(77);
  EXPECT_EQ(service::syncFromNode(*s_, nobody, 3, "").Message(),
            "syncFromNode: no addresses known for node " + nobody);
}

// Blocks held already are passed over; a refusal stops the walk with what came before kept.
TEST_F(SyncClient, CachedBlocksGoThroughTheGateInOrder) {
  BlockPtr b1 = PassiveOn(*s_->Latest());
  BlockPtr b2 = PassiveOn(*b1);
  BlockPtr stray = PassiveOn(*b1, 1);  // not on b2
  BlockPtr b4 = PassiveOn(*stray);
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, b1));
  const brova::Error err = service::syncFromCache(*s_, {b1, b2, b4});
  EXPECT_EQ(err.Message(),
            "sync block rejected at H_3: VerifySyncedBlock: PrevHash mismatch: latest_H_2, "
            "synced_H_3 (synced block does not chain onto our H_2)");
  EXPECT_EQ(s_->tipH(), 2u);
  EXPECT_EQ(s_->tipHash(), blockchain::BlockHash(*b2));
  EXPECT_EQ(blockchain::PeerTip.load(), 3u);
}

// A session over a loopback connection whose far end the test writes raw frames into.
struct LoopbackPair {
  boost::asio::io_context io;
  SessionPtr node;
  std::unique_ptr<service::net::TcpStream> peer;

  explicit LoopbackPair(const std::string& nodeID) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket near(io);
    asio::ip::tcp::socket far(io);
    near.connect(acc.local_endpoint());
    acc.accept(far);
    node = std::make_shared<service::net::Session>(
        std::make_unique<service::net::TcpStream>(std::move(near)), nodeID, "peer",
        brova::SystemClock().Now(), service::net::SessionHooks{});
    peer = std::make_unique<service::net::TcpStream>(std::move(far));
  }
  // An answer announcing the run, then each of its blocks.
  void Burst(const std::vector<BlockPtr>& run) {
    service::invMsg inv;
    inv.items.emplace();
    for (const BlockPtr& b : run) inv.items->push_back({b->Head().Height, blockchain::BlockHash(*b)});
    inv.complete = true;
    std::vector<std::string> frames{brova::json::Encode(inv)};
    for (const BlockPtr& b : run) {
      service::blockMsg m;
      m.block = b;
      frames.push_back(brova::json::Encode(m));
    }
    for (const std::string& f : frames) {
      const brova::ByteView v(reinterpret_cast<const uint8_t*>(f.data()), f.size());
      ASSERT_FALSE(service::net::writeFramed(*peer, v, 5s));
    }
  }
};

// Signed blocks that are all here before the run reads them go through the gate as one
// group, with fewer pairings than the same blocks one at a time; with a bad signature in the
// middle the blocks before it are kept, it is refused with its own check's text, and none
// after it is taken.
TEST_F(SyncClient, ABurstOfSignedBlocksIsCheckedAsOneGroup) {
  synctest::SignedAuthors authors;
  authors.Register(*s_->chain);
  if (HasFatalFailure()) return;
  const BlockPtr base = s_->Latest();
  const uint32_t h0 = base->Head().Height;
  constexpr size_t kRun = 8;
  const std::vector<BlockPtr> good = authors.Run(*s_->chain, base, kRun);
  ASSERT_EQ(good.size(), kRun);

  const uint64_t p0 = utils::PairingsDone();
  for (const BlockPtr& b : good) {
    const brova::Error err = service::applySyncedBlock(*s_, b, "A");
    ASSERT_FALSE(err) << err.Message();
  }
  const uint64_t alone = utils::PairingsDone() - p0;
  ASSERT_TRUE(blockchain::RollbackTo(*s_->chain, h0));
  ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));

  using synctest::BadSig;
  struct Case {
    std::string name;
    size_t bad;
    BadSig kind;
  } cases[] = {{"all good", 0, BadSig::kNone}, {"a bad header in the middle", 3, BadSig::kHeader}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BlockPtr> run =
        c.kind == BadSig::kNone ? good : authors.Run(*s_->chain, base, kRun, c.bad, c.kind);
    ASSERT_EQ(run.size(), kRun);
    LoopbackPair pair(s_->NodeID());
    pair.Burst(run);
    const brova::network::Event cancel;
    const uint64_t p1 = utils::PairingsDone();
    const brova::Error err = service::runSyncLoop(*s_, cancel, pair.node, h0 + kRun);
    const uint64_t grouped = utils::PairingsDone() - p1;
    const size_t kept = c.kind == BadSig::kNone ? kRun : c.bad;
    if (c.kind == BadSig::kNone) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_LT(grouped, alone);
    } else {
      EXPECT_EQ(err.Message(), synctest::BadSigRefusal(run[c.bad], c.kind));
    }
    ASSERT_EQ(s_->tipH(), h0 + kept);
    for (uint32_t h = h0 + 1; h <= h0 + kRun; ++h) {
      const BlockPtr at = service::ourBlockAt(*s_, h);
      if (h <= h0 + kept) {
        ASSERT_TRUE(at) << h;
        EXPECT_EQ(blockchain::BlockHash(*at), blockchain::BlockHash(*run[h - h0 - 1])) << h;
      } else {
        EXPECT_EQ(at, nullptr) << h;
      }
    }
    ASSERT_TRUE(blockchain::RollbackTo(*s_->chain, h0));
    ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));
  }
  blockchain::PeerTip.store(0);
}

// A second process holds more blocks than two answers carry: the run asks again each time the
// answer it had is in, and this node ends with the source's block at every height.
// A real source reads and encodes a whole answer before its first frame, which under a
// sanitizer on a loaded machine takes longer than the scripted peers' reads allow. A client
// that waited for silence instead of asking again would still end the run: three silent reads
// with nothing pending end it with an error.
class SyncClientFromSource : public SyncClient {
 protected:
  brova::Duration SyncRead() const override { return brova::Duration(10s); }
};

TEST_F(SyncClientFromSource, ANodeAtGenesisSyncsFromARealSource) {
  testutil::ChildProcess source("sync_source", {});
  auto didLine = source.ReadUntil("DID ", 60s);
  ASSERT_TRUE(didLine) << source.Output();
  const std::string did = *source.ReadLine(5s);
  ASSERT_TRUE(source.ReadUntil("READY ", 120s)) << source.Output();
  const std::string tipHex = *source.ReadLine(5s);

  const brova::Error err =
      service::syncFromNode(*s_, did, kSourceBlocks, std::string(kSourceAddr) + ":17939");
  ASSERT_FALSE(err) << err.Message() << "\n" << log.All() << "\nsource:\n" << source.Output();
  EXPECT_TRUE(log.Has("runSyncLoop: reached target height " + std::to_string(kSourceBlocks)))
      << log.All();
  EXPECT_TRUE(log.Has("syncFromNode: synced to H=" + std::to_string(kSourceBlocks) + " from " +
                      utils::Short(did) + " (" + std::string(kSourceAddr) + ":17939)"))
      << log.All();
  ASSERT_EQ(s_->tipH(), kSourceBlocks);
  EXPECT_EQ(blockchain::handletest::Hex(brova::ByteView(s_->tipHash().data(), 32)), tipHex);
  // The source's chain, made again here.
  BlockPtr want = s_->genesis;
  for (uint32_t h = 1; h <= kSourceBlocks; ++h) {
    want = PassiveOn(*want);
    ASSERT_EQ(blockchain::BlockHash(*service::ourBlockAt(*s_, h)), blockchain::BlockHash(*want))
        << h;
  }
  // Two full answers and a short one: three requests, and a fourth that finds the target
  // reached is never sent.
  EXPECT_EQ(traffic->getblocks.load(), 3);
}

}  // namespace
