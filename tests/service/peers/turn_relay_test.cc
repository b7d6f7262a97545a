// The TURN relay of a full server over real UDP sockets on loopback: requests and their
// errors, relaying both ways, the byte budget and the sweep on a driven clock, and coturn's
// client through it.
// ctest-resource-lock: vimo_ports
#include "service/peers/turn_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "service/net/stun.h"
#include "service/net/udp_manager.h"
#include "service/peers/turn_creds.h"
#include "service/row_test_util.h"
#include "testing/log_capture.h"
#include "testing/outside_tool.h"
#include "utils/process_env.h"
#include "utils/short_form.h"

namespace {

using boost::asio::ip::make_address;
using brova::Bytes;
using brova::ByteView;
using brova::Sprintf;
using service::TurnServer;
using service::net::Endpoint;
using service::net::StunMsg;
using service::net::StunOut;
using service::net::StunTid;
namespace net = service::net;

// These are whole message types. The requests have no class bits set, while kSend is method 0x006
// with the indication bit 0x010, so it gets no response.
constexpr uint16_t kAllocate = 0x003, kRefresh = 0x004, kSend = 0x016, kCreatePerm = 0x008,
                   kChannelBind = 0x009;

// The view copies nothing, so the text must outlive it.
ByteView Text(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Most significant byte first, as STUN carries numbers: 600 becomes 0, 0, 2, 0x58.
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Reads four bytes without checking the length; callers pass the value of a LIFETIME attribute.
uint32_t Be32Of(ByteView v) { return uint32_t(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3]; }

// A UDP socket bound on a loopback address with a port the system chooses.
class Sock {
 public:
  explicit Sock(const std::string& ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // 8 MiB of receive buffer leaves room for the budget test, which lets 1 MiB queue up on one
    // socket before it reads any.
    const int big = 8 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    // The bind was to port 0, so the port the system chose has to be read back before ep_ can be
    // set.
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    ep_ = Endpoint(make_address(ip), ntohs(a.sin_port));
  }
  ~Sock() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  const Endpoint& ep() const { return ep_; }
  void SendTo(ByteView d, const Endpoint& to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port());
    const auto b = to.address().to_v4().to_bytes();
    std::memcpy(&a.sin_addr, b.data(), 4);
    ASSERT_EQ(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              ssize_t(d.size()));
  }
  // The next datagram within `ms` (0: only one already queued).
  std::optional<Bytes> Recv(int ms = 5000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    // Larger than any UDP payload, so a datagram is never cut short.
    Bytes b(70000);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(size_t(n));
    return b;
  }

 private:
  int fd_ = -1;
  Endpoint ep_;
};

// The counter in the last four bytes makes each ID new, so an answer can be matched to its
// request. It has no lock: call this from the test's thread only.
StunTid NewTid() {
  static uint32_t n = 0;
  StunTid t{};
  t[0] = 0x77;
  t[8] = uint8_t(++n >> 24);
  t[9] = uint8_t(n >> 16);
  t[10] = uint8_t(n >> 8);
  t[11] = uint8_t(n);
  return t;
}

// The error code of a response; 0 for a success.
int CodeOf(const StunMsg& m) {
  // The value holds the hundreds in byte 2 and the rest in byte 3: 4 and 37 make 437. An error
  // response without a readable code also gives 0, so tests that need a success look at the type
  // too.
  const net::StunAttr* e = m.first(net::kAttrErrorCode);
  if (m.cls() != net::kStunErrorResponse || e == nullptr || e->v.size() < 4) return 0;
  return e->v[2] * 100 + e->v[3];
}

// Requests go over real sockets to the node's UDP port, while the tests also reach into relay_ for
// its nonces, hooks and tables. Those tables are read under relay_->mu, since the relay works on
// other threads.
class TurnRelay : public testing::Test {
 protected:
  void SetUp() override {
    // The relay reads the setting when it is made, so a value left in the environment must go
    // before the service is built.
    utils::Env().Forget(service::kTurnPortsVar);
    s_ = rowtest::Quiet(keys_, /*full=*/true, &clock_);
    ASSERT_TRUE(s_);
    relay_ = std::dynamic_pointer_cast<TurnServer>(s_->turnSrv);
    ASSERT_TRUE(relay_) << "a full server makes its own relay";
    // Only the two users get rows. stranger_ stays unknown, and the node's own row is left to
    // WriteOwnRow because one case needs it missing.
    rowtest::Write(*s_, {{rowtest::Registered(alice_, false, "", 1, 1, 1), blockchain::Attr::REGISTRATION},
                         {rowtest::Registered(bob_, false, "", 1, 1, 1), blockchain::Attr::REGISTRATION}});
    node_ = Endpoint(make_address("127.0.0.1"), s_->udpManager->localEndpoint().port());
  }
  // The own row as a full server's, on the test network's first address.
  void WriteOwnRow() {
    // The relay takes its relayed address from this row; without the row an Allocate is answered
    // with 508.
    blockchain::Node own = blockchain::handletest::Row(s_->NodeID(), s_->GetLatestBlockHeight() + 1);
    own.Address = "198.18.0.1:17939";
    rowtest::Write(*s_, {{own, blockchain::Attr::REGISTRATION}});
  }
  // Lets the relay send to 127.0.0.2 to 127.0.0.9, as relayed address 127.0.0.1.
  void AdmitLoopbackPeers() {
    relay_->peerOK = [](const boost::asio::ip::address& a) {
      const auto b = a.to_v4().to_bytes();
      return a.is_v4() && b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] >= 2 && b[3] <= 9;
    };
    // Replaces the address from the own row, so that the peers can reach the relayed port on
    // loopback.
    relay_->ip = [] { return std::optional(make_address("127.0.0.1")); };
  }

  // The name runs out 3600 s after it is made. The tests move the clock by at most 1300 s in all,
  // so one name serves a whole test.
  std::string Name(const rowtest::Key& k) const {
    const int64_t exp =
        std::chrono::floor<std::chrono::seconds>(s_->netClock.netNow().time_since_epoch()).count() +
        3600;
    const common::Hash msg = service::turnCredMsg(exp, k.id(), s_->NodeID());
    return Sprintf("%d:%s:%s", exp, k.id(),
                   brova::HexEncode(*k.k.Sign(ByteView(msg.data(), msg.size()))));
  }

  // With only user set, the defaults make a valid Allocate, so a case names just the field it
  // breaks.
  struct Ask {
    uint16_t type = kAllocate;
    std::string user{};                  // "" for none
    std::optional<std::string> nonce{};  // the current one when not given
    bool integrity = true;
    bool transport = true;  // REQUESTED-TRANSPORT UDP on an Allocate
    std::vector<std::pair<uint16_t, Bytes>> attrs{};
    std::optional<StunTid> tid{};
    std::string password{};  // the name whose password keys it; the user's own when empty
  };
  // Sends the request from `from` to the node's port and returns its response, checked:
  // a success's integrity holds under the user's key.
  StunMsg Request(const Sock& from, const Ask& a, Bytes* raw = nullptr) {
    // XOR-coded addresses in attrs were made for one transaction ID. A caller that passes such an
    // attribute must pass the same ID here.
    const StunTid tid = a.tid ? *a.tid : NewTid();
    StunOut o(a.type, tid);
    if (!a.user.empty()) o.add(net::kAttrUsername, Text(a.user));
    const std::string n = a.nonce ? *a.nonce : relay_->nonce(0);
    // Three cases: no nonce given sends the relay's current one, a text is sent as it is, and an
    // empty text leaves the attribute out.
    if (!a.nonce || !a.nonce->empty()) o.add(net::kAttrNonce, Text(n));
    // 17 is UDP's protocol number; the three bytes after it are reserved.
    if (a.type == kAllocate && a.transport) o.add(net::kAttrRequestedTransport, Bytes{17, 0, 0, 0});
    for (const auto& [t, v] : a.attrs) o.add(t, v);
    const std::string name = a.password.empty() ? a.user : a.password;
    const auto key = service::turnKey(name);
    // The key comes from the name in password when one is set, so a request can carry one user's
    // name and another's key.
    Bytes d = a.integrity ? o.seal(ByteView(key.data(), key.size())) : std::move(o.b);
    from.SendTo(d, node_);
    std::optional<Bytes> got = from.Recv();
    EXPECT_TRUE(got) << "no answer";
    if (!got) return StunMsg{};
    // The parsed message points into these bytes, so they are kept until the fixture ends and not
    // just until this call returns.
    held_.push_back(std::move(*got));
    if (raw) *raw = held_.back();
    std::optional<StunMsg> m = net::parseStun(held_.back());
    EXPECT_TRUE(m);
    // After a recorded failure an empty message goes back, so callers should expect its attributes
    // to be missing.
    if (!m) return StunMsg{};
    EXPECT_EQ(m->tid, tid);
    if (CodeOf(*m) == 0 && m->cls() == net::kStunSuccess) {
      // The answer must be sealed with the key of the user named in the request, whichever
      // password the request was sealed with.
      const auto k = service::turnKey(a.user);
      EXPECT_TRUE(net::integrityOK(*m, ByteView(k.data(), k.size())));
    }
    return *m;
  }
  Bytes Peer(const Endpoint& e, const StunTid& tid) { return net::xorAddr(e, tid); }
  // Allocates for `user` from `from`; the relay port.
  uint16_t Allocate(const Sock& from, const std::string& user,
                    std::vector<std::pair<uint16_t, Bytes>> attrs = {}) {
    StunMsg m = Request(from, {.user = user, .attrs = std::move(attrs)});
    // 0x0103 is the Allocate method 0x003 with the success class 0x0100.
    EXPECT_EQ(m.typ, 0x0103) << CodeOf(m);
    const net::StunAttr* r = m.first(net::kAttrXorRelayed);
    // Port 0 stands for a failed allocation; callers that go on to use the port compare against
    // it.
    if (r == nullptr) return 0;
    return net::unxorAddr(r->v, m.tid)->port();
  }
  // All peers go into one request and share its transaction ID. The result is the error code, or 0
  // when the permissions were given.
  int Permit(const Sock& from, const std::string& user, const std::vector<Endpoint>& peers) {
    const StunTid tid = NewTid();
    Ask a{.type = kCreatePerm, .user = user, .tid = tid};
    for (const Endpoint& p : peers) a.attrs.push_back({net::kAttrXorPeer, Peer(p, tid)});
    StunMsg m = Request(from, a);
    return CodeOf(m);
  }
  // The channel takes the first two bytes of a four-byte value: 0x4001 is sent as 0x40, 0x01, 0,
  // 0.
  int Bind(const Sock& from, const std::string& user, uint16_t ch, const Endpoint& peer) {
    const StunTid tid = NewTid();
    StunMsg m = Request(from, {.type = kChannelBind, .user = user,
                               .attrs = {{net::kAttrChannelNumber, Bytes{uint8_t(ch >> 8), uint8_t(ch), 0, 0}},
                                         {net::kAttrXorPeer, Peer(peer, tid)}},
                               .tid = tid});
    return CodeOf(m);
  }
  // An indication carries no user name or integrity and gets no answer, so a test that needs it
  // handled calls RoundTrip next.
  void SendInd(const Sock& from, const Endpoint& peer, ByteView data) {
    const StunTid tid = NewTid();
    StunOut o(kSend, tid);
    o.add(net::kAttrXorPeer, Peer(peer, tid));
    o.add(net::kAttrData, data);
    from.SendTo(o.b, node_);
  }
  // A Binding request's answer: every datagram sent to the node before it has been handled.
  void RoundTrip(const Sock& from) {
    StunOut o(0x0001, NewTid());
    from.SendTo(o.b, node_);
    // Takes the first datagram in the socket's queue, so nothing else may be waiting there when
    // this is called.
    std::optional<Bytes> got = from.Recv();
    ASSERT_TRUE(got);
    ASSERT_EQ((*got)[0] << 8 | (*got)[1], 0x0101);
  }
  Endpoint RelayAt(uint16_t port) const { return Endpoint(make_address("127.0.0.1"), port); }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  rowtest::Key alice_, bob_, self_, stranger_;
  std::shared_ptr<service::Service> s_;
  std::shared_ptr<TurnServer> relay_;
  Endpoint node_;
  std::vector<Bytes> held_;  // the responses the parsed messages point into
};

TEST(TurnPorts, TheSettingOrTheDefaultRange) {
  const std::pair<uint16_t, uint16_t> def{49160, 49223};
  // A setting counts only if it is two plain decimal numbers with 1 <= first <= last <= 65535.
  // Anything else gives the whole default range: "1-65536" is not cut to 65535.
  const std::vector<std::pair<std::optional<std::string>, std::pair<uint16_t, uint16_t>>> cases = {
      {std::nullopt, def},   {"50000-50001", {50000, 50001}}, {"7-7", {7, 7}},
      {"0-10", def},         {"9-5", def},                    {"1-65536", def},
      {"1-65535", {1, 65535}}, {"", def},                     {"5", def},
      {"a-9", def},          {"5-9x", def},                   {"-5-9", def},
  };
  for (const auto& [setting, want] : cases) {
    EXPECT_EQ(service::turnPorts(setting), want) << setting.value_or("(unset)");
  }
}

TEST_F(TurnRelay, RequestsAndTheirErrors) {
  const std::string alice = Name(alice_), bob = Name(bob_);
  Sock c1, c2;

  // A Binding request is the responder's.
  {
    StunOut o(0x0001, NewTid());
    c1.SendTo(o.b, node_);
    std::optional<Bytes> got = c1.Recv();
    ASSERT_TRUE(got);
    std::optional<StunMsg> m = net::parseStun(*got);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->typ, 0x0101);
    EXPECT_TRUE(m->first(net::kAttrXorMapped));
  }

  // Without credentials: 401 with the realm and a nonce, sealed without a key.
  {
    // The client learns the realm and the nonce from this answer; it needs both for its next
    // request.
    StunMsg m = Request(c1, {.integrity = false});
    EXPECT_EQ(m.typ, 0x0113);
    EXPECT_EQ(CodeOf(m), 401);
    const net::StunAttr* realm = m.first(net::kAttrRealm);
    const net::StunAttr* nonce = m.first(net::kAttrNonce);
    ASSERT_TRUE(realm && nonce);
    EXPECT_EQ(std::string(realm->v.begin(), realm->v.end()), "vimo");
    EXPECT_EQ(nonce->v.size(), 24u);
    EXPECT_EQ(std::string(nonce->v.begin(), nonce->v.end()), relay_->nonce(0));
    EXPECT_TRUE(m.first(net::kAttrFingerprint));
    EXPECT_FALSE(m.first(net::kAttrIntegrity));
    const net::StunAttr* e = m.first(net::kAttrErrorCode);
    // The reason text follows the four bytes that hold the code.
    EXPECT_EQ(std::string(e->v.begin() + 4, e->v.end()), "Unauthorized");
  }

  struct Case {
    std::string what;
    Ask ask;
    int code;
  };
  // The codes show the order of the checks: user and integrity (401), then the nonce (438), then
  // the transport (442), then the relayed address (508). So a refused user without a nonce gets
  // 401, and a missing transport gives 442 even though there is no own row.
  const std::vector<Case> early = {
      {"no user name", {.user = ""}, 401},
      {"no integrity", {.user = alice, .integrity = false}, 401},
      {"a refused user", {.user = Name(stranger_)}, 401},
      {"a refused user without nonce", {.user = Name(stranger_), .nonce = ""}, 401},
      {"another name's password", {.user = alice, .password = bob}, 401},
      {"no nonce", {.user = alice, .nonce = ""}, 438},
      {"a made-up nonce", {.user = alice, .nonce = std::string(24, 'a')}, 438},
      {"no own row", {.user = alice}, 508},
      {"no transport", {.user = alice, .transport = false}, 442},
      {"TCP", {.user = alice, .transport = false,
               .attrs = {{net::kAttrRequestedTransport, Bytes{6, 0, 0, 0}}}}, 442},
      {"an empty transport", {.user = alice, .transport = false,
                              .attrs = {{net::kAttrRequestedTransport, Bytes{}}}}, 442},
      {"an unknown method", {.type = 0x00A, .user = alice}, 400},
      {"a refresh without an allocation", {.type = kRefresh, .user = alice}, 437},
  };
  for (const Case& c : early) {
    StunMsg m = Request(c1, c.ask);
    EXPECT_EQ(CodeOf(m), c.code) << c.what;
    // Up to the nonce step, no key seals the answer; after it the user's does.
    EXPECT_EQ(m.first(net::kAttrIntegrity) != nullptr, c.code != 401 && c.code != 438) << c.what;
    // The cases that get past the nonce step are all sent as alice, so her key fits each sealed
    // answer.
    const auto k = service::turnKey(alice);
    if (m.first(net::kAttrIntegrity)) {
      EXPECT_TRUE(net::integrityOK(m, ByteView(k.data(), k.size()))) << c.what;
    }
  }

  WriteOwnRow();
  // The previous window's nonce is served; one two windows old is stale.
  const std::string old = relay_->nonce(0);
  // One window of 600 s: the old nonce is now that of the previous window.
  clock_.Advance(std::chrono::seconds(600));
  Bytes first;
  const StunTid tid = NewTid();
  StunMsg m = Request(c1, {.user = alice, .nonce = old, .tid = tid}, &first);
  ASSERT_EQ(m.typ, 0x0103) << CodeOf(m);
  const Endpoint relayed = *net::unxorAddr(m.first(net::kAttrXorRelayed)->v, m.tid);
  EXPECT_EQ(relayed.address().to_string(), "198.18.0.1");
  // The mapped address is the client's socket as the node sees it.
  EXPECT_EQ(*net::unxorAddr(m.first(net::kAttrXorMapped)->v, m.tid), c1.ep());
  // The request had no LIFETIME, so the default of 600 s is granted.
  EXPECT_EQ(Be32Of(m.first(net::kAttrLifetime)->v), 600u);
  // This puts the old nonce two windows back. It also brings c1's allocation exactly to the end of
  // its 600 s, and the requests below still find it.
  clock_.Advance(std::chrono::seconds(600));
  EXPECT_EQ(CodeOf(Request(c2, {.user = alice, .nonce = old})), 438);

  // One allocation per client address, even for the first one's own transaction again.
  EXPECT_EQ(CodeOf(Request(c1, {.user = alice})), 437);
  // Repeating the first transaction ID does not bring the first answer back; it counts as a second
  // Allocate.
  EXPECT_EQ(CodeOf(Request(c1, {.user = alice, .tid = tid})), 437);

  // Refresh: at most 3600 s, 600 s without LIFETIME, 0 frees the port at once.
  const auto refresh = [&](const Sock& from, const std::string& user, std::optional<uint32_t> life) {
    Ask a{.type = kRefresh, .user = user};
    if (life) a.attrs.push_back({net::kAttrLifetime, Be32(*life)});
    return Request(from, a);
  };
  EXPECT_EQ(Be32Of(refresh(c1, alice, 7200).first(net::kAttrLifetime)->v), 3600u);
  EXPECT_EQ(Be32Of(refresh(c1, alice, std::nullopt).first(net::kAttrLifetime)->v), 600u);
  EXPECT_EQ(Be32Of(refresh(c1, alice, 120).first(net::kAttrLifetime)->v), 120u);
  // The client address matches but the DID does not, and the answer is the same as for no
  // allocation.
  EXPECT_EQ(CodeOf(refresh(c1, bob, 600)), 437) << "another DID's allocation";
  {
    std::lock_guard hold(relay_->mu);
    // Lifetimes run on the monotonic clock. The 120 s are those of alice's last refresh, so bob's
    // refused one changed nothing.
    EXPECT_EQ(relay_->allocs.begin()->second->exp, clock_.Mono() + std::chrono::seconds(120));
  }
  EXPECT_EQ(Be32Of(refresh(c1, alice, 0).first(net::kAttrLifetime)->v), 0u);
  EXPECT_EQ(Allocate(c2, alice), relayed.port()) << "the freed port is the next one's";

  // Permissions and channels.
  const Endpoint p3(make_address("198.18.0.3"), 5000), p4(make_address("198.18.0.4"), 5000);
  // A request without a peer is refused, not taken as one with nothing to do.
  EXPECT_EQ(Permit(c2, alice, {}), 400);
  // Address family 3 is neither IPv4 (1) nor IPv6 (2).
  EXPECT_EQ(CodeOf(Request(c2, {.type = kCreatePerm, .user = alice,
                                .attrs = {{net::kAttrXorPeer, Bytes{0, 3, 0, 0}}}})),
            400)
      << "no peer that decodes";
  EXPECT_EQ(Permit(c2, bob, {p3}), 437);
  EXPECT_EQ(Permit(c2, alice, {p3, p4}), 0);
  // 0x5000 and 0x3FFF lie one past each end of the channel numbers 0x4000 to 0x4FFF.
  EXPECT_EQ(Bind(c2, alice, 0x5000, p3), 400);
  EXPECT_EQ(Bind(c2, alice, 0x3FFF, p3), 400);
  EXPECT_EQ(CodeOf(Request(c2, {.type = kChannelBind, .user = alice,
                                .attrs = {{net::kAttrChannelNumber, Bytes{0x40}},
                                          {net::kAttrXorPeer, Peer(p3, NewTid())}}})),
            400)
      << "a one-byte channel";
  EXPECT_EQ(Bind(c2, alice, 0x4001, p3), 0);
  clock_.Advance(std::chrono::seconds(100));
  EXPECT_EQ(Bind(c2, alice, 0x4001, p3), 0) << "a renewal";
  {
    std::lock_guard hold(relay_->mu);
    const service::TurnAlloc& a = *relay_->allocs.at(net::endpointText(c2.ep()));
    // The 600 s count from the renewal; without it the binding would have 500 s left here.
    EXPECT_EQ(a.chExp.at(0x4001), clock_.Mono() + std::chrono::seconds(600));
  }
  // A channel and a peer belong to each other alone, so a clash from either side is refused while
  // the same pair just renews.
  EXPECT_EQ(Bind(c2, alice, 0x4001, p4), 400) << "the channel to a second peer";
  EXPECT_EQ(Bind(c2, alice, 0x4002, p3), 400) << "the peer to a second channel";
  EXPECT_EQ(Bind(c2, alice, 0x4FFF, p4), 0);

  // Loopback, private and own addresses get no permission.
  std::vector<std::string> refused = {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1",
                                      "0.0.0.0", "10.1.2.3", "172.16.0.1", "192.168.1.1",
                                      "169.254.1.1", "100.64.0.1", "fe80::1", "fc00::1",
                                      "224.0.0.1", "198.18.0.1"};
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  // Adds the addresses of this machine's own interfaces, whatever they are, to the fixed list.
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // An interface can come without an address.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                  sizeof text);
    }
    // Families other than IPv4 and IPv6 leave the text empty and are skipped.
    if (text[0] != 0) refused.push_back(text);
  }
  ::freeifaddrs(list);
  for (const std::string& ip : refused) {
    EXPECT_EQ(Permit(c2, alice, {Endpoint(make_address(ip), 4000)}), 403) << ip;
  }
  const Endpoint p5(make_address("198.18.0.5"), 5000), lo(make_address("127.0.0.1"), 5000);
  EXPECT_EQ(Permit(c2, alice, {p5, lo}), 403);
  EXPECT_EQ(Bind(c2, alice, 0x4100, lo), 403);
  {
    std::lock_guard hold(relay_->mu);
    const service::TurnAlloc& a = *relay_->allocs.at(net::endpointText(c2.ep()));
    EXPECT_FALSE(a.perm.contains("198.18.0.5"));
    EXPECT_FALSE(a.perm.contains("127.0.0.1"));
    EXPECT_FALSE(a.chans.contains(0x4100));
  }
  // A Send indication to a listener on 127.0.0.1 is not relayed.
  Sock listener;
  SendInd(c2, listener.ep(), Text("hello"));
  // The answer shows that the node has dealt with the indication, so an empty queue at the
  // listener means it was dropped and not merely late.
  RoundTrip(c2);
  EXPECT_FALSE(listener.Recv(0));

  // Six allocations per DID: the seventh address gets 486.
  std::vector<std::unique_ptr<Sock>> more;
  // c2 already holds one allocation and c1's was freed, so five more bring alice to six.
  for (int i = 0; i < 5; ++i) {
    more.push_back(std::make_unique<Sock>());
    EXPECT_NE(Allocate(*more.back(), alice), 0) << i;
  }
  Sock seventh;
  EXPECT_EQ(CodeOf(Request(seventh, {.user = alice})), 486);
  EXPECT_NE(Allocate(seventh, bob), 0) << "another DID's quota is its own";
}

TEST_F(TurnRelay, ThePortRangeOfTheSetting) {
  WriteOwnRow();
  // Set only around newTurn. The range is read there and kept, so forgetting the variable right
  // after does not change it.
  utils::Env().Set(service::kTurnPortsVar, "50000-50001");
  std::shared_ptr<TurnServer> small = service::newTurn(*s_);
  utils::Env().Forget(service::kTurnPortsVar);
  EXPECT_EQ(small->ports, (std::pair<uint16_t, uint16_t>{50000, 50001}));
  // The node's port, this relay in front.
  net::UDPOptions o;
  // The closure holds the relay by shared pointer, so it lives as long as the port in front can
  // call it.
  o.turn = [small](ByteView d, const Endpoint& from, net::UDPManager& m) {
    return small->handle(d, from, m);
  };
  auto front = net::UDPManager::NewUDPManager([](ByteView, const Endpoint&) {}, "0", std::move(o));
  ASSERT_TRUE(front);
  // Request takes its nonces from relay_ and sends to node_, so both must move together: a nonce
  // of the service's own relay would be stale here.
  relay_ = small;
  node_ = Endpoint(make_address("127.0.0.1"), (*front)->localEndpoint().port());
  Sock a, b, c;
  const std::string alice = Name(alice_);
  std::vector<uint16_t> got = {Allocate(a, alice), Allocate(b, alice)};
  // Sorted because the order in which ports are given out is not part of the check.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint16_t>{50000, 50001}));
  // Two allocations are far from the quota of six, so it is the used-up range that gives 508.
  EXPECT_EQ(CodeOf(Request(c, {.user = alice})), 508);
  (*front)->Close();
  // This relay is not the service's own, so stopping the service would not close it.
  small->Close();
}

TEST_F(TurnRelay, RelaysBothWaysWithinPermissionsAndChannels) {
  WriteOwnRow();
  AdmitLoopbackPeers();
  const std::string alice = Name(alice_);
  Sock client("127.0.0.2"), p3("127.0.0.3"), p4("127.0.0.4");
  // The capture has to start before the Allocate whose log line it looks for.
  testutil::Capture log(5);
  const Endpoint relay = RelayAt(Allocate(client, alice));
  ASSERT_NE(relay.port(), 0);
  const std::string line = Sprintf("_TURN_ %s allocated 127.0.0.1:%d for 127.0.0.2:%d",
                                   utils::Short(alice_.id()), relay.port(), client.ep().port());
  const std::vector<std::string> lines = log.At();
  EXPECT_NE(std::ranges::find(lines, line), lines.end()) << line;
  ASSERT_EQ(Permit(client, alice, {p3.ep()}), 0);
  // p4 gets no CreatePermission: binding a channel also permits its peer.
  ASSERT_EQ(Bind(client, alice, 0x4001, p4.ep()), 0);

  // Peer to client: a Data indication without a channel, ChannelData without padding with one.
  p3.SendTo(Text("from three"), relay);
  std::optional<Bytes> got = client.Recv();
  ASSERT_TRUE(got);
  std::optional<StunMsg> m = net::parseStun(*got);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->typ, 0x0017);
  EXPECT_EQ(*net::unxorAddr(m->first(net::kAttrXorPeer)->v, m->tid), p3.ep());
  const net::StunAttr* data = m->first(net::kAttrData);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->v.begin(), data->v.end()), "from three");
  EXPECT_FALSE(m->first(net::kAttrIntegrity));
  EXPECT_FALSE(m->first(net::kAttrFingerprint));
  p4.SendTo(Text("four!"), relay);
  got = client.Recv();
  ASSERT_TRUE(got);
  // Two bytes of channel, two of length, then the text: 9 bytes, where padding to a multiple of
  // four would make 12.
  EXPECT_EQ(*got, (Bytes{0x40, 0x01, 0, 5, 'f', 'o', 'u', 'r', '!'}));

  // Client to peer: a Send indication and ChannelData; bytes after the length are ignored.
  SendInd(client, p3.ep(), Text("to three"));
  got = p3.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "to three");
  EXPECT_EQ(p3.Recv(0), std::nullopt);
  // The length says 2, so the two zero bytes behind "hi" must not reach the peer.
  client.SendTo(Bytes{0x40, 0x01, 0, 2, 'h', 'i', 0, 0}, node_);
  got = p4.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "hi");

  // ChannelData of an unbound channel goes on; one shorter than its length is taken, not sent.
  EXPECT_FALSE(relay_->handle(Bytes{0x40, 0x02, 0, 1, 'x'}, client.ep(), *s_->udpManager));
  // Calling handle directly shows its answer: false leaves the datagram to the rest of the node,
  // true means the relay has taken it.
  EXPECT_FALSE(relay_->handle(Bytes{0x40, 0x01, 0, 1, 'x'}, p3.ep(), *s_->udpManager))
      << "no allocation";
  EXPECT_TRUE(relay_->handle(Bytes{0x40, 0x01, 0, 9, 'x'}, client.ep(), *s_->udpManager));
  // Had the short message been sent on, p4 would receive it before this one.
  client.SendTo(Bytes{0x40, 0x01, 0, 4, 'l', 'a', 's', 't'}, node_);
  got = p4.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "last") << "the short one was not sent";

  // Once the permissions expire (the channel still bound), nothing passes either way. A
  // fresh permission's peer sends last: the relay reads its socket in order.
  Sock p5("127.0.0.5");
  // Just past the 300 s of a permission, while the channel and the allocation still have 299 s of
  // their 600 s.
  clock_.Advance(std::chrono::seconds(301));
  ASSERT_EQ(Permit(client, alice, {p5.ep()}), 0);
  p3.SendTo(Text("late"), relay);
  p4.SendTo(Text("late"), relay);
  // If the marker is the first thing the client receives, both earlier datagrams were dropped.
  p5.SendTo(Text("marker"), relay);
  got = client.Recv();
  ASSERT_TRUE(got);
  m = net::parseStun(*got);
  ASSERT_TRUE(m && m->first(net::kAttrData));
  EXPECT_EQ(std::string(m->first(net::kAttrData)->v.begin(), m->first(net::kAttrData)->v.end()),
            "marker");
  SendInd(client, p3.ep(), Text("late"));
  client.SendTo(Bytes{0x40, 0x01, 0, 4, 'l', 'a', 't', 'e'}, node_);
  // The two late datagrams must be handled before the permissions come back on the next line, or
  // they could pass after all.
  RoundTrip(client);
  ASSERT_EQ(Permit(client, alice, {p3.ep(), p4.ep()}), 0);
  SendInd(client, p3.ep(), Text("again"));
  client.SendTo(Bytes{0x40, 0x01, 0, 5, 'a', 'g', 'a', 'i', 'n'}, node_);
  for (const Sock* p : {&p3, &p4}) {
    // The first datagram each peer gets is the one sent after the renewal, so the late one never
    // went out.
    got = p->Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "again");
  }
}

TEST_F(TurnRelay, OneByteBudgetForBothDirections) {
  WriteOwnRow();
  AdmitLoopbackPeers();
  const std::string alice = Name(alice_);
  Sock client("127.0.0.2"), peer("127.0.0.3");
  const Endpoint relay = RelayAt(Allocate(client, alice));
  ASSERT_EQ(Permit(client, alice, {peer.ep()}), 0);
  const Bytes chunk(8192, 0x5A);
  // Reads only what is already queued, so it gives a full count only after a RoundTrip.
  const auto drain = [](const Sock& s) {
    size_t n = 0;
    while (std::optional<Bytes> d = s.Recv(0)) n += d->size();
    return n;
  };
  // 1.5 MiB at once: whole datagrams up to 1 MiB, the rest dropped.
  for (int i = 0; i < 192; ++i) SendInd(client, peer.ep(), chunk);
  RoundTrip(client);
  // Of 192 datagrams of 8192 bytes, 128 fit into 1,048,576. Only the payload counts, not the STUN
  // header around it.
  EXPECT_EQ(drain(peer), 1048576u);

  // Half a second refills half a MiB, which both directions share.
  clock_.Advance(std::chrono::milliseconds(500));
  // One at a time: the relay socket's buffer holds less than all of them.
  size_t toClient = 0;
  // The refill is 524,288 bytes. These 32 datagrams of 8192 use 262,144 of it on the way to the
  // client.
  for (int i = 0; i < 32; ++i) {
    peer.SendTo(chunk, relay);
    std::optional<Bytes> d = client.Recv();
    ASSERT_TRUE(d) << i;
    std::optional<StunMsg> m = net::parseStun(*d);
    ASSERT_TRUE(m && m->first(net::kAttrData));
    toClient += m->first(net::kAttrData)->v.size();
  }
  EXPECT_EQ(toClient, 262144u);
  for (int i = 0; i < 64; ++i) SendInd(client, peer.ep(), chunk);
  RoundTrip(client);
  // The 64 datagrams would need all 524,288 bytes. Only the half the other direction left over
  // gets through, so 32 arrive.
  EXPECT_EQ(drain(peer), 262144u);
}

TEST_F(TurnRelay, TheSweepDropsWhatExpired) {
  WriteOwnRow();
  AdmitLoopbackPeers();
  const std::string alice = Name(alice_);
  // c1 and c2 share an address and differ in port, so they hold separate allocations.
  Sock c1("127.0.0.2"), c2("127.0.0.2"), peer("127.0.0.3"), other("127.0.0.4");
  const uint16_t shortPort = Allocate(c1, alice, {{net::kAttrLifetime, Be32(60)}});
  Allocate(c2, alice, {{net::kAttrLifetime, Be32(3600)}});
  // From here the peer's permission lasts 300 s and the channel 600 s, so the first sweep must
  // drop one and keep the other.
  ASSERT_EQ(Bind(c2, alice, 0x4001, peer.ep()), 0);
  // The pointer expires once nothing holds the allocation any more, which shows that its relay
  // loop has let go of it too.
  std::weak_ptr<service::TurnAlloc> gone;
  {
    std::lock_guard hold(relay_->mu);
    gone = relay_->allocs.at(net::endpointText(c1.ep()));
  }
  // Cached user names: one good, one expired, one whose expiry does not parse.
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(s_->netClock.netNow().time_since_epoch()).count();
  {
    std::lock_guard hold(relay_->mu);
    // Puts entries straight into the cache, since verify stores no expired or unreadable name. The
    // one good entry is alice's, cached by her requests above.
    relay_->users[std::to_string(now - 1) + ":x:y"] = "x";
    relay_->users["soon:x:y"] = "x";
  }

  clock_.Advance(std::chrono::seconds(301));
  ASSERT_EQ(Permit(c2, alice, {other.ep()}), 0);
  relay_->sweep();
  {
    std::lock_guard hold(relay_->mu);
    EXPECT_FALSE(relay_->allocs.contains(net::endpointText(c1.ep())));
    EXPECT_FALSE(relay_->portsUsed.contains(shortPort));
    EXPECT_EQ(relay_->users.size(), 1u);
    EXPECT_TRUE(relay_->users.contains(alice));
    const service::TurnAlloc& a = *relay_->allocs.at(net::endpointText(c2.ep()));
    EXPECT_EQ(a.perm.size(), 1u) << "the channel's permission expired, the new one did not";
    EXPECT_TRUE(a.perm.contains("127.0.0.4"));
    EXPECT_TRUE(a.chans.contains(0x4001));
  }
  // Its port is closed and its relay loop has ended.
  EXPECT_EQ(testutil::RunShell(Sprintf("ss -Hulnp 'sport = :%d'", shortPort)).out, "");
  // The loop ends on its own thread some time after the sweep, so this waits up to 10 s for it.
  for (int i = 0; i < 1000 && !gone.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone.expired());

  // 602 s in all: the channel's 600 s and the second permission's 300 s are over, while the
  // allocation's 3600 s are not. The maps in both directions have to be emptied together.
  clock_.Advance(std::chrono::seconds(301));
  relay_->sweep();
  {
    std::lock_guard hold(relay_->mu);
    const service::TurnAlloc& a = *relay_->allocs.at(net::endpointText(c2.ep()));
    EXPECT_TRUE(a.chans.empty());
    EXPECT_TRUE(a.byPeer.empty());
    EXPECT_TRUE(a.chExp.empty());
    EXPECT_TRUE(a.perm.empty());
  }
  s_->Stop();
  // Taken only after Stop has returned, because closing the relay changes the table that this lock
  // guards.
  std::lock_guard hold(relay_->mu);
  EXPECT_TRUE(relay_->allocs.empty()) << "the service's stop closes the relay";
}

// coturn's client through the relay to coturn's echoing peer, both on loopback.
TEST_F(TurnRelay, CoturnsClientRelaysThroughIt) {
  const testutil::Tool uclient = testutil::FindTool("turnutils_uclient", "coturn");
  const testutil::Tool peerTool = testutil::FindTool("turnutils_peer", "coturn");
  VIMO_REQUIRE_TOOL(uclient);
  VIMO_REQUIRE_TOOL(peerTool);
  WriteOwnRow();
  AdmitLoopbackPeers();
  uint16_t peerPort = 0;
  {
    // Finds a free port on the peer's address; the block's end closes the socket so that the echo
    // tool can bind the same port.
    Sock probe("127.0.0.3");
    peerPort = probe.ep().port();
  }
  // Started in the background; ended by its process ID.
  const testutil::ToolRun echo = testutil::RunShell(
      Sprintf("%s -L 127.0.0.3 -p %d >/dev/null 2>&1 & echo $!", peerTool.path(), peerPort));
  // The tool's own output is discarded, so the first line is the process ID that the shell prints.
  const std::string pid = echo.out.substr(0, echo.out.find('\n'));
  ASSERT_FALSE(pid.empty()) << echo;
  // Waits up to 5 s for the port to be bound, since datagrams sent before that would count as
  // lost.
  for (int i = 0; i < 500; ++i) {
    if (!testutil::RunShell(Sprintf("ss -Huln 'sport = :%d'", peerPort)).out.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string alice = Name(alice_);
  // The user is alice in both runs and only the password changes.
  const auto run = [&](const std::string& password) {
    return testutil::RunShell(
        Sprintf("%s -c -m 1 -s -n 5 -u %s -w %s -e 127.0.0.3 -r %d -p %d 127.0.0.1", uclient.path(),
                alice, password, peerPort, node_.port()),
        {}, std::chrono::seconds(15));
  };
  const testutil::ToolRun good = run(service::turnPassword(alice));
  EXPECT_TRUE(good.ok()) << good;
  // Checked besides the exit status, so that every message must have come back through the relay.
  EXPECT_NE(good.out.find("Total lost packets 0"), std::string::npos) << good.out;
  // Bob's password makes a key that does not fit alice's name, so the integrity check refuses the
  // Allocate and no data flows.
  const testutil::ToolRun bad = run(service::turnPassword(Name(bob_)));
  EXPECT_NE(bad.out.find("Cannot complete Allocation"), std::string::npos) << bad.out;
  (void)testutil::RunShell("kill " + pid);
}

}  // namespace
