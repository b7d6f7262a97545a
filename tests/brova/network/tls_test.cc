// The TLS transport: key names, nonces, certificates as outside tools read them, routers
// over TLS, and the refusals with their texts. Real TLS on 127.0.0.x; the outside peers are
// `openssl`, python3-nacl and a peer written straight on OpenSSL (tls_test_peer).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brova/network/network_test_util.h"
#include "brova/network/router.h"
#include "brova/network/tcp_conn.h"
#include "brova/network/tcp_errors.h"
#include "brova/network/tls.h"
#include "brova/network/tls_cert.h"
#include "testing/outside_tool.h"
#include "tls_test_peer.h"

namespace {

using namespace brova::network;
using brova::Bytes;
using brova::Error;
using brova::Is;
using nettest::Capture;
using nettest::Ed;
using nettest::TestMsg;
using nettest::WaitUntil;
using tlstest::Fault;

std::string TlsAddress(const std::string& ip) {
  return "tls://" + ip + ":" + std::to_string(nettest::FreePort(ip));
}

// An identity that has only the public half of a fresh key.
std::shared_ptr<ServerIdentity> WithoutPrivate(const std::string& address) {
  auto si = nettest::MakeIdentity(address);
  si->SetPrivate(nullptr);
  return si;
}

// A TLS listener whose connections each read once; the failures of those reads are kept.
class Listener {
 public:
  explicit Listener(std::shared_ptr<ServerIdentity> id, const std::string& ip = "127.0.0.1")
      : id_(std::move(id)), pool_(std::make_shared<IoPool>(2)) {
    auto l = NewTLSListenerWithListenAddr(id_, Ed(), ip, pool_);
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    loop_ = std::thread([this] {
      (void)listener_->Listen([this](std::shared_ptr<Conn> c) {  // ends with Stop
        auto got = c->Receive();
        std::lock_guard hold(mu_);
        failures_.push_back(got ? std::string("received") : got.error().Message());
        causes_.push_back(got ? Error() : got.error());
      });
    });
    WaitUntil([this] { return listener_->Listening(); });
  }
  ~Listener() {
    (void)listener_->Stop();  // teardown
    loop_.join();
  }
  int Port() const { return std::stoi(listener_->Address().Port()); }
  const ServerIdentity& Id() const { return *id_; }
  // The outcome of the n-th connection's first read, once it is in.
  std::string Failure(size_t n) {
    WaitUntil([&] {
      std::lock_guard hold(mu_);
      return failures_.size() > n;
    });
    std::lock_guard hold(mu_);
    return failures_.size() > n ? failures_[n] : "nothing read";
  }
  Error Cause(size_t n) {
    Failure(n);
    std::lock_guard hold(mu_);
    return causes_.size() > n ? causes_[n] : Error();
  }
  bool Listening() const { return listener_->Listening(); }

 private:
  std::shared_ptr<ServerIdentity> id_;
  std::shared_ptr<IoPool> pool_;
  std::unique_ptr<TCPListener> listener_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> failures_;
  std::vector<Error> causes_;
};

TEST(TLSNames, CommonNameForm) {
  // Walking from a random point by the base point reaches a key encoded as 0a ff... soon.
  std::shared_ptr<brova::Point> key = Ed()->BasePoint()->Mul(*Ed()->RandomScalar());
  for (;;) {
    const Bytes b = key->MarshalBinary();
    if (b[0] == 0x0a && b[1] == 0xff) break;
    key = key->Add(*Ed()->BasePoint());
  }
  const std::string cn = PubToCN(*key);
  EXPECT_EQ(cn.size(), 65u);
  EXPECT_EQ(cn.substr(0, 5), "Z0aff");
  EXPECT_EQ(cn.substr(1), nettest::Hex(key->MarshalBinary()));
  for (const std::string& form : {cn, cn.substr(1), cn + "00ff"}) {
    auto got = PubFromCN(*Ed(), form);
    ASSERT_TRUE(got) << form << ": " << got.error().Message();
    EXPECT_TRUE((*got)->Equal(*key)) << form;
  }
  struct Case {
    std::string cn;
    std::string want;  // the start of the error text
  };
  const Case refused[] = {
      {"", "commonName is missing a type byte"},
      {"Z", "unmarshaling: "},
      {"Z0g", "decoding key: encoding/hex: invalid byte"},
      {cn.substr(1) + "00", "encoding key: "},  // the bare form is one point exactly
      {"hello", "encoding key: encoding/hex: invalid byte"},
  };
  for (const Case& c : refused) {
    auto got = PubFromCN(*Ed(), c.cn);
    ASSERT_FALSE(got) << c.cn;
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u)
        << c.cn << " -> " << got.error().Message();
  }
}

TEST(TLSNames, NoncesAvoidTheExcludedBytes) {
  std::map<Nonce, int> seen;
  for (int i = 0; i < 20000; ++i) {
    const Nonce n = MkNonce(*Ed());
    for (uint8_t b : n) ASSERT_TRUE(b != 37 && b != 46 && b != 91 && b != 93) << int(b);
    ASSERT_EQ(++seen[n], 1);
  }
}

TEST(TLSCertificates, MakerRefusesBadNoncesAndMissingKeys) {
  auto maker = CertMaker::New(Ed(), nettest::MakeIdentity("tls://127.0.0.1:1"));
  ASSERT_TRUE(maker) << maker.error().Message();
  for (size_t size : {0u, 31u, 33u}) {
    auto cert = (*maker)->Get(Bytes(size, 1));
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error().Message(), "nonce is the wrong size") << size;
  }
  auto bare = CertMaker::New(Ed(), WithoutPrivate("tls://127.0.0.1:1"));
  ASSERT_TRUE(bare);
  auto cert = (*bare)->Get(Bytes(32, 1));
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().Message(), "private key is not set");
}

// `openssl s_client` reads the listener's certificate; `openssl x509` and python3-nacl judge
// it.
TEST(TLSCertificates, OutsideToolsReadTheCertificate) {
  const testutil::Tool openssl = testutil::FindTool("openssl");
  const testutil::Tool python = testutil::FindPython({"nacl.signing"});
  VIMO_REQUIRE_TOOL(openssl);
  VIMO_REQUIRE_TOOL(python);
  Listener l(nettest::MakeIdentity(TlsAddress("127.0.0.1")));
  const std::string nonce = nettest::Hex(Bytes(32, 0xab));
  // The handshake itself fails (no client certificate): only what s_client printed counts.
  const std::string out = openssl.Run("s_client -connect 127.0.0.1:" + std::to_string(l.Port()) +
                                      " -servername " + nonce + " -showcerts 2>&1")
                              .out;
  const auto begin = out.find("-----BEGIN CERTIFICATE-----");
  const auto end = out.find("-----END CERTIFICATE-----");
  ASSERT_NE(begin, std::string::npos) << out;
  // One certificate only.
  EXPECT_EQ(out.find("-----BEGIN CERTIFICATE-----", begin + 1), std::string::npos);
  // The listener's nonce is its one acceptable authority.
  const auto cas = out.find("Acceptable client certificate CA names");
  ASSERT_NE(cas, std::string::npos) << out;
  const std::string ca = out.substr(cas, out.find('\n', out.find('\n', cas) + 1) - cas);
  EXPECT_EQ(ca.size() - ca.find("CN = ") - 5, 64u) << ca;

  const std::string pem = std::string(::testing::TempDir()) + "tls_cert.pem";
  std::ofstream(pem) << out.substr(begin, end - begin + 25) << "\n";
  const std::string text = openssl.Output("x509 -in " + pem + " -noout -text");
  const std::string cn = PubToCN(*l.Id().Public);
  for (const std::string& want :
       {std::string("Version: 3 (0x2)"), std::string("Signature Algorithm: ecdsa-with-SHA384"),
        "Issuer: CN = " + cn + "\n", "Subject: CN = " + cn + "\n", std::string("NIST CURVE: P-256"),
        std::string("X509v3 Basic Constraints: critical\n                CA:FALSE, pathlen:1"),
        std::string("X509v3 Extended Key Usage: \n"
                    "                TLS Web Server Authentication, TLS Web Client Authentication"),
        std::string(kSignatureExtensionOID) + ": \n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  const std::string serial = openssl.Output("x509 -in " + pem + " -noout -serial");
  ASSERT_EQ(serial.size(), std::string("serial=").size() + 32 + 1) << serial;
  EXPECT_GE(std::stoi(serial.substr(7, 1), nullptr, 16), 8) << serial;

  // Validity: 5 minutes back to 2 hours ahead.
  auto when = [&](const std::string& field) {
    const std::string dates = openssl.Output("x509 -in " + pem + " -noout -dates");
    const auto at = dates.find(field + "=");
    std::tm tm{};
    ::strptime(dates.substr(at + field.size() + 1).c_str(), "%b %d %H:%M:%S %Y GMT", &tm);
    return static_cast<long>(::timegm(&tm)) - static_cast<long>(std::time(nullptr));
  };
  EXPECT_NEAR(when("notBefore"), -300, 30);
  EXPECT_NEAR(when("notAfter"), 7200, 30);

  const std::string check = VIMO_SOURCE_DIR "/tests/brova/network/tls_verify_sig.py " + pem + " ";
  const std::string oid = " " + std::string(kSignatureExtensionOID);
  EXPECT_EQ(python.Output(check + nonce + oid), "OK\n");
  EXPECT_EQ(python.Output(check + nettest::Hex(Bytes(32, 0xac)) + oid), "bad signature\n");
}

// Every refusal, at the end that judges it, with its text. The outside peer presents the
// faulty certificates; the dialler reports "dial: ..." after its three attempts, the
// listener its connection's first read.
TEST(TLSRefusals, EachFailureCarriesItsText) {
  const testutil::Tool openssl = testutil::FindTool("openssl");  // the peer without a name
  VIMO_REQUIRE_TOOL(openssl);
  VIMO_REQUIRE_TOOL(nettest::RawPeerPython());  // the peer that never shakes hands
  auto server_id = nettest::MakeIdentity("tls://127.0.0.1:1");
  auto dialler = nettest::MakeIdentity("tls://127.0.0.1:1");
  auto pool = std::make_shared<IoPool>(2);

  // The dialler against an outside server presenting `fault`, signed by `signer`.
  auto dial = [&](Fault fault, std::shared_ptr<ServerIdentity> signer) {
    tlstest::Server server(signer, fault);
    ServerIdentity peer = *server_id;
    peer.Address = Address("tls://127.0.0.1:" + std::to_string(server.Port()));
    auto conn = NewTLSConn(dialler, peer, Ed(), pool);
    std::string got = conn ? "connected" : conn.error().Message();
    // A refused peer is tried three times, all with one nonce and check.
    if (!conn && server.Accepted() != 3)
      got += " after " + std::to_string(server.Accepted()) + " attempts";
    return got;
  };
  // An outside client presenting `fault` to our listener.
  auto listen = [&](Fault fault) {
    Listener l(nettest::MakeIdentity(TlsAddress("127.0.0.1")));
    tlstest::Dial(l.Port(), *dialler, fault);
    std::string got = l.Failure(0);
    if (!Is(l.Cause(0), ErrUnknown)) got += " (not a dead connection)";
    return got;
  };

  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;  // the start of the text
  };
  const std::string read = "receiving: buffer read: ";
  const Case cases[] = {
      {"dial: a sound certificate made elsewhere passes",
       [&] { return dial(Fault::kNone, server_id); }, "connected"},
      {"dial: wrong nonce", [&] { return dial(Fault::kWrongNonce, server_id); },
       "dial: certificate verification: schnorr: invalid signature"},
      {"dial: expired", [&] { return dial(Fault::kExpired, server_id); },
       "dial: certificate verification: certificate has expired"},
      {"dial: two certificates", [&] { return dial(Fault::kTwoCerts, server_id); },
       "dial: expected exactly one certificate"},
      {"dial: no extension", [&] { return dial(Fault::kNoExtension, server_id); },
       "dial: KORMEL signature not found"},
      {"dial: another identity's certificate",
       [&] { return dial(Fault::kNone, nettest::MakeIdentity("tls://127.0.0.1:1")); },
       "dial: certificate verification: certificate names \"Z"},
      {"dial: no acceptable authorities", [&] { return dial(Fault::kNoCANames, server_id); },
       "dial: server did not provide a nonce in AcceptableCAs"},
      {"listen: wrong nonce", [&] { return listen(Fault::kWrongNonce); },
       read + "certificate verification: schnorr: invalid signature"},
      {"listen: expired", [&] { return listen(Fault::kExpired); },
       read + "certificate verification: certificate has expired"},
      {"listen: two certificates", [&] { return listen(Fault::kTwoCerts); },
       read + "expected exactly one certificate"},
      {"listen: no extension", [&] { return listen(Fault::kNoExtension); },
       read + "KORMEL signature not found"},
      {"listen: no server name",
       [&] {
         Listener l(nettest::MakeIdentity(TlsAddress("127.0.0.1")));
         (void)openssl.Run("s_client -connect 127.0.0.1:" + std::to_string(l.Port()) +
                           " -noservername");  // refused: only the listener's side counts
         return l.Failure(0);
       },
       read + "certificate: nonce is the wrong size"},
      {"listen: own key not set, and the listener keeps running",
       [&] {
         Listener l(WithoutPrivate(TlsAddress("127.0.0.1")));
         ServerIdentity peer = l.Id();
         std::string got;
         for (size_t i = 0; i < 2; ++i) {
           auto conn = NewTLSConn(dialler, peer, Ed(), pool);
           if (conn) return std::string("connected");
           got = l.Failure(3 * i + 2);  // each dial tries three times
         }
         return l.Listening() ? got : "listener ended";
       },
       read + "certificate: private key is not set"},
      {"listen: a client that never shakes hands",
       [&] {
         Listener l(nettest::MakeIdentity(TlsAddress("127.0.0.1")));
         SetTimeout(std::chrono::milliseconds(300));
         nettest::RawPeerTask silent("127.0.0.1", l.Port(), {"hold"});
         std::string got = l.Failure(0);
         SetTimeout(std::chrono::minutes(30));
         return Is(l.Cause(0), ErrTimeout) ? got : got + " (no time-out)";
       },
       read + "Timeout Error"},
      {"dial: own key not set",
       [&] {
         auto conn = NewTLSConn(WithoutPrivate("tls://127.0.0.1:1"), *server_id, Ed(), pool);
         return conn ? "connected" : conn.error().Message();
       },
       "private key is not set"},
      {"dial: a tcp address, with no traffic",
       [&] {
         // A plain listener that must see no connection.
         const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
         ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
         ::listen(fd, 4);
         socklen_t len = sizeof a;
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
         ServerIdentity peer = *server_id;
         peer.Address = Address("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
         auto conn = NewTLSConn(dialler, peer, Ed(), pool);
         pollfd p{fd, POLLIN, 0};
         const bool traffic = ::poll(&p, 1, 100) > 0;
         ::close(fd);
         std::string got = conn ? "connected" : conn.error().Message();
         return traffic ? got + " (with traffic)" : got;
       },
       "not a tls server"},
  };
  for (const Case& c : cases) {
    const std::string got = c.run();
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << "\n  got:  " << got << "\n  want: " << c.want;
    EXPECT_EQ(got.find(" attempts"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find(" (not a dead connection)"), std::string::npos) << c.name << ": " << got;
    if (c.want == "not a tls server" || c.want == "private key is not set") {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// A large frame and many small ones, sent on one task while another reads the echoes: TLS
// carries the same frames as plain TCP, with a read and a write running at once.
TEST(TLSConns, FramesBothWaysWhileReadingAndWriting) {
  nettest::TestMsgType();
  auto pool = std::make_shared<IoPool>(2);
  auto server_id = nettest::MakeIdentity(TlsAddress("127.0.0.1"));
  auto l = NewTLSListenerWithListenAddr(server_id, Ed(), "127.0.0.1", pool);
  ASSERT_TRUE(l) << l.error().Message();
  std::thread loop([&] {
    (void)(*l)->Listen([](std::shared_ptr<Conn> c) {  // ends with Stop
      for (;;) {
        auto got = c->Receive();
        if (!got || c->Send(got->Msg).error) return;
      }
    });
  });
  auto conn = NewTLSConn(nettest::MakeIdentity("tls://127.0.0.1:1"), *server_id, Ed(), pool);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->Type(), "tcp");

  std::vector<Message> out;
  Bytes big(3 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
  out.push_back(ToMessage(TestMsg{"big", big}));
  for (int i = 0; i < 200; ++i)
    out.push_back(ToMessage(TestMsg{"small " + std::to_string(i), Bytes(i, 7)}));
  std::thread writer([&] {
    for (const Message& m : out) {
      Sent s = (*conn)->Send(m);
      EXPECT_FALSE(s.error) << s.error.Message();
      // Ends the reads below rather than leaving them to wait.
      if (s.error) (void)(*conn)->Close();  // the send already failed the test
    }
  });
  for (const Message& m : out) {
    auto got = (*conn)->Receive();
    ASSERT_TRUE(got) << got.error().Message();
    const auto* want = m.As<TestMsg>().get();
    EXPECT_EQ(got->Msg.As<TestMsg>()->Text, want->Text);
    EXPECT_TRUE(got->Msg.As<TestMsg>()->Data == want->Data) << want->Text;
  }
  writer.join();
  EXPECT_EQ((*conn)->Tx(), (*conn)->Rx());
  EXPECT_FALSE((*conn)->Close());
  (void)(*l)->Stop();  // teardown
  loop.join();
}

// Two routers whose identities hold their private keys talk over TLS both ways.
class Node {
 public:
  explicit Node(const std::string& ip) : id_(nettest::MakeIdentity(TlsAddress(ip))) {
    auto r = NewTCPRouterWithListenAddr(id_, Ed(), ip);
    if (!r) throw std::runtime_error(r.error().Message());
    router_ = std::move(*r);
    router_->RegisterProcessorFunc(nettest::TestMsgType(), [this](const Envelope& e) {
      std::lock_guard hold(mu_);
      got_.push_back(e);
      return Error();
    });
    start_ = std::thread([this] { router_->Start(); });
    WaitUntil([this] { return router_->Listening(); });
  }
  ~Node() {
    (void)router_->Stop();  // teardown
    start_.join();
  }
  Router& R() { return *router_; }
  const ServerIdentity& Id() const { return *id_; }
  std::vector<Envelope> Got() {
    std::lock_guard hold(mu_);
    return got_;
  }

 private:
  std::shared_ptr<ServerIdentity> id_;
  std::unique_ptr<Router> router_;
  std::thread start_;
  std::mutex mu_;
  std::vector<Envelope> got_;
};

Message Msg(const std::string& text) { return ToMessage(TestMsg{text, {}}); }

TEST(TLSRouters, MessagesBothWaysOverOneProvedConnection) {
  nettest::TestMsgType();
  Node a("127.0.0.6"), b("127.0.0.7");
  Capture log(5);
  Sent sent = a.R().Send(b.Id(), Msg("ping"));
  ASSERT_FALSE(sent.error) << sent.error.Message();
  ASSERT_TRUE(WaitUntil([&] { return b.Got().size() == 1; }));
  const Envelope in = b.Got()[0];
  EXPECT_EQ(in.Msg.As<TestMsg>()->Text, "ping");
  EXPECT_TRUE(in.ServerIdentity->Public->Equal(*a.Id().Public));

  // b answers over the connection a dialled: the handshake proved a's key.
  sent = b.R().Send(a.Id(), Msg("pong"));
  ASSERT_FALSE(sent.error) << sent.error.Message();
  ASSERT_TRUE(WaitUntil([&] { return a.Got().size() == 1; }));
  EXPECT_EQ(a.Got()[0].Msg.As<TestMsg>()->Text, "pong");
  const auto conns = b.R().GetConnMap();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns.begin()->second.find(','), std::string::npos) << conns.begin()->second;

  EXPECT_EQ(log->Count("from ServerIdentity not authenticated."), 0);
  EXPECT_EQ(log->Count("Public key from CommonName and ServerIdentity match:"), 1);
  // The frames of plain TCP, inside TLS: both counted alike on both ends.
  EXPECT_EQ(a.R().Tx(), b.R().Rx());
  EXPECT_EQ(a.R().Rx(), b.R().Tx());
}

TEST(TLSRouters, AcceptingSideRefusesAnIdentityOtherThanTheCertificateKey) {
  nettest::TestMsgType();
  Node b("127.0.0.8");
  Capture log(5);
  auto pool = std::make_shared<IoPool>(2);
  auto prover = nettest::MakeIdentity(TlsAddress("127.0.0.9"));
  auto claimed = nettest::MakeIdentity(TlsAddress("127.0.0.9"));
  auto conn = NewTLSConn(prover, b.Id(), Ed(), pool);
  ASSERT_TRUE(conn) << conn.error().Message();
  Sent sent =
      (*conn)->Send(Message::Of(ServerIdentityType(), std::make_shared<ServerIdentity>(*claimed)));
  ASSERT_FALSE(sent.error) << sent.error.Message();
  // b closes the connection, having dispatched nothing (a read that waits would time out).
  SetTimeout(std::chrono::seconds(5));
  auto next = (*conn)->Receive();
  SetTimeout(std::chrono::minutes(30));
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), ErrEOF)) << next.error().Message();
  EXPECT_TRUE(b.Got().empty());
  EXPECT_FALSE(b.R().GetConn(*claimed));
  EXPECT_FALSE(b.R().GetConn(*prover));
  EXPECT_EQ(log->Count("mismatch between certificate CommonName and ServerIdentity.Public"), 1);
}

}  // namespace
