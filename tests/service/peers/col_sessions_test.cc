// Column and seed sessions of a node over a real chain, against session servers on loopback
// that play its connectors and seeds.
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_bytes.h"
#include "brova/base/json.h"
#include "service/base/timing.h"
#include "service/peers/col_sessions.h"
#include "service/peers/row_cache.h"
#include "service/peers/seed_lists.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/net/session_messages.h"
#include "testing/child_process.h"
#include "utils/bls.h"

namespace {

using blockchain::handletest::Row;
using nettest::Eventually;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using servicetest::Recorder;
using service::Service;
using service::SessionPtr;
using namespace std::chrono_literals;

brova::ByteView View(std::string_view t) {
  return {reinterpret_cast<const uint8_t*>(t.data()), t.size()};
}

// A peer node: a session server under its own key that notes the type of every frame it
// reads and answers a "ping" with an OCCB envelope pushed down the session.
class Peer {
 public:
  Peer(const std::string& address, const Keys& keys)
      : signer_(std::make_shared<const utils::BlsSign>(keys.service)), did_(signer_->DID()) {
    auto server = service::net::SessionServer::Listen(
        address, sesstest::ServerOptions(signer_), [this](const SessionPtr& s) { Serve(s); });
    EXPECT_TRUE(server) << (server ? "" : server.error().Message());
    if (server) server_ = std::move(*server);
  }
  ~Peer() { Stop(); }
  void Stop() {
    if (server_) server_->Stop();
  }

  const std::string& did() const { return did_; }
  // Waits until a frame of this type arrived n times.
  bool Await(const std::string& type, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      size_t k = 0;
      for (const auto& t : types_) k += t == type;
      return k >= n;
    });
  }
  size_t sessions() const { return sessions_.load(); }

 private:
  void Serve(const SessionPtr& s) {
    ++sessions_;
    for (;;) {
      auto frame = s->Recv(10s);
      if (!frame) return;
      auto head = service::net::sessionMsgType(*frame);
      {
        std::lock_guard lock(mu_);
        types_.push_back(head ? *head : "?");
      }
      cv_.notify_all();
      if (head && *head == "ping") {
        service::net::UDPMessage m;
        m.Type = "OCCB";
        m.Data = brova::json::RawJSON("{\"h\":1}");
        auto env = service::net::encodeSessionEnvelope("envelope",
                                                        View(brova::json::Encode(m)), "");
        if (env) (void)s->Send(*env, 5s);  // a lost push shows in the test
      }
    }
  }

  std::shared_ptr<const utils::BlsSign> signer_;
  std::string did_;
  std::unique_ptr<service::net::SessionServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> types_;  // guarded by mu_
  std::atomic<size_t> sessions_{0};
};

// The chain-sync side a session's envelopes reach: the OCCB data it takes, by sender; and a
// client's registry reads through its connectors, answered by `answer`.
class Connectors : public service::NoRemoteQueries {
 public:
  using Answer = std::function<brova::Result<std::string>(std::string_view function,
                                                          std::string_view input)>;
  explicit Connectors(Recorder& rec) : rec_(rec) {}
  void takeOCCB(brova::ByteView, std::string_view, const std::string& did) override {
    rec_.Note("occb " + did);
  }
  brova::Result<std::string> callRemote(std::string_view function,
                                        std::string_view input) override {
    if (answer) return answer(function, input);
    return service::NoRemoteQueries::callRemote(function, input);
  }
  Answer answer;  // set before the service is built

 private:
  Recorder& rec_;
};

// Stops the service when it goes out of scope.
struct StopAtEnd {
  std::shared_ptr<Service> s;
  ~StopAtEnd() {
    if (s) s->Stop();
  }
};

class ColSessions : public ::testing::Test {
 protected:
  std::shared_ptr<Service> Start(bool full) {
    service::Service::Options o = servicetest::Options(keys, full);
    o.remote = connectors;
    s_ = servicetest::Build(std::move(o));
    return s_;
  }
  // Appends seed hosts to the doormat a node of this kind draws its seeds from.
  void AddSeeds(bool full, const std::vector<std::string>& hosts) {
    ASSERT_FALSE(service::appendSeeds(service::doormatSeedsPath(full), hosts));
  }
  SessionPtr Held(const std::string& did) {
    std::lock_guard lock(s_->colSessMu);
    auto it = s_->colSess.find(did);
    return it == s_->colSess.end() ? nullptr : it->second;
  }

  Home home;
  Keys keys;
  Recorder rec;
  std::shared_ptr<Connectors> connectors = std::make_shared<Connectors>(rec);
  LogLines log;
  std::shared_ptr<Service> s_;
};

TEST_F(ColSessions, ANodeWithoutARowHoldsOneSeedSessionAndReplacesASilentSeed) {
  Keys k1, k2;
  Peer seed1("127.0.0.2:21488", k1);
  Peer seed2("127.0.0.3:21488", k2);
  // The draw is uniform: the doormat names the second seed only once the first is held.
  AddSeeds(false, {"127.0.0.2"});
  ASSERT_TRUE(Start(/*full=*/false));

  service::maintainColSessions(*s_);
  ASSERT_TRUE(Eventually([&] {
    return log.Has("maintainSeedSessions: holding a session to seed 127.0.0.2 (" + seed1.did() +
                   ") until this node has a row of its own");
  })) << log.All();
  ASSERT_TRUE(seed1.Await("ping"));
  // What the seed pushes down reaches the envelope path as coming from the seed's DID.
  ASSERT_TRUE(rec.Await("occb " + seed1.did(), 1));

  // A live seed session is only pinged by the next pass, whatever other seeds there are.
  AddSeeds(false, {"127.0.0.3"});
  service::maintainColSessions(*s_);
  ASSERT_TRUE(seed1.Await("ping", 2));
  EXPECT_EQ(seed2.sessions(), 0u);

  // Heard a clock block once, then nothing for longer than the limit: released, the next
  // seed dialled at once.
  SessionPtr held = Held(seed1.did());
  ASSERT_TRUE(held);
  held->lastCB.store(s_->clock.UnixNano() -
                     std::chrono::nanoseconds(service::timing::Of(service::timing::kSeedStale) +
                                              1s)
                         .count());
  service::maintainColSessions(*s_);
  EXPECT_TRUE(log.Has("maintainSeedSessions: seed " + seed1.did() + " silent " +
                      brova::Sprintf("%v", service::timing::Of(service::timing::kSeedStale)) +
                      " — released, replacing it now (Addendum 110)"))
      << log.All();
  ASSERT_TRUE(Eventually([&] {
    return log.Has("holding a session to seed 127.0.0.3 (" + seed2.did() + ")");
  })) << log.All();
  EXPECT_TRUE(held->Closed());
  EXPECT_FALSE(Held(seed1.did()));
  ASSERT_TRUE(seed2.Await("ping"));
  {
    std::lock_guard lock(s_->colSessMu);
    EXPECT_EQ(s_->seedSessID.size(), 1u);
    EXPECT_TRUE(s_->seedQuiet.count("127.0.0.2"));
  }
}

TEST_F(ColSessions, ASeedThatProvesThisNodesOwnDIDIsClosedAndAvoided) {
  Peer self("127.0.0.4:21488", keys);
  AddSeeds(false, {"127.0.0.4"});
  ASSERT_TRUE(Start(/*full=*/false));
  ASSERT_EQ(self.did(), s_->NodeID());

  service::maintainColSessions(*s_);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(s_->colSessMu);
    return s_->seedQuiet.count("127.0.0.4") == 1;
  }));
  EXPECT_FALSE(Held(self.did()));
  std::lock_guard lock(s_->colSessMu);
  EXPECT_TRUE(s_->seedSessID.empty());
}

TEST_F(ColSessions, AClientPingsEachConnectorOfItsColumnOnItsSessionPort) {
  Keys kc;
  Peer connector("127.0.0.5:28633", kc);
  const std::string self = utils::BlsSign(keys.service).DID();
  // The column names the connector, the node itself (skipped) and a DID without an address.
  blockchain::Node me = Row(self, 1,
                            {connector.did() + "|1", self + "|1",
                             blockchain::handletest::DID(9) + "|1"},
                            /*full=*/false);
  // A client reads the registry through its connectors: answered here as they would, until
  // they have all moved past the client's tip.
  std::atomic<bool> ahead{false};
  connectors->answer = [&](std::string_view function,
                           std::string_view input) -> brova::Result<std::string> {
    if (ahead) return brova::Fail(brova::Error::New("no OC at this tip"));
    if (function == "GetPKById" && input == brova::json::Encode(self)) {
      return brova::json::Encode(blockchain::NodeToBytes(&me));
    }
    if (function == "AddrOf" && input == brova::json::Encode(connector.did())) {
      return brova::json::Encode(std::string("127.0.0.5:17939"));
    }
    if (function == "AddrOf") return brova::json::Encode(std::string());
    return brova::Fail(brova::Error::New("not asked in this test"));
  };
  ASSERT_TRUE(Start(/*full=*/false));
  // The tasks a pass starts read the registry through the locals above: they end first.
  const StopAtEnd stop{s_};
  ASSERT_EQ(s_->NodeID(), self);

  service::maintainColSessions(*s_);
  ASSERT_TRUE(connector.Await("ping"));
  ASSERT_TRUE(rec.Await("occb " + connector.did(), 1));
  SessionPtr held = Held(connector.did());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->RemoteID, connector.did());
  // The next pass pings over the same session.
  service::maintainColSessions(*s_);
  ASSERT_TRUE(connector.Await("ping", 2));
  EXPECT_EQ(connector.sessions(), 1u);
  // Reads that fail leave the column it knew, and the held session still gets its ping.
  ASSERT_TRUE(service::ownRow(*s_));
  ahead = true;
  service::maintainColSessions(*s_);
  ASSERT_TRUE(connector.Await("ping", 3));
  EXPECT_EQ(connector.sessions(), 1u);
  // The connector going away ends the reader, which forgets the session.
  connector.Stop();
  EXPECT_TRUE(Eventually([&] { return !Held(connector.did()); }));
  // Back at its address while the client still reads nothing: dialled where it was last.
  EXPECT_EQ(service::lastDialled(*s_, connector.did()), "127.0.0.5:17939");
  Peer back("127.0.0.5:28633", kc);
  service::maintainColSessions(*s_);
  ASSERT_TRUE(back.Await("ping"));
  EXPECT_TRUE(Held(connector.did()));
}

TEST_F(ColSessions, AFullServerClosesASessionItHoldsToOneOfItsConnectors) {
  Keys kc;
  Peer connector("127.0.0.6:28633", kc);
  ASSERT_TRUE(Start(/*full=*/true));
  const std::string self = s_->NodeID();
  blockchain::Node oc = Row(connector.did(), 1);
  oc.Address = "127.0.0.6:17939";
  blockchain::Node me = Row(self, 1, {connector.did() + "|1"});
  ASSERT_TRUE(blockchain::Append_Block(
      *s_->chain, blockchain::handletest::MakeBlock(
                      *s_->Latest(), {{oc, blockchain::Attr::REGISTRATION},
                                      {me, blockchain::Attr::REGISTRATION}})));
  auto sess = service::getOrDialColSession(*s_, connector.did(), "127.0.0.6:17939");
  ASSERT_TRUE(sess) << sess.error().Message();

  service::maintainColSessions(*s_);
  EXPECT_TRUE(log.Has("[UDP] " + connector.did() +
                      " reached by its PKDB address — held session closed (no TCP maintenance)"))
      << log.All();
  EXPECT_TRUE((*sess)->Closed());
  EXPECT_FALSE(Held(connector.did()));
}

TEST_F(ColSessions, TheSessionReaderSkipsWhatIsNotForThisNode) {
  Keys kc;
  std::mutex mu;
  std::condition_variable cv;
  SessionPtr far;  // the connector's end, guarded by mu
  auto signer = std::make_shared<const utils::BlsSign>(kc.service);
  auto server = service::net::SessionServer::Listen("127.0.0.7:28633",
                                                    sesstest::ServerOptions(signer),
                                                    [&](const SessionPtr& s) {
                                                      {
                                                        std::lock_guard lock(mu);
                                                        far = s;
                                                      }
                                                      cv.notify_all();
                                                      while (s->Recv(10s)) {
                                                      }
                                                    });
  ASSERT_TRUE(server);
  ASSERT_TRUE(Start(/*full=*/false));
  auto sess = service::getOrDialColSession(*s_, signer->DID(), "127.0.0.7");
  ASSERT_TRUE(sess) << sess.error().Message();
  SessionPtr peer;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return far != nullptr; }));
    peer = far;
  }
  auto push = [&](std::string_view frame) { ASSERT_FALSE(peer->Send(View(frame), 5s)); };
  const std::string occb = R"({"type":"OCCB","data":{"n":1},"height":0})";
  const std::string cb = R"({"type":"CLOCKBLOCK","data":{},"height":0})";
  const std::string other = blockchain::handletest::DID(3);
  // Not JSON; an unknown type; envelopes for another DID (dropped without a line, a clock
  // block among them); a malformed envelope; inner objects with a blank after the brace (no
  // sniffed type, still opened); one for this node by name.
  push("not json");
  push(R"({"type":"gossip"})");
  push(R"({"type":"envelope","env":)" + occb + R"(,"to":")" + other + R"("})");
  push(R"({"type":"envelope","env":)" + cb + R"(,"to":")" + other + R"("})");
  push(R"({"type":"envelope","env":{},"to":5})");
  push(R"({"type":"envelope","env":{ "type":"OCCB","data":{"n":2},"height":0}})");
  push(R"({"type":"envelope","env":{ "type":"CLOCKBLOCK","data":{},"height":0}})");
  push(R"({"type":"envelope","env":)" + occb + R"(,"to":")" + s_->NodeID() + R"("})");
  ASSERT_TRUE(rec.Await("occb " + signer->DID(), 2));
  EXPECT_TRUE(log.Has("readColSession: " + signer->DID() + " sent a non-JSON message — ignored"));
  EXPECT_TRUE(log.Has("readColSession: " + signer->DID() + " sent \"gossip\" — ignored"));
  EXPECT_TRUE(log.Has("readColSession: malformed envelope from " + signer->DID() + " — ignored"));
  // No clock block for this node came yet: the session has not heard one.
  EXPECT_EQ((*sess)->lastCB.load(), 0);
  EXPECT_EQ(rec.Count("occb " + signer->DID()), 2u);

  // A clock block for this node marks the session as heard now.
  const int64_t before = s_->clock.UnixNano();
  push(R"({"type":"envelope","env":)" + cb + "}");
  ASSERT_TRUE(Eventually([&] { return (*sess)->lastCB.load() != 0; }));
  const int64_t heard = (*sess)->lastCB.load();
  EXPECT_GE(heard, before);
  EXPECT_LE(heard, s_->clock.UnixNano());
  // Other envelopes after it leave the mark as it is.
  push(R"({"type":"envelope","env":{"type":"OCCB","data":{"n":3},"height":0}})");
  ASSERT_TRUE(rec.Await("occb " + signer->DID(), 3));
  EXPECT_EQ((*sess)->lastCB.load(), heard);
  server.value()->Stop();
}

// A listener that takes connections and never says a word.
int SilentListener(const char* ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &at.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client whose service SIGTERM stops while it holds a seed session ("held"), or while it
// dials a seed that takes the connection and never answers the handshake ("silent"); then
// the process ends. A held session stays open meanwhile, as a live seed keeps it.
VIMO_CHILD(seed_client) {
  const bool silent = !args.empty() && args[0] == "silent";
  Home home;
  Keys keys, seedKeys;
  std::optional<Peer> seed;
  int listener = -1;
  if (silent) {
    listener = SilentListener("127.0.0.6", 21488);
    if (listener < 0) return 2;
  } else {
    seed.emplace("127.0.0.6:21488", seedKeys);
  }
  // The client's only seed.
  if (service::appendSeeds(service::doormatSeedsPath(/*full=*/false), {"127.0.0.6"})) return 2;
  auto s = servicetest::Build(keys, /*full=*/false);
  if (!s) return 2;
  service::maintainColSessions(*s);
  if (silent ? ::accept(listener, nullptr, nullptr) < 0 : !seed->Await("ping")) return 3;
  auto watch = s->StopOnSignals([] {
    std::printf("stopped\n");
    std::fflush(stdout);
    ::_exit(0);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(ColSessionsStop, SigtermEndsAClientWithinASecondWhateverItsSeedDoes) {
  for (const char* state : {"held", "silent"}) {
    SCOPED_TRACE(state);
    testutil::ChildProcess child("seed_client", {state});
    ASSERT_TRUE(child.ReadUntil("ready\n", 30s)) << child.Output();
    const auto sent = std::chrono::steady_clock::now();
    child.Kill(SIGTERM);
    EXPECT_EQ(child.Wait(), 0) << child.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << child.Output();
    EXPECT_NE(child.Output().find("stopped\n"), std::string::npos) << child.Output();
  }
}

}  // namespace
