// Clock-block forwarding on a real service: the receivers of the tip's route as datagrams
// at plain sockets on loopback (through the pacing queue and unicast), the push to centre
// sessions over real session pairs, and the small answers (route, freshness, talks, header
// targets).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/tip.h"
#include "service/relay/cb_forward.h"
#include "service/net/chunking.h"
#include "service/net/dispatch.h"
#include "service/net/envelope.h"
#include "service/net/message_layer.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/service.h"
#include "service/relay/pace_queue.h"
#include "service/service_test_util.h"

namespace {

using blockchain::handletest::DID;
using blockchain::handletest::Row;
using nettest::Eventually;
using nettest::S;
using service::Service;
using U = service::UniStats;

// A plain UDP socket on one loopback address that puts chunked messages together.
class Sink {
 public:
  // Port 0 lets the system pick a free port, so several sinks can share one IP; target() reads
  // back the port that was picked.
  explicit Sink(const char* ip)
      : sock_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(ip), 0)) {}
  std::string target() const {
    const auto ep = sock_.local_endpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // Every message until none arrives: for `first` at the start, then for 200 ms.
  std::vector<std::string> Drain(std::chrono::milliseconds first = std::chrono::milliseconds(200)) {
    std::vector<std::string> out;
    // The long first wait covers the delay of a paced send; after it, 200 ms of silence ends the
    // drain. A test that expects nothing can therefore use the short default.
    for (std::chrono::milliseconds wait = first;; wait = std::chrono::milliseconds(200)) {
      pollfd p{sock_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
      // The buffer is larger than a UDP payload can be (under 65536 bytes), so receive() cuts no
      // datagram short.
      brova::Bytes buf(70000);
      buf.resize(sock_.receive(boost::asio::buffer(buf)));
      if (!service::net::isChunk(buf)) {
        // A message sent whole goes straight out. A chunk adds an entry only when it completes its
        // message, so one large clock block counts as one message however many datagrams carried
        // it.
        out.push_back(S(buf));
      } else if (std::optional<brova::Bytes> whole = chunks_.add(buf, "peer")) {
        out.push_back(S(*whole));
      }
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket sock_;
  service::net::ChunkAssembler chunks_{brova::SystemClock()};
};

// A session pair in this process: the centre's end, put into the service's centre sessions,
// and the frames that reach the other end.
class Centre {
 public:
  // hangUp: the other end closes the session at once.
  explicit Centre(uint64_t key, bool hangUp = false) : key_(sesstest::Key(key)) {
    // The far end's key number is 900 + key, so it never has the identity of the centre it stands
    // opposite: centre 1 faces key 901.
    auto server = service::net::SessionServer::Listen(
        "127.0.0.1:0", sesstest::ServerOptions(sesstest::Key(900 + key)),
        [this, hangUp](const service::net::SessionPtr& s) {
          // With hangUp the loop is not entered and the handler returns at once. Otherwise it
          // stores frames until Recv fails, be it from a closed session or from 30 s without a
          // frame.
          while (!hangUp) {
            brova::Result<brova::Bytes> f = s->Recv(std::chrono::seconds(30));
            if (!f) return;
            std::lock_guard lock(mu_);
            frames_.push_back(S(*f));
            cv_.notify_all();
          }
        });
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    // The dialled end is what the service gets as its centre session. What the service writes
    // there comes out in the handler above.
    auto sess = service::net::Dial(key_->DID(), server_->address(), std::chrono::seconds(5), "",
                                   sesstest::KeysOf(key_));
    EXPECT_TRUE(sess);
    sess_ = *sess;
  }
  // The handler uses mu_, cv_ and frames_, which are declared after server_ and so destroyed
  // before it. Closing and stopping here, in the body, happens while they still exist.
  ~Centre() {
    sess_->Close();
    server_->Stop();
  }
  std::string id() const { return key_->DID(); }
  const service::net::SessionPtr& session() const { return sess_; }
  // The frames received until none arrives for `quiet`.
  std::vector<std::string> Frames(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mu_);
    // Each new frame restarts the quiet period. Frames are copied, not taken out, so a second call
    // returns the earlier ones again.
    size_t n = frames_.size();
    while (cv_.wait_for(lock, quiet, [&] { return frames_.size() > n; })) n = frames_.size();
    return {frames_.begin(), frames_.end()};
  }

 private:
  std::shared_ptr<const utils::BlsSign> key_;
  std::unique_ptr<service::net::SessionServer> server_;
  service::net::SessionPtr sess_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;  // guarded by mu_
};

// The connector-signed copy of a clock block for a served full server, while `wrap` is set:
// an OCCB naming the centre.
class Wrapping : public service::NoRemoteQueries {
 public:
  std::optional<brova::Bytes> occbRaw(const blockchain::ClockBlock& cb, brova::ByteView,
                                      const std::string& centre) override {
    // Without a wrapped copy the served full server is sent the plain clock block, which the first
    // cases of ReceiversOfTheRoute rely on.
    if (!wrap) return std::nullopt;
    return service::net::makeEnvelope("OCCB", R"({"for":")" + centre.substr(0, 8) + R"("})",
                                      cb.NewBlock->Header->Height);
  }
  std::atomic<bool> wrap{false};
};

class CBForward : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys, /*full=*/true);
    // The tests move the tip themselves and compare exact datagrams and counts, so the service
    // runs no rounds of its own.
    o.rounds = false;
    o.remote = wrapping;
    s = servicetest::Build(std::move(o));
    ASSERT_TRUE(s);
    self = s->NodeID();
  }
  void TearDown() override {
    // s is null when SetUp failed. The Centre objects of a test body are gone by now, and their
    // closed sessions would otherwise stay in the map until the service goes.
    if (s) {
      std::lock_guard lock(s->centerSessMu);
      s->centerSess.clear();
    }
  }
  // The mesh map's entry of `id`.
  void Mesh(const std::string& id, service::MeshEntry e) { s->mesh.Store(id, std::move(e)); }
  // Appends one block that registers the rows. This also moves the tip by one height, so a clock
  // block made earlier is no longer for the block after the tip.
  void Register(std::vector<blockchain::Node> rows) {
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> with;
    for (auto& r : rows) with.emplace_back(std::move(r), blockchain::Attr::REGISTRATION);
    ASSERT_TRUE(blockchain::Append_Block(
        *s->chain, blockchain::handletest::MakeBlock(*s->Latest(), std::move(with))));
  }
  void AddCentre(const Centre& c) {
    std::lock_guard lock(s->centerSessMu);
    s->centerSess[c.id()] = c.session();
  }
  // A clock block by `author` for the block after the tip, told apart by salt.
  std::shared_ptr<blockchain::ClockBlock> CB(const std::string& author, uint32_t salt) {
    // Needs a tip, since the carried block is built on Latest(). Height and hash are copied from
    // that block so that header and content agree; another salt gives another hash, hence a
    // different clock block at the same height.
    auto cb = std::make_shared<blockchain::ClockBlock>();
    cb->NewBlock = blockchain::handletest::Passive(*s->Latest(), salt);
    cb->Header->NodeID = author;
    cb->Header->Height = cb->NewBlock->Header->Height;
    cb->Header->NewBlockHash = blockchain::BlockHash(*cb->NewBlock);
    return cb;
  }

  servicetest::Home home;
  servicetest::Keys keys;
  // Shared with the service, so a test can switch `wrap` after the service is built.
  std::shared_ptr<Wrapping> wrapping = std::make_shared<Wrapping>();
  // Declared after home, keys and wrapping, so it is destroyed before them.
  std::shared_ptr<Service> s;
  std::string self;
};

// How long a paced send may take to leave.
constexpr std::chrono::milliseconds kWait(3000);

service::MeshEntry At(const std::string& addr) {
  service::MeshEntry e;
  e.IsFull = true;
  e.Addr = addr;
  return e;
}
// A mesh entry with these connectors and centres.
service::MeshEntry Links(std::vector<std::string> down, std::vector<std::string> up = {}) {
  service::MeshEntry e;
  e.Down = std::move(down);
  e.Up = std::move(up);
  return e;
}

TEST_F(CBForward, ReceiversOfTheRoute) {
  Sink a("127.0.0.1"), b("127.0.0.2"), c("127.0.0.1"), d("127.0.0.1");
  const std::string A = DID(1), B = DID(2), C = DID(3), D = DID(4), X = DID(9);
  // D is a client centre (its row is not a full server's); the others are full servers.
  Register({Row(A, 1), Row(B, 1), Row(C, 1), Row(D, 1, {}, /*full=*/false)});
  // The empty ID, this node itself and the repeated A must add no receiver: the first case still
  // counts exactly three.
  Mesh(self, Links({A, "", B, self, A}, {C, D, self}));
  Mesh(A, At(a.target()));
  Mesh(B, At(b.target()));
  Mesh(C, At(c.target()));
  Mesh(D, At(d.target()));
  std::map<std::string, Sink*> sinks = {{A, &a}, {B, &b}, {C, &c}, {D, &d}};

  struct Case {
    std::string name;
    std::string author, ip, id;
    std::set<std::string> to;
  };
  const std::vector<Case> cases = {
      {"everyone but the client centre", X, "", "", {A, B, C}},
      {"never back to the sender by ID", X, "", A, {B, C}},
      {"nor to the sender's IP", X, "127.0.0.2", "", {A, C}},
      {"an IP shared by two", X, "127.0.0.1", "", {B}},
      {"nor to the author", C, "", "", {A, B}},
  };
  uint32_t salt = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new salt gives each case bytes of its own, so a late datagram of an earlier case would not
    // pass for this one's.
    auto cb = CB(k.author, ++salt);
    const brova::Bytes raw = service::net::cbRaw(*cb);
    EXPECT_EQ(service::forwardReceivers(*s, *cb, raw, k.ip, k.id),
              static_cast<int>(k.to.size()));
    for (const std::string& id : k.to) {
      // Comparing the whole list also rules out a second copy.
      EXPECT_EQ(sinks[id]->Drain(kWait), std::vector<std::string>{S(raw)}) << id.substr(0, 8);
    }
    for (auto& [id, sink] : sinks) {
      if (!k.to.contains(id)) {
        // The expected receivers were waited for first, so a short wait is enough to show that the
        // others got nothing.
        EXPECT_TRUE(sink->Drain().empty()) << id.substr(0, 8);
      }
    }
  }

  // A served full server gets the connector-signed form when one can be made; a connector
  // of this node always the plain one.
  wrapping->wrap = true;
  auto cb = CB(X, ++salt);
  const brova::Bytes raw = service::net::cbRaw(*cb);
  // X is no receiver and no sender is named, so A, B and C all count. C is among this node's
  // centres (Up) and gets the wrapped copy; A and B are its connectors (Down).
  EXPECT_EQ(service::forwardReceivers(*s, *cb, raw, "", ""), 3);
  const auto c_got = c.Drain(kWait);
  ASSERT_EQ(c_got.size(), 1u);
  auto m = service::net::decodeEnvelope(brova::ByteView(
      reinterpret_cast<const uint8_t*>(c_got[0].data()), c_got[0].size()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "OCCB");
  EXPECT_EQ(m->Height, cb->NewBlock->Header->Height);
  // The data names the centre the copy was made for, so this shows it was made for C and not for
  // another receiver.
  EXPECT_EQ(m->Data.text(), R"({"for":")" + C.substr(0, 8) + R"("})");
  EXPECT_EQ(a.Drain(kWait), std::vector<std::string>{S(raw)});
  EXPECT_EQ(b.Drain(kWait), std::vector<std::string>{S(raw)});
}

TEST_F(CBForward, WithoutATipOnlyTheCentreSessionsAreFed) {
  Sink a("127.0.0.1");
  const std::string A = DID(1);
  Register({Row(A, 1)});
  Mesh(self, Links({A}));
  Mesh(A, At(a.target()));
  Centre client(1);
  AddCentre(client);
  auto cb = CB(DID(9), 1);
  // The clock block is made before the tip is taken away, because CB() reads it. The tip is kept
  // to be put back.
  const blockchain::BlockPtr tip = s->Latest();
  blockchain::UpdateLatest(*s->chain, nullptr);
  EXPECT_EQ(service::passDownCB(*s, cb, "", ""), 0);
  blockchain::UpdateLatest(*s->chain, tip);
  // Read after the tip is back, so a send merely held up by the missing tip would show here too.
  EXPECT_TRUE(a.Drain(std::chrono::milliseconds(1000)).empty());
  const std::vector<std::string> frames = client.Frames(std::chrono::milliseconds(1000));
  ASSERT_EQ(frames.size(), 1u);
  // The envelope stands in the frame as a JSON value, byte for byte the raw form, not as a quoted
  // string.
  EXPECT_EQ(frames[0], R"({"type":"envelope","env":)" + S(cb->Raw) + "}");
  EXPECT_EQ(s->uni.Get(U::kIngress), 1u);
}

TEST_F(CBForward, OnePushPerClockBlockAndCentreSessionAtAHeight) {
  Centre plain(1), author(2), sender(3);
  for (const Centre* c : {&plain, &author, &sender}) AddCentre(*c);
  auto first = CB(author.id(), 1), second = CB(author.id(), 2);
  // The last `first` comes after `second`: remembering only the latest clock block would push it
  // again.
  for (const auto& cb : {first, first, second, first}) {
    service::ingressFeed(*s, *cb, service::net::cbRaw(*cb), "127.0.0.1", sender.id());
  }
  const auto frame = [](const blockchain::ClockBlock& cb) {
    return R"({"type":"envelope","env":)" + S(cb.Raw) + "}";
  };
  // Four feeds give two frames, in the order of their first arrival.
  EXPECT_EQ(plain.Frames(std::chrono::milliseconds(1000)),
            (std::vector<std::string>{frame(*first), frame(*second)}));
  EXPECT_TRUE(author.Frames(std::chrono::milliseconds(200)).empty());
  EXPECT_TRUE(sender.Frames(std::chrono::milliseconds(200)).empty());
  // Only the two pushes to `plain` count; repeats and the skipped author and sender add nothing.
  EXPECT_EQ(s->uni.Get(U::kIngress), 2u);
  // lastCB is set by a push, so it stays 0 on a session that was passed over.
  EXPECT_GT(plain.session()->lastCB.load(), 0);
  EXPECT_EQ(author.session()->lastCB.load(), 0);
}

TEST_F(CBForward, ADeadCentreSessionIsDroppedByThePush) {
  Centre gone(1, /*hangUp=*/true), other(2);
  AddCentre(gone);
  AddCentre(other);
  // Queued writes to a closed peer fail until the queue dies.
  ASSERT_TRUE(Eventually([&] {
    // One write may still be accepted after the peer has closed, so the ping is repeated until the
    // queue reports itself dead. The push below must meet a queue in that state.
    gone.session()->SendQueued(nettest::B(R"({"type":"ping"})"));
    return gone.session()->QueueDead();
  }));
  auto cb = CB(DID(9), 1);
  service::ingressFeed(*s, *cb, service::net::cbRaw(*cb), "", "");
  {
    std::lock_guard lock(s->centerSessMu);
    EXPECT_FALSE(s->centerSess.contains(gone.id()));
    EXPECT_TRUE(s->centerSess.contains(other.id()));
  }
  // The session is closed as well as taken out of the map.
  EXPECT_TRUE(gone.session()->Closed());
  EXPECT_EQ(other.Frames(std::chrono::milliseconds(1000)).size(), 1u);
  // The failed push is not counted, only the one to `other`.
  EXPECT_EQ(s->uni.Get(U::kIngress), 1u);
}

TEST_F(CBForward, SendCBCountsItsPushesAndThePacingQueueSendsACopyOnce) {
  Sink a("127.0.0.1"), b("127.0.0.1");
  const std::string A = DID(1), B = DID(2);
  Register({Row(A, 1), Row(B, 1)});
  Mesh(self, Links({A, B}));
  Mesh(A, At(a.target()));
  Mesh(B, At(b.target()));
  // Compared as a difference, so the test does not depend on what the service counted before.
  const int64_t before = s->messages->arrivals().pushes();
  auto cb = CB(DID(9), 1);
  EXPECT_EQ(service::sendCB(*s, cb, "", ""), 2);
  // The result counts the receivers of the route, not the datagrams: the repeat returns 2 again
  // and counts two more pushes, though the queue sends no second copy.
  EXPECT_EQ(service::sendCB(*s, cb, "", ""), 2);
  EXPECT_EQ(s->messages->arrivals().pushes(), before + 4);
  for (Sink* k : {&a, &b}) EXPECT_EQ(k->Drain(kWait), std::vector<std::string>{S(cb->Raw)});
  EXPECT_TRUE(service::paceLine(*s).starts_with("_PACE_ sent 2,")) << service::paceLine(*s);
  // No carried block: no raw form, nothing sent or counted.
  auto bare = std::make_shared<blockchain::ClockBlock>();
  EXPECT_EQ(service::sendCB(*s, bare, "", ""), 0);
  EXPECT_EQ(service::passDownCB(*s, bare, "", ""), 0);
  EXPECT_EQ(s->messages->arrivals().pushes(), before + 4);
}

TEST_F(CBForward, TheRouteFollowsTheTip) {
  const std::string A = DID(1), B = DID(2), C = DID(3);
  Mesh(self, Links({A, "", self}, {B, A, "", self}));
  service::Route r = service::routeForTip(*s);
  // Connectors come before centres and a node in both lists is kept once: {A} then {B, A} gives A,
  // B. `served` holds the centres only, here both nodes.
  EXPECT_EQ(r.route, (std::vector<std::string>{A, B}));
  EXPECT_EQ(r.served, (std::set<std::string>{A, B}));
  // The mesh changes: the route of this tip stays; a new tip reads the mesh again.
  Mesh(self, Links({C}));
  EXPECT_EQ(service::routeForTip(*s).route, (std::vector<std::string>{A, B}));
  // The row itself plays no part; the appended block makes a new tip, and with it the route is
  // built again.
  Register({Row(DID(7), 1)});
  r = service::routeForTip(*s);
  EXPECT_EQ(r.route, (std::vector<std::string>{C}));
  EXPECT_TRUE(r.served.empty());
}

TEST_F(CBForward, FreshnessPerSession) {
  Centre c(1);
  service::Session& sess = *c.session();
  common::Hash x{}, y{}, z{};
  // The three hashes differ in their first byte only.
  x[0] = 1, y[0] = 2, z[0] = 3;
  struct Step {
    uint32_t h;
    common::Hash hash;
    bool fresh;
  };
  // The steps share one session, so their order matters. At height 5 the set grows to x, y and z,
  // the last through height 4. Height 6 replaces it with x alone, so y at height 5 is fresh again
  // although it was seen before.
  const std::vector<Step> steps = {
      {5, x, true}, {5, x, false}, {5, y, true},
      // A lower height shares the set of the current one.
      {4, z, true}, {4, z, false}, {5, z, false},
      // A higher one starts a new set.
      {6, x, true}, {5, y, true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(service::cbFresh(sess, steps[i].h, steps[i].hash), steps[i].fresh);
  }
}

TEST_F(CBForward, HeaderTargetsNeverHoldThisNode) {
  Centre c(1);
  Mesh(self, Links({DID(1)}, {DID(2), "", self}));
  {
    std::lock_guard lock(s->centerSessMu);
    s->centerSess[c.id()] = c.session();
    // This node's own ID is put among the sessions on purpose: it must be left out there as well
    // as in the mesh links.
    s->centerSess[self] = c.session();
  }
  EXPECT_EQ(service::cbServed(*s), (std::set<std::string>{DID(2)}));
  // The centres of the mesh and those with a session are joined; the connector DID(1), the empty
  // ID and this node are not added from the links.
  EXPECT_EQ(service::headerTargets(*s), (std::set<std::string>{DID(2), c.id()}));
}

TEST(Talks, RowsZeroToTwoOnly) {
  // Builds a worker queue from bare IDs; only PK is set.
  const auto wq = [](std::vector<std::vector<std::string>> rows) {
    std::vector<std::vector<blockchain::WorkerPair>> out;
    for (const auto& r : rows) {
      auto& row = out.emplace_back();
      for (const auto& id : r) row.push_back(blockchain::WorkerPair{.PK = id});
    }
    return out;
  };
  struct Case {
    std::vector<std::vector<std::string>> rows;
    std::string id;
    bool talks;
  };
  // "e" stands in the fourth row and does not count. A queue with fewer than three rows, or none,
  // gives false for an ID it does not hold.
  const std::vector<Case> cases = {
      {{{"a", "b"}, {"c"}, {"d"}}, "b", true},
      {{{"a"}, {"c"}, {"d"}}, "d", true},
      {{{"a"}, {"c"}, {"d"}, {"e"}}, "e", false},
      {{{"a"}, {"c"}}, "d", false},
      {{}, "a", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(service::talks(wq(k.rows), k.id), k.talks);
  }
}

}  // namespace
