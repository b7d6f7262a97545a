// The cloud relay of a full server on loopback, with real sockets: the relay's lines and
// answers, waiters and their keep-alives, splices of real byte streams both ways on both
// session ports, their ends by close and by idleness on a test clock, the limits, and the
// clients with their signatures and relay choice.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blockchain/registry/registry_walk.h"
#include "brova/base/hex.h"
#include "brova/network/address.h"
#include "brova/network/line_reader.h"
#include "pellan/bring_up.h"
#include "service/net/buf_conn.h"
#include "service/net/net_test_util.h"
#include "service/peers/cloud_client.h"
#include "service/peers/cloud_relay.h"
#include "service/peers/cloud_sign.h"
#include "service/row_test_util.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "utils/bls.h"

namespace {

using nettest::Eventually;
using service::net::BufConn;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Every raw socket of these tests hangs on this one context, which as a function static outlives
// them. No test calls run() on it: the connects and accepts below are the blocking kind.
boost::asio::io_context& Io() {
  static boost::asio::io_context io;
  return io;
}

tcp::endpoint EndpointOf(const std::string& addr) {
  auto hp = brova::network::SplitHostPort(addr);
  // make_address takes a numeric address only and throws on a host name, and `hp` is used
  // unchecked, so the text must be a well-formed "ip:port".
  return {boost::asio::ip::make_address(hp->host), static_cast<uint16_t>(std::stoi(hp->port))};
}

// A raw client of the relay: its waits bounded by the machine's clock (10 s limits a hang).
std::unique_ptr<BufConn> Connect(const std::string& addr) {
  tcp::socket sock(Io());
  sock.connect(EndpointOf(addr));
  auto c = std::make_unique<BufConn>(std::move(sock), brova::SystemClock(), 4096);
  // The deadline is set once, counted from the connect, and not renewed per read. It runs on the
  // system clock, so RunFor on the fixture's test clock doesn't bring it nearer.
  c->SetDeadline(c->After(10s));
  return c;
}

// The next line, or "" when the connection ended first.
std::string Line(BufConn& c) {
  // Any read error folds into "", while a received line keeps its "\n". So a keep-alive, which is
  // an empty line, reads as "\n" and can't be mistaken for the end of the stream.
  brova::Result<std::string> line = brova::network::readLine(c.Reader());
  return line ? *line : "";
}

std::string Bytes(BufConn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // One read may bring fewer bytes than asked, hence the loop. On an error the part received so
    // far is returned, so the caller's comparison fails on a short string.
    auto k = c.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    if (!k) return out.substr(0, got);
    got += *k;
  }
  return out;
}

// An ASSERT here leaves only Send: the calling test is marked failed but goes on to its next
// statement.
void Send(BufConn& c, std::string_view text) { ASSERT_FALSE(c.Write(text)); }

std::string Hex(brova::ByteView b) { return brova::HexEncode(b); }

// Lines signed as the relay's clients sign them.
struct Key {
  utils::BlsSign sign{utils::NewBlsKeyPair()};
  const std::string& did() const { return sign.DID(); }
  std::string Sig(std::string_view purpose, std::string_view message) const {
    // The purpose goes into the digest beside the message, so a signature made for "wait" doesn't
    // pass for "call" even over the same text.
    return Hex(*sign.Sign(service::cloudDigest(purpose, message)));
  }
  std::string Wait(int64_t ts, std::string shown = "") const {
    // `shown` changes only the DID written in the line; the signature below stays over did(). That
    // lets a test send an upper-case DID with a signature over the lower-case one.
    if (shown.empty()) shown = did();
    const std::string stamp = std::to_string(ts);
    return "ECR1WAIT " + shown + " " + stamp + " " + Sig("wait", did() + " " + stamp) + "\n";
  }
  std::string Call(const std::string& target, int64_t ts) const {
    const std::string stamp = std::to_string(ts);
    // Target, caller and stamp are all under the signature, so replacing one of them in the line
    // breaks it.
    return "ECR1CALL " + target + " " + did() + " " + stamp + " " +
           Sig("call", target + " " + did() + " " + stamp) + "\n";
  }
};

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // Keeps the low eight bits of each draw, so the data holds zero bytes and newlines too. A fixed
  // seed gives the same bytes in every run.
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class CloudRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = servicetest::BuildQuiet(keys, /*full=*/true, &clock);
    ASSERT_TRUE(s);
    relays = s->tcp.addresses();
    ASSERT_EQ(relays.size(), 2u);
  }
  // Whole seconds of the test clock, the one the service was built with, so a stamp made from it
  // is fresh to the relay until a test shifts it.
  int64_t Now() const { return clock.UnixNano() / 1'000'000'000; }
  service::CloudRelay& relay() { return s->cloudRelay; }
  // A raw waiter listed at the relay.
  std::unique_ptr<BufConn> Waiter(const Key& k, size_t port = 0) {
    auto c = Connect(relays[port]);
    Send(*c, k.Wait(Now()));
    // Reading the answer before returning fixes the order: the waiter is listed by then, so tests
    // may count waiters or place a call straight after.
    EXPECT_EQ(Line(*c), "OK\n");
    return c;
  }

  servicetest::Home home;
  servicetest::Keys keys;
  // Declared before `s` because members are destroyed in reverse order: the fixture lets go of the
  // service before the clock whose address it was given.
  brova::TestClock clock;
  std::shared_ptr<service::Service> s;
  std::vector<std::string> relays;
  Key a, b;
};

TEST_F(CloudRelayTest, ClientsSpliceBothWaysOnBothPorts) {
  const service::CloudDial dial = service::cloudDialTCP();
  for (size_t port = 0; port < relays.size(); ++port) {
    SCOPED_TRACE(relays[port]);
    brova::Result<std::unique_ptr<BufConn>> waiter;
    // The wait lasts until a caller is paired with it, so it needs its own thread while this one
    // places the call.
    std::thread w([&] { waiter = service::CloudWait(*s, relays[port], dial); });
    // A call sent before the waiter is listed would be answered "NO", so the test polls for the
    // listing first.
    ASSERT_TRUE(Eventually([&] { return relay().waiting(s->cloudSelf) == 1; }));
    // The target in capitals: the client lower-cases it before it signs.
    std::string target = s->cloudSelf;
    for (char& c : target) c = static_cast<char>(std::toupper(c));
    brova::Result<std::unique_ptr<BufConn>> caller = service::CloudCall(*s, relays[port], target, dial);
    w.join();
    ASSERT_TRUE(caller) << caller.error().Message();
    ASSERT_TRUE(waiter) << waiter.error().Message();
    EXPECT_EQ(relay().splices(), 1u);

    const size_t n = 1 << 20;
    const std::string up = Random(n, 1), down = Random(n, 2);
    std::string gotUp, gotDown;
    // Both directions run at once, with a reader for each. Writing a whole mebibyte before anyone
    // read could fill the socket buffers and block.
    std::thread t1([&] { EXPECT_FALSE((*caller)->Write(up)); });
    std::thread t2([&] { EXPECT_FALSE((*waiter)->Write(down)); });
    std::thread t3([&] { gotUp = Bytes(**waiter, n); });
    gotDown = Bytes(**caller, n);
    t1.join();
    t2.join();
    t3.join();
    // Compared inside EXPECT_TRUE so that a failure doesn't print a mebibyte of random bytes.
    EXPECT_TRUE(gotUp == up);
    EXPECT_TRUE(gotDown == down);
    (*caller)->Close();
    (*waiter)->Close();
    // With both ends closed the splice is gone without the test clock moving, so no grace period
    // is involved. It also leaves the count at 0 for the next port's check of exactly 1.
    EXPECT_TRUE(Eventually([&] { return relay().splices() == 0; }));
  }
}

TEST_F(CloudRelayTest, BytesBehindTheCallLineFollowGo) {
  auto w = Waiter(a);
  // The waiter came in on port 0 and the caller on port 1: both ports must share one list of
  // waiters.
  auto c = Connect(relays[1]);
  // The payload travels in the same write as the line, so the relay may already hold it in its
  // read buffer and has to pass it on after "GO".
  Send(*c, b.Call(a.did(), Now()) + "hello");
  EXPECT_EQ(Line(*c), "OK\n");
  EXPECT_EQ(Line(*w), "GO\n");
  EXPECT_EQ(Bytes(*w, 5), "hello");
  Send(*w, "back");
  EXPECT_EQ(Bytes(*c, 4), "back");
}

TEST_F(CloudRelayTest, Lines) {
  struct Case {
    std::string name;
    std::string line;
    std::string answer;  // "" for closed without a word
  };
  const int64_t now = Now();
  std::string upper = a.did();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  const std::string wait = a.Wait(now);
  std::string badHex = wait;
  // The last character is the newline, so size() - 2 is the final hex digit.
  badHex[badHex.size() - 2] = 'g';
  // b names itself as the caller but a signed the line.
  std::string forged = b.Call(a.did(), now);
  // BLS signing is deterministic, so signing again yields the very text already in the line and
  // find() locates it. By the time this case runs, DID a has waiters listed, so its "NO" is due to
  // the signature and not to an empty list.
  const std::string bSig = b.Sig("call", a.did() + " " + b.did() + " " + std::to_string(now));
  forged.replace(forged.find(bSig), bSig.size(), a.Sig("call", a.did() + " " + b.did() + " " + std::to_string(now)));
  // A well-formed line that is refused gets "NO"; one of the wrong shape is closed without an
  // answer. The window is inclusive at both ends: 300 s off passes, 301 s doesn't. substr(9) cuts
  // "ECR1WAIT ", eight characters and a space, to put another first field in its place.
  for (const Case& c : std::vector<Case>{
           {"301 s behind", a.Wait(now - 301), "NO\n"},
           {"300 s behind", a.Wait(now - 300), "OK\n"},
           {"300 s ahead", a.Wait(now + 300), "OK\n"},
           {"301 s ahead", a.Wait(now + 301), "NO\n"},
           {"upper-case DID", a.Wait(now, upper), "OK\n"},
           {"bad hex", badHex, "NO\n"},
           {"stamp not a number", "ECR1WAIT " + a.did() + " 12x " + std::string(128, '0') + "\n", "NO\n"},
           {"WAIT of 5 fields", wait.substr(0, wait.size() - 1) + " extra\n", ""},
           {"first field of 5", "ECR1WAITS " + wait.substr(9), ""},
           {"unknown verb", "ECR1PING " + wait.substr(9), ""},
           {"CALL of 4 fields", "ECR1CALL " + a.did() + " " + b.did() + " 1\n", ""},
           {"too long", "ECR1WAIT " + std::string(4096, 'a') + " 1 2\n", ""},
           {"no magic", "ECR2WAIT " + wait.substr(9), ""},
           {"CALL without waiters", b.Call(b.did(), now), "NO\n"},
           {"CALL by another key", forged, "NO\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto conn = Connect(relays[0]);
    Send(*conn, c.line);
    EXPECT_EQ(Line(*conn), c.answer);
    if (!c.answer.empty() && c.answer != "OK\n") {
      EXPECT_EQ(Line(*conn), "");  // then closed
    }
  }
  // The three accepted WAITs are listed, under the lower-case DID.
  EXPECT_EQ(relay().waiting(a.did()), 3u);
}

TEST_F(CloudRelayTest, AFifthWaiterPushesOutTheFirstAndACallTakesTheNewest) {
  std::vector<std::unique_ptr<BufConn>> ws;
  // The limit is four per DID, so the fifth evicts ws[0] and leaves 1 to 4. The call then takes
  // ws[4], which makes three.
  for (int i = 0; i < 5; ++i) ws.push_back(Waiter(a));
  EXPECT_EQ(Line(*ws[0]), "");  // closed
  EXPECT_EQ(relay().waiting(a.did()), 4u);
  auto c = Connect(relays[0]);
  Send(*c, b.Call(a.did(), Now()));
  EXPECT_EQ(Line(*c), "OK\n");
  EXPECT_EQ(Line(*ws[4]), "GO\n");
  EXPECT_EQ(relay().waiting(a.did()), 3u);
}

TEST_F(CloudRelayTest, KeepAlivesUntilGoAndNothingAfter) {
  auto w = Waiter(a);
  for (int i = 0; i < 2; ++i) {
    // The clock moves one keep-alive period of 50 s at a time, and each newline is read before the
    // next period starts.
    servicetest::RunFor(clock, std::chrono::seconds(50));
    EXPECT_EQ(Line(*w), "\n");
  }
  auto c = Connect(relays[0]);
  Send(*c, b.Call(a.did(), Now()));
  EXPECT_EQ(Line(*c), "OK\n");
  EXPECT_EQ(Line(*w), "GO\n");
  // Two more keep-alive periods: the next byte the waiter sees is the caller's.
  servicetest::RunFor(clock, std::chrono::seconds(100));
  Send(*c, "x");
  // A stray keep-alive would arrive ahead of the "x" and make this byte "\n".
  EXPECT_EQ(Bytes(*w, 1), "x");
}

TEST_F(CloudRelayTest, AWaiterGoneBeforeItsKeepAliveFailedGivesNo) {
  // A killed process's connection ends in an orderly close, or in a reset when data was
  // left unread.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    {
      tcp::socket gone = Waiter(a)->TakeSocket();
      // Linger with a zero timeout makes close() send a reset instead of the orderly end.
      if (reset) gone.set_option(boost::asio::socket_base::linger(true, 0));
      gone.close();
    }
    EXPECT_EQ(relay().waiting(a.did()), 1u);  // its keep-alive has not run
    auto c = Connect(relays[0]);
    Send(*c, b.Call(a.did(), Now()));
    // The call itself discovers the dead waiter: it is dropped, and with no other listed the
    // caller gets "NO". The count goes from 1 to 0 without a keep-alive.
    EXPECT_EQ(Line(*c), "NO\n");
    EXPECT_EQ(Line(*c), "");
    EXPECT_EQ(relay().splices(), 0u);
    EXPECT_EQ(relay().waiting(a.did()), 0u);
  }
}

TEST_F(CloudRelayTest, SpliceEndsAfterTheGraceWhenOneSideCloses) {
  auto w = Waiter(a);
  auto c = Connect(relays[0]);
  Send(*c, b.Call(a.did(), Now()));
  ASSERT_EQ(Line(*c), "OK\n");
  ASSERT_EQ(Line(*w), "GO\n");
  w->Close();
  // The waiter's end reaches the caller as the end of its stream at once.
  EXPECT_EQ(Line(*c), "");
  servicetest::RunFor(clock, std::chrono::seconds(29));
  // Still counted at 29 s and gone at 30 s: the pair of checks pins the grace from both sides.
  EXPECT_EQ(relay().splices(), 1u);
  servicetest::RunFor(clock, std::chrono::seconds(1));
  EXPECT_TRUE(Eventually([&] { return relay().splices() == 0; }));
}

TEST_F(CloudRelayTest, AnIdleDirectionEndsAndTheOtherFollowsAfterTheGrace) {
  auto w = Waiter(a);
  auto c = Connect(relays[0]);
  Send(*c, b.Call(a.did(), Now()));
  ASSERT_EQ(Line(*c), "OK\n");
  ASSERT_EQ(Line(*w), "GO\n");
  // Both directions have now been silent for 599 s. The byte below moves the caller's own limit to
  // 1199 s, while the waiter's direction still ends at 600 s.
  servicetest::RunFor(clock, std::chrono::seconds(599));
  // A byte from the caller restarts its direction's 600 s only.
  Send(*c, "x");
  EXPECT_EQ(Bytes(*w, 1), "x");
  servicetest::RunFor(clock, std::chrono::seconds(1));
  EXPECT_EQ(Line(*c), "");  // the waiter's direction ended: the caller's stream ends
  servicetest::RunFor(clock, std::chrono::seconds(29));
  // The grace started at 600 s and this is 629 s, so the surviving direction must still carry
  // bytes. The "y" doesn't extend it: the splice ends at 630 s.
  EXPECT_EQ(relay().splices(), 1u);
  Send(*c, "y");
  EXPECT_EQ(Bytes(*w, 1), "y");
  servicetest::RunFor(clock, std::chrono::seconds(1));
  EXPECT_TRUE(Eventually([&] { return relay().splices() == 0; }));
  EXPECT_EQ(Line(*w), "");
}

TEST_F(CloudRelayTest, TheLimits) {
  // Client and relay live in one process, so each connection costs two descriptors. 200 splices of
  // two connections each already take 800.
  ASSERT_FALSE(pellan::RaiseFdLimit());
  // 200 splices running: the next caller gets "NO" though its waiter is listed.
  std::vector<Key> ks(service::kCloudSplices + 1);
  std::vector<std::unique_ptr<BufConn>> held;
  // `<=` lists one waiter more than there are splices to fill; the last key's is kept for the
  // caller who must be refused.
  for (size_t i = 0; i <= service::kCloudSplices; ++i) held.push_back(Waiter(ks[i]));
  for (size_t i = 0; i < service::kCloudSplices; ++i) {
    auto c = Connect(relays[0]);
    Send(*c, b.Call(ks[i].did(), Now()));
    ASSERT_EQ(Line(*c), "OK\n") << i;
    held.push_back(std::move(c));
  }
  EXPECT_EQ(relay().splices(), service::kCloudSplices);
  auto c = Connect(relays[0]);
  Send(*c, b.Call(ks.back().did(), Now()));
  EXPECT_EQ(Line(*c), "NO\n");
  // Refusing the caller for lack of a splice must not use up the waiter.
  EXPECT_EQ(relay().waiting(ks.back().did()), 1u);
  held.clear();
  ASSERT_TRUE(Eventually([&] { return relay().splices() == 0; }, 60s));

  // Waiting connections in all: one line of each key stands for its four waiters.
  std::vector<Key> many(service::kCloudWaitersMax / service::kCloudWaitersPerDID);
  // The waiter left over from the first part was closed by the clear above but may still be
  // listed, so 0 or 1 is accepted and `before` records which.
  ASSERT_TRUE(Eventually([&] { return relay().waitingTotal() <= 1; }, 60s));
  const size_t before = relay().waitingTotal();
  // The loop stops on the relay's own total, not on `i`, because of that possible leftover. Turns
  // 0 to 3 use key 0, 4 to 7 key 1, and so on.
  for (size_t i = 0; relay().waitingTotal() < service::kCloudWaitersMax; ++i) {
    const std::string line = many[i / service::kCloudWaitersPerDID].Wait(Now());
    auto w = Connect(relays[0]);
    Send(*w, line);
    ASSERT_EQ(Line(*w), "OK\n") << i;
    held.push_back(std::move(w));
  }
  EXPECT_EQ(held.size(), service::kCloudWaitersMax - before);
  auto refused = Connect(relays[0]);
  // DID a has no waiter here, so it has none to swap and would raise the total.
  Send(*refused, a.Wait(Now()));
  EXPECT_EQ(Line(*refused), "NO\n");
  // A DID that already holds four still swaps its oldest for a new one.
  auto swapped = Connect(relays[0]);
  Send(*swapped, many[0].Wait(Now()));
  EXPECT_EQ(Line(*swapped), "OK\n");
  EXPECT_EQ(relay().waitingTotal(), service::kCloudWaitersMax);
}

TEST_F(CloudRelayTest, ClientRefusalsNameTheRelay) {
  const service::CloudDial dial = service::cloudDialTCP();
  // A node whose clock is a year off is refused as stale.
  servicetest::Keys other;
  // Built without the test clock, unlike `s`, so its stamps fall outside the relay's 300 s window.
  // It isn't a full server either, which the serve() check below uses.
  auto late = servicetest::BuildQuiet(other, /*full=*/false);
  ASSERT_TRUE(late);
  brova::Result<std::unique_ptr<BufConn>> w = service::CloudWait(*late, relays[0], dial);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "the relay " + relays[0] + " refused");
  brova::Result<std::unique_ptr<BufConn>> c = service::CloudCall(*s, relays[0], a.did(), dial);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "your cloud laptop is not waiting at " + relays[0]);
  // A client node serves no relay: the connection is closed at once.
  tcp::acceptor acc(Io(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // The kernel completes the connect from the listening backlog, so one thread can connect first
  // and accept afterwards. Port 0 lets the system pick a free one.
  auto mine = Connect(brova::network::EndpointText(acc.local_endpoint()));
  late->cloudRelay.serve(acc.accept());
  EXPECT_EQ(Line(*mine), "");

  // Without a signer or a verifier.
  const auto sign = late->sanctionSign;
  const auto verify = late->sanctionVerify;
  late->sanctionSign = nullptr;
  late->sanctionVerify = nullptr;
  brova::Result<brova::Bytes> sig = service::CloudSign(*late, "wait", "x");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), "Vimo is not running yet: open your key first");
  EXPECT_EQ(service::CloudVerify(*late, a.did(), "wait", "x", {}).Message(), "Vimo is not running yet");
  w = service::CloudWait(*late, relays[0], dial);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "Vimo is not running yet: open your key first");
  late->sanctionSign = sign;
  late->sanctionVerify = verify;

  // Signatures are bound to their purpose and hex.
  const std::string good = Hex(*service::CloudSign(*late, "give", "m"));
  EXPECT_TRUE(service::cloudSigOK(*s, late->cloudSelf, "give", "m", good));
  EXPECT_FALSE(service::cloudSigOK(*s, late->cloudSelf, "tls", "m", good));
  EXPECT_FALSE(service::cloudSigOK(*s, late->cloudSelf, "give", "m", good + "0"));
  EXPECT_FALSE(service::cloudSigOK(*s, late->cloudSelf, "give", "m", "zz" + good.substr(2)));
  EXPECT_FALSE(service::cloudSigOK(*s, a.did(), "give", "m", good));
}

// Returns the command's standard output. The exit status is ignored, so a tool that fails shows up
// as a text mismatch in the comparison.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 256> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(CloudSign, TheDigestIsSha256OfThePurposeLine) {
  const auto d = service::cloudDigest("wait", "ab 1735689600");
  // An outside tool computes the expected value, so the format is pinned independently:
  // "vimo-cloud ", the purpose, a newline, the message. sha256sum prints two spaces and "-" for
  // standard input, hence the suffix.
  EXPECT_EQ(Hex(d) + "  -\n", Shell("printf 'vimo-cloud wait\\nab 1735689600' | sha256sum"));
}

TEST(CloudRelays, OrderedByTheKeysDigest) {
  const std::vector<std::string> seeds = {"198.18.0.1", "2001:db8::1", "seed.example.org"};
  const std::string key = "AbCd give";
  std::vector<std::pair<std::string, std::string>> byTool;
  for (const std::string& seed : seeds) {
    // The tool hashes the key in lower case while `key` has capitals, so the match below holds
    // only if the key is lower-cased before hashing. The seed goes in bare, without brackets or
    // port.
    const std::string sum = Shell("printf '%s %s' 'abcd give' '" + seed + "' | sha256sum");
    // An IPv6 address needs brackets once a port follows it, or its last colon would be ambiguous.
    const std::string host = seed.find(':') != std::string::npos ? "[" + seed + "]" : seed;
    byTool.emplace_back(sum.substr(0, 64), host + ":28633");
  }
  // Pairs compare by their first member, so the digest decides the order.
  std::sort(byTool.begin(), byTool.end());
  std::vector<std::string> want;
  for (auto& [sum, addr] : byTool) want.push_back(addr);
  EXPECT_EQ(service::cloudRelaysOf(seeds, key, 3), want);
  // Asking for 8 of three seeds gives the three, without padding or repeats.
  EXPECT_EQ(service::cloudRelaysOf(seeds, "abcd GIVE", 8), want);
  EXPECT_EQ(service::cloudRelaysOf(seeds, key, 2), std::vector<std::string>(want.begin(), want.begin() + 2));
  const std::vector<std::string> two(seeds.begin(), seeds.begin() + 2);
  EXPECT_EQ(service::cloudRelaysOf(two, key, 3).size(), 2u);
  EXPECT_TRUE(service::cloudRelaysOf({}, key, 3).empty());
}

TEST_F(CloudRelayTest, RelaysAreTheFullServersSeedHosts) {
  // Two rows of full servers, one of them IPv6, and one row that isn't full. Port 17939 of the
  // rows must not reach the relay addresses, which carry 28633.
  rowtest::Write(*s, {{rowtest::Signed(rowtest::Key{}, true, "198.18.0.7:17939"),
                       blockchain::Attr::REGISTRATION},
                      {rowtest::Signed(rowtest::Key{}, true, "[2001:db8::7]:17939"),
                       blockchain::Attr::REGISTRATION},
                      {rowtest::Signed(rowtest::Key{}, false, "198.18.0.8:17939"),
                       blockchain::Attr::REGISTRATION}});
  const std::vector<std::string> seeds = blockchain::FullSeeds(*s->chain);
  std::vector<std::string> got = service::CloudRelays(*s, a.did() + " give", 8);
  EXPECT_EQ(got, service::cloudRelaysOf(seeds, a.did() + " give", 8));
  std::string upper = a.did();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(service::CloudRelays(*s, upper + " GIVE", 8), got);
  // Sorted only now because binary_search needs it; the comparisons above depend on the original
  // order.
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(std::binary_search(got.begin(), got.end(), "198.18.0.7:28633"));
  EXPECT_TRUE(std::binary_search(got.begin(), got.end(), "[2001:db8::7]:28633"));
  EXPECT_FALSE(std::binary_search(got.begin(), got.end(), "198.18.0.8:28633"));
  // Holds only while there are at most 8 seeds, the number asked for above.
  EXPECT_EQ(got.size(), seeds.size());
}

}  // namespace
