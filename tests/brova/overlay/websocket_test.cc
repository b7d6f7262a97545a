/*
 * Checks the WebSocket server at three levels: the helpers for addresses, close reasons and error
 * texts; a live server on a loopback port; and the framework's own client against that server. The
 * fixture creates a server, registers a service, listens, and then serves on a second thread until
 * it is stopped and joined. Unless an identity has a URL, the server's port is one above the port
 * in the identity's address, and the tests build their URLs from that.
 */
#include "brova/overlay/websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brova/overlay/websocket_client.h"
#include "server_test_util.h"
#include "testing/child_process.h"

namespace {

using brova::Bytes;
using brova::Error;
using brova::WebSocket;
using srvtest::Body;
using srvtest::Hex;
using srvtest::PingReply;
using srvtest::PingRequest;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Walks from lead byte to lead byte and checks the structure, which is enough to notice a text cut
// inside a character. The empty string passes.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 14, so three; 0xF0 >> 3 is 30, so four. A continuation byte such as 0x80 matches no pattern
    // and gives 0.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length check must come before the inner loop, which would otherwise read past the end
    // when the last character is incomplete.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

TEST(WebSocketAddressTest, HostAndPortOfAnIdentity) {
  struct Case {
    std::string address, url;
    bool global;
    std::string want;  // or the error's text
    bool ok = true;
  };
  // 65535 plus one wraps to port 0 in 16 bits. An IPv6 host keeps its brackets in the result, and
  // a bad port or an unknown scheme is an error rather than a fallback to a default.
  const std::vector<Case> cases = {
      {"tcp://127.0.0.1:7770", "", true, "0.0.0.0:7771"},
      {"tcp://127.0.0.1:7770", "", false, "127.0.0.1:7771"},
      {"tcp://127.0.0.1:65535", "", false, "127.0.0.1:0"},
      {"tcp://[::1]:7770", "", false, "[::1]:7771"},
      {"tcp://1.2.3.4:7770", "https://node.example:8443/api", false, "node.example:8443"},
      {"tcp://1.2.3.4:7770", "https://node.example", false, "node.example:443"},
      {"tcp://1.2.3.4:7770", "http://node.example", true, "0.0.0.0:80"},
      {"tcp://1.2.3.4:7770", "http://[::1]:99", false, "[::1]:99"},
      {"tcp://1.2.3.4:7770", "node.example/x", false, "URL is not absolute", false},
      {"tcp://1.2.3.4:7770", "ftp://node.example", false,
       "unable to translate URL' scheme to port: no such scheme: ftp", false},
      {"tcp://1.2.3.4:7770", "http://node.example:70000", false,
       "URL doesn't contain a valid port: strconv.ParseUint: parsing \"70000\": value out of range",
       false},
      {"garbage", "", false,
       "unable to parse port of Address as int: strconv.ParseUint: parsing \"\": invalid syntax",
       false},
  };
  for (const Case& c : cases) {
    brova::network::ServerIdentity si;
    si.Address = brova::network::Address(c.address);
    si.URL = c.url;
    auto got = brova::GetWSHostPort(si, c.global);
    if (c.ok) {
      ASSERT_TRUE(got) << c.address << " " << c.url << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.address << " " << c.url;
    } else {
      ASSERT_FALSE(got) << c.address << " " << c.url;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// A close frame holds 123 bytes of text; longer texts are cut where a character begins.
TEST(WebSocketAddressTest, CloseReasonsAreCutAtCharacterBoundaries) {
  struct Case {
    std::string text;
    size_t want_size;
  };
  // Where 123 is no character boundary the cut falls back to the last one before it: 61 two-byte
  // characters make 122, 1 + 40 * 3 makes 121, 2 + 40 * 3 makes 122, and 30 * 4 makes 120.
  const std::vector<Case> cases = {
      {"short", 5},
      {std::string(123, 'a'), 123},
      {std::string(200, 'a'), 123},
      {Repeat("\xc3\xa9", 100), 122},                 // two-byte characters: 61 of them
      {"a" + Repeat("\xe2\x82\xac", 60), 121},        // a three-byte one would straddle 123
      {"ab" + Repeat("\xe2\x82\xac", 60), 122},       // ... and here it ends at 122
      {Repeat("\xf0\x9f\x98\x80", 40), 120},          // four-byte characters
  };
  for (const Case& c : cases) {
    const std::string cut = brova::CutCloseReason(c.text);
    EXPECT_EQ(cut.size(), c.want_size) << c.text;
    EXPECT_TRUE(ValidUtf8(cut));
    // Size and validity alone would accept some other text, so the result must also be a prefix of
    // the input.
    EXPECT_EQ(c.text.substr(0, cut.size()), cut);
  }
}

TEST(WebSocketAddressTest, CloseErrorTexts) {
  EXPECT_EQ(brova::CloseErrorText(1000, "client closed"), "websocket: close 1000 (normal): client closed");
  EXPECT_EQ(brova::CloseErrorText(1002, "unexpected error: x"),
            "websocket: close 1002 (protocol error): unexpected error: x");
  EXPECT_EQ(brova::CloseErrorText(4001, "This service doesn't exist"),
            "websocket: close 4001: This service doesn't exist");
  EXPECT_EQ(brova::CloseErrorText(1005, ""), "websocket: close 1005 (no status)");
}

// The client API stays on the loopback address unless told otherwise.
TEST(WebSocketAddressTest, ListensOnLoopbackUnlessANameIsGiven) {
  auto si = srvtest::NodeIdentity(7770, "");
  auto plain = WebSocket::Create(*si);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->ListenAddress(), "127.0.0.1:7771");
  // The same identity object serves for the next case. A URL opens the server to all interfaces,
  // on the URL's port without the plus one.
  si->URL = "http://node.example:9000";
  auto published = WebSocket::Create(*si);
  ASSERT_TRUE(published);
  EXPECT_EQ((*published)->ListenAddress(), "0.0.0.0:9000");
  WebSocket::Options options;
  // Replaces only the host: port 9000 still comes from the URL, and the IPv6 address gets its
  // brackets.
  options.listen_host = "::1";
  auto chosen = WebSocket::Create(*si, options);
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)->ListenAddress(), "[::1]:9000");
}

// One server per test, started by the test itself so that it can pass its own options.
class WebSocketTest : public ::testing::Test {
 protected:
  // gtest runs this after a failed assertion too, so the thread is joined before serve_ is
  // destroyed; destroying a joinable std::thread ends the process.
  void TearDown() override { StopServer(); }

  // Listen runs on the calling thread before Serve gets its own, so a client may connect as soon
  // as this returns: the kernel queues connections until Serve takes them. An Error tests true
  // when it holds a failure, hence ASSERT_FALSE for success.
  void StartServer(WebSocket::Options options = {}) {
    port_ = srvtest::PortPair();
    identity_ = srvtest::NodeIdentity(port_, "");
    auto ws = WebSocket::Create(*identity_, options);
    ASSERT_TRUE(ws);
    ws_ = std::move(*ws);
    ASSERT_FALSE(ws_->RegisterService("TestService", std::make_shared<srvtest::TestService>(nullptr)));
    ASSERT_FALSE(ws_->Listen());
    serve_ = std::thread([this] { ws_->Serve(); });
  }
  // Stop has to come before join, because the thread ends only when Serve returns. A test may call
  // this itself; in the later call from TearDown the thread is no longer joinable.
  void StopServer() {
    if (ws_ != nullptr) ws_->Stop();
    if (serve_.joinable()) serve_.join();
  }
  std::string Url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port_ + 1) + path;
  }
  std::string Http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_ + 1) + path;
  }

  int port_ = 0;
  std::shared_ptr<brova::network::ServerIdentity> identity_;
  std::unique_ptr<WebSocket> ws_;
  std::thread serve_;
};

TEST_F(WebSocketTest, OkAnswersAnyMethod) {
  VIMO_REQUIRE_TOOL(srvtest::CurlTool());
  StartServer();
  EXPECT_EQ(srvtest::Curl("-s " + Http("/ok")), "ok\n");
  EXPECT_EQ(srvtest::Curl("-s -X POST -d x " + Http("/ok")), "ok\n");
  EXPECT_EQ(srvtest::Curl("-s -o /dev/null -w '%{http_code}' " + Http("/nothing")), "400");
}

// The name would collide with the built-in /ok path. A running server refuses it with an error,
// and the path keeps its answer.
TEST_F(WebSocketTest, TheNameOkIsRefusedAndOkStillAnswers) {
  VIMO_REQUIRE_TOOL(srvtest::CurlTool());
  StartServer();
  Error err = ws_->RegisterService("ok", std::make_shared<srvtest::TestService>(nullptr));
  EXPECT_EQ(err.Message(), "service name \"ok\" is not allowed");
  EXPECT_EQ(srvtest::Curl("-s " + Http("/ok")), "ok\n");
}

// PingRequest is answered with N plus one and the same text: 1 gives 2 and 10 gives 11. Different
// values in the two requests show that each reply belongs to its own request.
TEST_F(WebSocketTest, PythonClientGetsRepliesInTurnOnOneConnection) {
  VIMO_REQUIRE_TOOL(srvtest::WsPython());
  StartServer();
  const std::string out =
      srvtest::PyClient(Url("/TestService/PingRequest"),
                        {"send:" + Hex(Body(PingRequest{1, "a"})), "recv",
                         "send:" + Hex(Body(PingRequest{10, "b"})), "recv"});
  EXPECT_EQ(out, "reply " + Hex(Body(PingReply{2, "a"})) + "\nreply " +
                     Hex(Body(PingReply{11, "b"})) + "\n");
}

// Failures inside a known service close with 1002 and the error's text; a path whose service is
// unknown closes with 4001.
TEST_F(WebSocketTest, FailuresCloseWithTheirTexts) {
  VIMO_REQUIRE_TOOL(srvtest::WsPython());
  StartServer();
  struct Case {
    std::string path;
    Bytes body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/TestService/NopeRequest", Body(srvtest::NopeRequest{1}),
       "closed 1002 unexpected error: The requested message hasn't been registered: NopeRequest\n"},
      {"/TestService/PingRequest", {0x0a, 0xff}, "closed 1002 unexpected error: decoding: "},
      {"/TestService/PanicRequest", Body(srvtest::PanicRequest{"boom"}),
       "closed 1002 unexpected error: panic: boom\n"},
      {"/TestService/FailRequest", Body(srvtest::FailRequest{"nope"}),
       "closed 1002 unexpected error: processing error: nope\n"},
      {"/OtherService/PingRequest", Body(PingRequest{1, ""}), "closed 4001 This service doesn't exist\n"},
      {"/", {}, "closed 4001 This service doesn't exist\n"},
  };
  for (const Case& c : cases) {
    const std::string out = srvtest::PyClient(Url(c.path), {"send:" + Hex(c.body), "recv"});
    // A prefix is enough here, since the decoding row leaves out the decoder's own detail.
    EXPECT_TRUE(out.starts_with(c.want)) << c.path << ": " << out;
  }
  // The server still answers after all of these.
  EXPECT_EQ(srvtest::PyClient(Url("/TestService/PingRequest"),
                              {"send:" + Hex(Body(PingRequest{1, ""})), "recv"}),
            "reply " + Hex(Body(PingReply{2, ""})) + "\n");
}

TEST_F(WebSocketTest, ALongFailureTextIsCutToACloseFrame) {
  VIMO_REQUIRE_TOOL(srvtest::WsPython());
  StartServer();
  // 300 bytes of text, far above the limit. The two prefixes take 36 bytes and leave 87 of the
  // 123, room for 43 two-byte characters, so the reason comes to 122 bytes.
  const std::string why = Repeat("\xc3\xa9", 150);
  const std::string out = srvtest::PyClient(Url("/TestService/FailRequest"),
                                            {"send:" + Hex(Body(srvtest::FailRequest{why})), "recv"});
  ASSERT_TRUE(out.starts_with("closed 1002 unexpected error: processing error: ")) << out;
  // Drops the leading "closed 1002 " and, with the final - 1, the newline that ends the client's
  // output.
  const std::string reason = out.substr(std::string("closed 1002 ").size(),
                                        out.size() - std::string("closed 1002 ").size() - 1);
  EXPECT_LE(reason.size(), brova::kMaxCloseReason);
  EXPECT_GE(reason.size(), brova::kMaxCloseReason - 1);
  EXPECT_TRUE(ValidUtf8(reason));
}

// The Origin header has to match both host and port of the server; a client that sends none is let
// in, as many programs other than browsers do.
TEST_F(WebSocketTest, OriginMustNameTheHost) {
  VIMO_REQUIRE_TOOL(srvtest::WsPython());
  StartServer();
  const std::string host = "127.0.0.1:" + std::to_string(port_ + 1);
  const std::vector<std::string> ping = {"send:" + Hex(Body(PingRequest{1, ""})), "recv"};
  auto with_origin = [&](const std::string& origin) {
    std::vector<std::string> args = {"--origin", origin};
    args.insert(args.end(), ping.begin(), ping.end());
    return srvtest::PyClient(Url("/TestService/PingRequest"), args);
  };
  const std::string reply = "reply " + Hex(Body(PingReply{2, ""})) + "\n";
  EXPECT_EQ(with_origin("http://" + host), reply);
  EXPECT_EQ(with_origin("http://evil.example"), "status 403\n");
  EXPECT_EQ(with_origin("http://127.0.0.1:1"), "status 403\n");
  EXPECT_EQ(srvtest::PyClient(Url("/TestService/PingRequest"), ping), reply);  // no Origin
  // A refused handshake reaches no service, not even the answer for unknown paths.
  EXPECT_EQ(srvtest::PyClient(Url("/Unknown/x"), {"--origin", "http://evil.example", "recv"}),
            "status 403\n");
}

TEST_F(WebSocketTest, AMessageAboveTheCapClosesTheConnection) {
  VIMO_REQUIRE_TOOL(srvtest::WsPython());
  WebSocket::Options options;
  // The first message carries 2000 characters and exceeds this, giving close code 1009 (message
  // too big); the second carries 100 and passes on a new connection, so the limit ends one
  // connection and not the server.
  options.max_message_size = 1024;
  StartServer(options);
  const std::string big = Hex(Body(PingRequest{1, std::string(2000, 'x')}));
  const std::string out = srvtest::PyClient(Url("/TestService/PingRequest"), {"send:" + big, "recv"});
  EXPECT_TRUE(out.starts_with("closed 1009")) << out;
  const std::string small = Hex(Body(PingRequest{1, std::string(100, 'x')}));
  EXPECT_TRUE(srvtest::PyClient(Url("/TestService/PingRequest"), {"send:" + small, "recv"})
                  .starts_with("reply "));
}

TEST_F(WebSocketTest, AnIdleConnectionTimesOut) {
  VIMO_REQUIRE_TOOL(srvtest::WsPython());
  WebSocket::Options options;
  options.idle_timeout = std::chrono::milliseconds(300);
  StartServer(options);
  const std::string ping = "send:" + Hex(Body(PingRequest{1, ""}));
  // After its reply the client waits for more; the server's idle limit ends the wait.
  const std::string out = srvtest::PyClient(Url("/TestService/PingRequest"), {ping, "recv", "recv"});
  EXPECT_TRUE(out.starts_with("reply ")) << out;
  // A client reports 1006 when the connection ends without a close frame, so the idle limit simply
  // drops the connection.
  EXPECT_NE(out.find("\nclosed 1006"), std::string::npos) << out;
}

TEST_F(WebSocketTest, StreamsSendEveryReplyThenClose) {
  VIMO_REQUIRE_TOOL(srvtest::WsPython());
  StartServer();
  const std::string out = srvtest::PyClient(
      Url("/TestService/CountRequest"),
      {"send:" + Hex(Body(srvtest::CountRequest{3})), "recv", "recv", "recv", "recv"});
  std::string want;
  for (int64_t i = 0; i < 3; ++i) want += "reply " + Hex(Body(PingReply{i, "count"})) + "\n";
  // The normal end of a stream also arrives as code 1002 with an error text, so a client can tell
  // it from a failure only by the text.
  want += "closed 1002 unexpected error: service finished streaming\n";
  EXPECT_EQ(out, want);
}

TEST_F(WebSocketTest, FrameworkClientRoundTripAndErrorTexts) {
  StartServer();
  brova::Client client(brova::Ed25519Suite(), "TestService");
  PingReply reply;
  ASSERT_FALSE(client.SendProtobuf(*identity_, PingRequest{5, "five"}, &reply));
  EXPECT_EQ(reply.N, 6);
  EXPECT_EQ(reply.Text, "five");
  // The counters hold the size of the encoded messages alone, without WebSocket framing. They are
  // read before the failing calls below, which may move them.
  EXPECT_EQ(client.Tx(), Body(PingRequest{5, "five"}).size());
  EXPECT_EQ(client.Rx(), Body(PingReply{6, "five"}).size());

  EXPECT_EQ(client.SendProtobuf(*identity_, srvtest::NopeRequest{1}, &reply).Message(),
            "sending: connection read: websocket: close 1002 (protocol error): unexpected error: "
            "The requested message hasn't been registered: NopeRequest");
  EXPECT_EQ(client.SendProtobuf(*identity_, srvtest::PanicRequest{"bad"}, &reply).Message(),
            "sending: connection read: websocket: close 1002 (protocol error): unexpected error: "
            "panic: bad");
  brova::Client stranger(brova::Ed25519Suite(), "NoSuchService");
  EXPECT_EQ(stranger.SendProtobuf(*identity_, PingRequest{1, ""}, &reply).Message(),
            "sending: connection read: websocket: close 4001: This service doesn't exist");

  // Nothing was started on these ports, so the dial fails. The detail after the prefix depends on
  // the system and is not compared.
  auto nobody = srvtest::NodeIdentity(srvtest::PortPair(), "");
  EXPECT_TRUE(client.SendProtobuf(*nobody, PingRequest{1, ""}, &reply)
                  .Message()
                  .starts_with("sending: new connection: dial: "));
}

// An identity with a URL is dialled at that URL, with the URL as its Origin.
TEST_F(WebSocketTest, FrameworkClientDialsTheIdentityURL) {
  // Repeats the steps of StartServer by hand, because the URL must be in the identity before
  // Create reads it.
  port_ = srvtest::PortPair();
  identity_ = srvtest::NodeIdentity(port_, "");
  identity_->URL = "http://127.0.0.1:" + std::to_string(port_ + 1);
  WebSocket::Options options;
  // With a URL in the identity the server would otherwise listen on 0.0.0.0.
  options.listen_host = "127.0.0.1";
  auto ws = WebSocket::Create(*identity_, options);
  ASSERT_TRUE(ws);
  ws_ = std::move(*ws);
  ASSERT_FALSE(ws_->RegisterService("TestService", std::make_shared<srvtest::TestService>(nullptr)));
  ASSERT_FALSE(ws_->Listen());
  serve_ = std::thread([this] { ws_->Serve(); });

  brova::Client client(brova::Ed25519Suite(), "TestService");
  PingReply reply;
  ASSERT_FALSE(client.SendProtobuf(*identity_, PingRequest{1, "url"}, &reply));
  EXPECT_EQ(reply.N, 2);
  // Points at the port that is being served, so the failure comes from the https scheme and not
  // from a refused connection.
  auto secure = srvtest::NodeIdentity(port_, "");
  secure->URL = "https://127.0.0.1:" + std::to_string(port_ + 1);
  EXPECT_EQ(client.SendProtobuf(*secure, PingRequest{1, ""}, &reply).Message(),
            "sending: new connection: dial: wss (TLS) is not supported by this client");
}

// A kept connection carries one request after the other.
TEST_F(WebSocketTest, KeptConnectionsCarrySeveralRequests) {
  StartServer();
  brova::Client client(brova::Ed25519Suite(), "TestService");
  client.SetKeep(true);
  for (int64_t i = 0; i < 5; ++i) {
    PingReply reply;
    ASSERT_FALSE(client.SendProtobuf(*identity_, PingRequest{i, ""}, &reply));
    EXPECT_EQ(reply.N, i + 1);
  }
  client.Close();
}

TEST_F(WebSocketTest, StopCutsOpenConnectionsPromptly) {
  VIMO_REQUIRE_TOOL(srvtest::WsPython());
  StartServer();
  // A client that connects, says so, and waits for a reply that never comes.
  testutil::ChildProcess idle(testutil::Program{srvtest::WsPython().path()},
                              {srvtest::kWsClient, Url("/TestService/PingRequest"), "opened", "recv"});
  // Waits until the handshake is done; otherwise the stop could come before there is an open
  // connection to cut.
  ASSERT_TRUE(idle.ReadUntil("open\n")) << idle.Output();
  const auto begin = std::chrono::steady_clock::now();
  StopServer();
  // Not the 5-minute idle limit: Stop's own grace of 100 ms, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_FALSE(ws_->Listening());
  // Wait comes before the output is searched, so that the closing line has been written.
  EXPECT_EQ(idle.Wait(), 0);
  EXPECT_NE(idle.Output().find("open\nclosed "), std::string::npos) << idle.Output();
}

// A plain socket takes port + 1, the port the server derives from this identity.
TEST(WebSocketListenTest, ATakenPortIsAVisibleError) {
  const int port = srvtest::PortPair();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port + 1));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto ws = WebSocket::Create(*srvtest::NodeIdentity(port, ""));
  ASSERT_TRUE(ws);
  Error err = (*ws)->Listen();
  EXPECT_TRUE(err.Message().starts_with("websocket listener: listen tcp 127.0.0.1:" +
                                        std::to_string(port + 1) + ": "))
      << err.Message();
  EXPECT_FALSE((*ws)->Listening());
  ::close(fd);
}

}  // namespace
