// The local-only gate of the client request table: requests that spend the node's money, steer
// its owner's apps or open its garden are answered only to callers on the loopback address.
// The caller's address is the one the framework's client API saw; across network namespaces
// a real peer reaches the node's client API on 198.18.0.1, and loopback callers of three kinds
// (127.0.0.1, ::1, ::ffff:127.0.0.1) reach it inside the node's own namespace. The handlers of
// later features are test handlers here, given as those features' interfaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/ledger_test_util.h"
#include "brova/base/ed25519.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/roster.h"
#include "brova/overlay/websocket.h"
#include "service/views/request_table.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "testing/run_command.h"
#include "utils/coin_text.h"

namespace {

using servicetest::Ask;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using servicetest::Recorder;
using service::Service;

// Test handlers in the places of the pay, owner, release and social features: each notes
// what reached it.
struct PayHandlers : service::NoEvidence {
  explicit PayHandlers(Recorder& r) : rec(r) {}
  brova::Result<std::shared_ptr<api::CoinPayReply>> CoinPay(api::CoinPayRequest* r) override {
    rec.Note("CoinPay " + r->To);
    auto reply = std::make_shared<api::CoinPayReply>();
    reply->To = r->To;
    reply->ID = 7;
    return reply;
  }
  brova::Result<std::shared_ptr<api::TransferStatusReply>> TransferStatus(
      api::TransferStatusRequest* r) override {
    rec.Note("TransferStatus " + std::to_string(r->ID));
    return std::make_shared<api::TransferStatusReply>();
  }
  Recorder& rec;
};
struct SocialHandlers : service::NoSocial {
  explicit SocialHandlers(Recorder& r) : rec(r) {}
  brova::Result<std::shared_ptr<api::SocialReply>> Social(api::SocialRequest* r) override {
    rec.Note("Social " + r->Op);
    auto reply = std::make_shared<api::SocialReply>();
    reply->Data = "ok " + r->Op;
    return reply;
  }
  brova::Result<std::shared_ptr<api::AdvertReply>> FingerAdvert(api::AdvertRequest* r) override {
    rec.Note("FingerAdvert " + r->Path);
    auto reply = std::make_shared<api::AdvertReply>();
    reply->Name = "served " + r->Path;
    return reply;
  }
  brova::Result<std::shared_ptr<api::QRCReply>> QRC(api::QRCRequest* r) override {
    rec.Note("QRC " + r->Target);
    return std::make_shared<api::QRCReply>();
  }
  Recorder& rec;
};
struct ReleaseHandlers : service::NoReleases {
  explicit ReleaseHandlers(Recorder& r) : rec(r) {}
  brova::Result<std::shared_ptr<api::OwnReply>> Own(api::OwnRequest* r) override {
    rec.Note("Own " + r->Op);
    return std::make_shared<api::OwnReply>();
  }
  brova::Result<std::shared_ptr<api::ReleaseReply>> Release(api::ReleaseRequest* r) override {
    rec.Note("Release " + r->Op);
    return std::make_shared<api::ReleaseReply>();
  }
  Recorder& rec;
};

// A full server whose later features are the recording handlers.
std::shared_ptr<Service> WithRecordingHandlers(const Keys& keys, Recorder& rec) {
  service::Service::Options o = servicetest::Options(keys, /*full=*/true);
  o.evidence = std::make_shared<PayHandlers>(rec);
  o.social = std::make_shared<SocialHandlers>(rec);
  o.releases = std::make_shared<ReleaseHandlers>(rec);
  return servicetest::Build(std::move(o));
}

// One request of the gate's table: its record's name and its encoded body.
struct Sent {
  std::string path;
  brova::Bytes body;
};
template <class R>
Sent Of(const R& r) {
  return {brova::ServiceProcessor::PathOf<R>(), *brova::network::EncodeBody(r)};
}

TEST(RequestGate, LocalOnlyTypesAndGardenAdvertsByCallerAddress) {
  Home home;
  Keys keys;
  Recorder rec;
  auto s = WithRecordingHandlers(keys, rec);
  ASSERT_TRUE(s);
  const std::vector<Sent> localOnly{
      Of(api::OwnRequest{.Op = "show", .Server = ""}),
      Of(api::ReleaseRequest{.Op = "status"}),
      Of(api::NameRequest{.Op = "show", .Name = "alice", .To = ""}),
      Of(api::CoinPayRequest{.To = "bob", .Amount = 5}),
      Of(api::TransferStatusRequest{.ID = 3}),
      Of(api::CNTPRequest{}),
      Of(api::SocialRequest{.Op = "feed", .Data = ""}),
      Of(api::AdvertRequest{.Target = "", .Path = "garden/x"}),
      Of(api::AdvertRequest{.Target = "", .Path = "garden/"}),
      Of(api::AdvertRequest{.Target = "", .Path = "garden/menu"}),
  };
  const std::vector<Sent> anyone{
      Of(api::AdvertRequest{.Target = "", .Path = "x"}),
      Of(api::AdvertRequest{}),
      Of(api::AdvertRequest{.Target = "", .Path = "site/garden/x"}),
      Of(api::AdvertRequest{.Target = "", .Path = "garden"}),
      Of(api::QRCRequest{.Target = "bob"}),
      Of(api::PageRequest{.Current = 1, .Size = 1}),
      Of(api::MyDataRequest{.Type = "whoami"}),
  };
  struct From {
    std::string remote;
    bool loopback;
  };
  for (const From& from : std::vector<From>{{"127.0.0.1:4000", true},
                                            {"127.9.9.9:1", true},
                                            {"[::1]:4000", true},
                                            {"[::ffff:127.0.0.1]:1", true},
                                            {"127.0.0.1", true},
                                            {"203.0.113.5:4000", false},
                                            {"10.1.2.3:80", false},
                                            {"[2001:db8::1]:80", false},
                                            {"[::ffff:198.18.0.2]:80", false},
                                            {"[::]:80", false},
                                            {"128.0.0.1:80", false},
                                            {"not an address", false},
                                            {"", false}}) {
    for (bool local : {true, false}) {
      for (const Sent& r : local ? localOnly : anyone) {
        SCOPED_TRACE(r.path + " from " + from.remote);
        LogLines log;
        brova::ClientRequest c;
        c.RemoteAddr = from.remote;
        auto got = s->ProcessClientRequest(c, r.path, r.body);
        const bool refused = local && !from.loopback;
        if (refused) {
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().Message(), r.path + ": local only");
          EXPECT_EQ(log.With("_PAY_ " + r.path + " from " + from.remote + " refused: local only")
                        .size(),
                    1u)
              << log.All();
        } else {
          EXPECT_TRUE(got) << got.error().Message();
          EXPECT_FALSE(log.Has("refused: local only"));
        }
      }
    }
  }
  // A refused request reaches no handler; an undecodable advert is the handler's to refuse.
  rec.Clear();
  brova::ClientRequest far;
  far.RemoteAddr = "203.0.113.5:4000";
  EXPECT_FALSE(s->ProcessClientRequest(far, "CoinPayRequest", Of(api::CoinPayRequest{}).body));
  EXPECT_TRUE(rec.Calls().empty());
  auto garbage = s->ProcessClientRequest(far, "AdvertRequest", brova::Bytes{0x1a, 0x7f});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message().rfind("decoding: ", 0), 0u) << garbage.error().Message();
  EXPECT_TRUE(rec.Calls().empty());
}

TEST(RequestGate, TheGardenTest) {
  for (const auto& [path, garden] : std::vector<std::pair<std::string, bool>>{
           {"garden/", true}, {"garden/menu", true}, {"garden/a.jpg", true}, {"garden", false},
           {"", false}, {"x", false}, {"Garden/x", false}, {"site/garden/x", false}}) {
    EXPECT_EQ(service::IsGardenPath(path), garden) << path;
  }
}

// ---- Across network namespaces ----

// What this test needs of the machine to make namespaces; "" when all of it is there.
std::string MissingForNamespaces() {
  if (::geteuid() != 0) return "root (CAP_NET_ADMIN and CAP_SYS_ADMIN) to make network namespaces";
  if (testutil::RunCommand("command -v ip >/dev/null 2>&1").status != 0) {
    return "the ip tool (Debian package iproute2) to make network namespaces";
  }
  return "";
}

// Two network namespaces joined by a veth pair: the node's, holding 198.18.0.1, and a peer's,
// holding 198.18.0.2; both with loopback up. Named after this process, so that runs never
// share them, and removed at the end.
class NamespacePair {
 public:
  NamespacePair() {
    static std::atomic<int> made{0};
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(made++);
    node_ = "vimo-gate-" + tag + "-node";
    peer_ = "vimo-gate-" + tag + "-peer";
    const std::string vn = "vgn" + tag, vp = "vgp" + tag;  // at most 15 characters
    Remove();
    for (const std::string& cmd : {
             "ip netns add " + node_,
             "ip netns add " + peer_,
             "ip link add " + vn + " netns " + node_ + " type veth peer name " + vp + " netns " + peer_,
             "ip -n " + node_ + " addr add 198.18.0.1/30 dev " + vn,
             "ip -n " + peer_ + " addr add 198.18.0.2/30 dev " + vp,
             "ip -n " + node_ + " link set " + vn + " up",
             "ip -n " + peer_ + " link set " + vp + " up",
             "ip -n " + node_ + " link set lo up",
             "ip -n " + peer_ + " link set lo up",
         }) {
      testutil::CommandResult r = testutil::RunCommand(cmd + " 2>&1");
      if (r.status != 0) {
        failure_ = "`" + cmd + "` failed: " + r.out;
        return;
      }
    }
  }
  ~NamespacePair() { Remove(); }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // "" once both namespaces stand.
  const std::string& failure() const { return failure_; }
  const std::string& node() const { return node_; }
  const std::string& peer() const { return peer_; }

  // Runs fn on a thread of its own inside the namespace: sockets it opens belong there, and
  // stay there whichever thread uses them later.
  static void In(const std::string& ns, const std::function<void()>& fn) {
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << "no namespace " << ns;
      const int joined = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      ASSERT_EQ(joined, 0) << "setns " << ns;
      fn();
    });
    t.join();
  }

 private:
  void Remove() {
    for (const std::string& ns : {node_, peer_}) {
      (void)testutil::RunCommand("ip netns del " + ns + " >/dev/null 2>&1");
    }
  }

  std::string node_, peer_;
  std::string failure_;
};

// The node's client API on one listen address, serving the service under test.
class ClientAPI {
 public:
  // The identity names `host` and `port` (the API listens on port + 1) on `listen`.
  ClientAPI(const std::shared_ptr<Service>& service, const std::string& host, int port,
            const std::string& listen) {
    auto ed = brova::Ed25519Suite();
    identity_ = std::make_shared<brova::network::ServerIdentity>(brova::network::NewServerIdentity(
        ed->BasePoint()->Mul(*ed->RandomScalar()),
        brova::network::Address("tcp://" + brova::network::JoinHostPort(host, std::to_string(port)))));
    brova::WebSocket::Options o;
    o.listen_host = listen;
    auto ws = brova::WebSocket::Create(*identity_, o);
    if (!ws) {
      failure_ = ws.error().Message();
      return;
    }
    ws_ = std::move(*ws);
    if (brova::Error err = ws_->RegisterService("MorvekService", service)) {
      failure_ = err.Message();
    } else if (brova::Error err = ws_->Listen()) {
      failure_ = err.Message();
    }
  }
  ~ClientAPI() {
    if (ws_) ws_->Stop();
    if (serve_.joinable()) serve_.join();
  }
  void Serve() {
    serve_ = std::thread([this] { ws_->Serve(); });
  }
  const std::string& failure() const { return failure_; }
  // A roster of this node, as a caller dials it.
  std::shared_ptr<brova::Roster> Roster() const { return brova::NewRoster({identity_}); }
  // The same node named at another host (the listener takes both).
  std::shared_ptr<brova::Roster> RosterAt(const std::string& host) const {
    auto other = std::make_shared<brova::network::ServerIdentity>(*identity_);
    other->Address = brova::network::Address(
        "tcp://" + brova::network::JoinHostPort(host, identity_->Address.Port()));
    return brova::NewRoster({other});
  }

 private:
  std::shared_ptr<brova::network::ServerIdentity> identity_;
  std::unique_ptr<brova::WebSocket> ws_;
  std::thread serve_;
  std::string failure_;
};

// What a caller got for the three guarded requests and the unguarded advert.
struct Outcome {
  std::string coinPay, social, garden, plain;
};

std::string TextOf(const brova::Error& err) { return err ? err.Message() : ""; }

// The four calls, from whatever namespace runs them.
Outcome CallAll(const brova::Roster& roster) {
  api::Client client;
  Outcome o;
  auto pay = client.CoinPay(roster, "bob", 5);
  o.coinPay = pay ? "reply " + pay->To : TextOf(pay.error());
  auto social = client.SocialText(roster, "feed", "{}");
  o.social = social ? "reply " + social->Data : TextOf(social.error());
  auto garden = client.FingerSite(roster, "", "garden/x", 0);
  o.garden = garden ? "reply " + garden->Name : TextOf(garden.error());
  auto plain = client.FingerSite(roster, "", "x", 0);
  o.plain = plain ? "reply " + plain->Name : TextOf(plain.error());
  return o;
}

TEST(RequestGateAcrossNamespaces, APeerIsRefusedAndLoopbackCallersOfEachKindAreServed) {
  if (const std::string missing = MissingForNamespaces(); !missing.empty()) {
    GTEST_FAIL() << "this test needs " << missing;
  }
  NamespacePair ns;
  ASSERT_EQ(ns.failure(), "");
  Home home;
  Keys keys;
  Recorder rec;
  auto s = WithRecordingHandlers(keys, rec);
  ASSERT_TRUE(s);

  // In the node's namespace: the client API on 198.18.0.1, on 127.0.0.1, and everywhere over
  // IPv6, where an IPv4 caller shows as ::ffff:127.0.0.1.
  std::unique_ptr<ClientAPI> onAddr, onLoopback, onAny;
  NamespacePair::In(ns.node(), [&] {
    onAddr = std::make_unique<ClientAPI>(s, "198.18.0.1", 7770, "198.18.0.1");
    onLoopback = std::make_unique<ClientAPI>(s, "127.0.0.1", 7772, "127.0.0.1");
    onAny = std::make_unique<ClientAPI>(s, "::1", 7774, "::");
  });
  for (ClientAPI* api : {onAddr.get(), onLoopback.get(), onAny.get()}) {
    ASSERT_EQ(api->failure(), "");
    api->Serve();
  }

  const std::string refused =
      "sending: connection read: websocket: close 1002 (protocol error): unexpected error: ";
  {
    LogLines log;
    Outcome got;
    NamespacePair::In(ns.peer(), [&] { got = CallAll(*onAddr->Roster()); });
    EXPECT_EQ(got.coinPay, refused + "CoinPayRequest: local only");
    EXPECT_EQ(got.social, refused + "SocialRequest: local only");
    EXPECT_EQ(got.garden, refused + "AdvertRequest: local only");
    EXPECT_EQ(got.plain, "reply served x");
    for (const char* type : {"CoinPayRequest", "SocialRequest", "AdvertRequest"}) {
      EXPECT_EQ(log.With(std::string("_PAY_ ") + type + " from 198.18.0.2:").size(), 1u)
          << log.All();
    }
    EXPECT_EQ(rec.Calls(), std::vector<std::string>{"FingerAdvert x"});
  }

  struct Loopback {
    std::string seen;  // the caller's address as the client API reports it
    std::shared_ptr<brova::Roster> roster;
  };
  for (const Loopback& from : std::vector<Loopback>{{"127.0.0.1:", onLoopback->Roster()},
                                                    {"[::1]:", onAny->Roster()},
                                                    {"[::ffff:127.0.0.1]:", onAny->RosterAt("127.0.0.1")}}) {
    SCOPED_TRACE(from.seen);
    rec.Clear();
    LogLines log;
    Outcome got;
    NamespacePair::In(ns.node(), [&] { got = CallAll(*from.roster); });
    EXPECT_EQ(got.coinPay, "reply bob");
    EXPECT_EQ(got.social, "reply ok feed");
    EXPECT_EQ(got.garden, "reply served garden/x");
    EXPECT_EQ(got.plain, "reply served x");
    EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"CoinPay bob", "Social feed",
                                                     "FingerAdvert garden/x", "FingerAdvert x"}));
    EXPECT_FALSE(log.Has("refused: local only"));
    EXPECT_TRUE(log.Has("ws request from " + from.seen)) << log.All();
  }
}

// With the node's own transfer queue: a payment asked from the peer's namespace queues
// nothing, and the wallet listing, which anyone may read, is answered there.
TEST(RequestGateAcrossNamespaces, APeersPaymentQueuesNothingAndItsWalletListingIsAnswered) {
  if (const std::string missing = MissingForNamespaces(); !missing.empty()) {
    GTEST_FAIL() << "this test needs " << missing;
  }
  NamespacePair ns;
  ASSERT_EQ(ns.failure(), "");
  Home home;
  Keys keys;
  auto s = servicetest::Build(keys, /*full=*/true);
  ASSERT_TRUE(s);
  // The node and a payee registered: the node holds the registration grant.
  const std::string payee = blockchain::ledgertest::Did(1);
  ASSERT_TRUE(blockchain::Append_Block(
      *s->chain, blockchain::ledgertest::NextBlock(*s->Latest(), {s->NodeID(), payee})));
  const int64_t balance = blockchain::WalletOf(*s->chain, s->NodeID()).balance;
  ASSERT_GT(balance, 5);
  std::unique_ptr<ClientAPI> onAddr, onLoopback;
  NamespacePair::In(ns.node(), [&] {
    onAddr = std::make_unique<ClientAPI>(s, "198.18.0.1", 7776, "198.18.0.1");
    onLoopback = std::make_unique<ClientAPI>(s, "127.0.0.1", 7778, "127.0.0.1");
  });
  for (ClientAPI* api : {onAddr.get(), onLoopback.get()}) {
    ASSERT_EQ(api->failure(), "");
    api->Serve();
  }
  LogLines log;
  std::string refused, listed;
  NamespacePair::In(ns.peer(), [&] {
    api::Client client;
    auto pay = client.CoinPay(*onAddr->Roster(), payee, 5);
    refused = pay ? "queued " + std::to_string(pay->ID) : pay.error().Message();
    auto wallet = client.ListPay(*onAddr->Roster(), "", 0);
    listed = wallet ? wallet->PK + " " + wallet->Error : wallet.error().Message();
  });
  EXPECT_TRUE(refused.ends_with("unexpected error: CoinPayRequest: local only")) << refused;
  EXPECT_EQ(log.With("_PAY_ CoinPayRequest from 198.18.0.2:").size(), 1u) << log.All();
  EXPECT_EQ(listed, s->NodeID() + " ");
  // Nothing was queued: a payment beyond the balance finds no queued sum.
  std::string local;
  const uint64_t more = static_cast<uint64_t>(balance) + 1;
  NamespacePair::In(ns.node(), [&] {
    api::Client client;
    auto pay = client.CoinPay(*onLoopback->Roster(), payee, more);
    local = pay ? pay->Error : pay.error().Message();
  });
  EXPECT_EQ(local, "insufficient funds: balance " + blockchain::CoinText(balance) + ", this one " +
                       utils::CoinText(more) + "; nothing queued");
}

}  // namespace
