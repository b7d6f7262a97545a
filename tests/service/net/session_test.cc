// Framed TCP sessions on real loopback sockets: the handshake that proves both DIDs (between
// two processes, against forged, replayed and reflected proofs, and against an independent
// BLS implementation under Node), the frame limits, the first bytes that pick HTTP or the
// relay, the region gate, the send queue and reads on a driven clock.
#include "service/net/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "bn256/scalar.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/clock.h"
#include "brova/base/hex.h"
#include "brova/network/tcp_errors.h"
#include "service/net/handshake.h"
#include "service/net/stream_errors.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"
#include "session_test_util.h"
#include "utils/bls.h"

namespace {

using namespace service::net;
using std::chrono::milliseconds;
using std::chrono::seconds;
using sesstest::Key;
using sesstest::KeysOf;
using sesstest::ServerOptions;

// An upper bound for steps that should finish at once on loopback, so a stuck peer fails a test
// instead of hanging it.
constexpr Duration kWait = seconds(5);

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(ByteView b) { return std::string(b.begin(), b.end()); }

// The first line of the founders' key fixture: "<scalar hex> <did>".
std::pair<std::string, std::string> FixtureKey() {
  // Extraction stops at white space, so the first two words of the file are read and further lines
  // are ignored.
  std::ifstream in(VIMO_FIXTURES "/testnet/founder_keys.txt");
  std::string scalar, did;
  in >> scalar >> did;
  return {scalar, did};
}

std::shared_ptr<const utils::BlsSign> FixtureSigner() {
  // Rebuilds the key pair from the stored scalar, so that its DID can be compared with the one
  // written next to it in the fixture.
  auto bytes = brova::HexDecode(FixtureKey().first);
  const brova::Bn256KeyPair kp = brova::Bn256()->KeyPairOf(bn256::Scalar::FromBytes(*bytes));
  return std::make_shared<const utils::BlsSign>(kp);
}

// A server whose handler echoes every frame until the session ends, and remembers who came.
class EchoServer {
 public:
  explicit EchoServer(std::shared_ptr<const utils::BlsSign> key, RegionGate gate = {},
                      SessionServer::Options extra = {}) {
    // These three are written over whatever the caller put in extra, which therefore serves for
    // the other options, such as onHTTP and onRelay.
    extra.localID = key->DID();
    extra.keys = KeysOf(key);
    extra.gate = std::move(gate);
    auto s = SessionServer::Listen("127.0.0.2:0", std::move(extra), [this](const SessionPtr& s) {
      {
        // The handler runs for admitted sessions, so a DID in this list means that the handshake
        // was completed, not merely that someone connected.
        std::lock_guard l(mu_);
        peers_.push_back(s->RemoteID);
        cv_.notify_all();
      }
      // Any failed receive ends the loop, including five seconds of silence. Send returns an error
      // that is true on failure, hence the break.
      while (auto frame = s->Recv(kWait)) {
        if (s->Send(*frame, kWait)) break;
      }
    });
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  std::string address() const { return server_->address(); }
  std::vector<std::string> Peers(size_t n = 0) {
    std::unique_lock l(mu_);
    // Dial can return before the handler thread has noted the peer, so a test that expects n names
    // waits for them. On timeout the shorter list is returned and the comparison fails. With n = 0
    // there is no wait.
    cv_.wait_for(l, kWait, [&] { return peers_.size() >= n; });
    return peers_;
  }
  SessionServer& server() { return *server_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> peers_;
  // Declared last and so destroyed first, while the mutex, condition and list that its handler
  // uses still exist.
  std::unique_ptr<SessionServer> server_;
};

// A dialer that writes the handshake frames itself.
class RawDialer {
 public:
  explicit RawDialer(const std::string& address) {
    auto c = TcpStream::Connect(address, kWait);
    EXPECT_TRUE(c) << c.error().Message();
    conn = std::move(*c);
  }
  // Adds the length prefix, whereas Raw sends bytes as they are and can therefore carry a wrong
  // length. A failed ASSERT here leaves this helper but not the calling test.
  void Frame(std::string_view text) { ASSERT_FALSE(writeFramed(*conn, AsBytes(text), kWait)); }
  void Raw(ByteView bytes) { ASSERT_FALSE(conn->WriteAll(bytes, kWait)); }
  brova::Result<std::string> Read() {
    auto f = readFramed(*conn, kWait);
    if (!f) return brova::Fail(f.error());
    return S(*f);
  }
  // The server closed without another byte (a reset where it left bytes unread).
  void ExpectClosedUnanswered() {
    // Closing a TCP socket with unread input can send a reset instead of an orderly end, so both
    // are accepted. A timeout is not: a server that merely keeps silent and holds the connection
    // open fails this check.
    std::array<uint8_t, 1> byte;
    brova::Error e = conn->ReadExactly(byte, kWait);
    ASSERT_TRUE(e) << "answered";
    EXPECT_TRUE(e.Is(brova::network::ErrEOF) || e.Message().ends_with("Connection reset by peer"))
        << e.Message();
  }

  std::unique_ptr<TcpStream> conn;
};

// The frames of one handshake as a raw dialer sees them.
struct Exchange {
  // nD is the dialer's challenge and nS the server's. Both go into each side's proof, so a
  // signature is tied to one handshake.
  std::string nD, nS, serverDID, serverSig;
};

// Frames 1 to 4 with `claim` as the dialer's DID and `nonce` as its challenge.
Exchange Open(RawDialer& d, std::string_view claim, const std::string& nonce = NewNonce()) {
  // Both of the dialer's frames are written before anything is read; the server then sends its
  // challenge and its proof. The dialer's own proof is left to the caller, which is where the
  // tests diverge. After a failed read the fields not yet filled stay empty.
  Exchange x;
  x.nD = nonce;
  d.Frame(claim);
  d.Frame(std::string(kChallengeTag) + nonce);
  auto challenge = d.Read();
  EXPECT_TRUE(challenge) << challenge.error().Message();
  if (!challenge) return x;
  EXPECT_TRUE(challenge->starts_with(kChallengeTag)) << *challenge;
  x.nS = challenge->substr(kChallengeTag.size());
  auto proof = d.Read();
  EXPECT_TRUE(proof) << proof.error().Message();
  if (!proof) return x;
  // The proof frame is the DID, one blank and the signature in hex; the split is at the first
  // blank.
  const size_t blank = proof->find(' ');
  x.serverDID = proof->substr(0, blank);
  x.serverSig = proof->substr(blank + 1);
  return x;
}

std::string SignHex(const utils::BlsSign& key, const Bytes& msg) {
  return brova::HexEncode(*key.Sign(msg));
}

// ---- two processes ----

// A session server in its own process: prints "listening <address>", then "peer <DID>" for
// every admitted session, and echoes its frames.
VIMO_CHILD(session_server) {
  // The number picks the key, and the parent calls Key with the same number to know the child's
  // DID without being told.
  auto key = Key(std::stoull(args.at(0)));
  std::mutex mu;
  auto server = SessionServer::Listen(
      "127.0.0.2:0", ServerOptions(key), [&](const SessionPtr& s) {
        {
          std::lock_guard l(mu);
          std::printf("peer %s\n", s->RemoteID.c_str());
          // Output to a pipe is buffered in blocks, so without the flush the parent would wait for
          // a line that is still held in this process.
          std::fflush(stdout);
        }
        while (auto frame = s->Recv(kWait)) {
          if (s->Send(*frame, kWait)) break;
        }
      });
  if (!server) {
    std::printf("failed %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*server)->address().c_str());
  std::fflush(stdout);
  // The handlers do the work while this thread sleeps. The limit also ends the child by itself if
  // nobody stops it sooner.
  std::this_thread::sleep_for(seconds(60));
  return 0;
}

std::string ListeningAddress(testutil::ChildProcess& child) {
  // Longer than kWait because it includes the start of a process. The 10 cut off below is the
  // length of "listening " with its blank.
  auto line = child.ReadLine(milliseconds(20000));
  EXPECT_TRUE(line && line->starts_with("listening ")) << child.Output();
  return line ? line->substr(10) : "";
}

TEST(SessionHandshake, BothProcessesHoldTheOthersProvenDID) {
  testutil::ChildProcess child("session_server", {"1"});
  const std::string address = ListeningAddress(child);
  auto server = Key(1), dialer = Key(2);
  // The arguments are the claimed DID, the address, the time limit, the DID expected of the server
  // and the signing keys. Claim and key are separate, which is what lets the forged dials below
  // disagree with themselves.
  auto s = Dial(dialer->DID(), address, kWait, server->DID(), KeysOf(dialer));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->RemoteID, server->DID());
  EXPECT_EQ((*s)->LocalID, dialer->DID());
  EXPECT_EQ((*s)->RemoteIP(), "127.0.0.2");
  // The child's line is the server's view of the same session, so both directions of the proof are
  // checked.
  auto line = child.ReadLine(milliseconds(10000));
  ASSERT_TRUE(line) << child.Output();
  EXPECT_EQ(*line, "peer " + dialer->DID());
  // Session frames follow the handshake on the same connection.
  ASSERT_FALSE((*s)->Send(B(R"({"type":"ping"})"), kWait));
  auto echo = (*s)->Recv(kWait);
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(S(*echo), R"({"type":"ping"})");

  // A dialer that claims key 2's DID but signs with key 9 is closed after its proof, unanswered;
  // the server admits nobody for it.
  auto forged = Dial(dialer->DID(), address, kWait, server->DID(), KeysOf(Key(9)));
  ASSERT_FALSE(forged);
  // The dial gets as far as waiting for the server's final frame, which does not come because the
  // proof was rejected.
  EXPECT_TRUE(forged.error().Message().starts_with("handshake recv: ")) << forged.error().Message();
  // An honest dial follows so that the absence of a line can be tested: had the forged one been
  // admitted, its line would be read before that of key 5.
  auto next = Dial(Key(5)->DID(), address, kWait, server->DID(), KeysOf(Key(5)));
  ASSERT_TRUE(next) << next.error().Message();
  line = child.ReadLine(milliseconds(10000));
  ASSERT_TRUE(line) << child.Output();
  EXPECT_EQ(*line, "peer " + Key(5)->DID());
}

TEST(SessionHandshake, AServerProvingAnotherDIDFailsTheDial) {
  testutil::ChildProcess child("session_server", {"3"});
  const std::string address = ListeningAddress(child);
  auto dialer = Key(2);
  const std::string expected = Key(4)->DID();
  // The server honestly proves key 3, so the signature holds and the dial fails on the comparison
  // with the expected DID alone.
  auto s = Dial(dialer->DID(), address, kWait, expected, KeysOf(dialer));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "peer ID mismatch: expected " + expected + ", got " + Key(3)->DID());
  // Callers can test for this sentinel instead of matching the text, which contains both DIDs.
  EXPECT_TRUE(s.error().Is(ErrPeerMismatch()));
  // An empty expectation (a seed dial) takes whatever DID is proven.
  auto any = Dial(dialer->DID(), address, kWait, "", KeysOf(dialer));
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_EQ((*any)->RemoteID, Key(3)->DID());
}

// ---- forged proofs ----

TEST(SessionHandshake, AServerThatCannotSignForItsDIDIsNotBelieved) {
  // Claims key 5's DID, signs with key 6.
  auto impostor = Key(6);
  SessionServer::Options o = ServerOptions(impostor);
  // Changed after ServerOptions has filled in the signer, so claim and key come apart: the DID of
  // key 5 with signatures by key 6.
  o.localID = Key(5)->DID();
  auto server = SessionServer::Listen("127.0.0.2:0", o, [](const SessionPtr&) {});
  ASSERT_TRUE(server) << server.error().Message();
  auto dialer = Key(2);
  // The expected DID is empty, so a mismatch cannot be what fails here; it has to be the
  // signature.
  auto s = Dial(dialer->DID(), (*server)->address(), kWait, "", KeysOf(dialer));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("handshake proof: ")) << s.error().Message();
}

TEST(SessionHandshake, ForgedReplayedAndReflectedProofsAreClosedUnanswered) {
  auto serverKey = Key(7), dialer = Key(8), other = Key(9);
  EchoServer server(serverKey);
  const std::string did = dialer->DID();
  const auto honest = [&](const Exchange& x) {
    // The signed message holds the signer's role, the other side's nonce, its own nonce, its own
    // DID and the other side's DID, in that order. The server's proof is the mirror image of this
    // one.
    return SignHex(*dialer, ProofMessage("dialer", x.nS, x.nD, did, x.serverDID));
  };

  // An honest handshake first: its frames are replayed below.
  std::string oldNonce = NewNonce(), oldAnswer;
  {
    RawDialer d(server.address());
    const Exchange x = Open(d, did, oldNonce);
    // The verifier returns an error, so false means that the signature holds. The nonces and DIDs
    // are swapped compared with the dialer's message.
    EXPECT_FALSE(utils::VerifyStrofPublic(
        x.serverDID, ProofMessage("server", x.nD, x.nS, x.serverDID, did),
        *brova::HexDecode(x.serverSig)));
    oldAnswer = honest(x);
    d.Frame(oldAnswer);
    auto last = d.Read();
    ASSERT_TRUE(last) << last.error().Message();
    // The server's DID as the closing frame tells the dialer that it has been admitted.
    EXPECT_EQ(*last, serverKey->DID());
  }

  struct Case {
    const char* name;
    std::function<std::string(const Exchange&)> answer;
    std::string nonce;  // the dialer's challenge; empty: a fresh one
  };
  // Each answer departs from the honest one in one respect. The replay reuses the dialer's old
  // nonce as well, so the one thing that spoils the old signature is the server's new nonce. The
  // reflected proof is a valid signature, but by the server and for the server's role. The non-hex
  // text has the right length, so it gets past a length check.
  const std::vector<Case> cases = {
      {"signed with another key", [&](const Exchange& x) {
         return SignHex(*other, ProofMessage("dialer", x.nS, x.nD, did, x.serverDID));
       }, ""},
      {"replayed from the earlier handshake", [&](const Exchange&) { return oldAnswer; },
       oldNonce},
      {"over the nonce alone", [&](const Exchange& x) { return SignHex(*dialer, B(x.nS)); }, ""},
      {"over the prefix and the nonce",
       [&](const Exchange& x) {
         return SignHex(*dialer, B(std::string(kSessionProofPrefix) + x.nS));
       }, ""},
      {"the server's own proof reflected", [&](const Exchange& x) { return x.serverSig; }, ""},
      {"in the server's role",
       [&](const Exchange& x) {
         return SignHex(*dialer, ProofMessage("server", x.nS, x.nD, did, x.serverDID));
       }, ""},
      {"not hex", [&](const Exchange&) { return std::string(kProofHex, 'z'); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDialer d(server.address());
    // The nonce is generated per connection unless the case brings its own, as the replay does.
    const Exchange x = c.nonce.empty() ? Open(d, did) : Open(d, did, c.nonce);
    d.Frame(c.answer(x));
    d.ExpectClosedUnanswered();
  }
  // Only the honest handshake was admitted.
  EXPECT_EQ(server.Peers(), std::vector<std::string>{did});
}

TEST(SessionHandshake, ADialerClaimingOneDIDAndSigningWithAnotherKeyFailsThroughDial) {
  auto serverKey = Key(10);
  EchoServer server(serverKey);
  // Dial's own code path with a signer that does not hold the claimed DID's key.
  auto s = Dial(Key(11)->DID(), server.address(), kWait, "", KeysOf(Key(12)));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("handshake recv: ")) << s.error().Message();
  EXPECT_TRUE(server.Peers().empty());
}

TEST(SessionHandshake, ADialerWithoutAKeyFails) {
  // The error names the key and not the connection, although no server was started for this
  // address.
  auto s = Dial(Key(2)->DID(), "127.0.0.2:1", kWait, "", SessionKeys{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "no key to sign with");
}

// ---- frames ----

TEST(SessionFrames, HandshakeFramesOfTheWrongLengthAreClosedUnanswered) {
  auto serverKey = Key(13);
  EchoServer server(serverKey);
  const size_t didLen = serverKey->DID().size();
  // The length prefix is four bytes, most significant first: 258 becomes 0, 0, 1, 2.
  const auto len = [](uint32_t n) {
    return Bytes{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::string did = Key(14)->DID();
  const auto frame = [&](std::string_view text) {
    Bytes b = len(static_cast<uint32_t>(text.size()));
    b.reserve(b.size() + text.size());
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  const std::vector<Case> cases = {
      {"a DID frame of length 0", len(0)},
      {"a DID frame one byte longer than the server's DID",
       [&] {
         // The prefix is truthful and all announced bytes follow, so the refusal is due to the
         // size itself: one byte beyond the length of the server's own DID.
         Bytes b = len(static_cast<uint32_t>(didLen + 1));
         b.resize(4 + didLen + 1, 'a');
         return b;
       }()},
      {"a challenge one byte short",
       [&] {
         Bytes b = frame(did);
         // The frame is well formed and its prefix matches its content; just the nonce inside
         // lacks its first digit.
         Bytes c = frame(std::string(kChallengeTag) + NewNonce().substr(1));
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }()},
      {"a challenge in upper case",
       [&] {
         Bytes b = frame(did);
         std::string n = NewNonce();
         // Length and tag stay right, so the case of the hex digits is the single difference.
         std::transform(n.begin(), n.end(), n.begin(), ::toupper);
         Bytes c = frame(std::string(kChallengeTag) + n);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }()},
      {"an unknown text instead of the challenge",
       [&] {
         Bytes b = frame(did);
         // Exactly as long as a real challenge, so the length does not give it away; the tag has
         // to be compared.
         Bytes c = frame(std::string(kChallengeTag.size() + kNonceHex, 'x'));
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDialer d(server.address());
    d.Raw(c.bytes);
    d.ExpectClosedUnanswered();
  }
  // A proof of another length is not read either.
  RawDialer d(server.address());
  Open(d, did);
  // Everything up to here is an honest handshake. Two more hex digits stand for one extra
  // signature byte.
  d.Frame(std::string(kProofHex + 2, 'a'));
  d.ExpectClosedUnanswered();
}

// Two ends of one loopback connection.
struct Pair {
  std::unique_ptr<TcpStream> a, b;
};

// Gets both ends of a connection by way of the relay path: a client whose first bytes are ECR1 has
// its raw socket handed to onRelay, which moves it into a stream of its own. That stream is not
// tied to the server, which ends when this function returns.
Pair Connected() {
  Pair p;
  // Declared before the server because the relay callback refers to them, possibly from another
  // thread; they must outlive it.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<TcpStream> accepted;
  SessionServer::Options o;
  o.onRelay = [&](boost::asio::ip::tcp::socket s) {
    std::lock_guard l(mu);
    accepted = std::make_unique<TcpStream>(std::move(s));
    cv.notify_all();
  };
  auto server = SessionServer::Listen("127.0.0.1:0", o, [](const SessionPtr&) {});
  EXPECT_TRUE(server);
  auto c = TcpStream::Connect((*server)->address(), kWait);
  EXPECT_TRUE(c);
  p.a = std::move(*c);
  EXPECT_FALSE(p.a->WriteAll(AsBytes("ECR1"), kWait));
  std::unique_lock l(mu);
  cv.wait_for(l, kWait, [&] { return accepted != nullptr; });
  p.b = std::move(accepted);
  std::array<uint8_t, 4> tag;
  // The relay receives the tag along with the socket, so it is read off here. Left in place, its
  // four bytes would be taken for the length of the first frame.
  EXPECT_FALSE(p.b->ReadExactly(tag, kWait));
  return p;
}

TEST(SessionFrames, TheTenMiBLimitHoldsForReadersAndWriters) {
  Pair p = Connected();
  ASSERT_TRUE(p.a && p.b);
  // Exactly the limit is read whole.
  const Bytes big(kMaxFrame, 0x5a);
  // Written from a second thread because 10 MiB does not fit in the socket buffers: on one thread
  // the write would block with nobody reading.
  std::thread writer([&] { EXPECT_FALSE(writeFramed(*p.a, big, seconds(20))); });
  std::vector<uint64_t> counted;
  SessionHooks hooks;
  hooks.noteNet = [&](bool out, ByteView, uint64_t wire) {
    if (!out) counted.push_back(wire);
  };
  auto got = readFramed(*p.b, seconds(20), hooks);
  writer.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), kMaxFrame);
  // The wire count includes the four-byte length prefix, 10485760 + 4 = 10485764, and a frame is
  // noted once, not per chunk.
  EXPECT_EQ(counted, std::vector<uint64_t>{kMaxFrame + 4});

  // One byte more is refused by the writer before anything leaves.
  bool noted = false;
  SessionHooks out;
  out.noteNet = [&](bool, ByteView, uint64_t) { noted = true; };
  brova::Error e = writeFramed(*p.a, Bytes(kMaxFrame + 1), kWait, out);
  EXPECT_EQ(e.Message(), "announced size 10485761 exceeds limit");
  EXPECT_FALSE(noted);
  std::array<uint8_t, 1> one;
  // The other end sees no byte for 200 ms, so not even the length prefix of the refused frame was
  // sent.
  brova::Error nothing = p.b->ReadExactly(one, milliseconds(200));
  EXPECT_TRUE(isTimeout(nothing)) << nothing.Message();

  // ... and by the reader when a peer announces it anyway.
  const uint32_t n = kMaxFrame + 1;
  // The prefix is written by hand because writeFramed would refuse it. No body follows: the reader
  // must give up on the announced size instead of waiting for data.
  ASSERT_FALSE(p.a->WriteAll(Bytes{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)},
                             kWait));
  auto refused = readFramed(*p.b, kWait);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "announced size 10485761 exceeds limit");
}

TEST(SessionFrames, ShortStreamsTimeoutsAndClose) {
  Pair p = Connected();
  ASSERT_TRUE(p.a && p.b);
  auto slow = readFramed(*p.b, milliseconds(50));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(isTimeout(slow.error())) << slow.error().Message();
  EXPECT_NE(slow.error().Message().find("i/o timeout"), std::string::npos);

  // Announces nine bytes and delivers two. An end in the middle of a frame is reported as an
  // unexpected end, not as a timeout or an ordinary one.
  ASSERT_FALSE(p.a->WriteAll(Bytes{0, 0, 0, 9, 'a', 'b'}, kWait));
  p.a->Close();
  auto cut = readFramed(*p.b, kWait);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrUnexpectedEOF())) << cut.error().Message();
  EXPECT_FALSE(isTimeout(cut.error()));

  // A read blocked in one task ends when another closes the stream.
  Pair q = Connected();
  ASSERT_TRUE(q.a && q.b);
  std::thread closer([&] {
    // Gives the read below time to block first. That read has ten seconds, so it is the close and
    // not its own deadline that ends it.
    std::this_thread::sleep_for(milliseconds(50));
    q.b->Close();
  });
  auto closed = readFramed(*q.b, seconds(10));
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(brova::network::ErrClosed)) << closed.error().Message();
  // A closed stream has no remote address left to report and gives an empty text.
  EXPECT_EQ(q.b->RemoteAddr(), "");
}

// On a driven clock a read waits for as long as the clock stands still: what arrives ends
// it, and only a move past its deadline times it out.
TEST(SessionFrames, ReadsOnADrivenClockTimeOutWhenItMoves) {
  brova::TestClock clock(brova::TestClock::kDefaultStart, std::chrono::microseconds(50));
  Pair p = Connected();
  ASSERT_TRUE(p.a && p.b);
  // Release takes the socket out of the first stream, so that the same connection can be read
  // under the driven clock.
  TcpStream b(p.b->Release(), clock);
  const brova::MonoTime start = clock.Mono();

  std::optional<brova::Result<Bytes>> got;
  std::thread reader([&] { got = readFramed(b, seconds(30)); });
  // Waits until the read has registered with the clock. Without this the bytes could arrive before
  // the read had begun to wait, and the test would not show a waiting read being woken.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  ASSERT_FALSE(p.a->WriteAll(Bytes{0, 0, 0, 2, 'h', 'i'}, kWait));
  reader.join();
  ASSERT_TRUE(got && *got) << got->error().Message();
  EXPECT_EQ(S(**got), "hi");
  // A finished read must take its deadline off the clock; a leftover would confuse the
  // AwaitWaiters and Step calls below.
  EXPECT_EQ(clock.Waiters(), 0u);

  std::optional<brova::Result<Bytes>> silent;
  std::thread waiter([&] { silent = readFramed(b, seconds(30)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Moves the clock on to the pending deadline, so thirty seconds pass without real waiting.
  clock.Step();
  waiter.join();
  ASSERT_TRUE(silent && !*silent);
  EXPECT_TRUE(isTimeout(silent->error())) << silent->error().Message();
  // Exactly one deadline's worth of time has passed, which also shows that the first read did not
  // move the clock.
  EXPECT_EQ(clock.Mono() - start, seconds(30));
}

TEST(SessionFrames, GetReachesTheHTTPServerWithItsBytes) {
  const testutil::Tool curl = testutil::FindTool("curl");
  VIMO_REQUIRE_TOOL(curl);
  std::string requestLine;
  SessionServer::Options o;
  o.onHTTP = [&](boost::asio::ip::tcp::socket s) {
    boost::asio::streambuf buf;
    boost::system::error_code ec;
    // The request is read up to its blank line before the reply goes out. Closing with unread
    // input could reset the connection and lose the reply.
    boost::asio::read_until(s, buf, "\r\n\r\n", ec);
    std::istream in(&buf);
    std::getline(in, requestLine);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfiles";
    boost::asio::write(s, boost::asio::buffer(reply), ec);
  };
  EchoServer server(Key(15), {}, o);
  // Switching off proxies keeps the environment's settings from diverting a loopback request.
  const std::string out =
      curl.Output("-s --noproxy '*' --max-time 10 " + testutil::ShellQuote("http://" + server.address() + "/rel/x"));
  EXPECT_EQ(out, "files");
  // The line starts with GET, so the bytes that served to recognise HTTP are still there for the
  // handler. getline removes the line feed but leaves the carriage return.
  EXPECT_EQ(requestLine, "GET /rel/x HTTP/1.1\r");
}

TEST(SessionFrames, ECR1ReachesTheRelayAndWithoutOneTheConnectionCloses) {
  std::mutex mu;
  std::condition_variable cv;
  std::string line;
  SessionServer::Options o;
  o.onRelay = [&](boost::asio::ip::tcp::socket s) {
    boost::asio::streambuf buf;
    boost::system::error_code ec;
    boost::asio::read_until(s, buf, "\n", ec);
    std::lock_guard l(mu);
    // Copies all that is buffered, including the tag, which the relay is expected to see as part
    // of its input.
    line = std::string(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    cv.notify_all();
  };
  EchoServer server(Key(16), {}, o);
  RawDialer d(server.address());
  d.Raw(AsBytes("ECR1 hello\n"));
  std::unique_lock l(mu);
  cv.wait_for(l, kWait, [&] { return !line.empty(); });
  EXPECT_EQ(line, "ECR1 hello\n");

  // No onHTTP is set here, so a request that is recognised as HTTP has nowhere to go.
  EchoServer plain(Key(17));
  RawDialer g(plain.address());
  g.Raw(AsBytes("GET / HTTP/1.0\r\n\r\n"));
  g.ExpectClosedUnanswered();
}

// ---- the region gate ----

TEST(SessionRegionGate, InsideOnlyWhitelistedProvenDIDsPass) {
  auto serverKey = Key(20), listed = Key(21), unlisted = Key(22);
  const std::set<std::string> white = {listed->DID()};
  // The first function decides by address whether a peer is inside the region, the second by DID
  // whether it may pass anyway. Here loopback counts as inside, so every dialer of the gated
  // server needs the whitelist.
  RegionGate inside{[](std::string_view ip) { return ip.starts_with("127."); },
                    [&](std::string_view did) { return white.contains(std::string(did)); }};
  EchoServer gated(serverKey, inside);
  EchoServer open(serverKey);
  std::string upper = listed->DID();
  // The upper-case form spells the same digits, but the whitelist compares exact text and does not
  // contain it.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  struct Case {
    const char* name;
    EchoServer* server;
    std::shared_ptr<const utils::BlsSign> key;
    std::string claim;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"not whitelisted", &gated, unlisted, unlisted->DID(), false},
      {"whitelisted", &gated, listed, listed->DID(), true},
      {"whitelisted in upper case", &gated, listed, upper, false},
      {"no gate", &open, unlisted, unlisted->DID(), true},
  };
  // Refused and admitted dials go to the same gated server, so the peer list checked afterwards
  // shows whom the gate let through.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Dial(c.claim, c.server->address(), kWait, serverKey->DID(), KeysOf(c.key));
    if (c.admitted) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ((*s)->RemoteID, serverKey->DID());
    } else {
      ASSERT_FALSE(s);
      // The dialer reports the text without the tag that precedes it on the wire.
      EXPECT_EQ(s.error().Message(), "Vimo is not available in mainland China");
      EXPECT_TRUE(s.error().Is(ErrRefused()));
    }
  }
  EXPECT_EQ(gated.Peers(1), std::vector<std::string>{listed->DID()});

  // What a refused dialer receives: the 52 bytes, then the end.
  RawDialer d(gated.address());
  d.Frame(unlisted->DID());
  d.Frame(std::string(kChallengeTag) + NewNonce());
  // The refusal takes the place of the server's challenge and comes before any proof from the
  // dialer. A refused peer therefore learns neither the server's DID nor a signature from it.
  auto refusal = d.Read();
  ASSERT_TRUE(refusal) << refusal.error().Message();
  EXPECT_EQ(*refusal, "VIMO-REFUSED Vimo is not available in mainland China");
  // The tag with its blank is 13 bytes and the message 39.
  EXPECT_EQ(refusal->size(), 52u);
  d.ExpectClosedUnanswered();
}

// ---- the send queue ----

TEST(SessionQueue, AFullQueueRefusesAndCountsAndADeadOneRefusesAtOnce) {
  auto serverKey = Key(30), dialer = Key(31);
  // Declared before the server, whose handler reads it from another thread.
  std::atomic<bool> release{false};
  // The handler reads nothing until released, so the dialer's writer blocks.
  auto server = SessionServer::Listen(
      "127.0.0.2:0", ServerOptions(serverKey), [&](const SessionPtr& s) {
        while (!release && !s->Closed()) std::this_thread::sleep_for(milliseconds(5));
      });
  ASSERT_TRUE(server) << server.error().Message();
  std::atomic<int> qfull{0};
  SessionHooks hooks;
  hooks.qfull = [&] { ++qfull; };
  auto s = Dial(dialer->DID(), (*server)->address(), kWait, "", KeysOf(dialer), hooks);
  ASSERT_TRUE(s) << s.error().Message();
  Session& session = **s;
  // 256 KiB per frame, large enough for a few of them to fill the socket buffers and block the
  // writer.
  const Bytes frame(256 << 10, 'q');
  size_t queued = 0;
  while (queued < 2000 && session.SendQueued(frame)) ++queued;
  // The socket buffers take a few frames; then 256 wait and the next is refused.
  EXPECT_GE(queued, kSessionQueue);
  // Staying below the bound proves that the loop ended with a refusal and did not just run out.
  EXPECT_LT(queued, 2000u);
  // Exactly one refusal ended the loop, and each further attempt on a full queue adds one.
  EXPECT_EQ(qfull.load(), 1);
  EXPECT_FALSE(session.SendQueued(frame));
  EXPECT_EQ(qfull.load(), 2);
  // Full is not dead: the connection still stands and the writer is merely blocked.
  EXPECT_FALSE(session.QueueDead());

  // The peer goes: the blocked write fails, the queue is dead and refuses without counting.
  (*server)->Stop();
  // The queue dies when the writer notices the lost connection, which happens on another thread
  // and takes a moment, so the state is polled with a limit.
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  while (!session.QueueDead() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(session.QueueDead());
  EXPECT_TRUE(session.Closed());
  EXPECT_FALSE(session.SendQueued(B("x")));
  // The count stays at 2, because a refusal by a dead queue is not a full queue and does not call
  // the hook.
  EXPECT_EQ(qfull.load(), 2);
  release = true;
}

TEST(SessionQueue, QueuedFramesArriveInOrderAndStopEndsOpenSessions) {
  auto serverKey = Key(32), dialer = Key(33);
  EchoServer server(serverKey);
  auto s = Dial(dialer->DID(), server.address(), kWait, "", KeysOf(dialer));
  ASSERT_TRUE(s) << s.error().Message();
  // 100 frames fit within the queue's 256 places, so none may be refused even if the writer sends
  // nothing in the meantime.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*s)->SendQueued(B(std::to_string(i))));
  for (int i = 0; i < 100; ++i) {
    auto f = (*s)->Recv(kWait);
    ASSERT_TRUE(f) << f.error().Message();
    // Each frame carries its own number, so a lost, repeated or swapped frame shows up at the
    // first wrong index.
    EXPECT_EQ(S(*f), std::to_string(i));
  }
  // Stop closes the session the handler is reading and waits for it.
  server.server().Stop();
  auto end = (*s)->Recv(kWait);
  ASSERT_FALSE(end);
  // The session ends between frames, so this is an ordinary end of stream and not the unexpected
  // one that a cut frame gives.
  EXPECT_TRUE(end.error().Is(brova::network::ErrEOF)) << end.error().Message();
}

// ---- an independent implementation ----

const testutil::Tool& Node() {
  // A static local, so the tool is looked up once per test process and the result is shared.
  static const testutil::Tool node = testutil::FindTool("node");
  return node;
}

class SessionNodePeer : public testing::Test {
 protected:
  void SetUp() override {
    VIMO_REQUIRE_TOOL(Node());
    VIMO_REQUIRE(std::filesystem::exists(VIMO_SOURCE_DIR "/tests/node/node_modules/@noble/curves"),
                 "the npm package @noble/curves (scripts/setup runs npm ci --prefix tests/node)");
  }
  // One script plays both sides; its first argument, dial or serve, picks the role.
  std::string Script() const { return VIMO_SOURCE_DIR "/tests/node/session_peer.mjs"; }
  std::string KeyFile() const { return VIMO_FIXTURES "/testnet/founder_keys.txt"; }
};

TEST_F(SessionNodePeer, ItsDialIsAdmittedByOurServer) {
  auto serverKey = Key(40);
  EchoServer server(serverKey);
  // Standard error is merged into the output so that a failure of the script is visible in the
  // assertion message.
  const testutil::ToolRun run =
      Node().Run(testutil::ShellQuote(Script()) + " dial " + server.address() + " " +
                 testutil::ShellQuote(KeyFile()) + " " + serverKey->DID() + " 2>&1");
  ASSERT_EQ(run.status, 0) << run;
  // The other side prints the DID it verified and then the echoed frame, so both the handshake and
  // the framing after it agree.
  EXPECT_EQ(run.out, "admitted " + serverKey->DID() + "\necho hello\n");
  // The script signs with the fixture's key, so the server must have admitted the DID on the first
  // line of that file.
  EXPECT_EQ(server.Peers(1), std::vector<std::string>{FixtureKey().second});
}

TEST_F(SessionNodePeer, OurDialIsAdmittedByItsServer) {
  // The arguments are passed as a list here, so the paths are not shell-quoted as they are in the
  // dial test.
  testutil::ChildProcess peer(testutil::Program{Node().path()},
                              {Script(), "serve", "127.0.0.2", KeyFile()});
  auto line = peer.ReadLine(milliseconds(20000));
  ASSERT_TRUE(line && line->starts_with("listening ")) << peer.Output();
  const std::string address = line->substr(10);
  auto dialer = Key(41);
  const std::string peerDID = FixtureKey().second;
  // Checks first that our own derivation from the scalar gives the DID in the file. If that
  // differs, the test stops here and the fault is not mistaken for one in the handshake.
  ASSERT_EQ(FixtureSigner()->DID(), peerDID);
  auto s = Dial(dialer->DID(), address, seconds(20), peerDID, KeysOf(dialer));
  ASSERT_TRUE(s) << s.error().Message() << "\n" << peer.Output();
  EXPECT_EQ((*s)->RemoteID, peerDID);
  auto said = peer.ReadLine(milliseconds(20000));
  ASSERT_TRUE(said) << peer.Output();
  // The other implementation verified our proof and names the dialer by the DID it established.
  EXPECT_EQ(*said, "peer " + dialer->DID());
  ASSERT_FALSE((*s)->Send(B("hi"), kWait));
  auto echo = (*s)->Recv(kWait);
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(S(*echo), "hi");
  // A dialer it must refuse: claims our DID but signs with another key.
  auto forged = Dial(dialer->DID(), address, seconds(20), peerDID, KeysOf(Key(42)));
  // The refusal comes from the other implementation, so the error text is left open and just the
  // failure is required.
  EXPECT_FALSE(forged);
}

}  // namespace
