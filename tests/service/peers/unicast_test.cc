// Unicast and its relays on a real service: datagrams over the service's UDP manager to
// plain sockets on loopback, sessions to a second process (session_peer.h), rows in a real
// registry, and the round line of the statistics.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle_test_util.h"
#include "brova/base/json.h"
#include "service/net/chunking.h"
#include "service/net/envelope.h"
#include "service/net/session_messages.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/udp_manager.h"
#include "service/core/service_core.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/session_peer.h"
#include "service/session_servers.h"
#include "service/peers/unicast.h"
#include "testing/child_process.h"

namespace {

using blockchain::handletest::DID;
using blockchain::handletest::Row;
using nettest::B;
using nettest::Eventually;
using nettest::Peer;
using nettest::S;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using service::Service;
using service::UniStats;
using service::UDPMessage;
using U = service::UniStats;

VIMO_CHILD(session_peer) { return sessiontest::RunPeer(args); }

// The counters that are not zero, by label.
std::map<std::string, uint64_t> Counted(const Service& s) {
  static constexpr const char* kLabels[] = {"sess", "udp", "up", "viaOC", "none",
                                            "qfull", "in", "down", "miss", "ingress"};
  std::map<std::string, uint64_t> out;
  for (size_t i = 0; i < U::kCount; ++i) {
    if (const uint64_t v = s.uni.Get(static_cast<U::Counter>(i))) out[kLabels[i]] = v;
  }
  return out;
}

// A child process and the lines it printed about itself.
struct PeerProcess {
  testutil::ChildProcess child;
  std::string did;
  std::string addr;  // "LISTEN" or "DIALLED" value

  PeerProcess(std::vector<std::string> args, std::string_view until)
      : child("session_peer", args) {
    if (auto l = child.ReadLine(std::chrono::seconds(20)); l && l->rfind("DID ", 0) == 0) {
      did = l->substr(4);
    }
    if (auto l = child.ReadUntil(until, std::chrono::seconds(20))) {
      if (auto v = child.ReadLine(std::chrono::seconds(5))) addr = Trim(*v);
    }
  }
  static std::string Trim(std::string v) {
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
  std::optional<std::string> Frame() {
    if (!child.ReadUntil("FRAME ", std::chrono::seconds(10))) return std::nullopt;
    return child.ReadLine(std::chrono::seconds(5));
  }
};

class Unicast : public ::testing::Test {
 protected:
  // The test drives the queue's work itself: no rounds of the service's own.
  std::shared_ptr<Service> Start(bool full, std::optional<brova::Duration> idle = std::nullopt) {
    service::Service::Options o = servicetest::Options(keys, full);
    o.rounds = false;
    o.sessionIdle = idle;
    s_ = servicetest::Build(std::move(o));
    return s_;
  }
  // The mesh map knows `id` as a full server at `addr`.
  void Map(const std::string& id, std::string addr) {
    service::MeshEntry e;
    e.IsFull = true;
    e.Addr = std::move(addr);
    s_->mesh.Store(id, std::move(e));
  }
  void Register(std::vector<blockchain::Node> rows) {
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> with;
    for (auto& r : rows) with.emplace_back(std::move(r), blockchain::Attr::REGISTRATION);
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(with))));
  }
  static blockchain::Node FullAt(const std::string& did, uint32_t h, std::string addr,
                                 std::vector<std::string> column = {}) {
    blockchain::Node r = Row(did, h, std::move(column));
    r.Address = std::move(addr);
    return r;
  }

  Home home;
  Keys keys;
  std::shared_ptr<Service> s_;
};

const brova::Bytes kRaw = service::net::makeEnvelope("DDHELLO", R"({"n":1})", 7);
UDPMessage Msg() { return *service::net::decodeEnvelope(kRaw); }

TEST_F(Unicast, RoutesOfAFullServer) {
  ASSERT_TRUE(Start(/*full=*/true));
  Peer direct, oc;
  const std::string server = DID(1), client = DID(2), ocDID = DID(3), noIP = DID(4);
  // The server's row names the connector too, so a route through it exists; the row stands
  // on an IP of its own (the connector keeps 127.0.0.1 in the IP index), and the mesh map
  // has the server at its sink.
  Register({FullAt(ocDID, 1, oc.target()), Row(noIP, 1, {}, /*full=*/false),
            Row(client, 1, {s_->NodeID() + "|1", ocDID + "|1", noIP + "|1"}, false),
            FullAt(server, 1, "127.0.0.21:17939", {ocDID + "|1"})});
  Map(server, direct.target());

  // To itself: nothing at all.
  EXPECT_FALSE(service::unicast(*s_, s_->NodeID(), kRaw, Msg()));
  EXPECT_TRUE(Counted(*s_).empty());

  // A full server: one datagram, and nothing else even though a connector route exists.
  EXPECT_TRUE(service::unicast(*s_, server, kRaw, Msg()));
  auto got = direct.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(S(*got), S(kRaw));
  EXPECT_FALSE(direct.recv(std::chrono::milliseconds(200)));
  EXPECT_FALSE(oc.recv(std::chrono::milliseconds(200)));
  EXPECT_EQ(Counted(*s_), (std::map<std::string, uint64_t>{{"udp", 1}}));

  // A send that fails is final: no other route, nothing counted.
  s_->uni.Take();
  Map(server, "127.0.0.1:0");
  EXPECT_FALSE(service::unicast(*s_, server, kRaw, Msg()));
  EXPECT_FALSE(oc.recv(std::chrono::milliseconds(200)));
  EXPECT_TRUE(Counted(*s_).empty());

  // A client without a session here: one "TO" per connector with a registered IP, never
  // this node itself.
  EXPECT_TRUE(service::unicast(*s_, client, kRaw, Msg()));
  got = oc.recv();
  ASSERT_TRUE(got);
  auto frame = brova::json::Decode<service::net::toFrame>(S(*got));
  ASSERT_TRUE(frame) << S(*got);
  EXPECT_EQ(frame->Type, "TO");
  EXPECT_EQ(frame->To, client);
  EXPECT_EQ(frame->Env.text(), S(kRaw));
  EXPECT_FALSE(oc.recv(std::chrono::milliseconds(200)));
  EXPECT_EQ(Counted(*s_), (std::map<std::string, uint64_t>{{"viaOC", 1}}));

  // Nobody knows this one.
  s_->uni.Take();
  EXPECT_FALSE(service::unicast(*s_, DID(9), kRaw, Msg()));
  EXPECT_EQ(Counted(*s_), (std::map<std::string, uint64_t>{{"none", 1}}));
}

TEST_F(Unicast, AClientOverItsCentreSession) {
  ASSERT_TRUE(Start(/*full=*/true, brova::Duration(std::chrono::seconds(60))));
  const std::vector<std::string> servers = s_->tcp.addresses();
  ASSERT_EQ(servers.size(), 2u);
  // The full server a "TO" comes from below, registered before the client dials: the block
  // that registers it sends its header to the client centres there are, and there is none yet.
  Register({FullAt(DID(5), 1, "127.0.0.1:17939")});
  PeerProcess client({"dial", servers[0]}, "DIALLED");
  ASSERT_EQ(client.addr, s_->NodeID()) << client.child.Output();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(s_->centerSessMu);
    return s_->centerSess.contains(client.did);
  }));
  s_->uni.Take();
  EXPECT_TRUE(service::unicast(*s_, client.did, kRaw, Msg()));
  auto f = client.Frame();
  ASSERT_TRUE(f) << client.child.Output();
  EXPECT_EQ(*f, R"({"type":"envelope","env":)" + S(kRaw) + "}");
  EXPECT_EQ(Counted(*s_), (std::map<std::string, uint64_t>{{"sess", 1}}));

  // A "TO" for it from a full server's IP goes down the session; the session's end drops it.
  s_->uni.Take();
  const brova::Bytes to = *service::net::encodeToFrame(client.did, kRaw);
  service::takeToFrame(*s_, to, "127.0.0.1");
  f = client.Frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, R"({"type":"envelope","env":)" + S(kRaw) + "}");
  EXPECT_EQ(Counted(*s_), (std::map<std::string, uint64_t>({{"in", 1}, {"down", 1}})));
}

TEST_F(Unicast, AClientSendsUpAColumnSession) {
  ASSERT_TRUE(Start(/*full=*/false));
  PeerProcess oc({"serve"}, "LISTEN");
  ASSERT_FALSE(oc.addr.empty()) << oc.child.Output();
  auto sess = service::net::Dial(s_->NodeID(), oc.addr, std::chrono::seconds(5), oc.did,
                                 service::sessionKeys(*s_), service::sessionHooks(*s_));
  ASSERT_TRUE(sess) << sess.error().Message();
  {
    std::lock_guard lock(s_->colSessMu);
    s_->colSess[oc.did] = *sess;
  }
  const std::string target = DID(7);
  EXPECT_TRUE(service::unicast(*s_, target, kRaw, Msg()));
  auto f = oc.Frame();
  ASSERT_TRUE(f) << oc.child.Output();
  EXPECT_EQ(*f, R"({"type":"envelope","env":)" + S(kRaw) + R"(,"to":")" + target + R"("})");
  EXPECT_EQ(Counted(*s_), (std::map<std::string, uint64_t>{{"up", 1}}));
  (*sess)->Close();
}

TEST_F(Unicast, ToFramesAtAConnector) {
  ASSERT_TRUE(Start(/*full=*/true));
  Peer server;
  Register({FullAt(DID(1), 1, server.target())});
  const brova::Bytes to = *service::net::encodeToFrame(DID(2), kRaw);
  struct Case {
    std::string name;
    brova::Bytes datagram;
    std::string source;
    std::map<std::string, uint64_t> counted;
  };
  const std::vector<Case> cases = {
      {"no session for the client", to, "127.0.0.1", {{"in", 1}, {"miss", 1}}},
      {"source holds no full row", to, "127.0.0.3", {}},
      {"no source", to, "", {}},
      {"not JSON", B("TO!"), "127.0.0.1", {}},
      {"no env", B(R"({"type":"TO","to":"x"})"), "127.0.0.1", {}},
      {"no to", B(R"({"type":"TO","env":{}})"), "127.0.0.1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_->uni.Take();
    service::takeToFrame(*s_, c.datagram, c.source);
    EXPECT_EQ(Counted(*s_), c.counted);
  }
  // The same over the UDP manager, from the registered server's socket.
  s_->uni.Take();
  server.sendTo(nettest::Loopback(s_->udpManager->localEndpoint().port()), to);
  EXPECT_TRUE(Eventually([&] { return s_->uni.Get(U::kMiss) == 1; }));
  EXPECT_EQ(Counted(*s_), (std::map<std::string, uint64_t>({{"in", 1}, {"miss", 1}})));
}

TEST_F(Unicast, AClientsOwnTransactionGoesToEveryOrganizerOnce) {
  ASSERT_TRUE(Start(/*full=*/true));
  Peer org1, org2;
  // Both senders hold the registration grant; only the payer's transfer is within it.
  const std::string payer = DID(30), poor = DID(31);
  Register({Row(payer, 1, {}, /*full=*/false), Row(poor, 1, {}, /*full=*/false)});
  const uint64_t grant = static_cast<uint64_t>(service::walletOf(*s_, poor).first);
  ASSERT_GT(grant, 100u);
  Map(DID(11), org1.target());
  Map(DID(12), org2.target());
  const auto organizers = [&](std::vector<std::string> row2) {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = nettest::Rows({{DID(20)}, {DID(21)}, std::move(row2)});
  };
  auto txOf = [](const std::string& from, uint64_t amount) {
    blockchain::TX tx;
    tx.From = from;
    tx.To = DID(40);
    tx.Balance = amount;
    return service::net::makeEnvelope("TX", brova::json::Encode(tx), 0);
  };
  const brova::Bytes paid = txOf(payer, 100), unpaid = txOf(poor, grant + 1);

  // While no organizer is known the transaction reaches nobody, and is marked as seen all
  // the same: the same bytes coming again once organizers are known are not passed on.
  organizers({});
  const brova::Bytes early = txOf(payer, 7);
  service::fromClient(*s_, payer, "127.0.0.9", "", early);
  organizers({DID(11), DID(12)});
  service::fromClient(*s_, payer, "127.0.0.9", "", early);
  EXPECT_FALSE(org1.recv(std::chrono::milliseconds(300)));
  EXPECT_FALSE(org2.recv(std::chrono::milliseconds(100)));
  EXPECT_TRUE(Counted(*s_).empty());

  service::fromClient(*s_, payer, "127.0.0.9", "", paid);
  for (Peer* p : {&org1, &org2}) {
    // A transaction with its two DIDs takes several datagrams.
    service::net::ChunkAssembler chunks(brova::SystemClock());
    std::optional<brova::Bytes> whole;
    while (!whole) {
      auto got = p->recv();
      ASSERT_TRUE(got);
      ASSERT_TRUE(service::net::isChunk(*got));
      whole = chunks.add(*got, "s");
    }
    EXPECT_EQ(S(*whole), S(paid));
  }
  // A second copy of the same bytes was seen already.
  service::fromClient(*s_, payer, "127.0.0.9", "", paid);
  // One whose sender cannot fund it is dropped.
  service::fromClient(*s_, poor, "127.0.0.9", "", unpaid);
  EXPECT_FALSE(org1.recv(std::chrono::milliseconds(300)));
  EXPECT_FALSE(org2.recv(std::chrono::milliseconds(100)));
  EXPECT_EQ(Counted(*s_), (std::map<std::string, uint64_t>{{"udp", 2}}));

  // An envelope handed up for another node is passed on and counted as a relay.
  s_->uni.Take();
  service::fromClient(*s_, payer, "127.0.0.9", DID(11), kRaw);
  auto got = org1.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(S(*got), S(kRaw));
  EXPECT_EQ(Counted(*s_), (std::map<std::string, uint64_t>({{"in", 1}, {"udp", 1}})));
}

TEST_F(Unicast, TheRoundLine) {
  ASSERT_TRUE(Start(/*full=*/true));
  LogLines log;
  // Only qfull, down and miss: no line, and they are gone.
  s_->uni.Add(U::kQFull);
  s_->uni.Add(U::kDown);
  s_->uni.Add(U::kMiss);
  service::uniSummary(*s_);
  EXPECT_FALSE(log.Has("_UNI_"));
  EXPECT_TRUE(Counted(*s_).empty());

  for (size_t i = 0; i < U::kCount; ++i) {
    for (size_t k = 0; k <= i; ++k) s_->uni.Add(static_cast<U::Counter>(i));
  }
  service::uniSummary(*s_);
  EXPECT_EQ(log.With("_UNI_"),
            std::vector<std::string>{"_UNI_ H:0 sent sess 1 udp 2 up 3 viaOC 4 none 5 qfull 6 | "
                                     "relayed in 7 down 8 miss 9 | ingress 10"});
  EXPECT_TRUE(Counted(*s_).empty());
}

}  // namespace
