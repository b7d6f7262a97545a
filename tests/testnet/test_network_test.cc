// The test-network harness, scripts/testnet and the TestNetwork fixture over it: real full
// servers in real network namespaces, checked from inside them with ss, nc, curl and nft.
#include "testnet/test_network.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/outside_tool.h"
#include "testing/temp_dir.h"

namespace {

using testnet::RunScript;
using testnet::TestNetwork;
using testnet::Tip;
using testutil::ShellQuote;
using testutil::ToolRun;

std::string Founder1DID() {
  std::istringstream in(testnet::ReadText(VIMO_FIXTURES "/testnet/founder_keys.txt"));
  std::string priv, did;
  in >> priv >> did;
  return did;
}

// The DID and port of a home's key file.
struct Key {
  std::string did;
  int port = 0;
};

Key KeyOf(const std::string& home) {
  const std::string text = testnet::ReadText(home + "/key/private.toml");
  static const std::regex address(R"re(Address = "tcp://0\.0\.0\.0:(\d+)")re");
  static const std::regex did(R"re(\[Services\.MorvekService\][^\[]*Public = "([0-9a-f]+)")re");
  Key k;
  std::smatch m;
  if (std::regex_search(text, m, address)) k.port = std::stoi(m[1]);
  if (std::regex_search(text, m, did)) k.did = m[1];
  return k;
}

// Whether `ss -ltnp` shows vimo listening on `local` ("*:1234", "127.0.0.1:1235").
bool Listens(const std::string& ss, const std::string& local) {
  std::istringstream in(ss);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + local + " ") != std::string::npos &&
        line.find("((\"vimo\"") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Everything the run's state file says, as "key" -> lines after it.
std::multimap<std::string, std::vector<std::string>> State(const std::string& dir) {
  std::multimap<std::string, std::vector<std::string>> out;
  std::istringstream in(testnet::ReadText(dir + "/state"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, w;
    std::vector<std::string> rest;
    words >> key;
    while (words >> w) rest.push_back(w);
    out.emplace(key, rest);
  }
  return out;
}

// Whether pid is a process that has not ended (an ended one waiting to be reaped has).
bool Running(pid_t pid) {
  const std::string stat = testnet::ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(") ");
  return name_end != std::string::npos && stat.size() > name_end + 2 &&
         stat[name_end + 2] != 'Z' && stat[name_end + 2] != 'X';
}

// What of a run the state file names is still there: its pids, namespaces and links.
std::vector<std::string> Leftovers(const std::multimap<std::string, std::vector<std::string>>& state) {
  std::vector<std::string> left;
  auto live = [&](const std::string& pid) {
    if (pid != "0" && Running(std::stoi(pid))) left.push_back("process " + pid);
  };
  const std::string netns = testutil::RunShell("ip netns list").out;
  for (const auto& [key, v] : state) {
    if (key == "holder") live(v.at(0));
    if (key == "node") {
      // "node I NETNS PID START"
      const std::string& ns = v.at(1);
      live(v.at(2));
      if (netns.find(ns) != std::string::npos) left.push_back("namespace " + ns);
      if (testutil::RunShell("ip link show " + ShellQuote(ns)).ok()) left.push_back("link " + ns);
    }
    if (key == "bridge" && testutil::RunShell("ip link show " + ShellQuote(v.at(0))).ok()) {
      left.push_back("bridge " + v.at(0));
    }
  }
  return left;
}

// Takes down the run in a folder when the test leaves, however it leaves; declared after the
// folder, so that it runs before the folder goes.
struct DownAtEnd {
  std::string dir;
  ~DownAtEnd() { RunScript(dir, "down"); }
};

class OneNode : public TestNetwork {
 protected:
  OneNode() : TestNetwork(1) {}
};

class TwoNodes : public TestNetwork {
 protected:
  TwoNodes() : TestNetwork(2) {}
};

class ThreeNodes : public TestNetwork {
 protected:
  ThreeNodes() : TestNetwork(3) {}
};

TEST_F(ThreeNodes, EachNodeListensInItsOwnNamespace) {
  // Every node starts at the one genesis block, whose line it writes as it loads.
  const Tip genesis = tip(1);
  EXPECT_EQ(genesis.height, 0u);
  EXPECT_EQ(genesis.hash.size(), 8u) << genesis.hash;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const Key key = KeyOf(home(i));
    ASSERT_GT(key.port, 0);
    const ToolRun ss = exec(i, "ss -ltnp");
    ASSERT_TRUE(ss.ok()) << ss;
    EXPECT_TRUE(Listens(ss.out, "*:" + std::to_string(key.port))) << ss.out;
    EXPECT_TRUE(Listens(ss.out, "127.0.0.1:" + std::to_string(key.port + 1))) << ss.out;
    EXPECT_TRUE(grepLog(i, "Your local state of the blockchain is at Height_0"));
    EXPECT_EQ(testnet::ReadText(home(i) + "/bootstrappers.csv"), "198.18.0.1\n");
    EXPECT_EQ(tip(i), genesis);
  }
  // Node 1 is the genesis server with founder 1's key, which the program itself accepts.
  EXPECT_EQ(KeyOf(home(1)).did, Founder1DID());
  const ToolRun check = testutil::RunShell("ZORVANE_HOME=" + ShellQuote(home(1)) + " " +
                                           ShellQuote(testnet::VimoProgram()) + " checkkey");
  EXPECT_TRUE(check.ok()) << check;
  EXPECT_NE(KeyOf(home(2)).did, KeyOf(home(3)).did);

  const int port = KeyOf(home(1)).port;
  const ToolRun nc = exec(2, "nc -z -w1 198.18.0.1 " + std::to_string(port));
  EXPECT_TRUE(nc.ok()) << nc;
  const ToolRun ok = exec(1, "curl -s http://127.0.0.1:" + std::to_string(port + 1) + "/ok");
  EXPECT_EQ(ok.out, "ok\n") << ok;
  // The namespaces have no way out but the bridge.
  const ToolRun route = exec(2, "ip -4 route; ip -6 route show default");
  EXPECT_EQ(route.out.rfind("198.18.0.0/15 dev eth0 ", 0), 0u) << route.out;
  EXPECT_EQ(std::count(route.out.begin(), route.out.end(), '\n'), 1) << route.out;
}

TEST_F(OneNode, AStoppedNodeStartsAgainWithItsKey) {
  const Key before = KeyOf(home(1));
  stop(1);
  const ToolRun gone = exec(1, "ss -ltn");
  EXPECT_EQ(gone.out.find(":" + std::to_string(before.port) + " "), std::string::npos) << gone.out;
  start(1);
  const ToolRun ss = exec(1, "ss -ltnp");
  EXPECT_TRUE(Listens(ss.out, "*:" + std::to_string(before.port))) << ss.out;
  EXPECT_EQ(KeyOf(home(1)).did, before.did);
  // Each start wrote its start line and the framework identity its DID gives.
  const std::string log = logOf(1);
  static const std::regex start_line("Your local state of the blockchain is at Height_0");
  static const std::regex identity(R"(New router with address \S+ and public key ([0-9a-f]+))");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), start_line),
                          std::sregex_iterator()),
            2);
  std::vector<std::string> keys;
  for (std::sregex_iterator it(log.begin(), log.end(), identity), end; it != end; ++it) {
    keys.push_back((*it)[1]);
  }
  ASSERT_EQ(keys.size(), 2u) << log;
  EXPECT_EQ(keys[0], keys[1]);
  // start and stop are idempotent.
  start(1);
  stop(1);
  stop(1);
}

// The pid the state file records for node i.
pid_t PidOf(const TestNetwork& net, int i) {
  std::istringstream in(testnet::ReadText(net.dir() + "/state"));
  std::string key, n, ns, pid;
  while (in >> key) {
    if (key == "node" && in >> n >> ns >> pid && n == std::to_string(i)) return std::stoi(pid);
    std::getline(in, key);
  }
  return 0;
}

TEST_F(OneNode, ANodeThatNeedsSigkillFailsTheTest) {
  const pid_t pid = PidOf(*this, 1);
  ASSERT_GT(pid, 0);
  // Stopped, it cannot act on SIGTERM.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  EXPECT_NONFATAL_FAILURE(stop(1), "needed SIGKILL to stop node 1");
  EXPECT_FALSE(Running(pid));
  EXPECT_EQ(PidOf(*this, 1), 0);
}

// The nftables counters of node i's partition table, summed.
long CutPackets(const TestNetwork& net, int i) {
  const ToolRun r = net.exec(i, "nft list table inet vimo_test");
  long sum = 0;
  static const std::regex counter(R"(counter packets (\d+))");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), counter), end; it != end; ++it) {
    sum += std::stol((*it)[1]);
  }
  return sum;
}

TEST_F(ThreeNodes, APartitionCutsTheGroupsApartUntilHealed) {
  const int port1 = KeyOf(home(1)).port;
  const int port3 = KeyOf(home(3)).port;
  auto reaches = [&](int from, int to, int port) {
    return exec(from, "nc -z -w1 198.18.0." + std::to_string(to) + " " + std::to_string(port))
        .ok();
  };
  partition("1", "2,3");
  EXPECT_FALSE(reaches(2, 1, port1));
  EXPECT_GT(CutPackets(*this, 2), 0);
  // The other side drops what comes in: node 1 itself tries node 2.
  EXPECT_FALSE(reaches(1, 2, KeyOf(home(2)).port));
  EXPECT_GT(CutPackets(*this, 1), 0);
  EXPECT_TRUE(reaches(2, 3, port3));
  // Twice is the same partition.
  partition("1", "2,3");
  EXPECT_FALSE(reaches(3, 1, port1));

  heal();
  EXPECT_TRUE(reaches(2, 1, port1));
  EXPECT_FALSE(exec(2, "nft list table inet vimo_test").ok());
  heal();

  const ToolRun loss = script("loss 2 100");
  ASSERT_TRUE(loss.ok()) << loss;
  EXPECT_FALSE(reaches(2, 1, port1));
  EXPECT_FALSE(reaches(2, 3, port3));
  EXPECT_TRUE(reaches(3, 1, port1));
  ASSERT_TRUE(script("loss 2 0").ok());
  EXPECT_TRUE(reaches(2, 1, port1));
}

// Appends written block lines to node i's log, as the node writes them.
void AppendRows(const TestNetwork& net, int i, const std::vector<std::string>& rows) {
  std::ofstream out(net.logPath(i), std::ios::app);
  for (const std::string& r : rows) out << "5 : (service.logRows) " << r << "\n";
}

TEST_F(TwoNodes, TipAndWaitReadTheBlockLines) {
  AppendRows(*this, 2,
             {"_ROW_ H:1 dd 1 0a0b0c0d blk 1111aaaa prev 00000000 type 1 by 0e9ef076",
              "_ROW_ H:2 dd ? no organizer row"});
  EXPECT_EQ(tip(2), (Tip{2, ""}));
  AppendRows(*this, 2, {"_ROW_ H:3 dd 2 0a0b0c0d blk 3333cccc prev 2222bbbb type 1 by 0e9ef076"});
  EXPECT_EQ(tip(2), (Tip{3, "3333cccc"}));
  EXPECT_EQ(tip(1).height, 0u);

  EXPECT_TRUE(waitHeight(3, {2}, std::chrono::seconds(1)));
  const ::testing::AssertionResult behind = waitHeight(3, {}, std::chrono::seconds(1));
  EXPECT_FALSE(behind);
  EXPECT_NE(std::string(behind.message()).find("behind: node 1 at 0"), std::string::npos)
      << behind.message();
  EXPECT_EQ(std::string(behind.message()).find("node 2"), std::string::npos) << behind.message();

  // A wait that is running sees a line written after it began.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    AppendRows(*this, 1, {"_ROW_ H:3 dd 2 0a0b0c0d blk 3333cccc prev 2222bbbb type 1 by 0e9ef076"});
  });
  EXPECT_TRUE(waitHeight(3, {1, 2}, std::chrono::seconds(20)));
  late.join();
  EXPECT_TRUE(waitSameTip(3, {}, std::chrono::seconds(1)));
  AppendRows(*this, 1, {"_ROW_ H:4 dd 2 0a0b0c0d blk 4444dddd prev 3333cccc type 1 by 0e9ef076"});
  AppendRows(*this, 2, {"_ROW_ H:4 dd 2 0a0b0c0d blk 4444eeee prev 3333cccc type 1 by 0e9ef076"});
  EXPECT_FALSE(waitSameTip(4, {}, std::chrono::seconds(1)));
}

// Bad input gives a clear message and leaves the run as it was.
TEST_F(TwoNodes, BadInputChangesNothing) {
  const std::string before = testnet::ReadText(dir() + "/state");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"up 0", "from 1 to 250"},
      {"up 251", "from 1 to 250"},
      {"up x", "from 1 to 250"},
      {"stop 3", "no node 3 in the run"},
      {"start 0", "no node 0 in the run"},
      {"exec 9 true", "no node 9 in the run"},
      {"tip 3", "no node 3 in the run"},
      {"wait 1 4", "no node 4 in the run"},
      {"partition 1,2 2", "overlapping partition groups: node 2 is in both"},
      {"partition 1 3", "no node 3 in the run"},
      {"partition 1 x", "a group is node numbers separated by commas"},
      {"partition 1", "partition takes two groups"},
      {"loss 2 101", "loss takes a percentage from 0 to 100"},
      {"frobnicate", "unknown command"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args);
    const ToolRun r = script(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(testnet::ReadText(dir() + "/state"), before);
  }
  for (int i : {1, 2}) EXPECT_FALSE(exec(i, "nft list table inet vimo_test").ok());
  const ToolRun nc = exec(2, "nc -z -w1 198.18.0.1 " + std::to_string(KeyOf(home(1)).port));
  EXPECT_TRUE(nc.ok()) << nc;
}

TEST(TestNetworkScript, AStateFileWhoseRunIsGoneIsRefused) {
  for (const std::string mode : {"root", "user"}) {
    SCOPED_TRACE(mode);
    testutil::TempDir dir("testnet");
    // A run that ended with the machine: its names and pids no longer exist.
    const std::string state = "run 0f0f0f\nmode " + mode +
                              "\nholder 0 0\nbridge vt0f0f0f\nvimo /nonexistent\nnodes 1\n"
                              "node 1 vt0f0f0f-1 0 0\n";
    std::ofstream(dir.path() + "/state") << state;
    for (const std::string args : {"stop 1", "start 1", "exec 1 true", "partition 1 1", "heal",
                                   "loss 1 5"}) {
      SCOPED_TRACE(args);
      const ToolRun r = RunScript(dir.path(), args);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find("is gone (its namespaces no longer exist)"), std::string::npos) << r.err;
      EXPECT_EQ(testnet::ReadText(dir.path() + "/state"), state);
    }
    // down clears it, and then finds nothing to do.
    EXPECT_TRUE(RunScript(dir.path(), "down").ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/state"));
    EXPECT_TRUE(RunScript(dir.path(), "down").ok());
  }
}

// A test of the fixture run in a process of its own: "idle" ends at once; "hang" says "up"
// and waits to be killed.
VIMO_CHILD(fixture_run) {
  class Probe : public TestNetwork {
   public:
    explicit Probe(std::string body) : TestNetwork(2), body_(std::move(body)) {}
    void TestBody() override {
      if (body_ != "hang") return;
      std::cout << "up" << std::endl;
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }

   private:
    std::string body_;
  };
  const std::string body = args.at(0);
  ::testing::RegisterTest("Probe", body.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> TestNetwork* { return new Probe(body); });
  std::string filter = "--gtest_filter=Probe." + body;
  char program[] = "fixture_run";
  char* argv[] = {program, filter.data(), nullptr};
  int argc = 2;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

TEST(TestNetworkScript, DownLeavesNothingEvenAfterTheTestWasKilled) {
  const std::string dir = VIMO_BINARY_DIR "/testnet-logs/Probe.hang";
  const DownAtEnd guard{dir};
  testutil::ChildProcess child("fixture_run", {"hang"});
  const std::optional<std::string> said = child.ReadUntil("up\n", std::chrono::seconds(120));
  ASSERT_TRUE(said) << child.Output();
  child.Kill(SIGKILL);
  EXPECT_EQ(child.Wait(), -SIGKILL);
  const auto state = State(dir);
  ASSERT_EQ(state.count("node"), 2u) << testnet::ReadText(dir + "/state");
  EXPECT_FALSE(Leftovers(state).empty());

  const ToolRun down = RunScript(dir, "down");
  EXPECT_TRUE(down.ok()) << down;
  EXPECT_EQ(Leftovers(state), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(dir + "/n1/node.log"));
  EXPECT_TRUE(RunScript(dir, "down").ok());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(TestNetworkScript, TheDemoShowsTipsUntilCtrlCAndThenEndsTheRun) {
  testutil::TempDir dir("testnet");
  const DownAtEnd guard{dir.path()};
  const std::string check = RunScript(dir.path(), "check").out;
  VIMO_REQUIRE(check == "root\n" || check == "user\n", std::string(testnet::kNoMeans));
  testutil::ChildOptions options;
  options.env = {{"VIMO", testnet::VimoProgram()}};
  testutil::ChildProcess demo(testutil::Program{testnet::Script()},
                              {"--dir", dir.path(), "demo", "2"}, options);
  const std::optional<std::string> shown = demo.ReadUntil("   n2 0", std::chrono::seconds(60));
  ASSERT_TRUE(shown) << demo.Output();
  const auto state = State(dir.path());
  ASSERT_EQ(state.count("node"), 2u);
  demo.Kill(SIGINT);
  EXPECT_EQ(demo.Wait(), 0) << demo.Output();
  EXPECT_EQ(Leftovers(state), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/state"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/n2/node.log"));
}

TEST(TestNetworkScript, AUserNamespaceRunKeepsItsNamespacesOffTheHost) {
  testutil::TempDir dir("testnet");
  const DownAtEnd guard{dir.path()};
  const std::string env = "TESTNET_USERNS=1";
  const ToolRun check = RunScript(dir.path(), "check", testutil::kToolLimit, env);
  VIMO_REQUIRE(check.status != 3, std::string(testnet::kNoMeans));
  ASSERT_EQ(check.out, "user\n") << check;
  const ToolRun up = RunScript(dir.path(), "up 2", testutil::kToolLimit, env);
  ASSERT_TRUE(up.ok()) << up;
  const auto state = State(dir.path());
  EXPECT_EQ(state.find("mode")->second, std::vector<std::string>{"user"});
  // The host sees none of the run's namespaces or links, only the holder and the nodes.
  const std::vector<std::string> left = Leftovers(state);
  EXPECT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  for (const std::string& l : left) EXPECT_EQ(l.rfind("process ", 0), 0u) << l;

  const int port = KeyOf(dir.path() + "/n1").port;
  const ToolRun nc = RunScript(dir.path(), "exec 2 nc -z -w1 198.18.0.1 " + std::to_string(port));
  EXPECT_TRUE(nc.ok()) << nc;
  EXPECT_TRUE(RunScript(dir.path(), "stop 2").ok());
  EXPECT_TRUE(RunScript(dir.path(), "start 2").ok());
  const auto restarted = State(dir.path());

  // up again is a fresh run: the earlier one is gone.
  const ToolRun again = RunScript(dir.path(), "up 1", testutil::kToolLimit, env);
  ASSERT_TRUE(again.ok()) << again;
  EXPECT_EQ(Leftovers(restarted), std::vector<std::string>{});
  const auto fresh = State(dir.path());
  EXPECT_EQ(fresh.count("node"), 1u);
  EXPECT_NE(fresh.find("run")->second, restarted.find("run")->second);

  const ToolRun down = RunScript(dir.path(), "down");
  EXPECT_TRUE(down.ok()) << down;
  EXPECT_EQ(Leftovers(fresh), std::vector<std::string>{});
}

TEST(TestNetworkScript, RefusesAProgramOfAnotherBuild) {
  testutil::TempDir dir("testnet");
  // What a default build says.
  const std::string fake = dir.path() + "/vimo";
  std::ofstream(fake) << "#!/bin/sh\necho 'vimo version v1'\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const ToolRun up = testutil::RunShell("VIMO=" + ShellQuote(fake) + " " +
                                        ShellQuote(testnet::Script()) + " --dir " +
                                        ShellQuote(dir.path() + "/run") + " up 1");
  EXPECT_NE(up.status, 0);
  EXPECT_NE(up.err.find(testnet::kNeedsBuild), std::string::npos) << up.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/run/state"));

  testutil::ChildOptions options;
  options.env = {{"VIMO", fake}};
  testutil::ChildProcess child("fixture_run", {"idle"}, options);
  EXPECT_EQ(child.Wait(), 1) << child.Output();
  EXPECT_NE(child.Output().find(testnet::kNeedsBuild), std::string::npos) << child.Output();
}

TEST(TestNetworkScript, WithoutTheMeansTheFixtureSkipsOrFailsInCI) {
  testutil::TempDir dir("testnet");
  // A kernel that refuses user namespaces, for a caller that is not root.
  std::ofstream(dir.path() + "/unshare") << "#!/bin/sh\necho 'unshare: Operation not permitted' >&2\nexit 1\n";
  std::filesystem::permissions(dir.path() + "/unshare", std::filesystem::perms::owner_all);
  const std::string path = dir.path() + ":" + std::getenv("PATH");
  for (const std::string required : {"0", "1"}) {
    SCOPED_TRACE("VIMO_REQUIRE_TOOLS=" + required);
    testutil::ChildOptions options;
    options.env = {{"PATH", path}, {"TESTNET_USERNS", "1"}, {"VIMO_REQUIRE_TOOLS", required}};
    testutil::ChildProcess child("fixture_run", {"idle"}, options);
    const int status = child.Wait();
    EXPECT_NE(child.Output().find(testnet::kNoMeans), std::string::npos) << child.Output();
    if (required == "1") {
      EXPECT_EQ(status, 1) << child.Output();
    } else {
      EXPECT_EQ(status, 0) << child.Output();
      EXPECT_NE(child.Output().find("[  SKIPPED ]"), std::string::npos) << child.Output();
    }
  }
}

}  // namespace
