#include "brova/overlay/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "brova/base/ed25519.h"
#include "brova/cfgpath/cfgpath.h"
#include "brova/overlay/websocket_client.h"
#include "server_test_util.h"

namespace {

using brova::Bytes;
using brova::Error;
using brova::Server;
using srvtest::Body;
using srvtest::Hex;
using srvtest::PingReply;
using srvtest::PingRequest;

// Tells whether something accepts TCP connections on the loopback port. The result is taken before
// the socket is closed, and the connection is dropped at once without sending anything.
bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port goes out in network byte order. The cast must not lose bits: PortPair returns a port
  // below 65535, so even port_ + 1 fits in 16 bits.
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class ServerTest : public ::testing::Test {
 protected:
  // The services must be registered before a node is built, and registration runs once per
  // process, so repeating this for each test is harmless. The folder is new for each test, which
  // keeps database files apart.
  void SetUp() override {
    srvtest::RegisterNodeServices();
    ::setenv("PELLAN_SERVICE_PATH", folder_.path().c_str(), 1);
  }
  void TearDown() override {
    // A test that builds its servers outside the fixture leaves this null. One that closed its
    // node already closes it a second time here, which gives no error.
    if (server_ != nullptr) (void)server_->Close();  // teardown
  }

  // The node's own constructor, on a fresh port pair.
  Server& NewNode() {
    port_ = srvtest::PortPair();
    identity_ = srvtest::NodeIdentity(port_);
    // The new node is fully built before the assignment destroys the one held earlier. A reference
    // returned by a previous call is dangling from here on.
    server_ = Server::NewServerTCPWithListenAddr(identity_, brova::Ed25519Suite(), "");
    return *server_;
  }
  std::string Http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_ + 1) + path;
  }
  std::string Url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port_ + 1) + path;
  }

  // Members are destroyed in reverse order, so the server goes first and its folder is removed
  // last.
  srvtest::TempDir folder_;
  int port_ = 0;
  std::shared_ptr<brova::network::ServerIdentity> identity_;
  std::unique_ptr<Server> server_;
};

// The node answers /ok, the python websockets client and the framework client.
TEST_F(ServerTest, ANodeAnswersEveryKindOfClient) {
  VIMO_REQUIRE_TOOL(srvtest::CurlTool());
  VIMO_REQUIRE_TOOL(srvtest::WsPython());
  Server& node = NewNode();
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the start succeeded.
  ASSERT_FALSE(node.StartInBackground());
  EXPECT_EQ(srvtest::Curl("-s " + Http("/ok")), "ok\n");
  // The path names the service and the request type, and the body travels as hex on the command
  // line. The handler adds one to N and keeps the text, so 9 comes back as 10.
  EXPECT_EQ(srvtest::PyClient(Url("/MorvekService/PingRequest"),
                              {"send:" + Hex(Body(PingRequest{9, "py"})), "recv"}),
            "reply " + Hex(Body(PingReply{10, "py"})) + "\n");
  brova::Client client(brova::Bn256(), "MorvekService");
  PingReply reply;
  ASSERT_FALSE(client.SendProtobuf(*identity_, PingRequest{99, "fw"}, &reply));
  EXPECT_EQ(reply.N, 100);
  EXPECT_EQ(reply.Text, "fw");
}

TEST_F(ServerTest, FailuresOfRequestsReachTheClientAndTheNodeGoesOn) {
  Server& node = NewNode();
  ASSERT_FALSE(node.StartInBackground());
  brova::Client client(brova::Bn256(), "MorvekService");
  // SendProtobuf puts "sending: " in front of the error. The plain Send below does not, which is
  // why its expected text starts at "connection read".
  const std::string prefix =
      "sending: connection read: websocket: close 1002 (protocol error): unexpected error: ";
  PingReply reply;
  EXPECT_EQ(client.SendProtobuf(*identity_, srvtest::NopeRequest{1}, &reply).Message(),
            prefix + "The requested message hasn't been registered: NopeRequest");
  Error garbage = [&] {
    // Send takes raw bytes where SendProtobuf would encode a record, so it can carry a body that
    // does not decode. A success is turned into an empty Error, whose text then fails the check
    // below.
    auto r = client.Send(*identity_, "PingRequest", Bytes{0x0a, 0x7f});
    return r ? Error() : r.error();
  }();
  EXPECT_TRUE(garbage.Message().starts_with(
      "connection read: websocket: close 1002 (protocol error): unexpected error: decoding: "))
      << garbage.Message();
  EXPECT_EQ(client.SendProtobuf(*identity_, srvtest::PanicRequest{"kaput"}, &reply).Message(),
            prefix + "panic: kaput");
  // The same client object is used after three connections that ended in a close, so a failed
  // request must not spoil the next one.
  ASSERT_FALSE(client.SendProtobuf(*identity_, PingRequest{1, ""}, &reply));
  EXPECT_EQ(reply.N, 2);
  brova::Client stranger(brova::Bn256(), "Elsewhere");
  // An unknown service has its own close code, 4001, from the range that WebSocket leaves to
  // applications, instead of the 1002 of a failed request.
  EXPECT_EQ(stranger.SendProtobuf(*identity_, PingRequest{1, ""}, &reply).Message(),
            "sending: connection read: websocket: close 4001: This service doesn't exist");
}

TEST_F(ServerTest, AHandshakeFromAnotherOriginIsRefused) {
  VIMO_REQUIRE_TOOL(srvtest::CurlTool());
  Server& node = NewNode();
  ASSERT_FALSE(node.StartInBackground());
  // curl throws the body away and prints the status code alone, so a refusal reads as 403 and an
  // accepted upgrade as 101.
  const std::string upgrade =
      "-s -o /dev/null -w '%{http_code}' -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
      "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  EXPECT_EQ(srvtest::Curl(upgrade + "-H 'Origin: http://evil.example' -m 2 " +
                         Http("/MorvekService/PingRequest")),
            "403");
  // The same handshake from the node's own origin is taken (curl then gives up waiting).
  EXPECT_EQ(srvtest::Curl(upgrade + "-H 'Origin: http://127.0.0.1:" + std::to_string(port_ + 1) +
                         "' -m 1 " + Http("/MorvekService/PingRequest")),
            "101");
}

TEST_F(ServerTest, StartInBackgroundReturnsOnceBothListenersAreUp) {
  Server& node = NewNode();
  EXPECT_FALSE(node.IsStarted());
  ASSERT_FALSE(node.StartInBackground());
  // Nothing waits between the start and these checks: both listeners must be up when the call
  // returns. The connections below prove it from outside as well as by the flags.
  EXPECT_TRUE(node.IsStarted());
  EXPECT_TRUE(node.Router().Listening());
  EXPECT_TRUE(node.GetWebSocket().Listening());
  EXPECT_TRUE(CanConnect(port_));
  EXPECT_TRUE(CanConnect(port_ + 1));
  ASSERT_FALSE(node.Close());
  EXPECT_FALSE(node.IsStarted());
  EXPECT_FALSE(CanConnect(port_ + 1));
}

// Start runs on its own thread because it returns only after Close. The test waits for the
// start-up, sees that thread blocked, and then closes the node from here.
TEST_F(ServerTest, StartBlocksUntilClose) {
  Server& node = NewNode();
  std::atomic<bool> close_asked{false};
  std::atomic<bool> returned_early{false};
  std::promise<pid_t> starter_tid;
  std::thread start([&] {
    // The thread ID is handed over before Start, since the thread does nothing further until the
    // node closes and the test would wait for the ID in vain.
    starter_tid.set_value(nettest::ThreadID());
    EXPECT_FALSE(node.Start());
    returned_early = !close_asked;
  });
  const pid_t starter = starter_tid.get_future().get();
  EXPECT_FALSE(node.WaitStartup());
  // Up and serving, while Start waits in the kernel for the close.
  EXPECT_TRUE(CanConnect(port_));
  EXPECT_TRUE(CanConnect(port_ + 1));
  EXPECT_TRUE(nettest::WaitBlocked(starter));
  // Set before Close, because Start may return while Close is still running. With the two lines
  // swapped, the thread could read false and report an early return that did not happen.
  close_asked = true;
  EXPECT_FALSE(node.Close());
  // The join comes before the flag is read and before the locals that the thread holds by
  // reference go away.
  start.join();
  EXPECT_FALSE(returned_early);
}

// A client API that cannot listen stops the start-up with an error, where it can be seen.
TEST_F(ServerTest, ATakenClientPortFailsTheStartUp) {
  Server& node = NewNode();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Only the client port is taken. The node's own port stays free, so the failure has to come from
  // the WebSocket listener.
  a.sin_port = htons(static_cast<uint16_t>(port_ + 1));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  nettest::Capture logs;
  // The error is kept so that the blocking socket is closed before any check.
  Error err = node.StartInBackground();
  ::close(fd);
  EXPECT_TRUE(err.Message().starts_with("websocket listener: listen tcp 127.0.0.1:" +
                                        std::to_string(port_ + 1)))
      << err.Message();
  // The failure is returned to the caller and also logged once. The node then counts as not
  // started, and closing it gives no error.
  EXPECT_EQ(logs->Count("Starting server: websocket listener"), 1);
  EXPECT_FALSE(node.IsStarted());
  EXPECT_FALSE(node.Close());
}

TEST_F(ServerTest, ClosingANodeThatNeverStartedAndClosingTwice) {
  Server& node = NewNode();
  // Closing works without a start: the router and the overlay end up closed although no listener
  // ever ran.
  EXPECT_FALSE(node.Close());
  EXPECT_TRUE(node.Router().Closed());
  EXPECT_TRUE(node.GetOverlay().Closed());
  EXPECT_FALSE(node.GetWebSocket().Listening());
  EXPECT_FALSE(node.Close());
  EXPECT_TRUE(node.Start());  // a closed server does not start again
}

TEST_F(ServerTest, StatusReportsHaveTheirKeys) {
  Server& node = NewNode();
  ASSERT_FALSE(node.StartInBackground());
  const brova::Status s = node.GetStatus();
  const auto& f = s.Field;
  // The names come back sorted, not in registration order, which is ZetaService, MorvekService,
  // AlphaService.
  EXPECT_EQ(f.at("Available_Services"), "AlphaService,MorvekService,ZetaService");
  EXPECT_EQ(f.at("Host"), "127.0.0.1");
  EXPECT_EQ(f.at("Port"), std::to_string(port_));
  EXPECT_EQ(f.at("ConnType"), "tcp");
  EXPECT_EQ(f.at("Description"), "");
  // The whole text must match: either a number with a unit, such as "350µs" or "1.2s", or minutes
  // followed by anything, such as "3m4s".
  EXPECT_TRUE(std::regex_match(f.at("Uptime"), std::regex(R"(\d+(\.\d+)?(ns|µs|ms|s)|\d+m.*)")))
      << f.at("Uptime");
  EXPECT_TRUE(f.at("System").starts_with("linux/")) << f.at("System");
  EXPECT_GE(std::stoi(f.at("Threads")), 1);
  // The traffic counts vary from run to run, so they only have to parse as unsigned numbers;
  // stoull throws on text that does not start with one.
  EXPECT_NO_THROW((void)std::stoull(f.at("TX_bytes")));
  EXPECT_NO_THROW((void)std::stoull(f.at("RX_bytes")));
  const auto all = node.StatusReporters().ReportStatus();
  ASSERT_TRUE(all.contains("Generic"));
  ASSERT_TRUE(all.contains("Db"));
  // The whole map is compared, so an extra key would fail too.
  EXPECT_EQ(all.at("Db").Field, (std::map<std::string, std::string>{{"Open", "false"}}));
  EXPECT_EQ(all.at("Generic").Field.at("Available_Services"), f.at("Available_Services"));
}

TEST_F(ServerTest, ServicesByNameAndTheDeprecatedLookup) {
  Server& node = NewNode();
  nettest::Capture logs;
  auto morvek = node.Service("MorvekService");
  ASSERT_NE(morvek, nullptr);
  // The count is zero after the plain lookup, which ties the warning below to GetService alone.
  // Both calls must return the same service object.
  EXPECT_EQ(logs->Count("deprecated"), 0);
  EXPECT_EQ(node.GetService("MorvekService"), morvek);
  EXPECT_EQ(logs->Count("This method is deprecated - use `Server.Service` instead"), 1);
  // An unknown name gives null, not an error.
  EXPECT_EQ(node.Service("NotRegistered"), nullptr);
}

TEST_F(ServerTest, TheStartLineAndQuietNodes) {
  {
    Server& node = NewNode();
    nettest::Capture logs(1);
    ASSERT_FALSE(node.StartInBackground());
    EXPECT_EQ(logs->Count("Starting server at "), 1);
    bool formatted = false;
    for (const auto& [level, line] : logs->Lines()) {
      // Other lines may be logged as well, so one line that matches the full pattern is enough.
      formatted |= std::regex_search(
          line, std::regex(R"(Starting server at \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} on address tcp://127\.0\.0\.1:\d+)"));
    }
    EXPECT_TRUE(formatted);
    EXPECT_FALSE(node.Close());
  }
  // This destroys the first node. The block above has ended by now, so its reference and its log
  // capture are already gone.
  Server& quiet = NewNode();
  // Must be set before the start, which is when the line would be written.
  quiet.SetQuiet(true);
  nettest::Capture logs(1);
  ASSERT_FALSE(quiet.StartInBackground());
  EXPECT_EQ(logs->Count("Starting server at "), 0);
}

TEST_F(ServerTest, TestCloseReachesTheServicesThatOfferIt) {
  Server& node = NewNode();
  node.CallTestClose();
  // The cast reaches the counter of the concrete test service and gives null if the name were
  // registered with another class. The node was never started: CallTestClose does not need
  // listeners.
  auto zeta = std::dynamic_pointer_cast<srvtest::ClosingService>(node.Service("ZetaService"));
  ASSERT_NE(zeta, nullptr);
  EXPECT_EQ(zeta->closed.load(), 1);
}

TEST_F(ServerTest, RestRoutesOfAService) {
  VIMO_REQUIRE_TOOL(srvtest::CurlTool());
  Server& node = NewNode();
  ASSERT_FALSE(node.StartInBackground());
  // The status code is appended after the body and a space, so one string checks both.
  auto get = [&](const std::string& path) {
    return srvtest::Curl("-s -w ' %{http_code}' " + Http(path));
  };
  // The index is read from the path and the handler adds one: 41 gives 42. The route is registered
  // for versions 3 to 4, so /v4 answers as well.
  EXPECT_EQ(get("/v3/ns/IndexRequest/41"), "{\"N\":42,\"Text\":\"rest\"} 200");
  EXPECT_EQ(get("/v4/ns/IndexRequest/1"), "{\"N\":2,\"Text\":\"rest\"} 200");
  EXPECT_EQ(get("/v3/ns/IndexRequest/abc"), "{\"message\": \"invalid path\"} 404");
  // These 20 digits pass as a path, unlike "abc", but exceed the largest int64_t, which has 19.
  // The answer is therefore 400 and not 404.
  EXPECT_EQ(get("/v3/ns/IndexRequest/99999999999999999999"), "{\"message\": \"not a number\"} 400");
  EXPECT_EQ(srvtest::Curl("-s -w ' %{http_code}' -X POST " + Http("/v3/ns/IndexRequest/1")),
            "{\"message\": \"unsupported method: POST\"} 405");
  EXPECT_EQ(srvtest::Curl("-s -w ' %{http_code}' -H 'Content-Type: application/json' "
                         "-d '{\"N\": 4, \"Text\": \"json\"}' " + Http("/v3/ns/PingRequest")),
            "{\"N\":5,\"Text\":\"json\"} 200");
  // Without the header, curl labels the data as a form, and the route refuses it for its content
  // type.
  EXPECT_EQ(srvtest::Curl("-s -w ' %{http_code}' -d '{}' " + Http("/v3/ns/PingRequest")),
            "{\"message\": \"content type needs to be application/json\"} 400");
}

TEST_F(ServerTest, ProtocolsWithoutConstructorsAndServicesThatThrow) {
  Server& node = NewNode();
  auto unknown = node.ProtocolInstantiate(brova::ProtocolIDOf("nothing"), nullptr);
  // A Result is true on success, the reverse of an Error.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "No protocol constructor with this ID");

  auto& manager = node.GetServiceManager();
  // This service throws from NewProtocol. The manager catches the exception and returns it as an
  // error with its own prefix; more text follows "at", so only the start is compared.
  auto thrown = manager.NewProtocol(nullptr, nullptr, brova::ServiceIDOf("AlphaService"),
                                    brova::ProtocolIDOf("nothing"));
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().Message().starts_with("could not create new protocol: no protocols here at "))
      << thrown.error().Message();
  // The node service leaves it to the constructors, of which there are none.
  auto none = manager.NewProtocol(nullptr, nullptr, brova::ServiceIDOf("MorvekService"),
                                  brova::ProtocolIDOf("nothing"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "No protocol constructor with this ID");

  int built = 0;
  // The constructor returns a successful Result that holds null, so instantiating succeeds below
  // although no protocol object exists.
  ASSERT_TRUE(node.ProtocolRegister("counting", [&](std::shared_ptr<brova::TreeNodeInstance>) {
    ++built;
    return brova::Result<std::shared_ptr<brova::ProtocolInstance>>(nullptr);
  }));
  // A taken name is refused and the first constructor stays: the next call raises built to 1.
  auto again = node.ProtocolRegister("counting", nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "registering protocol: Protocol -counting- already exists - not overwriting");
  EXPECT_TRUE(node.ProtocolInstantiate(brova::ProtocolIDOf("counting"), nullptr));
  EXPECT_EQ(built, 1);

  EXPECT_FALSE(node.Close());
  // "counting" is registered, so the refusal comes from the closed server and not from a failed
  // lookup.
  auto closed = manager.NewProtocol(nullptr, nullptr, brova::ServiceIDOf("MorvekService"),
                                    brova::ProtocolIDOf("counting"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "will not pass protocol once the server is closed");
}

// A node whose configuration lacks the node service's key pair does not start.
TEST_F(ServerTest, AMissingKeyPairEndsTheStartUp) {
  // The threadsafe style runs the test binary afresh for the child process, so the child does not
  // inherit a copy of a process whose other threads are missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int port = srvtest::PortPair();
  const std::string want =
      "Service `MorvekService` requires a key pair. Use the interactive setup to generate a new "
      "file that will include this service.";
  auto router = brova::network::NewTCPRouterWithListenAddr(srvtest::NodeIdentity(port, ""),
                                                           brova::Ed25519Suite(), "");
  ASSERT_TRUE(router);
  // Create hands the failure back as a Result. NewServerTCPWithListenAddr, checked further down,
  // prints the same text and ends the process with status 255.
  auto made = Server::Create(brova::Ed25519Suite(), "", std::move(*router), nullptr, false);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Message().starts_with("Trying to instantiate service MorvekService: " + want))
      << made.error().Message();
  EXPECT_EXIT(Server::NewServerTCPWithListenAddr(srvtest::NodeIdentity(port, ""),
                                                 brova::Ed25519Suite(), ""),
              ::testing::ExitedWithCode(255),
              "Trying to instantiate service MorvekService: Service `MorvekService` requires a "
              "key pair\\. Use the interactive setup");
}

// The database file of the old name moves to the new one; a server with its own folder
// removes it when it closes.
TEST_F(ServerTest, DatabaseFilesOfAnExplicitFolder) {
  srvtest::TempDir dir;
  port_ = srvtest::PortPair();
  identity_ = srvtest::NodeIdentity(port_);
  const std::string old_name =
      dir.path() + "/" + Hex(identity_->Public->MarshalBinary()) + ".db";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Create looks for it.
  std::ofstream(old_name) << "db";
  auto router =
      brova::network::NewTCPRouterWithListenAddr(identity_, brova::Ed25519Suite(), "");
  ASSERT_TRUE(router);
  auto made = Server::Create(brova::Ed25519Suite(), dir.path(), std::move(*router),
                             identity_->GetPrivate(), false);
  ASSERT_TRUE(made) << made.error().Message();
  // Handing the server to the fixture lets TearDown close it if a later check ends the test early.
  server_ = std::move(*made);
  const std::string new_name = server_->GetServiceManager().DbFileName();
  EXPECT_TRUE(new_name.starts_with(dir.path() + "/"));
  // After the folder come 1 character for the slash, 64 for the name and 3 for the extension.
  EXPECT_EQ(new_name.size(), dir.path().size() + 1 + 64 + 3);
  EXPECT_FALSE(std::filesystem::exists(old_name));
  EXPECT_TRUE(std::filesystem::exists(new_name));
  EXPECT_FALSE(server_->Close());
  EXPECT_FALSE(std::filesystem::exists(new_name));
}

TEST_F(ServerTest, TheDefaultFolderWhenTheVariableIsEmpty) {
  srvtest::TempDir home;
  const char* old_home = std::getenv("HOME");
  // The value is copied because the pointer from getenv may go stale once setenv runs. Later the
  // pointer is only compared with null, to tell an unset variable from an empty one.
  const std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("PELLAN_SERVICE_PATH", "", 1);
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  ::setenv("HOME", home.path().c_str(), 1);
  // The variables have to be set before the node is built. They override the folder chosen in
  // SetUp and keep the test out of the user's real home.
  Server& node = NewNode();
  EXPECT_EQ(node.GetServiceManager().DbPath(), brova::cfgpath::GetDataPath("pellan"));
  EXPECT_TRUE(std::filesystem::is_directory(node.GetServiceManager().DbPath()));
  EXPECT_TRUE(node.GetServiceManager().DbPath().starts_with(home.path()));
  EXPECT_FALSE(node.Close());
  ::unsetenv("XDG_DATA_HOME");
  // The environment belongs to the whole process, so later tests would otherwise see a home folder
  // that no longer exists.
  if (old_home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
