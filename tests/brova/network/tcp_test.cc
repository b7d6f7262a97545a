// The TCP transport: frames, byte counts, size limit, failures and their mapping, the
// listener's life cycle, dialling. Real sockets on 127.0.0.1; raw peers in python3.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include "brova/network/network_test_util.h"
#include "brova/network/tcp_conn.h"
#include "brova/network/tcp_errors.h"
#include "brova/network/tcp_hooks.h"
#include "brova/network/tcp_listener.h"

namespace {

using namespace brova::network;
using brova::Bytes;
using brova::Error;
using brova::Is;
using brova::Result;
using nettest::Ed;
using nettest::TestMsg;

using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.1 whose accepted connections queue up for the test.
class Server {
 public:
  // Port 0 lets the system pick a free port, which Port() and Addr() then read back from the
  // listener. The thread starts in the constructor's body, when mu_, cv_ and accepted_ already
  // exist for the callback to use.
  Server() : pool_(std::make_shared<IoPool>(2)) {
    auto l = NewTCPListenerWithListenAddr(Address("tcp://127.0.0.1:0"), Ed(), "127.0.0.1:0", pool_);
    // Thrown before loop_ starts, so no thread is left to join; the destructor does not run for a
    // half-built Server.
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    loop_ = std::thread([this] {
      (void)listener_->Listen([this](std::shared_ptr<Conn> c) {  // ends with Stop
        // The callback runs outside the test's thread, so the queue it shares with Next() is
        // guarded by mu_.
        std::lock_guard hold(mu_);
        accepted_.push_back(std::static_pointer_cast<TCPConn>(c));
        cv_.notify_all();
      });
    });
    // Listen runs on its own thread, so wait until the listener reports it before a test goes on.
    nettest::WaitUntil([this] { return listener_->Listening(); });
  }
  ~Server() {
    (void)listener_->Stop();  // teardown: the test has checked what it needed
    // Join only after Stop, which makes Listen return. It must happen here, before the members the
    // callback uses are destroyed; destroying a joinable std::thread would also end the process.
    loop_.join();
  }
  int Port() const { return std::stoi(listener_->Address().Port()); }
  Address Addr() const { return listener_->Address(); }
  // Hands out accepted connections oldest first, waiting up to 10 seconds for one. It returns
  // nullptr when none came, so callers check the result before using it.
  std::shared_ptr<TCPConn> Next() {
    std::unique_lock hold(mu_);
    // The predicate is tested before waiting, so a connection accepted before this call is not
    // missed, and a spurious wake-up does not end the wait.
    cv_.wait_for(hold, std::chrono::seconds(10), [&] { return !accepted_.empty(); });
    if (accepted_.empty()) return nullptr;
    auto c = accepted_.front();
    accepted_.pop_front();
    return c;
  }
  const std::shared_ptr<IoPool>& Pool() const { return pool_; }

 private:
  // Shared with the clients that Pair() dials. Declared before listener_, so this reference is
  // released after the listener is gone.
  std::shared_ptr<IoPool> pool_;
  std::unique_ptr<TCPListener> listener_;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Accepted but not yet taken by Next(); guarded by mu_.
  std::deque<std::shared_ptr<TCPConn>> accepted_;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own Server,
// port and empty queue.
class TcpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nettest::TestMsgType(); }

  // A connected pair: client dialled, server side accepted.
  std::pair<std::shared_ptr<TCPConn>, std::shared_ptr<TCPConn>> Pair() {
    auto client = NewTCPConn(server_.Addr(), Ed(), server_.Pool());
    if (!client) ADD_FAILURE() << client.error().Message();
    // Next() returns the oldest queued connection, so the two ends match only if no earlier
    // connection is still waiting in the queue.
    return {*client, server_.Next()};
  }

  // Destroyed with the fixture, after the test body has released its own connections.
  Server server_;
};

TEST_F(TcpTest, FramesAndCountsIncludeTheLengthPrefix) {
  auto [client, accepted] = Pair();
  ASSERT_NE(accepted, nullptr);
  const TestMsg msg{"hello", Bytes(1000, 7)};
  // The expected size comes from encoding the message separately, not from what the connection
  // reports.
  const size_t envelope = nettest::Envelope(msg).size();

  Sent sent = client->Send(ToMessage(msg));
  ASSERT_FALSE(sent.error) << sent.error.Message();
  // Four bytes of length field precede the envelope; the result of Send and the running total Tx()
  // both include them.
  EXPECT_EQ(sent.bytes, 4 + envelope);
  EXPECT_EQ(client->Tx(), 4 + envelope);

  Result<Envelope> got = accepted->Receive();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->MsgType, nettest::TestMsgType());
  EXPECT_EQ(got->Size, envelope);  // the body, without the length field
  EXPECT_EQ(got->Msg.As<TestMsg>()->Text, "hello");
  EXPECT_EQ(got->Msg.As<TestMsg>()->Data, msg.Data);
  EXPECT_EQ(accepted->Rx(), 4 + envelope);

  // Addresses and type.
  EXPECT_EQ(client->Type(), "tcp");
  EXPECT_EQ(client->Remote(), Address("127.0.0.1:" + std::to_string(server_.Port())));
  EXPECT_EQ(accepted->Local(), Address("tcp://127.0.0.1:" + std::to_string(server_.Port())));
  EXPECT_EQ(accepted->Remote(), Address(client->Local().NetworkAddress()));
}

// Four threads share one connection. Each message names its sender and index, as in "3/17", and
// its data is derived from both, so bytes mixed in from another frame would show up as a decoding
// error or a mismatch.
TEST_F(TcpTest, ConcurrentSendersNeverInterleaveFrames) {
  auto [client, accepted] = Pair();
  ASSERT_NE(accepted, nullptr);
  constexpr int kSenders = 4, kEach = 200;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // The size (i * 997) % 100000 starts at 0, reaches 99700 at i = 100 and wraps to 697 at i =
      // 101, so small and large frames alternate between senders.
      for (int i = 0; i < kEach; ++i) {
        // Sizes that straddle the read-ahead buffer.
        TestMsg m{std::to_string(s) + "/" + std::to_string(i), Bytes((i * 997) % 100000, uint8_t(s))};
        Sent sent = client->Send(ToMessage(m));
        // A fatal assertion inside the lambda returns from that sender only, not from the test.
        ASSERT_FALSE(sent.error) << sent.error.Message();
      }
    });
  }
  std::vector<int> next(kSenders, 0);
  // Reads while the senders are still running. Together they send about 40 MB, far more than
  // socket buffers usually hold, so joining them first would leave them blocked in Send.
  for (int n = 0; n < kSenders * kEach; ++n) {
    Result<Envelope> got = accepted->Receive();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto m = got->Msg.As<TestMsg>();
    // std::stoi stops at the slash, so "3/17" gives 3 here and the substring after the slash gives
    // 17.
    const int s = std::stoi(m->Text);
    const int i = std::stoi(m->Text.substr(m->Text.find('/') + 1));
    // Only the order within one sender is fixed; messages of different senders may arrive in any
    // mix.
    EXPECT_EQ(i, next[s]++);  // each sender's messages in its order
    EXPECT_EQ(m->Data, Bytes((i * 997) % 100000, uint8_t(s)));
  }
  for (auto& t : senders) t.join();
  // Every frame has been read by now, so both totals cover the same 800 frames, length fields
  // included.
  EXPECT_EQ(client->Tx(), accepted->Rx());
}

TEST_F(TcpTest, FrameAtTheLimitIsReceived) {
  auto [client, accepted] = Pair();
  ASSERT_NE(accepted, nullptr);
  // 16 ID bytes, 1 key byte, 4 length bytes and the data make exactly the limit.
  TestMsg msg{"", Bytes(kMaxPacketSize - 16 - 1 - 4 - 2, 1)};
  // Guards the arithmetic above: if the encoding changed size, the test would stop here instead of
  // quietly checking a frame that is not at the limit.
  ASSERT_EQ(nettest::Envelope(msg).size(), kMaxPacketSize);
  // Sent from a second thread because a frame this large may not fit the socket buffers, and Send
  // could then wait for the Receive below.
  std::thread send([&] { EXPECT_FALSE(client->Send(ToMessage(msg)).error); });
  Result<Envelope> got = accepted->Receive();
  // Joined before the assertion, which could otherwise leave the test with a thread still
  // joinable.
  send.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Size, kMaxPacketSize);
  EXPECT_EQ(accepted->Rx(), 4 + uint64_t(kMaxPacketSize));
}

// The limit itself is accepted by the test above; one byte more is refused on the length field
// alone, with the four body bytes left unread.
TEST_F(TcpTest, OversizedAnnouncementClosesTheConnection) {
  VIMO_REQUIRE_TOOL(nettest::RawPeerPython());
  // The sender does not check the limit; the raw peer announces one byte more than it.
  nettest::RawPeerTask peer("127.0.0.1", server_.Port(),
                            {"len:10485761", "raw:01020304", "wait-close:10"});
  auto accepted = server_.Next();
  ASSERT_NE(accepted, nullptr);
  Result<Envelope> got = accepted->Receive();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "receiving: " + std::string(accepted->Remote()) +
                                       " sends too big packet: 10485761>10485760");
  // Nothing is counted for a refused announcement, not even its four length bytes.
  EXPECT_EQ(accepted->Rx(), 0u);
  // The stream cannot be trusted after an unread body: it ends here.
  EXPECT_EQ(peer.Output(), "closed\n");
  Result<Envelope> next = accepted->Receive();
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(Is(next.error(), ErrClosed)) << next.error().Message();
}

// Unlike an oversized frame, an empty one is consumed whole: the stream then stands at the next
// length field, so only this one Receive fails.
TEST_F(TcpTest, ZeroLengthFrameFailsDecodingAndTheStreamGoesOn) {
  VIMO_REQUIRE_TOOL(nettest::RawPeerPython());
  const Bytes good = nettest::Envelope(TestMsg{"after", {}});
  nettest::RawPeerTask peer("127.0.0.1", server_.Port(),
                            {"frame:", "frame:" + nettest::Hex(good), "hold"});
  auto accepted = server_.Next();
  ASSERT_NE(accepted, nullptr);
  Result<Envelope> empty = accepted->Receive();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "buffer read: EOF");  // the envelope decoder's
  EXPECT_FALSE(Is(empty.error(), ErrEOF));                 // not the connection's end
  // The length field counts even though decoding failed: 4 + 0 bytes.
  EXPECT_EQ(accepted->Rx(), 4u);
  Result<Envelope> after = accepted->Receive();
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->Msg.As<TestMsg>()->Text, "after");
}

TEST_F(TcpTest, PeerClosingIsEOF) {
  VIMO_REQUIRE_TOOL(nettest::RawPeerPython());
  // The error text tells where the stream ended: "buffer read" inside the length field, "reading"
  // inside the body. A partial length field counts as 0, a partial body counts in full: 4 + 10 =
  // 14. The raw commands take hex digits, so each string of 70000 digits is 35000 bytes and the
  // two together make 70000.
  struct Case {
    std::vector<std::string> cmds;
    std::string text;
    uint64_t rx;
  } cases[] = {
      {{"close"}, "receiving: buffer read: EOF", 0},
      {{"raw:0000"}, "receiving: buffer read: EOF", 0},  // half a length field
      {{"len:100", "raw:00112233445566778899"}, "receiving: reading: EOF", 14},
      // A large announcement is read in growing steps: the bytes of two steps still count.
      {{"len:10485760", "raw:" + std::string(70000, 'a'), "raw:" + std::string(70000, 'b')},
       "receiving: reading: EOF",
       4 + 70000},
  };
  for (const Case& c : cases) {
    nettest::RawPeerTask peer("127.0.0.1", server_.Port(), c.cmds);
    auto accepted = server_.Next();
    ASSERT_NE(accepted, nullptr);
    Result<Envelope> got = accepted->Receive();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.text);
    // The cause must still be found under the prefixes that the message has gathered.
    EXPECT_TRUE(Is(got.error(), ErrEOF));
    EXPECT_EQ(accepted->Rx(), c.rx);
  }
}

TEST_F(TcpTest, SilentPeerTimesOut) {
  auto [client, accepted] = Pair();
  ASSERT_NE(accepted, nullptr);
  // The time-out is a global setting, not one of the connection. It is put back before the first
  // assertion that could leave the test, so a failure here does not pass 200 ms on to later tests.
  const auto saved = Timeout();
  SetTimeout(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  Result<Envelope> got = accepted->Receive();
  const auto took = Clock::now() - start;
  SetTimeout(saved);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrTimeout)) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "receiving: buffer read: Timeout Error");
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(60));  // the setting, not the default half hour
}

TEST_F(TcpTest, CloseEndsABlockedReceiveAndLaterCalls) {
  auto [client, accepted] = Pair();
  ASSERT_NE(accepted, nullptr);
  // Taken on the test's own thread, the one that calls Receive below, so that the closer knows
  // which thread to watch.
  const pid_t receiver = nettest::ThreadID();
  std::thread closer([&] {
    EXPECT_TRUE(nettest::WaitBlocked(receiver));  // the Receive below waits for data
    EXPECT_FALSE(accepted->Close());
  });
  // Close comes from another thread while this call is waiting, and must surface as ErrClosed
  // rather than as a cancellation or an end of stream.
  Result<Envelope> got = accepted->Receive();
  closer.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrClosed)) << got.error().Message();

  // Closing twice is reported as an error, unlike stopping a listener twice.
  Error again = accepted->Close();
  EXPECT_EQ(again.Message(), "closing: Connection Closed");
  EXPECT_TRUE(Is(again, ErrClosed));

  Sent sent = accepted->Send(ToMessage(TestMsg{"late", {}}));
  EXPECT_EQ(sent.bytes, 0u);
  // rfind with position 0 is a starts-with test; the text after the prefix is left open.
  EXPECT_EQ(sent.error.Message().rfind("sending: buffer write: ", 0), 0u) << sent.error.Message();
  EXPECT_EQ(accepted->Tx(), 0u);

  // The other side sees the end of the stream.
  Result<Envelope> eof = client->Receive();
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(Is(eof.error(), ErrEOF)) << eof.error().Message();
}

// Marshalling fails before anything is written, so neither the result nor Tx() counts a byte. The
// two spaces in the expected prefix are part of the message.
TEST_F(TcpTest, UnregisteredMessageIsNotSent) {
  auto [client, accepted] = Pair();
  Sent sent = client->Send(ToMessage(nettest::Unregistered{"x"}));
  EXPECT_EQ(sent.bytes, 0u);
  const std::string text = sent.error.Message();
  EXPECT_EQ(text.rfind("Error marshaling  message: type of message ", 0), 0u) << text;
  EXPECT_NE(text.find("Unregistered not registered to the network library"), std::string::npos)
      << text;
  EXPECT_EQ(client->Tx(), 0u);
}

TEST(TcpErrors, Mapping) {
  namespace ae = boost::asio::error;
  const struct {
    boost::system::error_code ec;
    const Error* want;
    // How many "Unknown error caught: " entries the mapping must log. ErrUnknown alone does not
    // decide it: connection_reset logs one, the generic error code none.
    int lines;
  } cases[] = {
      {ae::bad_descriptor, &ErrClosed, 0},
      {ae::broken_pipe, &ErrClosed, 0},
      {ae::operation_aborted, &ErrCanceled, 0},
      {ae::eof, &ErrEOF, 0},
      {ae::timed_out, &ErrTimeout, 0},
      {ae::connection_reset, &ErrUnknown, 1},  // a network error that is not a time-out
      {boost::system::error_code(1, boost::system::generic_category()), &ErrUnknown, 0},
  };
  nettest::Capture log;
  for (const auto& c : cases) {
    // Emptied for each case, so the count below belongs to this error code alone.
    log->Clear();
    Error got = HandleError(c.ec);
    EXPECT_TRUE(got.Same(*c.want)) << c.ec.message() << " -> " << got.Message();
    EXPECT_EQ(log->Count("Unknown error caught: "), c.lines) << c.ec.message();
  }
  // These texts also end the wrapped messages checked elsewhere, such as "closing: Connection
  // Closed".
  EXPECT_EQ(ErrClosed.Message(), "Connection Closed");
  EXPECT_EQ(ErrEOF.Message(), "EOF");
  EXPECT_EQ(ErrCanceled.Message(), "Operation Canceled");
  EXPECT_EQ(ErrTimeout.Message(), "Timeout Error");
  EXPECT_EQ(ErrUnknown.Message(), "Unknown Error");
}

TEST(TcpListener, ListenAddress) {
  const Address a("tcp://192.0.2.1:700");
  // With no listen address, only the port of the address is used, which leaves the host open. A
  // host alone borrows that port, and a full host:port replaces both.
  EXPECT_EQ(GetListenAddress(a, "").value(), ":700");
  EXPECT_EQ(GetListenAddress(a, "127.0.0.1").value(), "127.0.0.1:700");
  EXPECT_EQ(GetListenAddress(a, "10.0.0.5:900").value(), "10.0.0.5:900");
  // Half a pair is refused: a port without a host, or a host with a colon but no port.
  EXPECT_EQ(GetListenAddress(a, ":900").error().Message(),
            "Invalid combination of 'addr' (192.0.2.1:700) and 'listenAddr' (:900)");
  EXPECT_EQ(GetListenAddress(a, "10.0.0.5:").error().Message(),
            "Invalid combination of 'addr' (192.0.2.1:700) and 'listenAddr' (10.0.0.5:)");
  EXPECT_EQ(GetListenAddress(Address("tcp://192.0.2.1"), "").error().Message(),
            "invalid address: address : missing port in address");
}

TEST(TcpListener, RefusedAddresses) {
  auto pool = std::make_shared<IoPool>(1);
  auto local = NewTCPListenerWithListenAddr(Address("local://node:1"), Ed(), "", pool);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().Message(), "TCPListener can only listen on TCP and TLS addresses");

  auto bad = NewTCPListenerWithListenAddr(Address("tcp://127.0.0.1:1"), Ed(), ":900", pool);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("listener: Invalid combination", 0), 0u);

  // A port already taken fails after three attempts, 20 ms apart.
  auto first = NewTCPListenerWithListenAddr(Address("tcp://127.0.0.1:0"), Ed(), "127.0.0.1:0", pool);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string taken = (*first)->Address().NetworkAddress();
  const auto start = Clock::now();
  auto second = NewTCPListenerWithListenAddr(Address("tcp://" + taken), Ed(), taken, pool);
  ASSERT_FALSE(second.has_value());
  // Three attempts have two pauses between them: 2 x 20 ms.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(second.error().Message().rfind("Error opening listener: listen tcp " + taken + ": ", 0), 0u)
      << second.error().Message();
}

TEST(TcpListener, LifeCycle) {
  auto pool = std::make_shared<IoPool>(1);
  auto made = NewTCPListenerWithListenAddr(Address("tcp://127.0.0.1:0"), Ed(), "127.0.0.1:0", pool);
  ASSERT_TRUE(made.has_value());
  TCPListener& l = **made;
  // Read while the listener is still open; it is dialled again after Stop.
  const Address bound = l.Address();
  EXPECT_EQ(bound.ConnType(), "tcp");
  EXPECT_EQ(bound.Host(), "127.0.0.1");
  EXPECT_NE(bound.Port(), "0");
  // Construction already binds the port, but Listening() turns true only once Listen runs.
  EXPECT_FALSE(l.Listening());

  // Stop before Listen returns at once; Listen afterwards returns at once, accepting nothing.
  const auto start = Clock::now();
  EXPECT_FALSE(l.Stop());
  // Stopping again is not an error.
  EXPECT_FALSE(l.Stop());
  std::atomic<int> calls{0};
  EXPECT_FALSE(l.Listen([&](std::shared_ptr<Conn>) { ++calls; }));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(l.Listening());
  // The port no longer accepts connections after Stop, so dialling the address that was bound
  // fails.
  auto refused = NewTCPConn(bound, Ed(), pool);
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(calls, 0);
}

TEST(TcpListener, StopEndsARunningAcceptLoop) {
  auto pool = std::make_shared<IoPool>(1);
  auto made = NewTCPListenerWithListenAddr(Address("tcp://127.0.0.1:0"), Ed(), "127.0.0.1:0", pool);
  ASSERT_TRUE(made.has_value());
  TCPListener& l = **made;
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    EXPECT_FALSE(l.Listen([&](std::shared_ptr<Conn> c) {
      ++calls;
      (void)c->Close();  // teardown: the test has checked what it needed
    }));
    // Set only after Listen has returned, so the test can tell a running accept loop from a
    // finished one.
    returned = true;
  });
  ASSERT_TRUE(nettest::WaitUntil([&] { return l.Listening(); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(NewTCPConn(l.Address(), Ed(), pool).has_value());
  // A successful dial does not mean the callback has run yet, so wait for the count before
  // stopping.
  ASSERT_TRUE(nettest::WaitUntil([&] { return calls == 3; }));
  // Handling connections, and closing them in the callback, does not end the loop; only the Stop
  // below does.
  EXPECT_FALSE(returned);
  EXPECT_FALSE(l.Stop());
  loop.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(l.Listening());
}

TEST(TcpDial, ClosedPortFailsAfterThreeAttempts) {
  auto pool = std::make_shared<IoPool>(1);
  const int port = nettest::FreePort("127.0.0.1");
  const Address target("tcp://127.0.0.1:" + std::to_string(port));
  const auto start = Clock::now();
  auto conn = NewTCPConn(target, Ed(), pool);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(),
            "dial: dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_GE(took, std::chrono::milliseconds(40));  // two pauses of 20 ms
  // Far above the two pauses, yet low enough to show that a refused dial does not wait long.
  EXPECT_LT(took, std::chrono::milliseconds(900));

  // Every attempt passes through the dial hook, within the dial time-out.
  std::vector<Clock::time_point> attempts;
  // The hook replaces the real dial and captures local variables by reference, so it must not
  // outlive this test.
  SetDialHook([&](boost::asio::io_context&, Clock::time_point deadline, std::string_view network,
                  std::string_view address) -> Result<Socket> {
    attempts.push_back(Clock::now());
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(address, target.NetworkAddress());
    // The deadline is fixed before the hook runs, so the time left can be at most the full
    // time-out.
    EXPECT_LE(deadline - Clock::now(), kDialTimeout);
    return brova::Fail(Error::New("hooked"));
  });
  auto hooked = NewTCPConn(target, Ed(), pool);
  // Removed before the assertions, since a failing one would leave the test with the hook still
  // pointing at its locals.
  SetDialHook(nullptr);
  ASSERT_FALSE(hooked.has_value());
  // An error from the hook gets the same "dial: " prefix as a real one.
  EXPECT_EQ(hooked.error().Message(), "dial: hooked");
  ASSERT_EQ(attempts.size(), 3u);
  // Measured from the start of one attempt to the start of the next; the hook fails at once, so
  // the gap is practically the pause alone.
  EXPECT_GE(attempts[1] - attempts[0], std::chrono::milliseconds(20));
  EXPECT_GE(attempts[2] - attempts[1], std::chrono::milliseconds(20));
}

}  // namespace
