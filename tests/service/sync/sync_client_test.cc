// The block sync client against peers on loopback: scripted session servers that answer a
// run's requests as a table says, the choice and order of the addresses dialled, and a real
// sync from a second process holding 1,200 blocks (its own service and store) to a node at
// genesis. The gate of synced blocks is a stand-in here that appends the next block and
// answers ErrBlockExists for a held one. The scripted peers listen on the session port 28633,
// which a full server of another test holds on every address.
// ctest-timeout: 300
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/registries.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/json.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/seams.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/session_servers.h"
#include "service/sync/sync_client.h"
#include "service/sync/sync_messages.h"
#include "testing/child_process.h"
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

constexpr uint32_t kSourceBlocks = 1200;
// The source process answers at most this many items per request, so that the run has to ask
// again when the answer it had is in.
constexpr uint32_t kSourceAnswer = 500;
constexpr std::string_view kSourceAddr = "127.0.72.40";

brova::ByteView View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The gate stand-in: a held block is ErrBlockExists, the next one is appended.
brova::Error TestGate(Service& s, const BlockPtr& b) {
  const uint32_t h = b->Head().Height;
  if (BlockPtr held = service::ourBlockAt(s, h)) {
    if (blockchain::BlockHash(*held) == blockchain::BlockHash(*b)) return service::ErrBlockExists();
    return brova::Errorf("test gate: another block at H_%d", h);
  }
  if (h != s.tipH() + 1 || b->Head().PrevHash != s.tipHash()) {
    return brova::Errorf("test gate: H_%d does not extend the tip", h);
  }
  if (!blockchain::Append_Block(*s.chain, b)) return brova::Errorf("test gate: append H_%d", h);
  return {};
}

// ---- The source process: a service with a chain and a small server of its own ----

// Answers "getblocks" from the fork point of the locator up to the stop (or the tip), at
// most `cap` items, in pieces of kInvPiece; "getdata" with the block when its hash matches.
bool ServeGetblocks(Service& s, const SessionPtr& sess, brova::ByteView frame, uint32_t cap) {
  auto req = brova::json::Decode<service::getBlocksMsg>(
      std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (!req) return true;
  std::printf("GETBLOCKS\n");
  std::fflush(stdout);
  uint32_t first = 1;
  for (const auto& e : req->locator) {
    if (!e) continue;
    BlockPtr b = service::ourBlockAt(s, e->Height);
    if (b && blockchain::BlockHash(*b) == e->Hash) {
      first = e->Height + 1;
      break;
    }
  }
  uint32_t last = s.tipH();
  if (req->stop.Height != 0 && req->stop.Height < last) last = req->stop.Height;
  std::vector<service::invItem> items;
  for (uint32_t h = first; h <= last && items.size() < cap; ++h) {
    items.push_back({h, blockchain::BlockHash(*service::ourBlockAt(s, h))});
  }
  size_t at = 0;
  do {
    service::invMsg m;
    const size_t n = std::min(service::kInvPiece, items.size() - at);
    if (n > 0) m.items.emplace(items.begin() + at, items.begin() + at + n);
    at += n;
    m.complete = at == items.size();
    if (service::sendMsg(*sess, m)) return false;
  } while (at < items.size());
  return true;
}

bool ServeGetdata(Service& s, const SessionPtr& sess, brova::ByteView frame) {
  auto req = brova::json::Decode<service::getDataMsg>(
      std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (!req) return false;
  BlockPtr b = service::ourBlockAt(s, req->height);
  if (!b || blockchain::BlockHash(*b) != req->hash) return false;
  service::blockMsg m;
  m.block = b;
  return static_cast<bool>(service::sendMsg(*sess, m));
}

// args: the salt of its blocks. Prints "DID <hex>", then "READY <tip hash hex>".
VIMO_CHILD(sync_source) {
  Home home;
  Keys keys;
  service::Service::Options o;
  o.identity = keys.identity;
  o.full = true;
  o.udpPort = "0";
  o.seams.sessionListen = [](Service&, std::string_view port) {
    return std::string(kSourceAddr) + ":" + std::string(port);
  };
  o.seams.serveGetblocks = [](Service& s, const SessionPtr& sess, brova::ByteView f) {
    return !ServeGetblocks(s, sess, f, kSourceAnswer);
  };
  o.seams.serveGetdata = [](Service& s, const SessionPtr& sess, brova::ByteView f) {
    return ServeGetdata(s, sess, f);
  };
  auto s = service::Service::Create(std::move(o));
  if (!s) return 2;
  const uint32_t salt = static_cast<uint32_t>(std::stoul(args.at(0)));
  for (uint32_t h = 1; h <= kSourceBlocks; ++h) {
    if (!blockchain::Append_Block(*(*s)->chain,
                                  blockchain::handletest::Passive(*(*s)->Latest(), salt))) {
      return 3;
    }
  }
  // The session servers started with the service.
  std::printf("DID %s\nREADY %s\n", (*s)->NodeID().c_str(),
              blockchain::handletest::Hex(
                  brova::ByteView((*s)->tipHash().data(), (*s)->tipHash().size()))
                  .c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}

// ---- Scripted peers ----

// A session server at "<ip>:28633" holding the key n: on each "getblocks" it sends the
// frames of its script; it reads everything else and answers nothing. It notes each session.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string ip, uint64_t n, std::vector<std::string> script = {})
      : key_(sesstest::Key(n)), ip_(std::move(ip)), script_(std::move(script)) {
    auto server = service::net::SessionServer::Listen(
        ip_ + ":28633", sesstest::ServerOptions(key_), [this](const SessionPtr& sess) {
          {
            std::lock_guard lock(mu_);
            ++sessions_;
          }
          Serve(sess);
        });
    EXPECT_TRUE(server) << (server ? "" : server.error().Message());
    if (server) server_ = std::move(*server);
  }
  std::string did() const { return key_->DID(); }
  int sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  int getdata() const {
    std::lock_guard lock(mu_);
    return getdata_;
  }

 private:
  void Serve(const SessionPtr& sess) {
    for (;;) {
      auto f = sess->Recv(30s);
      if (!f) return;
      const std::string text(f->begin(), f->end());
      if (text.find("\"getdata\"") != std::string::npos) {
        std::lock_guard lock(mu_);
        ++getdata_;
      }
      if (text.find("\"getblocks\"") == std::string::npos) continue;
      for (const std::string& frame : script_) {
        if (sess->Send(View(frame), 5s)) return;
      }
    }
  }

  std::shared_ptr<const utils::BlsSign> key_;
  std::string ip_;
  std::vector<std::string> script_;
  mutable std::mutex mu_;
  int sessions_ = 0;  // guarded by mu_
  int getdata_ = 0;   // guarded by mu_
  std::unique_ptr<service::net::SessionServer> server_;
};

const std::string kBusy = R"({"type":"busy"})";

class SyncClient : public ::testing::Test {
 protected:
  void SetUp() override {
    seams.applySyncedBlock = [](Service& s, const BlockPtr& b, const std::string&) {
      return TestGate(s, b);
    };
    seams.syncRead = [](Service&) { return brova::Duration(200ms); };
    s_ = servicetest::Build(keys, /*full=*/true, seams);
    ASSERT_TRUE(s_);
  }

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
  service::Seams seams;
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
  BlockPtr b1 = blockchain::handletest::Passive(*s_->Latest(), 5);
  BlockPtr b2 = blockchain::handletest::Passive(*b1, 5);
  BlockPtr b3 = blockchain::handletest::Passive(*b2, 5);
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
  BlockPtr b1 = blockchain::handletest::Passive(*s_->Latest(), 3);
  BlockPtr b2 = blockchain::handletest::Passive(*b1, 3);
  BlockPtr stray = blockchain::handletest::Passive(*b1, 4);  // not on b2
  BlockPtr b4 = blockchain::handletest::Passive(*stray, 3);
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, b1));
  const brova::Error err = service::syncFromCache(*s_, {b1, b2, b4});
  EXPECT_EQ(err.Message(), "test gate: H_3 does not extend the tip");
  EXPECT_EQ(s_->tipH(), 2u);
  EXPECT_EQ(s_->tipHash(), blockchain::BlockHash(*b2));
  EXPECT_EQ(blockchain::PeerTip.load(), 3u);
}

// A second process holds 1,200 blocks and answers 500 items per request: the run asks again
// each time the answer it had is in, and this node ends with the source's block at every
// height.
TEST_F(SyncClient, ANodeAtGenesisSyncsFromARealSource) {
  constexpr uint32_t kSalt = 41;
  testutil::ChildProcess source("sync_source", {std::to_string(kSalt)});
  auto didLine = source.ReadUntil("DID ", 60s);
  ASSERT_TRUE(didLine) << source.Output();
  const std::string did = *source.ReadLine(5s);
  ASSERT_TRUE(source.ReadUntil("READY ", 120s)) << source.Output();
  const std::string tipHex = *source.ReadLine(5s);

  const auto t0 = std::chrono::steady_clock::now();
  const brova::Error err =
      service::syncFromNode(*s_, did, kSourceBlocks, std::string(kSourceAddr) + ":17939");
  ASSERT_FALSE(err) << err.Message() << "\n" << log.All();
  // Three silent reads would have taken 600 ms at every cut answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_TRUE(log.Has("runSyncLoop: reached target height 1200")) << log.All();
  EXPECT_TRUE(log.Has("syncFromNode: synced to H=1200 from " + utils::Short(did) + " (" +
                      std::string(kSourceAddr) + ":17939)"))
      << log.All();
  ASSERT_EQ(s_->tipH(), kSourceBlocks);
  EXPECT_EQ(blockchain::handletest::Hex(brova::ByteView(s_->tipHash().data(), 32)), tipHex);
  // The source's chain, made again here from the same salt.
  BlockPtr want = s_->genesis;
  for (uint32_t h = 1; h <= kSourceBlocks; ++h) {
    want = blockchain::handletest::Passive(*want, kSalt);
    ASSERT_EQ(blockchain::BlockHash(*service::ourBlockAt(*s_, h)), blockchain::BlockHash(*want))
        << h;
  }
  // 1,200 items at 500 an answer: three requests, and a fourth that finds the target reached
  // is never sent.
  size_t asked = 0;
  while (source.ReadUntil("GETBLOCKS", 2s)) ++asked;
  EXPECT_EQ(asked, 3u) << source.Output();
}

}  // namespace
