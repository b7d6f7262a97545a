// The node's fixed port 17939 on all interfaces, with socat as the outside peer: a port held
// by another program stops the manager's creation, and the same bytes sent twice reach the
// handler once.
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "brova/base/clock.h"
#include "service/net/message_layer.h"
#include "service/net/udp_manager.h"
#include "testing/log_capture.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"
#include "net_test_util.h"

// posix_spawnp takes the child's environment as an argument, and POSIX leaves declaring environ to
// the program. Passing it runs socat with the test's own environment.
extern char** environ;

namespace {

using namespace service::net;
using std::chrono::milliseconds;

// True while something else holds UDP port 17939 on the IPv4 any address.
bool PortTaken() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v4(), ec);
  // The bind is the probe. Any other error counts as not taken, including a failed open, whose
  // code this call overwrites. The socket closes on return, so the probe does not keep the port.
  s.bind({boost::asio::ip::address_v4::any(), 17939}, ec);
  return ec == boost::asio::error::address_in_use;
}

// An outside program this test started, ended by its pid.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawnp returns its error instead of setting errno, and pid_ is not dependable after a
    // failure, hence the reset.
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  // The guard matters because kill with -1 signals every process the user may signal. Waiting for
  // the exit frees the port before the next test binds it.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Tries f at least once, then every 5 ms. The deadline is checked only after a failed try.
template <class F>
bool Eventually(F f, milliseconds wait = milliseconds(10000)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(UDPPort, APortHeldBySocatStopsTheManager) {
  ASSERT_FALSE(PortTaken()) << "port 17939 is in use before the test";
  Child socat({"socat", "-u", "UDP-RECV:17939", "/dev/null"});
  ASSERT_TRUE(socat.started()) << "socat did not start (scripts/setup installs it)";
  // The spawn returns before socat has bound. Without this wait the manager could take the port
  // first and be created.
  ASSERT_TRUE(Eventually(PortTaken)) << "socat never bound port 17939";
  auto m = UDPManager::NewUDPManager({}, "17939");
  ASSERT_FALSE(m);
  const std::string head = "listen error (port 17939 might be in use): ";
  EXPECT_TRUE(m.error().Message().starts_with(head)) << m.error().Message();
  EXPECT_GT(m.error().Message().size(), head.size()) << "the cause follows";
}

TEST(UDPPort, TheSameBytesFromSocatTwiceReachTheHandlerOnce) {
  testutil::Capture log(5);
  nettest::FakeNode node;
  node.setTip(50);
  // Atomic because the handler counts while the test thread polls.
  std::atomic<int> hellos{0};
  EnvelopeHandlers h;
  h.handleDDHello = [&](ByteView) { ++hellos; };
  MessageLayer layer(brova::SystemClock(), node, h);
  auto m = UDPManager::NewUDPManager(layer.udpHandler(), "17939");
  ASSERT_TRUE(m) << m.error().Message();
  const auto started = log.At();
  EXPECT_NE(std::find(started.begin(), started.end(), "UDP Manager started on [::]:17939"),
            started.end());

  testutil::TempDir dir("vimo-udp");
  const std::string file = dir.path() + "/hello.json";
  // The temporary stream closes at the end of this statement, so the bytes are on file before
  // socat reads them.
  std::ofstream(file, std::ios::binary) << R"({"type":"DDHELLO","data":{"signer":"s"},"height":51})";
  const std::string send = "socat -u - UDP:127.0.0.1:17939 < " + file;
  ASSERT_EQ(testutil::RunCommand(send).status, 0) << "socat failed: " << send;
  ASSERT_TRUE(Eventually([&] { return hellos.load() == 1; }));
  ASSERT_EQ(testutil::RunCommand(send).status, 0) << "socat failed: " << send;
  // hellos stays at 1 whether or not the second datagram has arrived, so the arrival count is
  // awaited before hellos is checked again.
  ASSERT_TRUE(Eventually([&] {
    auto all = layer.env().snapshot();
    return all.contains("DDHELLO") && all.at("DDHELLO")[kEnvIn] == 2;
  }));
  EXPECT_EQ(hellos.load(), 1);
  layer.env().envSummary(50);
  const std::string line = log.At().back();
  EXPECT_TRUE(line.starts_with("_ENV_ H:50 | ALL in 2 unopened 1 (0KB) opened 1 (0KB ")) << line;
  EXPECT_TRUE(line.ends_with(" | DDHELLO in 2 first 1 dup 1 foreign 0 dead 0 unopened 1")) << line;
}

}  // namespace
