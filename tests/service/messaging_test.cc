// The node service's UDP step on the node's fixed port 17939, with socat as the outside
// program: a port held by another program stops a full server, a client takes a port the
// system chooses, and envelopes reach the features that take them through the messaging
// layer.
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "service/net/message_layer.h"
#include "service/net/net_test_util.h"
#include "service/net/udp_manager.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"

namespace {

using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using service::Service;
using nettest::Eventually;

// True while something else holds UDP port 17939 on the IPv4 any address.
bool PortTaken() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v4(), ec);
  s.bind({boost::asio::ip::address_v4::any(), 17939}, ec);
  return ec == boost::asio::error::address_in_use;
}


// A service on the network's own port for its kind (no port of the tests in its place).
std::shared_ptr<Service> OnNetworkPort(const Keys& keys, bool full, bool rounds = true) {
  Service::Options o;
  o.identity = keys.identity;
  o.full = full;
  o.rounds = rounds;
  o.cnSources = blockchain::RegionalSources{.md5 = "", .lists = {}, .systemStore = false, .extraCAs = ""};
  auto s = Service::Create(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

// A full server's constructor, which must not come back.
VIMO_CHILD(full_server) {
  Home home;
  Keys keys;
  auto s = OnNetworkPort(keys, /*full=*/true);
  return s ? 0 : 3;
}

TEST(ServiceUDP, APortHeldBySocatStopsAFullServer) {
  const testutil::Tool tool = testutil::FindTool("socat");
  VIMO_REQUIRE_TOOL(tool);
  ASSERT_FALSE(PortTaken()) << "port 17939 is in use before the test";
  testutil::ChildProcess socat(testutil::Program{tool.path()},
                               {"-u", "UDP-RECV:17939", "/dev/null"});
  ASSERT_TRUE(socat.started()) << "socat did not start";
  ASSERT_TRUE(Eventually(PortTaken)) << "socat never bound port 17939";
  testutil::ChildProcess node("full_server");
  const int status = node.Wait();
  const std::string out = node.Output();
  EXPECT_NE(status, 0) << out;
  const std::string head =
      "NewService: failed to create UDP manager: listen error (port 17939 might be in use): ";
  const size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out[at + head.size()], '\n') << "the cause follows: " << out;
}

TEST(ServiceUDP, AClientTakesAPortTheSystemChooses) {
  Home home;
  Keys keys;
  LogLines log;
  auto s = OnNetworkPort(keys, /*full=*/false);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->udpManager, nullptr);
  const uint16_t port = s->udpManager->localEndpoint().port();
  EXPECT_NE(port, 0);
  EXPECT_NE(port, 17939);
  EXPECT_TRUE(log.Has("UDP Manager started on [::]:" + std::to_string(port))) << log.All();
}

// The hellos the organizer-hello handler refused as not from its row (its counts start again
// at each reading).
int64_t NotInRow(Service& s) {
  const std::string line = s.hellos.helloLine(0);
  const std::string_view tail = "not in WQ[2] ";
  return std::stoll(line.substr(line.rfind(tail) + tail.size()));
}

TEST(ServiceUDP, TheSameBytesFromSocatTwiceReachTheHandlerOnce) {
  Home home;
  Keys keys;
  LogLines log;
  const testutil::Tool socat = testutil::FindTool("socat");
  VIMO_REQUIRE_TOOL(socat);
  // No rounds: their summaries would read the hello counts too.
  auto s = OnNetworkPort(keys, /*full=*/true, /*rounds=*/false);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(log.Has("UDP Manager started on [::]:17939")) << log.All();

  const std::string hello = R"({"type":"DDHELLO","data":{"signer":"s"},"height":1})";
  // The hello reaches its handler, which refuses a signer outside the organizer row.
  int64_t refused = 0;
  socat.Output("-u - UDP:127.0.0.1:17939", hello);
  ASSERT_TRUE(Eventually([&] { return (refused += NotInRow(*s)) == 1; }));
  socat.Output("-u - UDP:127.0.0.1:17939", hello);
  ASSERT_TRUE(Eventually([&] {
    auto all = s->messages->env().snapshot();
    return all.contains("DDHELLO") && all.at("DDHELLO")[service::net::kEnvIn] == 2;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(refused + NotInRow(*s), 1);
  // The round summary writes the counts, and the reception record of the hello.
  s->messages->latSummary();
  const auto env = log.With("_ENV_ H:0 | ALL in 2 unopened 1 (0KB) opened 1 (0KB ");
  ASSERT_EQ(env.size(), 1u) << log.All();
  EXPECT_TRUE(env[0].ends_with(" | DDHELLO in 2 first 1 dup 1 foreign 0 dead 0 unopened 1"))
      << env[0];
}

TEST(ServiceUDP, AnAppendedBlockWritesItsRowLine) {
  Home home;
  Keys keys;
  LogLines log;
  auto s = servicetest::Build(keys, /*full=*/true);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->writeBlockToDisk(servicetest::NextBlock(*s)));
  EXPECT_TRUE(Eventually([&] { return log.Has("_ROW_ H:1 dd "); })) << log.All();
}

}  // namespace
