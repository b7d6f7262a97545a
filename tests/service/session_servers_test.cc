// The node's session servers on loopback with real sessions: the session loop's table, the
// centre sessions, the silence that ends a session, the first bytes that hand a connection
// to the HTTP server or the cloud relay; and the region gate, the whitelist, the address
// helpers and a node's addresses from a real registry.
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/network/address.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/peers/cn_list.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/session_peer.h"
#include "service/session_servers.h"
#include "service/sync/no_fork_judgement.h"
#include "utils/short_form.h"

namespace {

using blockchain::handletest::DID;
using blockchain::handletest::Row;
using nettest::B;
using nettest::Eventually;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using servicetest::Recorder;
using service::Service;
using service::SessionPtr;

// What the session loop hands the features not built yet, noted by name.
struct Noted {
  Recorder& rec;
  void Note(std::string what) { rec.Note(std::move(what)); }
  brova::Error Served(std::string what) {
    Note(std::move(what));
    return {};
  }
  void Conn(std::string_view what, const boost::asio::ip::tcp::socket& c) {
    rec.Note(std::string(what) + " " + std::to_string(c.local_endpoint().port()));
  }
};
struct SessionTopology : service::NoTopology, Noted {
  explicit SessionTopology(Recorder& r) : Noted{r} {}
  void takeRun(const SessionPtr&, brova::ByteView) override { Note("run"); }
  void forgetRun(const SessionPtr&) override { Note("forgetRun"); }
  brova::Error answerWhoami(const SessionPtr&, brova::ByteView) override { return Served("whoami"); }
  void takeAliveResp(brova::ByteView) override { Note("alive_resp"); }
};
struct SessionSocial : service::NoSocial, Noted {
  explicit SessionSocial(Recorder& r) : Noted{r} {}
  brova::Error serveFinger(const SessionPtr&, brova::ByteView) override { return Served("finger"); }
  void deliverFingerResp(brova::ByteView) override { Note("finger_resp"); }
  brova::Error handleQRC(const SessionPtr&, brova::ByteView) override { return Served("qrc"); }
  brova::Error handleMail(const SessionPtr&, brova::ByteView) override {
    return Served("mail_put");
  }
};
struct SessionRemote : service::NoRemoteQueries, Noted {
  explicit SessionRemote(Recorder& r) : Noted{r} {}
  void serveOwn(service::colqMsg& resp, const service::colqMsg&) override {
    Note("colq own");
    resp.err = "noted";
  }
};
struct SessionFork : service::NoForkJudgement, Noted {
  explicit SessionFork(Recorder& r) : Noted{r} {}
  void handleDirectAlarm(const blockchain::ClockBlock&, const std::string& from) override {
    Note("alarm " + from);
  }
};
struct SessionReleases : service::NoReleases, Noted {
  explicit SessionReleases(Recorder& r) : Noted{r} {}
  void serveRelHTTP(tcp_socket c) override { Conn("http", c); }
};

class SessionLoop : public ::testing::Test {
 protected:
  std::shared_ptr<Service> Start(brova::Duration idle = std::chrono::seconds(60)) {
    service::Service::Options o = servicetest::Options(keys, /*full=*/true);
    o.sessionIdle = idle;
    o.topology = std::make_shared<SessionTopology>(rec);
    o.social = std::make_shared<SessionSocial>(rec);
    o.remote = std::make_shared<SessionRemote>(rec);
    o.fork = std::make_shared<SessionFork>(rec);
    o.releases = std::make_shared<SessionReleases>(rec);
    s_ = servicetest::Build(std::move(o));
    if (s_) servers = s_->tcp.addresses();
    return s_;
  }
  SessionPtr Dial(size_t server = 0) {
    auto s = service::net::Dial(signer->DID(), servers.at(server), std::chrono::seconds(5),
                                s_->NodeID(), sessiontest::KeysOf(signer));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  static void Send(const SessionPtr& s, std::string_view text) {
    ASSERT_FALSE(s->Send(B(text), std::chrono::seconds(5)));
  }
  SessionPtr Centre() {
    std::lock_guard lock(s_->centerSessMu);
    auto it = s_->centerSess.find(signer->DID());
    return it == s_->centerSess.end() ? nullptr : it->second;
  }
  // Waits until the server holds a centre session from the peer at `local`.
  bool CentreFrom(const std::string& local) {
    return Eventually([&] {
      SessionPtr c = Centre();
      return c && c->RemoteAddr() == local;
    });
  }

  Home home;
  Keys keys;
  Recorder rec;
  std::shared_ptr<const utils::BlsSign> signer =
      std::make_shared<const utils::BlsSign>(utils::NewBlsKeyPair());
  std::shared_ptr<Service> s_;
  std::vector<std::string> servers;
};

TEST_F(SessionLoop, MessagesNotServedUnknownOrMalformedAreLoggedAndReadingGoesOn) {
  LogLines log;
  ASSERT_TRUE(Start());
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_TRUE(log.Has("StartTCPServers: Sync listening on " + servers[0]));
  EXPECT_TRUE(log.Has("StartTCPServers: Hello listening on " + servers[1]));
  for (size_t server : {0u, 1u}) {
    SessionPtr c = Dial(server);
    ASSERT_TRUE(c);
    const std::string from = c->LocalAddr();
    const std::string role = server == 0 ? "Sync" : "Hello";
    for (std::string_view t : {"DDSIG", "SIGNED", "ORGANIZED"}) {
      Send(c, brova::Sprintf(R"({"type":"%s","data":{}})", t));
    }
    Send(c, R"({"type":"zzz"})");
    Send(c, R"({"type":"envelope","env":1,"to":2})");
    Send(c, R"({"type":"ping"})");
    ASSERT_TRUE(CentreFrom(from)) << log.All();
    EXPECT_TRUE(log.Has(brova::Sprintf("%sServer: session from %s (peer ID %x)", role, from,
                                       signer->DID().substr(0, 2))));
    for (std::string_view t : {"DDSIG", "SIGNED", "ORGANIZED"}) {
      EXPECT_TRUE(log.Has(brova::Sprintf("session: %q not served on the %s port (from %s)", t,
                                         role, from)))
          << log.All();
    }
    EXPECT_TRUE(log.Has(brova::Sprintf("SyncServer: unknown message type \"zzz\" from %s", from)));
    // The envelope registers the centre before its line is written.
    EXPECT_TRUE(Eventually([&] {
      return log.Has(
          brova::Sprintf("SyncServer: envelope from %x: malformed envelope: ", signer->DID()));
    })) << log.All();
    EXPECT_GT(s_->tcp.lastInboundSync.load(), 0);
    c->Close();
  }
}

TEST_F(SessionLoop, EachMessageReachesItsFeatureAndTheSessionStays) {
  LogLines log;
  ASSERT_TRUE(Start());
  SessionPtr c = Dial();
  ASSERT_TRUE(c);
  struct Case {
    std::string frame;
    std::string noted;
  };
  const std::vector<Case> cases = {
      {R"({"type":"run","run":"x"})", "run"},
      {R"({"type":"alarm","cb":{}})", "alarm " + signer->DID()},
      {R"({"type":"finger"})", "finger"},
      {R"({"type":"qrc_get"})", "qrc"},
      {R"({"type":"qrc_put"})", "qrc"},
      {R"({"type":"mail_put"})", "mail_put"},
      {R"({"type":"alive_resp"})", "alive_resp"},
      {R"({"type":"finger_resp"})", "finger_resp"},
      {R"({"type":"whoami"})", "whoami"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.frame);
    const size_t before = rec.Count(k.noted);
    Send(c, k.frame);
    EXPECT_TRUE(rec.Await(k.noted, before + 1)) << log.All();
  }
  // A column query is answered on the session, its op served by its feature.
  Send(c, R"({"type":"colq","nonce":"n1","op":"own"})");
  EXPECT_TRUE(rec.Await("colq own", 1));
  brova::Result<brova::Bytes> answer = c->Recv(std::chrono::seconds(5));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->begin(), answer->end()),
            R"({"type":"colq_resp","nonce":"n1","op":"own","err":"noted"})");
  // A region card reaches the regional list, which checks its signature.
  Send(c, R"({"type":"cnip","pk":")" + signer->DID() +
              R"(","ver":"20250101","hash":"00","n":1,"sig":"00"})");
  EXPECT_TRUE(Eventually([&] {
    return log.Has("_CNIP_ " + utils::Short(signer->DID()) + ": card not signed by it");
  })) << log.All();
  // The block sync's requests: a block this server does not hold, and its inventory.
  Send(c, R"({"type":"getdata","height":3})");
  EXPECT_TRUE(Eventually([&] { return log.Has("SyncServer: block not found H=3"); }))
      << log.All();
  Send(c, R"({"type":"getblocks"})");
  brova::Result<brova::Bytes> inv = c->Recv(std::chrono::seconds(5));
  ASSERT_TRUE(inv);
  EXPECT_NE(std::string(inv->begin(), inv->end()).find(R"("type":"inv")"), std::string::npos);
  // Alarms that do not decode are logged, and the session still reads.
  Send(c, R"({"type":"alarm","cb":5})");
  Send(c, R"({"type":"alarm"})");
  Send(c, R"({"type":"run"})");
  EXPECT_TRUE(rec.Await("run", 2));
  EXPECT_EQ(log.With("SyncServer: bad alarm: ").size(), 2u) << log.All();
  EXPECT_TRUE(log.Has("SyncServer: bad alarm: no clock block"));
  EXPECT_EQ(rec.Count("forgetRun"), 0u);
  c->Close();
  EXPECT_TRUE(rec.Await("forgetRun", 1));
}

TEST_F(SessionLoop, ACentreSessionEndsOnlyItsOwnRegistration) {
  LogLines log;
  ASSERT_TRUE(Start());
  SessionPtr first = Dial();
  ASSERT_TRUE(first);
  Send(first, R"({"type":"ping"})");
  ASSERT_TRUE(CentreFrom(first->LocalAddr()));
  SessionPtr second = Dial(1);
  ASSERT_TRUE(second);
  Send(second, R"({"type":"envelope","env":{"type":"DDHELLO","data":{},"height":1}})");
  const std::string secondAddr = second->LocalAddr();
  ASSERT_TRUE(CentreFrom(secondAddr));

  const std::string firstAddr = first->LocalAddr();
  first->Close();
  ASSERT_TRUE(Eventually([&] { return log.Has("SyncServer: recv error from " + firstAddr); }));
  EXPECT_TRUE(log.Has("(timeout=false)"));
  SessionPtr held = Centre();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->RemoteAddr(), secondAddr);
  second->Close();
  EXPECT_TRUE(Eventually([&] { return Centre() == nullptr; }));
}

// A connector's reachability probe is a one-shot session that sends "whoami": it must not take
// the route to a client that keeps its column session open.
TEST_F(SessionLoop, AWhoamiProbeLeavesALiveCentreSessionRegistered) {
  LogLines log;
  ASSERT_TRUE(Start());
  // Alone, a probe registers: it is the only way to reach the peer.
  SessionPtr lone = Dial();
  ASSERT_TRUE(lone);
  Send(lone, R"({"type":"whoami","nonce":"n0"})");
  ASSERT_TRUE(CentreFrom(lone->LocalAddr()));
  // A column session's ping replaces it.
  SessionPtr column = Dial();
  ASSERT_TRUE(column);
  Send(column, R"({"type":"ping"})");
  const std::string columnAddr = column->LocalAddr();
  ASSERT_TRUE(CentreFrom(columnAddr));
  lone->Close();

  SessionPtr probe = Dial(1);
  ASSERT_TRUE(probe);
  Send(probe, R"({"type":"whoami","nonce":"n1"})");
  ASSERT_TRUE(rec.Await("whoami", 2));
  EXPECT_EQ(Centre()->RemoteAddr(), columnAddr);
  const std::string probeAddr = probe->LocalAddr();
  probe->Close();
  ASSERT_TRUE(Eventually([&] { return log.Has("SyncServer: recv error from " + probeAddr); }));
  SessionPtr held = Centre();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->RemoteAddr(), columnAddr);
  column->Close();
  EXPECT_TRUE(Eventually([&] { return Centre() == nullptr; }));
}

TEST_F(SessionLoop, SilenceEndsASession) {
  LogLines log;
  ASSERT_TRUE(Start(std::chrono::milliseconds(300)));
  SessionPtr c = Dial();
  ASSERT_TRUE(c);
  const std::string from = c->LocalAddr();
  ASSERT_TRUE(Eventually([&] { return log.Has("SyncServer: recv error from " + from); }));
  const std::vector<std::string> lines = log.With("SyncServer: recv error from " + from);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("(timeout=true)")) << lines[0];
  // The server closed it.
  EXPECT_FALSE(c->Recv(std::chrono::seconds(5)));
}

TEST_F(SessionLoop, HTTPAndTheCloudRelayOnBothPorts) {
  ASSERT_TRUE(Start());
  ASSERT_EQ(servers.size(), 2u);
  boost::asio::io_context io;
  for (const std::string& server : servers) {
    auto hp = brova::network::SplitHostPort(server);
    ASSERT_TRUE(hp);
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address(hp->host),
                                            static_cast<uint16_t>(std::stoi(hp->port)));
    for (std::string_view first : {"GET / HTTP/1.0\r\n\r\n", "ECR1WAIT ab 1 00\n"}) {
      boost::asio::ip::tcp::socket sock(io);
      sock.connect(to);
      boost::asio::write(sock, boost::asio::buffer(first.data(), first.size()));
      if (first[0] == 'G') {
        const std::string noted = "http " + hp->port;
        EXPECT_TRUE(rec.Await(noted, 1)) << noted;
        continue;
      }
      // Only the cloud relay answers a stale WAIT line, and with "NO".
      std::string got(3, '\0');
      boost::system::error_code ec;
      boost::asio::read(sock, boost::asio::buffer(got), ec);
      EXPECT_EQ(got, "NO\n") << server;
    }
  }
}

TEST_F(SessionLoop, AListenFailureStopsTheServersThatFollow) {
  boost::asio::io_context io;
  LogLines log;
  service::Service::Options o = servicetest::Options(keys, /*full=*/true);
  o.sessionHost = "127.0.0.1";
  o.sessionAnyPort = false;
  // The sync port of that host is held: the Sync server cannot listen, and Hello never tries.
  boost::asio::ip::tcp::acceptor sync(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 28633));
  auto s = Service::Create(std::move(o));
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->tcp.addresses().empty());
  EXPECT_TRUE(log.Has("Failed to start TCP servers: Sync listen on :28633: ")) << log.All();
  EXPECT_FALSE(log.Has("Hello listen"));
}

// ---- Without sessions ----

TEST(SessionAddresses, Helpers) {
  struct Case {
    std::string in, sync, hello;
  };
  for (const Case& c : std::vector<Case>{
           {"198.18.0.1:17939", "198.18.0.1:28633", "198.18.0.1:21488"},
           {"198.18.0.1", "198.18.0.1:28633", "198.18.0.1:21488"},
           {"seed.example.org:80", "seed.example.org:28633", "seed.example.org:21488"},
           {"[2001:db8::1]:17939", "[2001:db8::1]:28633", "[2001:db8::1]:21488"},
           {"2001:db8::1", "[2001:db8::1]:28633", "[2001:db8::1]:21488"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(service::syncAddr(c.in), c.sync);
    EXPECT_EQ(service::ocAddr(c.in), c.sync);
    EXPECT_EQ(service::helloAddr(c.in), c.hello);
  }
}

TEST(SessionWhitelist, ParsedLineByLine) {
  const std::string upper(256, 'A'), lower(256, 'a'), other(256, 'b');
  const auto white = service::parseSanctionWhite("# devices\n\n   # indented comment\n  " +
                                                 upper + "  \r\n" + other + "\n#" + DID(1));
  EXPECT_EQ(white, (std::set<std::string, std::less<>>{lower, other}));
  Home home;
  Keys keys;
  auto s = servicetest::Build(keys, /*full=*/false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(service::parseSanctionWhite(s->sanctionWhiteText()).empty());
}

TEST(SessionRegionGate, NoUsableListMeansOutside) {
  Home home;
  Keys keys;
  const std::string white(256, 'c');
  service::Service::Options o = servicetest::Options(keys, /*full=*/false);
  o.sanctionWhiteText = "# test\n" + white + "\n";
  auto s = servicetest::Build(std::move(o));
  ASSERT_TRUE(s);
  const service::net::RegionGate gate = service::regionGate(*s);
  // A list dated today is usable, one of 2000 is not; both hold 1.2.3.4.
  const auto list = [](std::string_view ver) {
    return *service::cnParse("# version " + std::string(ver) + " md5 " + std::string(32, '0') +
                             "\n1.2.3.0 1.2.3.255\n");
  };
  const std::chrono::year_month_day ymd{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  const std::string today = brova::Sprintf("%04d%02d%02d", static_cast<int>(ymd.year()),
                                           static_cast<unsigned>(ymd.month()),
                                           static_cast<unsigned>(ymd.day()));
  struct Case {
    std::string ver;  // "" for no list
    std::string ip;
    bool inside;
  };
  for (const Case& c : std::vector<Case>{{"", "1.2.3.4", false},
                                         {"20000101", "1.2.3.4", false},
                                         {today, "1.2.3.4", true},
                                         {today, "5.6.7.8", false}}) {
    s->cnip.install(c.ver.empty() ? nullptr : list(c.ver));
    EXPECT_EQ(gate.remoteCN(c.ip), c.inside) << c.ver << " " << c.ip;
  }
  EXPECT_TRUE(gate.whitelisted(white));
  EXPECT_FALSE(gate.whitelisted(std::string(256, 'C')));
  EXPECT_FALSE(gate.whitelisted(DID(1)));
}

TEST(SessionAddresses, ANodesAddressesFromTheRegistry) {
  Home home;
  Keys keys;
  auto s = servicetest::Build(keys, /*full=*/true);
  ASSERT_TRUE(s);
  // A full node, two clients with connectors, one connector without an address.
  const std::string full = DID(1), oc1 = DID(2), oc2 = DID(3), bare = DID(4), client = DID(5);
  std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
  const auto reg = [&](blockchain::Node r) {
    rows.emplace_back(std::move(r), blockchain::Attr::REGISTRATION);
  };
  reg(Row(full, 1, {oc1 + "|1"}));
  reg(Row(oc1, 2));
  reg(Row(oc2, 3));
  reg(Row(bare, 4, {}, /*full=*/false));
  reg(Row(client, 5, {bare + "|1", oc1 + "|1", oc2 + "@9.9.9.9:1|1", oc1 + "|2"}, false));
  ASSERT_TRUE(blockchain::Append_Block(
      *s->chain, blockchain::handletest::MakeBlock(*s->Latest(), std::move(rows))));
  const std::string a1 = blockchain::AddrOf(*s->chain, full);
  const std::string a2 = blockchain::AddrOf(*s->chain, oc1);
  const std::string a3 = blockchain::AddrOf(*s->chain, oc2);
  ASSERT_FALSE(a1.empty());
  ASSERT_FALSE(a2.empty());
  ASSERT_FALSE(a3.empty());
  using E = std::vector<std::pair<std::string, std::string>>;
  const auto of = [&](const std::string& did) {
    E out;
    for (const service::AddrEntry& e : service::getIPsForNode(*s, did, 0)) {
      out.emplace_back(e.NodeID, e.IP_Port);
    }
    return out;
  };
  EXPECT_EQ(of(full), (E{{full, a1}, {oc1, a2}}));
  EXPECT_EQ(of(client), (E{{oc1, a2}, {oc2, a3}}));
  LogLines log;
  EXPECT_TRUE(of(DID(9)).empty());
  EXPECT_TRUE(log.Has(" not found in PKDB — no fallback addresses"));
}

}  // namespace
