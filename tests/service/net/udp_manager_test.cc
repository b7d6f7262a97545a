// The UDP manager on real loopback sockets, with a plain socket as the other node: what
// leaves, what reaches the handler, the full queue and its report (driven clock), Close.
#include "service/net/udp_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <random>
#include <thread>

#include "brova/base/clock.h"
#include "service/net/message_life.h"
#include "service/net/udp_address.h"
#include "testing/log_capture.h"
#include "net_test_util.h"

namespace {

using namespace service::net;
using nettest::B;
using nettest::Loopback;
using nettest::Peer;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What reached the handler.
class Received {
 public:
  // The returned function holds a pointer to this object, so a Received must outlive its manager;
  // the tests declare it first. Workers may call it at the same time, hence the lock, and the
  // bytes are copied because the view is the manager's.
  UDPHandler handler() {
    return [this](ByteView m, const Endpoint& from) {
      std::lock_guard l(mu_);
      got_.emplace_back(Bytes(m.begin(), m.end()), from);
      cv_.notify_all();
    };
  }
  // Returns a copy of what has arrived as soon as there are n messages, or after the wait even if
  // there are fewer. Callers must therefore check the size before indexing.
  std::vector<std::pair<Bytes, Endpoint>> Await(size_t n, milliseconds wait = milliseconds(5000)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, wait, [&] { return got_.size() >= n; });
    return got_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return got_.size();
  }

 private:
  // Guards got_; cv_ is notified after each message added.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Bytes, Endpoint>> got_;
};

// Asks for port "0", so the system picks a free one and tests do not collide. On failure it
// records the error and returns null, which is why callers assert the result before using it.
std::unique_ptr<UDPManager> Open(UDPHandler h, UDPOptions o = {}) {
  auto m = UDPManager::NewUDPManager(std::move(h), "0", std::move(o));
  EXPECT_TRUE(m) << (m ? "" : m.error().Message());
  return m ? std::move(*m) : nullptr;
}

uint16_t PortOf(const UDPManager& m) { return m.localEndpoint().port(); }

// Gives 0 if the file cannot be read.
int RmemMax() {
  std::ifstream f("/proc/sys/net/core/rmem_max");
  int v = 0;
  f >> v;
  return v;
}

// Compares whole lines and polls every 5 ms, because the lines come from other threads. It looks
// at least once, even with a wait of 0.
bool Logged(testutil::Capture& log, std::string_view line, milliseconds wait = milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  do {
    auto lines = log.At();
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

using nettest::Eventually;

TEST(UDPManager, AClientBindsASystemChosenPortOnAllInterfaces) {
  testutil::Capture log(5);
  Received got;
  UDPOptions o;
  // With forcing on, root would get past the kernel's cap and the line about a smaller grant would
  // be missing, so the outcome would depend on who runs the test.
  o.forceReadBuffer = false;
  auto m = Open(got.handler(), o);
  ASSERT_TRUE(m);
  const uint16_t port = PortOf(*m);
  EXPECT_NE(port, 0);
  EXPECT_TRUE(m->localEndpoint().address().is_v6());
  const auto lines = log.At();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "UDP Manager started on [::]:" + std::to_string(port)),
            lines.end());
  // The 4 MiB asked for is granted up to net.core.rmem_max; less is said.
  const bool capped = RmemMax() < kSocketReadBuffer;
  const bool said = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("UDP: SetReadBuffer(4194304): granted ");
  });
  EXPECT_EQ(said, capped);

  // IPv4 and IPv6 peers reach the one socket; IPv4 ones are seen as IPv4.
  Peer v4, v6(true);
  v4.sendTo(Loopback(port), B("from four"));
  v6.sendTo({boost::asio::ip::address_v6::loopback(), port}, B("from six"));
  auto all = got.Await(2);
  ASSERT_EQ(all.size(), 2u);
  // A set, because the order in which the two peers' messages reach the handler is not fixed.
  std::set<std::string> from;
  for (auto& [msg, ep] : all) from.insert(endpointText(ep) + " " + nettest::S(msg));
  EXPECT_EQ(from, (std::set<std::string>{"127.0.0.1:" + std::to_string(v4.port()) + " from four",
                                         "[::1]:" + std::to_string(v6.port()) + " from six"}));
}

TEST(UDPManager, AskReadBufferSaysWhatTheKernelCapped) {
  Peer p;
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, Endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const int max = RmemMax();
  ASSERT_GT(max, 0);
  // Asks for twice the limit. With rmem_max at 212992 this requests 425984 and the error says that
  // 212992 were granted. An Error that tests false means success, as for the request of half the
  // limit below.
  brova::Error err = askReadBuffer(s.native_handle(), 2 * max, false);
  EXPECT_EQ(err.Message(), "granted " + std::to_string(max) + " bytes: net.core.rmem_max (" +
                               std::to_string(max) + ") caps the buffer");
  EXPECT_FALSE(askReadBuffer(s.native_handle(), max / 2, false));
  // Root passes the cap.
  if (::geteuid() == 0) {
    EXPECT_FALSE(askReadBuffer(s.native_handle(), 2 * max, true));
  } else {
    EXPECT_TRUE(askReadBuffer(s.native_handle(), 2 * max, true));
  }
}

// 70000 is above 65535, the highest port. The empty string is refused too: a system-chosen port
// has to be asked for as "0".
TEST(UDPManager, PortsThatDoNotResolve) {
  for (const char* port : {"abc", "70000", "", "-1"}) {
    auto m = UDPManager::NewUDPManager({}, port);
    ASSERT_FALSE(m) << port;
    EXPECT_EQ(m.error().Message(), std::string("resolve error: address :") + port + ": invalid port");
  }
}

// A message of up to 508 bytes leaves as it is. A longer one is cut into pieces of 492 bytes, each
// behind a 16-byte header: 509 bytes become 492 + 16 = 508 and 17 + 16 = 33. With 1024 chunks at
// most, the largest message is 1024 * 492 = 503808 bytes.
TEST(UDPManager, LargeMessagesLeaveInChunksOf508Bytes) {
  auto m = Open({});
  ASSERT_TRUE(m);
  Peer p;
  // Sends n bytes and collects datagram sizes until the peer hears nothing more: up to 3 s for the
  // first one, then 300 ms of silence ends the loop.
  const auto sizesOf = [&](size_t n) {
    std::vector<size_t> sizes;
    Bytes msg(n, 'q');
    EXPECT_FALSE(m->SendDirect(p.target(), msg));
    while (auto d = p.recv(milliseconds(sizes.empty() ? 3000 : 300))) sizes.push_back(d->size());
    return sizes;
  };
  EXPECT_EQ(sizesOf(508), std::vector<size_t>{508});
  EXPECT_EQ(sizesOf(509), (std::vector<size_t>{508, 33}));
  const std::vector<size_t> most = sizesOf(kMaxChunkedMessage);
  EXPECT_EQ(most.size(), 1024u);
  EXPECT_TRUE(std::all_of(most.begin(), most.end(), [](size_t s) { return s == 508; }));

  // One byte over the limit fails before the first chunk is written, so the receiver is not left
  // with part of a message.
  brova::Error err = m->SendDirect(p.target(), Bytes(kMaxChunkedMessage + 1));
  EXPECT_EQ(err.Message(), "SendDirect: write error: message of 503809 bytes exceeds 1024 chunks");
  EXPECT_FALSE(p.recv(milliseconds(300))) << "nothing is sent";
}

TEST(UDPManager, ChunksInShuffledOrderReachTheHandlerWhole) {
  Received got;
  auto m = Open(got.handler());
  ASSERT_TRUE(m);
  Bytes msg(100000);
  // The fixed seed gives the same message bytes in each run.
  std::mt19937 r(7);
  for (auto& b : msg) b = static_cast<uint8_t>(r());
  std::vector<Bytes> chunks;
  DatagramSink sink;
  // Collects the chunks instead of sending them, so that they can be shuffled. 100000 bytes make
  // 204 chunks: 203 full ones and a last one with 124 bytes of the message.
  sink.write = [&](ByteView d) {
    chunks.emplace_back(d.begin(), d.end());
    return brova::Error();
  };
  ASSERT_FALSE(writeChunked(sink, msg, nullptr));
  std::shuffle(chunks.begin(), chunks.end(), r);
  Peer p;
  for (const Bytes& c : chunks) p.sendTo(Loopback(PortOf(*m)), c);
  auto all = got.Await(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, msg);
  EXPECT_EQ(endpointText(all[0].second), "127.0.0.1:" + std::to_string(p.port()));
  // The assembler must let go of a message once it has been handed over.
  EXPECT_EQ(m->assembler().pending(), 0u);
}

// Between datagrams the socket is empty: the listener waits for the next one, and an empty
// socket is no read error.
TEST(UDPManager, WaitingForTheNextDatagramIsNoReadError) {
  testutil::Capture log(5);
  Received got;
  auto m = Open(got.handler());
  ASSERT_TRUE(m);
  Peer p;
  for (size_t i = 1; i <= 3; ++i) {
    // The pause leaves the socket empty for a while before each datagram, and the Await below
    // makes sure the previous one was read.
    std::this_thread::sleep_for(milliseconds(30));
    p.sendTo(Loopback(PortOf(*m)), B("datagram " + std::to_string(i)));
    ASSERT_EQ(got.Await(i).size(), i);
  }
  m->Close();
  // Waits for the listener's last line, so that the log examined next also covers its shutdown.
  ASSERT_TRUE(Logged(log, "UDP listener stopped gracefully"));
  for (const std::string& line : log.At()) EXPECT_NE(line.rfind("Read error", 0), 0u) << line;
}

// The datagram has the magic but is only as long as a chunk header, with no piece of a message
// behind it. It must reach the handler unchanged and not wait in the assembler for other chunks.
TEST(UDPManager, ASixteenByteDatagramStartingWithTheMagicIsNoChunk) {
  Received got;
  auto m = Open(got.handler());
  ASSERT_TRUE(m);
  Peer p;
  const Bytes d = {'Z', 'C', 'K', '1', 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 2};
  ASSERT_EQ(d.size(), 16u);
  p.sendTo(Loopback(PortOf(*m)), d);
  auto all = got.Await(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, d);
}

TEST(UDPManager, ADatagramFillingTheReadBufferIsDropped) {
  testutil::Capture log(5);
  Received got;
  UDPOptions o;
  // A datagram that fills the buffer exactly cannot be told from one that was cut off, so 1024
  // bytes are dropped here and 1023 get through.
  o.readBuffer = 1024;
  auto small = Open(got.handler(), o);
  ASSERT_TRUE(small);
  Peer p;
  p.sendTo(Loopback(PortOf(*small)), Bytes(1024, 'x'));
  p.sendTo(Loopback(PortOf(*small)), Bytes(1023, 'y'));
  auto all = got.Await(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, Bytes(1023, 'y'));
  EXPECT_TRUE(Logged(log, "Received packet exceeding buffer size"));

  // With the real 64 KiB buffer the largest datagrams IPv4 and IPv6 carry arrive whole.
  Received big;
  auto m = Open(big.handler());
  ASSERT_TRUE(m);
  Peer v6(true);
  // IPv4 leaves 65535 - 20 - 8 = 65507 bytes after its header and UDP's; IPv6 does not count its
  // own header, which leaves 65535 - 8 = 65527. Both stay below the 65536 of the buffer.
  p.sendTo(Loopback(PortOf(*m)), Bytes(65507, 'a'));
  v6.sendTo({boost::asio::ip::address_v6::loopback(), PortOf(*m)}, Bytes(65527, 'b'));
  auto both = big.Await(2);
  ASSERT_EQ(both.size(), 2u);
  std::set<size_t> sizes{both[0].first.size(), both[1].first.size()};
  EXPECT_EQ(sizes, (std::set<size_t>{65507, 65527}));
}

TEST(UDPManager, BehindWorkersDropAndTheMinuteReportCountsThem) {
  testutil::Capture log(5);
  brova::TestClock clock;
  // Atomic because the workers raise them in parallel. Like release, they are declared before the
  // manager, whose handler refers to them.
  std::atomic<int> entered{0}, done{0};
  brova::network::Event release;
  UDPOptions o;
  o.clock = &clock;
  auto m = Open(
      [&](ByteView, const Endpoint&) {
        ++entered;
        release.Wait();
        ++done;
      },
      o);
  ASSERT_TRUE(m);
  // Both background loops must be waiting on the clock before it is advanced, or a loop that
  // starts late would count its minute from the later time.
  ASSERT_TRUE(clock.AwaitWaiters(2));  // the drop reporter and the chunk sweeper
  Peer p;
  const auto to = Loopback(PortOf(*m));
  const Bytes d(16, 'd');
  for (int i = 0; i < kUDPWorkers; ++i) p.sendTo(to, d);
  // Each worker must be held in the handler before the queue is filled; otherwise a free worker
  // would take datagrams out of it and the counts below would not hold.
  ASSERT_TRUE(Eventually([&] { return entered.load() == kUDPWorkers; }));
  for (size_t i = 0; i < kUDPQueue; ++i) {
    p.sendTo(to, d);
    // Paced so that the socket's own buffer never overflows.
    if (i % 256 == 255) {
      ASSERT_TRUE(Eventually([&] { return m->queued() == i + 1; }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return m->queued() == kUDPQueue; }));
  EXPECT_EQ(m->dropped(), 0u);
  // With 64 workers held and 4096 datagrams queued, these ten have no place left and are the ones
  // counted as dropped.
  for (int i = 0; i < 10; ++i) p.sendTo(to, d);
  ASSERT_TRUE(Eventually([&] { return m->dropped() == 10; }));

  const auto reports = [&] {
    size_t n = 0;
    for (const std::string& l : log.At()) n += l.starts_with("[UDPQ]");
    return n;
  };
  EXPECT_EQ(reports(), 0u);
  clock.Advance(seconds(60));
  // Two waiters again means that the reporter has finished this minute and waits for the next.
  // Without this the second advance could come too early.
  ASSERT_TRUE(clock.AwaitWaiters(2));
  EXPECT_TRUE(Logged(log,
                     "[UDPQ] 10 packets dropped in the last minute: the 64 workers behind (queue "
                     "4096 full)"));
  EXPECT_EQ(m->dropped(), 0u) << "the count starts again from 0";
  clock.Advance(seconds(60));
  ASSERT_TRUE(clock.AwaitWaiters(2));
  EXPECT_EQ(reports(), 1u) << "a quiet minute logs nothing";

  release.Set();
  // 64 + 4096 = 4160 handled: what was queued is still delivered, and the ten dropped datagrams
  // are not.
  ASSERT_TRUE(Eventually([&] { return done.load() == kUDPWorkers + static_cast<int>(kUDPQueue); }));
}

TEST(UDPManager, AfterCloseSendsFailAndTheListenerEnds) {
  testutil::Capture log(5);
  Received got;
  auto m = Open(got.handler());
  ASSERT_TRUE(m);
  Peer p;
  EXPECT_EQ(m->SendDirect("", B("x")).Message(), "SendDirect: no target IP:Port");
  EXPECT_EQ(m->SendDirect("nowhere:1", B("x")).Message(),
            "SendDirect: resolve address error: address nowhere:1: not an IP address");
  EXPECT_EQ(m->SendDirect("127.0.0.1", B("x")).Message(),
            "SendDirect: resolve address error: address 127.0.0.1: missing port in address");
  ASSERT_FALSE(m->SendDirect(p.target(), B("before")));
  EXPECT_EQ(p.recv(), B("before"));

  // Read while the socket is still open; it is needed below to bind the same port again.
  const uint16_t port = PortOf(*m);
  m->Close();
  // A second Close is allowed and does nothing more: the shutdown line is counted once below.
  m->Close();
  EXPECT_EQ(m->SendDirect(p.target(), B("after")).Message(), "SendDirect: UDP manager is closed");
  // The empty target is checked before the closed state, so this message stays the same after
  // Close.
  EXPECT_EQ(m->SendDirect("", B("x")).Message(), "SendDirect: no target IP:Port");
  // Must come before the port is bound again: Close may return while the listener still holds the
  // socket, and this line shows that it has ended.
  EXPECT_TRUE(Logged(log, "UDP listener stopped gracefully"));
  const auto lines = log.At();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Shutting down UDP Manager..."), 1);
  EXPECT_FALSE(p.recv(milliseconds(200)));
  // The port is free again once the listener let go of the socket.
  auto again = UDPManager::NewUDPManager({}, std::to_string(port));
  EXPECT_TRUE(again) << (again ? "" : again.error().Message());
}

TEST(UDPManager, CleaningAHeightWakesAChunkedSendWaitingOnIt) {
  brova::TestClock clock;
  UDPOptions o;
  o.clock = &clock;
  auto m = Open({}, o);
  ASSERT_TRUE(m);
  ASSERT_TRUE(clock.AwaitWaiters(2));
  MessageLife life;
  UDPMessage env;
  env.Type = "ORGANIZED";
  env.Height = 30;
  // The signal for a message of height 30. Cleaning at 31 sets it off, and the send below watches
  // it through the pointer, so it has to live until the thread is joined.
  LifeSignal done = life.msgDone(env);
  ASSERT_TRUE(done);
  Peer p;
  const uint64_t ended = goEnded();
  brova::Error err;
  // The message makes 100 full chunks, well past the 32 that go out before the first pause. err is
  // written in this thread and read only after join, so it needs no lock.
  std::thread send([&] { err = m->SendDirectUntil(p.target(), Bytes(100 * 492, 'm'), done.get()); });
  // After its 32nd chunk the send pauses on the (driven) clock, which nobody moves.
  ASSERT_TRUE(clock.AwaitWaiters(3));
  life.setCleanedAt(31);
  life.cleanLifeSignals(31);
  send.join();
  EXPECT_EQ(err.Message(), "SendDirect: write error: its height cleaned");
  // A send given up because its height was cleaned raises this counter by one. The value from
  // before is used because the counter is not this manager's own.
  EXPECT_EQ(goEnded(), ended + 1);
  size_t chunks = 0;
  while (p.recv(milliseconds(chunks == 0 ? 3000 : 200))) ++chunks;
  // The 32 chunks sent before the pause arrive; the other 68 are never written.
  EXPECT_EQ(chunks, 32u);
}

TEST(UDPManager, TheTurnRelayAndTheStunResponderTakeTheirsFirst) {
  Received got;
  UDPOptions o;
  // Returning true takes the datagram, and neither the responder nor the handler sees it. The
  // manager is passed in so that the relay can answer from the same socket.
  o.turn = [](ByteView d, const Endpoint& from, UDPManager& m) {
    if (nettest::S(d).rfind("TURN", 0) != 0) return false;
    EXPECT_FALSE(m.writeTo(nettest::B("relayed"), from));
    return true;
  };
  // Returned bytes are sent back to the sender; nullopt lets the datagram go on to the handler.
  o.stun = [](ByteView d, const Endpoint&) -> std::optional<Bytes> {
    if (nettest::S(d) != "BINDING") return std::nullopt;
    return nettest::B("BOUND");
  };
  auto m = Open(got.handler(), o);
  ASSERT_TRUE(m);
  Peer p;
  p.sendTo(Loopback(PortOf(*m)), B("TURN data"));
  EXPECT_EQ(p.recv(), B("relayed"));
  p.sendTo(Loopback(PortOf(*m)), B("BINDING"));
  EXPECT_EQ(p.recv(), B("BOUND"));
  p.sendTo(Loopback(PortOf(*m)), B("plain"));
  auto all = got.Await(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, B("plain"));
  // Both replies had already come back when "plain" was sent, so a count of 1 shows that neither
  // of the first two datagrams was also given to the handler.
  EXPECT_EQ(got.Count(), 1u);
}

}  // namespace
