// The serving side of block sync on a real full server holding 25,000 blocks in its LMDB
// store, talked to by a scripted peer over real loopback sessions: the inventory a locator and
// a stop height get (read back with jq), block requests, the busy answer while the node syncs
// itself, a node that serves nothing, a hole in the store and frames that do not decode.
#include "service/sync/sync_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/session_servers.h"
#include "testing/outside_tool.h"

namespace {

using blockchain::BlockPtr;
using nettest::B;
using servicetest::LogLines;
using service::Service;
using service::SessionPtr;

constexpr uint32_t kTip = 25000;

std::string Text(const brova::Bytes& b) { return std::string(b.begin(), b.end()); }

// A hash as JSON writes it: 32 numbers, byte 0 first.
std::string Numbers(const common::Hash& h) {
  std::string out = "[";
  for (size_t i = 0; i < h.size(); ++i) out.append(i ? "," : "").append(std::to_string(h[i]));
  return out + "]";
}

// One line per inventory frame, read with jq: the type, the item count ("null" for null
// items), "complete", the first and last heights, whether every hash is an array of 32
// numbers from 0 to 255, and whether the heights ascend without a repeat.
constexpr const char* kInvSummary =
    R"jq(-r '"\(.type) \(if .items == null then "null" else (.items | length) end) \(.complete))jq"
    R"jq( \(.items[0].height // "-") \(.items[-1].height // "-"))jq"
    R"jq( \(.items // [] | all(.hash | type == "array" and length == 32 and)jq"
    R"jq( all(type == "number" and . >= 0 and . <= 255 and . == floor))))jq"
    R"jq( \(.items // [] | [.[].height] | . == unique)"')jq";

// A server with a chain of kTip passive blocks, built once: seeding is the slow part.
class SyncServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<servicetest::Home>();
    keys_ = std::make_unique<servicetest::Keys>();
    // No round of its own: nothing but the test may move the chain.
    s_ = servicetest::BuildQuiet(*keys_, /*full=*/true);
    ASSERT_TRUE(s_);
    BlockPtr prev = s_->Latest();
    hashes_.push_back(blockchain::BlockHash(*prev));
    for (uint32_t h = 1; h <= kTip; ++h) {
      BlockPtr b = blockchain::handletest::Passive(*prev);
      ASSERT_FALSE(blockchain::blockPut(*s_->chain, h, blockchain::BlockToBytes(b.get())));
      hashes_.push_back(blockchain::BlockHash(*b));
      prev = b;
    }
    blockchain::UpdateLatest(*s_->chain, prev);
  }
  static void TearDownTestSuite() {
    if (s_) s_->Stop();
    s_.reset();
    keys_.reset();
    home_.reset();
  }

  SessionPtr Dial() {
    auto c = service::net::Dial(peer_->DID(), s_->tcp.addresses().at(0), std::chrono::seconds(5),
                                s_->NodeID(), sesstest::KeysOf(peer_));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  static void Send(const SessionPtr& c, const std::string& text) {
    ASSERT_FALSE(c->Send(B(text), std::chrono::seconds(5)));
  }
  // Frames until one carries "complete": true (or none comes for 10 s).
  static std::vector<std::string> Inventory(const SessionPtr& c) {
    std::vector<std::string> out;
    for (;;) {
      brova::Result<brova::Bytes> f = c->Recv(std::chrono::seconds(10));
      if (!f) break;
      out.push_back(Text(*f));
      brova::Result<service::invMsg> m = brova::json::Decode<service::invMsg>(out.back());
      if (!m || m->complete) break;
    }
    return out;
  }
  // True when nothing arrives for a while and the session is still open.
  static bool Silent(const SessionPtr& c) {
    brova::Result<brova::Bytes> f = c->Recv(std::chrono::milliseconds(400));
    return !f && service::net::isTimeout(f.error());
  }
  // True when the server closed the session.
  static bool Closed(const SessionPtr& c) {
    brova::Result<brova::Bytes> f = c->Recv(std::chrono::seconds(5));
    return !f && !service::net::isTimeout(f.error());
  }

  static std::string Loc(uint32_t h, const common::Hash& hash) {
    return brova::Sprintf(R"({"Height":%d,"Hash":%s})", h, Numbers(hash));
  }
  static std::string Ours(uint32_t h) { return Loc(h, hashes_.at(h)); }
  static std::string GetBlocks(const std::string& locator, uint32_t stop) {
    return brova::Sprintf(R"({"type":"getblocks","locator":%s,"stop":%s})", locator,
                          Loc(stop, common::Hash{}));
  }
  static std::string GetData(uint32_t h, const common::Hash& hash) {
    return brova::Sprintf(R"({"type":"getdata","height":%d,"hash":%s})", h, Numbers(hash));
  }
  static void SetSyncing(bool on) {
    std::lock_guard lock(s_->syncMu);
    s_->syncing = on;
  }

  static inline std::unique_ptr<servicetest::Home> home_;
  static inline std::unique_ptr<servicetest::Keys> keys_;
  static inline std::shared_ptr<Service> s_;
  static inline std::vector<common::Hash> hashes_;
  std::shared_ptr<const utils::BlsSign> peer_ = sesstest::Key(7);
};

TEST_F(SyncServer, InventoriesFollowTheLocatorAndTheStop) {
  const testutil::Tool jq = testutil::FindTool("jq");
  VIMO_REQUIRE_TOOL(jq);
  std::vector<std::string> twenty;
  for (uint32_t i = 0; i < 20; ++i) {
    twenty.push_back(brova::Sprintf("inv 500 %t %d %d true true", i == 19, 500 * i + 1, 500 * (i + 1)));
  }
  const common::Hash other{7, 7, 7};
  struct Case {
    std::string name;
    std::string locator;
    uint32_t stop;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"an empty locator: 10,000 items from height 1", "[]", 0, twenty},
      {"a locator of another chain, up to the stop",
       "[" + Loc(kTip - 1, other) + "," + Loc(100, other) + "," + Loc(0, other) + "]", 50,
       {"inv 50 true 1 50 true true"}},
      {"500 above the fork point: one piece", "[" + Ours(24500) + "," + Ours(0) + "]", 0,
       {"inv 500 true 24501 25000 true true"}},
      {"501 above the fork point: two pieces", "[" + Loc(kTip, other) + "," + Ours(24499) + "]", 0,
       {"inv 500 false 24500 24999 true true", "inv 1 true 25000 25000 true true"}},
      {"a stop above the tip", "[" + Ours(24990) + "]", kTip + 5000,
       {"inv 10 true 24991 25000 true true"}},
      {"a stop below the fork point", "[" + Ours(24000) + "]", 100, {"inv null true - - true true"}},
      {"a locator at the tip", "[" + Ours(kTip) + "]", 0, {"inv null true - - true true"}},
      {"null entries skipped", "[null," + Ours(24900) + ",null]", 0,
       {"inv 100 true 24901 25000 true true"}},
      {"a hash held at another height does not match",
       "[" + Loc(24990, hashes_[24989]) + "," + Ours(24980) + "]", 0,
       {"inv 20 true 24981 25000 true true"}},
  };
  // One session carries every request: the server keeps reading after each answer.
  SessionPtr c = Dial();
  ASSERT_TRUE(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Send(c, GetBlocks(k.locator, k.stop));
    const std::vector<std::string> frames = Inventory(c);
    std::string all;
    for (const std::string& f : frames) all += f + "\n";
    std::vector<std::string> got;
    const std::string out = jq.Output(kInvSummary, all);
    for (size_t at = 0; at < out.size();) {
      const size_t nl = out.find('\n', at);
      got.push_back(out.substr(at, nl - at));
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    EXPECT_EQ(got, k.want);
    if (k.want.front().starts_with("inv null")) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_NE(frames[0].find(R"("items":null)"), std::string::npos) << frames[0];
    }
  }
  // The hashes are ours, as the outside reader sees them.
  Send(c, GetBlocks("[" + Ours(12344) + "]", 12346));
  const std::vector<std::string> frames = Inventory(c);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(jq.Output("-c '[.items[].hash]'", frames[0]),
            "[" + Numbers(hashes_[12345]) + "," + Numbers(hashes_[12346]) + "]\n");
}

TEST_F(SyncServer, ABlockIsSentOnlyForItsOwnHash) {
  LogLines log;
  SessionPtr c = Dial();
  ASSERT_TRUE(c);
  struct Case {
    std::string name;
    std::string frame;
    std::string logged;
  };
  const std::vector<Case> silent = {
      {"another hash at the height", GetData(7, hashes_[8]), "SyncServer: block not found H=7"},
      {"a height above the tip", GetData(kTip + 1, common::Hash{}),
       brova::Sprintf("SyncServer: block not found H=%d", kTip + 1)},
      {"bad getdata", R"({"type":"getdata","height":"x"})", "SyncServer: bad getdata: "},
      {"bad getblocks", R"({"type":"getblocks","locator":5})", "SyncServer: bad getblocks: "},
  };
  for (const Case& k : silent) {
    SCOPED_TRACE(k.name);
    Send(c, k.frame);
    EXPECT_TRUE(Silent(c));
    EXPECT_TRUE(nettest::Eventually([&] { return !log.With(k.logged).empty(); })) << log.All();
  }
  // The session is still served: the block of the right hash comes back whole.
  Send(c, GetData(7, hashes_[7]));
  brova::Result<brova::Bytes> f = c->Recv(std::chrono::seconds(10));
  ASSERT_TRUE(f) << f.error().Message();
  brova::Result<service::blockMsg> m = brova::json::Decode<service::blockMsg>(Text(*f));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, "block");
  ASSERT_TRUE(m->block);
  EXPECT_EQ(blockchain::BlockHash(*m->block), hashes_[7]);
  EXPECT_TRUE(Silent(c));

  // A frame that is not JSON ends the session.
  Send(c, "not json");
  EXPECT_TRUE(Closed(c));
  EXPECT_TRUE(nettest::Eventually([&] { return log.Has("unmarshal envelope: "); })) << log.All();
}

TEST_F(SyncServer, ASyncingNodeAnswersBusyAndEndsTheSession) {
  for (const std::string what : {"getblocks", "getdata"}) {
    SCOPED_TRACE(what);
    LogLines log;
    SessionPtr c = Dial();
    ASSERT_TRUE(c);
    const std::string from = c->LocalAddr();
    SetSyncing(true);
    Send(c, what == "getblocks" ? GetBlocks("[]", 0) : GetData(7, hashes_[7]));
    brova::Result<brova::Bytes> f = c->Recv(std::chrono::seconds(10));
    SetSyncing(false);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(Text(*f), R"({"type":"busy"})");
    EXPECT_TRUE(Closed(c));
    EXPECT_TRUE(log.Has(brova::Sprintf(
        "SyncServer: refusing %s from %s — this node is itself syncing", what, from)))
        << log.All();
  }
}

TEST_F(SyncServer, AHoleInTheStoreEndsTheSessionWithNothingSent) {
  LogLines log;
  ASSERT_TRUE(blockchain::blockDel(*s_->chain, 24100).value_or(false));
  SessionPtr c = Dial();
  ASSERT_TRUE(c);
  Send(c, GetBlocks("[" + Ours(24000) + "]", 0));
  const bool closed = Closed(c);
  // Put back for the other tests of the suite.
  const BlockPtr gone = blockchain::handletest::Passive(*blockchain::readHeightLocal(*s_->chain, 24099));
  ASSERT_EQ(blockchain::BlockHash(*gone), hashes_[24100]);
  ASSERT_FALSE(blockchain::blockPut(*s_->chain, 24100, blockchain::BlockToBytes(gone.get())));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log.Has("SyncServer: sendInventory: chain hole at H=24100")) << log.All();
}

// A node that is not a full server answers neither request, and keeps the session.
TEST(SyncServerNotFull, AnswersNothingAndKeepsTheSession) {
  servicetest::Home home;
  servicetest::Keys keys;
  std::shared_ptr<Service> s = servicetest::BuildQuiet(keys, /*full=*/false);
  ASSERT_TRUE(s);
  const common::Hash genesis = blockchain::BlockHash(*s->Latest());
  auto server = service::net::SessionServer::Listen(
      "127.0.0.1:0", sesstest::ServerOptions(sesstest::Key(1)),
      [&s](const SessionPtr& sess) { service::handleSession(*s, service::net::Role::kSync, sess); });
  ASSERT_TRUE(server) << server.error().Message();
  auto peer = sesstest::Key(2);
  auto c = service::net::Dial(peer->DID(), (*server)->address(), std::chrono::seconds(5), "",
                              sesstest::KeysOf(peer));
  ASSERT_TRUE(c) << c.error().Message();
  for (const std::string& frame :
       {std::string(R"({"type":"getblocks","locator":[]})"),
        brova::Sprintf(R"({"type":"getdata","height":0,"hash":%s})", Numbers(genesis))}) {
    ASSERT_FALSE((*c)->Send(B(frame), std::chrono::seconds(5)));
    brova::Result<brova::Bytes> f = (*c)->Recv(std::chrono::milliseconds(500));
    ASSERT_FALSE(f) << Text(*f);
    EXPECT_TRUE(service::net::isTimeout(f.error())) << f.error().Message();
  }
  (*server)->Stop();
  s->Stop();
}

}  // namespace
