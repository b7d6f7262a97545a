// The test-network harness, scripts/testnet and the TestNetwork fixture over it: real full
// servers in real network namespaces, checked from inside them with ss, nc, curl and nft.
#include "testnet/test_network.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// The key file holds pairs of words, the private key and then its DID, one pair after another. Two
// reads take the first pair, which is founder 1's, and the private half is dropped.
std::string Founder1DID() {
  std::istringstream in(testnet::ReadText(VIMO_FIXTURES "/testnet/founder_keys.txt"));
  std::string priv, did;
  in >> priv >> did;
  return did;
}

// The DID and port of a home's key file.
struct Key {
  std::string did;
  // Stays 0 when the key file has no matching address line, so a test can tell a missing port from
  // a real one.
  int port = 0;
};

// Picks the two values out with regular expressions rather than a TOML parser. A value that does
// not match keeps its default, an empty DID or port 0, so callers that depend on one have to check
// it.
Key KeyOf(const std::string& home) {
  const std::string text = testnet::ReadText(home + "/key/private.toml");
  static const std::regex address(R"re(Address = "tcp://0\.0\.0\.0:(\d+)")re");
  // The part that matches anything but an opening bracket keeps the search inside the
  // MorvekService section. Without it a section lacking a Public line would match the key of a
  // later section.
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
    // The spaces on both sides make this a match of the whole address column: "*:1234" is not
    // found in a line for "*:12345". The process name must stand on the same line, so a listener
    // of another program on that port does not count.
    if (line.find(" " + local + " ") != std::string::npos &&
        line.find("((\"vimo\"") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Everything the run's state file says, as "key" -> lines after it.
std::multimap<std::string, std::vector<std::string>> State(const std::string& dir) {
  // A multimap, because keys such as node and router come once per node or router. The line "node
  // 2 NS 812 99" becomes the key "node" with the values "2", "NS", "812" and "99", so the pid of a
  // node is at index 2.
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
  // The process name stands in parentheses and may itself contain a parenthesis and a space, so
  // the last one is searched for. In "812 (vimo) Z 1" the state letter is two characters past the
  // match, and Z makes the answer false. Text without the mark, as when the process is gone,
  // counts as ended too.
  const size_t name_end = stat.rfind(") ");
  return name_end != std::string::npos && stat.size() > name_end + 2 &&
         stat[name_end + 2] != 'Z' && stat[name_end + 2] != 'X';
}

// What of a run the state file names is still there: its pids, namespaces, routers and links.
std::vector<std::string> Leftovers(const std::multimap<std::string, std::vector<std::string>>& state) {
  // Looks at the live system for names taken from a State() read earlier. The state has to be read
  // before `down`, which removes the file, and can then be checked both before and after it.
  std::vector<std::string> left;
  auto live = [&](const std::string& pid) {
    // Pid 0 is what the state file records for a node that is not running, so it names no process
    // to look for.
    if (pid != "0" && Running(std::stoi(pid))) left.push_back("process " + pid);
  };
  const std::string netns = testutil::RunShell("ip netns list").out;
  for (const auto& [key, v] : state) {
    if (key == "holder") live(v.at(0));
    if (key == "node" || key == "router") {
      // "node I NETNS PID START", "router H NETNS"
      const std::string& ns = v.at(1);
      if (key == "node") live(v.at(2));
      if (netns.find(ns) != std::string::npos) left.push_back("namespace " + ns);
      // The namespace's name is looked up as a link of the host as well, so one node can be
      // reported up to three times: as a process, a namespace and a link.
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
  // The result is ignored on purpose: most of these tests have already run `down` themselves, and
  // a second one finds nothing to do and succeeds. The destructor matters when an ASSERT returns
  // from the test early.
  ~DownAtEnd() { RunScript(dir, "down"); }
};

// TEST_F builds its fixture without arguments, so a network's shape has to be fixed by a class of
// its own that hands it to the TestNetwork constructor. GoogleTest makes a new fixture object for
// each test, so tests do not share one.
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
    // Stops here if the key file gave no port, since the checks below would otherwise look for
    // listeners on ports 0 and 1.
    ASSERT_GT(key.port, 0);
    const ToolRun ss = exec(i, "ss -ltnp");
    ASSERT_TRUE(ss.ok()) << ss;
    // The node's own port is open on every address, but the next port up only on loopback. That is
    // why the /ok request further down is made from inside node 1's namespace and not from node 2.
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
  // With -z nc only connects and sends nothing, and -w1 gives up after a second, so a path that
  // silently drops packets fails quickly instead of hanging the test.
  const ToolRun nc = exec(2, "nc -z -w1 198.18.0.1 " + std::to_string(port));
  EXPECT_TRUE(nc.ok()) << nc;
  const ToolRun ok = exec(1, "curl -s http://127.0.0.1:" + std::to_string(port + 1) + "/ok");
  EXPECT_EQ(ok.out, "ok\n") << ok;
  // The namespaces have no way out but the bridge.
  const ToolRun route = exec(2, "ip -4 route; ip -6 route show default");
  EXPECT_EQ(route.out.rfind("198.18.0.0/15 dev eth0 ", 0), 0u) << route.out;
  // One line in the two listings together means that neither IPv4 nor IPv6 has a default route.
  EXPECT_EQ(std::count(route.out.begin(), route.out.end(), '\n'), 1) << route.out;
}

TEST_F(OneNode, AStoppedNodeStartsAgainWithItsKey) {
  const Key before = KeyOf(home(1));
  stop(1);
  const ToolRun gone = exec(1, "ss -ltn");
  // The space after the port keeps a longer number from matching. This listing is taken without
  // process names, so a listener of any program on that port would fail the check.
  EXPECT_EQ(gone.out.find(":" + std::to_string(before.port) + " "), std::string::npos) << gone.out;
  start(1);
  const ToolRun ss = exec(1, "ss -ltnp");
  EXPECT_TRUE(Listens(ss.out, "*:" + std::to_string(before.port))) << ss.out;
  EXPECT_EQ(KeyOf(home(1)).did, before.did);
  // Each start wrote its start line and the framework identity its DID gives.
  const std::string log = logOf(1);
  static const std::regex start_line("Your local state of the blockchain is at Height_0");
  static const std::regex identity(R"(New router with address \S+ and public key ([0-9a-f]+))");
  // The distance between the two iterators is the number of matches. Two start lines show that the
  // second start added to the log instead of beginning a new one.
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), start_line),
                          std::sregex_iterator()),
            2);
  std::vector<std::string> keys;
  for (std::sregex_iterator it(log.begin(), log.end(), identity), end; it != end; ++it) {
    keys.push_back((*it)[1]);
  }
  ASSERT_EQ(keys.size(), 2u) << log;
  // The same public key in both identity lines shows that the restarted node used its old key at
  // run time, beyond the key file merely being unchanged.
  EXPECT_EQ(keys[0], keys[1]);
  // start and stop are idempotent.
  start(1);
  stop(1);
  stop(1);
}

// The pid the state file records for node i.
pid_t PidOf(const std::string& dir, int i) {
  std::istringstream in(testnet::ReadText(dir + "/state"));
  std::string key, n, ns, pid;
  // Reads the first word of a line, and for a node line the next three. Whatever is left of the
  // line is then thrown away by getline, which reuses key as scratch space. The result is 0 when
  // there is no such node, and also when the node is recorded as stopped.
  while (in >> key) {
    if (key == "node" && in >> n >> ns >> pid && n == std::to_string(i)) return std::stoi(pid);
    std::getline(in, key);
  }
  return 0;
}
pid_t PidOf(const TestNetwork& net, int i) { return PidOf(net.dir(), i); }

TEST_F(OneNode, ANodeThatNeedsSigkillFailsTheTest) {
  const pid_t pid = PidOf(*this, 1);
  ASSERT_GT(pid, 0);
  // Stopped, it cannot act on SIGTERM.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // A stopped process keeps SIGTERM pending, so stop() has to go on to SIGKILL, which works on a
  // stopped process too. stop() reports that as a nonfatal failure of the test. The macro catches
  // it and itself fails if that message does not come, so this test passes just when stop()
  // complains.
  EXPECT_NONFATAL_FAILURE(stop(1), "needed SIGKILL to stop node 1");
  EXPECT_FALSE(Running(pid));
  // The state file has to be back at pid 0, or a later command would take the dead node for a
  // running one.
  EXPECT_EQ(PidOf(*this, 1), 0);
}

// The nftables counters of node i's partition table, summed.
long CutPackets(const TestNetwork& net, int i) {
  // When the table does not exist, nft prints no listing, nothing matches and the sum is 0. A
  // result above 0 therefore shows both that the table is there and that it caught packets.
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
  // The address is built from the node number, so this works for targets on the bridge only. A
  // client at home would need its router's address, and that router lets no new connection in.
  auto reaches = [&](int from, int to, int port) {
    return exec(from, "nc -z -w1 198.18.0." + std::to_string(to) + " " + std::to_string(port))
        .ok();
  };
  partition("1", "2,3");
  EXPECT_FALSE(reaches(2, 1, port1));
  // The counter shows that the connection failed because of the partition's rules; a dead or deaf
  // node 1 would have failed the line above just as well.
  EXPECT_GT(CutPackets(*this, 2), 0);
  // The other side drops what comes in: node 1 itself tries node 2.
  EXPECT_FALSE(reaches(1, 2, KeyOf(home(2)).port));
  EXPECT_GT(CutPackets(*this, 1), 0);
  EXPECT_TRUE(reaches(2, 3, port3));
  // Twice is the same partition.
  partition("1", "2,3");
  // Asks from node 3 this time, so that the cut is seen to hold for each member of the second
  // group and not just for the one tried before.
  EXPECT_FALSE(reaches(3, 1, port1));

  heal();
  EXPECT_TRUE(reaches(2, 1, port1));
  // nft fails on a table that does not exist, so healing must remove the table itself and not just
  // empty its rules.
  EXPECT_FALSE(exec(2, "nft list table inet vimo_test").ok());
  heal();

  // A loss of 100 percent makes the outcome certain, where a smaller one would make the test
  // depend on chance. It touches node 2's traffic alone: connections from node 2 fail both ways
  // round, while node 3 still reaches node 1.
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
  // Append mode keeps what the node has already logged. The stream closes when the function
  // returns, so the lines are in the file before the caller asks for a tip.
  std::ofstream out(net.logPath(i), std::ios::app);
  for (const std::string& r : rows) out << "5 : (service.logRows) " << r << "\n";
}

TEST_F(TwoNodes, TipAndWaitReadTheBlockLines) {
  AppendRows(*this, 2,
             {"_ROW_ H:1 dd 1 0a0b0c0d blk 1111aaaa prev 00000000 type 1 by 0e9ef076",
              "_ROW_ H:2 dd ? no organizer row"});
  // The latest row decides. The row for height 2 carries no block, so the hash is empty, and the
  // 1111aaaa of the row before it is not carried over.
  EXPECT_EQ(tip(2), (Tip{2, ""}));
  AppendRows(*this, 2, {"_ROW_ H:3 dd 2 0a0b0c0d blk 3333cccc prev 2222bbbb type 1 by 0e9ef076"});
  EXPECT_EQ(tip(2), (Tip{3, "3333cccc"}));
  EXPECT_EQ(tip(1).height, 0u);

  EXPECT_TRUE(waitHeight(3, {2}, std::chrono::seconds(1)));
  // An empty list of nodes stands for the servers, here both. Node 2 has reached height 3 and node
  // 1 is still at 0, so the wait runs out, and its message has to name node 1 and leave node 2
  // out.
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
  // The row comes after 700 ms, and the limit of 20 seconds leaves room for a slow machine. This
  // is an EXPECT because an ASSERT would leave the test before the join below, and destroying a
  // thread that was not joined ends the whole program.
  EXPECT_TRUE(waitHeight(3, {1, 2}, std::chrono::seconds(20)));
  late.join();
  EXPECT_TRUE(waitSameTip(3, {}, std::chrono::seconds(1)));
  // Both nodes now stand at height 4 but with different hashes, 4444dddd and 4444eeee. Being at
  // the same height is not enough for waitSameTip.
  AppendRows(*this, 1, {"_ROW_ H:4 dd 2 0a0b0c0d blk 4444dddd prev 3333cccc type 1 by 0e9ef076"});
  AppendRows(*this, 2, {"_ROW_ H:4 dd 2 0a0b0c0d blk 4444eeee prev 3333cccc type 1 by 0e9ef076"});
  EXPECT_FALSE(waitSameTip(4, {}, std::chrono::seconds(1)));
}

// Bad input gives a clear message and leaves the run as it was.
TEST_F(TwoNodes, BadInputChangesNothing) {
  // The state file's whole text is the measure of "unchanged": it is compared again after each
  // refused command, so a command that fails halfway through its work is noticed.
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
  // The overlapping case names both nodes, so a table in either of them would mean that rules were
  // loaded before the groups had been checked.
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
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(dir.path() + "/state") << state;
    for (const std::string args : {"stop 1", "start 1", "exec 1 true", "partition 1 1", "heal",
                                   "loss 1 5"}) {
      SCOPED_TRACE(args);
      const ToolRun r = RunScript(dir.path(), args);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find("is gone (its namespaces no longer exist)"), std::string::npos) << r.err;
      // A refused command must leave the file alone, since `down` still needs it to clear the run
      // away.
      EXPECT_EQ(testnet::ReadText(dir.path() + "/state"), state);
    }
    // down clears it, and then finds nothing to do.
    EXPECT_TRUE(RunScript(dir.path(), "down").ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/state"));
    EXPECT_TRUE(RunScript(dir.path(), "down").ok());
  }
}

// A test of the fixture run in a process of its own: "idle" ends at once; "hang" says "up"
// and waits to be killed; "home" has a client at home and ends at once.
VIMO_CHILD(fixture_run) {
  // The layout follows from the body's name. "idle" has servers only and so needs no address
  // translation, while the other two have a client behind a home router and do. Tests that take
  // one of these means away choose the body to match.
  class Probe : public TestNetwork {
   public:
    explicit Probe(std::string body)
        : TestNetwork(body == "idle" ? testnet::Layout{.servers = 2}
                                     : testnet::Layout{.servers = 1, .clients = 1}),
          body_(std::move(body)) {}
    void TestBody() override {
      if (body_ != "hang") return;
      // std::endl flushes as well as ending the line. Without the flush the word could stay in
      // this process's buffer, and the parent waiting for it on the other end of the pipe would
      // time out.
      std::cout << "up" << std::endl;
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }

   private:
    std::string body_;
  };
  // The test is registered at run time under the name the parent gives, and this has to happen
  // before RUN_ALL_TESTS, which runs only what is registered by then.
  const std::string body = args.at(0);
  ::testing::RegisterTest("Probe", body.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> TestNetwork* { return new Probe(body); });
  // The child is this same binary with all its other tests linked in, so the filter has to pick
  // out the one probe. The arguments are kept in writable arrays because InitGoogleTest takes them
  // as non-const and removes the flags it knows.
  std::string filter = "--gtest_filter=Probe." + body;
  char program[] = "fixture_run";
  char* argv[] = {program, filter.data(), nullptr};
  int argc = 2;
  ::testing::InitGoogleTest(&argc, argv);
  // The result becomes the child's exit status: 0 when the test passed or was skipped, 1 when it
  // failed. The parents read it with Wait() and need the output as well to tell a skip from a
  // pass.
  return RUN_ALL_TESTS();
}

// What a run as root must leave as it was on the host.
std::string HostSettings() {
  // The text is compared only with another call's text. It takes in the forwarding switch and the
  // conntrack timeouts, which the home routers set for themselves, and the full nftables rules.
  return testutil::RunShell(
             "cd /proc/sys/net && cat ipv4/ip_forward netfilter/nf_conntrack_udp_timeout "
             "netfilter/nf_conntrack_udp_timeout_stream "
             "netfilter/nf_conntrack_tcp_timeout_established; nft list ruleset")
      .out;
}

TEST(TestNetworkScript, DownLeavesNothingEvenAfterTheTestWasKilled) {
  // The fixture keeps its run in a folder named after the suite and the test, so the parent can
  // work out where the child's run lies without being told.
  const std::string dir = VIMO_BINARY_DIR "/testnet-logs/Probe.hang";
  const DownAtEnd guard{dir};
  // Taken before the child starts, since the run it brings up could already have altered these
  // settings.
  const std::string host = HostSettings();
  testutil::ChildProcess child("fixture_run", {"hang"});
  const std::optional<std::string> said = child.ReadUntil("up\n", std::chrono::seconds(120));
  ASSERT_TRUE(said) << child.Output();
  // SIGKILL cannot be caught, so no destructor or teardown of the fixture runs in the child and
  // its network stays up. Wait() reports death by a signal as the negative signal number.
  child.Kill(SIGKILL);
  EXPECT_EQ(child.Wait(), -SIGKILL);
  const auto state = State(dir);
  // A server and a client at home behind its router.
  ASSERT_EQ(state.count("node"), 2u) << testnet::ReadText(dir + "/state");
  ASSERT_EQ(state.count("router"), 1u) << testnet::ReadText(dir + "/state");
  // Makes sure that Leftovers() does see a live run. Without this, the empty result expected after
  // `down` would prove nothing.
  EXPECT_FALSE(Leftovers(state).empty());

  const ToolRun down = RunScript(dir, "down");
  EXPECT_TRUE(down.ok()) << down;
  EXPECT_EQ(Leftovers(state), std::vector<std::string>{});
  // Compared for a run as root only, the mode that works directly on the host's network.
  if (state.find("mode")->second.at(0) == "root") {
    EXPECT_EQ(HostSettings(), host);
  }
  // `down` ends processes and network but leaves the logs for whoever looks into a failure, so the
  // test deletes the folder itself.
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
                              {"--dir", dir.path(), "demo", "4"}, options);
  // The four servers and node 5, a client at home.
  ASSERT_TRUE(demo.ReadUntil("Ctrl-C ends the run\n", std::chrono::seconds(60))) << demo.Output();
  // The first line after the banner is one round of the display, with all nodes on it, so a single
  // ReadLine is enough for the checks below.
  const std::optional<std::string> round = demo.ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(round) << demo.Output();
  for (const std::string n : {" n1 ", " n2 ", " n3 ", " n4 "}) {
    EXPECT_NE(round->find(n), std::string::npos) << n << " in " << *round;
  }
  EXPECT_NE(round->find(" n5 client 0 seed "), std::string::npos) << *round;
  const auto state = State(dir.path());
  // Four servers and one client make five nodes, and the client's home adds one router.
  ASSERT_EQ(state.count("node"), 5u);
  ASSERT_EQ(state.count("router"), 1u);
  // This is the signal a terminal sends for Ctrl-C. The demo has to handle it, take the run down
  // and exit with 0; dying of the signal would give a negative status.
  demo.Kill(SIGINT);
  EXPECT_EQ(demo.Wait(), 0) << demo.Output();
  EXPECT_EQ(Leftovers(state), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/state"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/n2/node.log"));
}

TEST(TestNetworkScript, AUserNamespaceRunKeepsItsNamespacesOffTheHost) {
  testutil::TempDir dir("testnet");
  const DownAtEnd guard{dir.path()};
  // Asks for the user-namespace path even when the test runs as root, which would otherwise get
  // the root mode.
  const std::string env = "TESTNET_USERNS=1";
  const ToolRun check = RunScript(dir.path(), "check", testutil::kToolLimit, env);
  // Status 3 means that the machine has neither of the two ways to make the namespaces. That is a
  // reason to skip, or to fail where the tools are required, and not a fault of the script.
  VIMO_REQUIRE(check.status != 3, std::string(testnet::kNoMeans));
  ASSERT_EQ(check.out, "user\n") << check;
  const ToolRun up = RunScript(dir.path(), "up 2", testutil::kToolLimit, env);
  ASSERT_TRUE(up.ok()) << up;
  const auto state = State(dir.path());
  EXPECT_EQ(state.find("mode")->second, std::vector<std::string>{"user"});
  // The host sees none of the run's namespaces or links, only the holder and the nodes.
  const std::vector<std::string> left = Leftovers(state);
  // The holder and the two nodes make three. Processes show up in the host's /proc, whereas
  // namespaces and links made inside the user namespace do not show in its lists.
  EXPECT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  for (const std::string& l : left) EXPECT_EQ(l.rfind("process ", 0), 0u) << l;

  const int port = KeyOf(dir.path() + "/n1").port;
  // Run without the environment setting: from `up` onwards the script has to take the mode from
  // the state file.
  const ToolRun nc = RunScript(dir.path(), "exec 2 nc -z -w1 198.18.0.1 " + std::to_string(port));
  EXPECT_TRUE(nc.ok()) << nc;
  EXPECT_TRUE(RunScript(dir.path(), "stop 2").ok());
  EXPECT_TRUE(RunScript(dir.path(), "start 2").ok());
  // Read again after the restart because node 2 now has another pid. Checking the earlier state
  // would look for the old process and miss a leftover new one.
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
  // The fixture has to fail here and not skip: the machine has what is needed, and only the
  // program is the wrong one.
  EXPECT_EQ(child.Wait(), 1) << child.Output();
  EXPECT_NE(child.Output().find(testnet::kNeedsBuild), std::string::npos) << child.Output();
}

TEST(TestNetworkScript, WithoutTheMeansTheFixtureSkipsOrFailsInCI) {
  testutil::TempDir dir("testnet");
  // A kernel that refuses user namespaces, for a caller that is not root.
  std::ofstream(dir.path() + "/unshare") << "#!/bin/sh\necho 'unshare: Operation not permitted' >&2\nexit 1\n";
  std::filesystem::permissions(dir.path() + "/unshare", std::filesystem::perms::owner_all);
  // Placed first on the PATH, the folder makes the script find the fake unshare before the real
  // one. TESTNET_USERNS=1 below sends it down the path that uses unshare, even when the test runs
  // as root.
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
      // A skipped test and a passed one both exit with 0, so the status alone would not show that
      // the fixture skipped.
      EXPECT_NE(child.Output().find("[  SKIPPED ]"), std::string::npos) << child.Output();
    }
  }
}

// ---- client nodes ----

// The script on one run, with `env` before it (TESTNET_USERNS=1 for the user-namespace path).
struct OnRun {
  std::string dir;
  std::string env;
  ToolRun script(const std::string& args) const {
    return RunScript(dir, args, testutil::kToolLimit, env);
  }
  // The command goes as one quoted word to a shell inside the namespace. Its pipes, loops and
  // redirections therefore work there; unquoted, the outer shell would take them for itself and
  // run parts of the command on the host.
  ToolRun exec(int i, const std::string& command) const {
    return script("exec " + std::to_string(i) + " sh -c " + ShellQuote(command));
  }
  ToolRun router(int i, const std::string& command) const {
    return script("router " + std::to_string(i) + " sh -c " + ShellQuote(command));
  }
  // Gives the first line without its line break, or the whole output if it has none. A failed
  // command is recorded as a test failure, but the caller goes on with whatever was printed.
  std::string line(const std::string& args) const {
    const ToolRun r = script(args);
    EXPECT_TRUE(r.ok()) << r;
    return r.out.substr(0, r.out.find('\n'));
  }
};

OnRun RunOf(const TestNetwork& net) { return OnRun{net.dir(), ""}; }

// The nftables counters of the table in `listing`, summed.
long Packets(const std::string& listing) {
  long sum = 0;
  static const std::regex counter(R"(counter packets (\d+))");
  for (std::sregex_iterator it(listing.begin(), listing.end(), counter), end; it != end; ++it) {
    sum += std::stol((*it)[1]);
  }
  return sum;
}

// `listen` in node `at` (it ends by itself) while `talk` runs in node `from`: what each said.
std::pair<ToolRun, ToolRun> Converse(const OnRun& run, int at, const std::string& listen, int from,
                                     const std::string& talk) {
  // Written by the listener's thread and read only after the join, so it needs no lock. The talk
  // may begin before the listener is ready, so it has to try again by itself, and a listen command
  // that never ended would block the join for good.
  ToolRun heard;
  std::thread listener([&] { heard = run.exec(at, listen); });
  const ToolRun said = run.exec(from, talk);
  listener.join();
  return {heard, said};
}

std::vector<std::string> Words(const std::string& nul_separated) {
  std::vector<std::string> out;
  std::istringstream in(nul_separated);
  // /proc ends each argument or setting with a NUL. The command line of a client, vimo, -d, 5 and
  // client, gives four words, and the last NUL adds no empty fifth one.
  for (std::string w; std::getline(in, w, '\0');) out.push_back(w);
  return out;
}

// The network of `up 2 --clients 3 --home 4,5`: who sits where, what passes the routers and
// what does not.
void ExpectClientsAtHome(const OnRun& run) {
  const std::vector<std::pair<int, std::string>> addresses = {
      {1, "198.18.0.1 198.18.0.1"},
      {3, "192.168.1.3 198.19.0.3"},
      {4, "192.168.1.4 198.19.0.4"},
      {5, "192.168.1.5 198.19.0.4"},
  };
  for (const auto& [i, want] : addresses) EXPECT_EQ(run.line("addr " + std::to_string(i)), want);
  for (int i : {3, 4, 5}) {
    SCOPED_TRACE("node " + std::to_string(i));
    const std::string home = run.dir + "/n" + std::to_string(i);
    const std::string log = testnet::ReadText(home + "/node.log");
    EXPECT_NE(log.find("Your local state of the blockchain is at Height_"), std::string::npos);
    EXPECT_NE(log.find("_PHONE_"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home + "/bootstrappers.csv"));
    const std::vector<std::string> argv =
        Words(testnet::ReadText("/proc/" + std::to_string(PidOf(run.dir, i)) + "/cmdline"));
    // The lines below take the first word and step past it, so the list must not be empty. A
    // failed ASSERT leaves this function only, and the calling test goes on.
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(std::filesystem::path(argv[0]).filename(), "vimo");
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"-d", "5", "client"}));
  }

  // TCP and UDP out of a home come from its router's address and get their answers.
  for (const auto& [i, router] : std::vector<std::pair<int, std::string>>{{3, "198.19.0.3"},
                                                                           {5, "198.19.0.4"}}) {
    SCOPED_TRACE("node " + std::to_string(i));
    // nc -v reports the peer's address on standard error, hence 2>&1. The talker tries up to 50
    // times, 0.1 s apart, because the listener may not be up yet, and the listener's timeout of 10
    // seconds ends it if nobody ever connects.
    const auto [tcp_heard, tcp_said] =
        Converse(run, 1, "echo pong | timeout 10 nc -n -v -l 7001 2>&1", i,
                 "for t in $(seq 50); do echo ping | nc -N -w2 198.18.0.1 7001 && break; "
                 "sleep 0.1; done");
    EXPECT_NE(tcp_heard.out.find("Connection received on " + router + " "), std::string::npos)
        << tcp_heard;
    EXPECT_NE(tcp_heard.out.find("ping"), std::string::npos) << tcp_heard;
    EXPECT_EQ(tcp_said.out, "pong\n") << tcp_said;
    // UDP has no connection whose success could be tested, so the talker repeats until an answer
    // has come. Its source port is fixed at 7003, which lets the test check that the router
    // changed the address and kept the port.
    const auto [udp_heard, udp_said] =
        Converse(run, 1, "echo pong | timeout 10 nc -u -q 1 -n -v -l 7002 2>&1", i,
                 "for t in $(seq 20); do r=$(echo ping | nc -u -p 7003 -w1 198.18.0.1 7002); "
                 "[ -n \"$r\" ] && { echo \"$r\"; break; }; done");
    EXPECT_NE(udp_heard.out.find("Connection received on " + router + " 7003"), std::string::npos)
        << udp_heard;
    EXPECT_EQ(udp_said.out, "pong\n") << udp_said;
  }

  // Nothing from outside gets in: the router drops it.
  const int port3 = KeyOf(run.dir + "/n3").port;
  // Read before the attempt and compared after it, because the count need not start at 0. The
  // growth ties the failed connection to the router's drop rule.
  const long dropped = Packets(run.router(3, "nft list table inet vimo_home").out);
  EXPECT_FALSE(run.exec(1, "nc -z -w1 198.19.0.3 " + std::to_string(port3)).ok());
  EXPECT_GT(Packets(run.router(3, "nft list table inet vimo_home").out), dropped);
  // Node 1 has no route to the home's private addresses and no default route either, so the lookup
  // itself fails before any packet is sent.
  const ToolRun lan = run.exec(1, "ip route get 192.168.1.3");
  EXPECT_NE(lan.status, 0) << lan;
  // Forwarding is on in routers only, with their own conntrack timeouts.
  EXPECT_EQ(run.router(4, "sysctl -n net.ipv4.ip_forward net.netfilter.nf_conntrack_udp_timeout "
                          "net.netfilter.nf_conntrack_udp_timeout_stream "
                          "net.netfilter.nf_conntrack_tcp_timeout_established")
                .out,
            "1\n30\n120\n7200\n");
  for (int i : {1, 3}) EXPECT_EQ(run.exec(i, "cat /proc/sys/net/ipv4/ip_forward").out, "0\n");

  // One home is one LAN: node 4 reaches node 5 directly, and its broadcast reaches node 5
  // only.
  const ToolRun direct =
      run.exec(4, "nc -z -w1 192.168.1.5 " + std::to_string(KeyOf(run.dir + "/n5").port));
  EXPECT_TRUE(direct.ok()) << direct;
  // Node 3 has a LAN of its own and serves as the counterexample: its listener runs for as long as
  // node 5's and has to hear nothing.
  ToolRun heard3, heard5;
  std::thread l3([&] { heard3 = run.exec(3, "timeout 3 nc -u -n -l 7004"); });
  std::thread l5([&] { heard5 = run.exec(5, "timeout 3 nc -u -n -l 7004"); });
  // Twelve sends 0.2 s apart spread over about 2.4 seconds, within the 3 seconds both listeners
  // run. A listener that is slow to start still catches a later one.
  run.exec(4, "for t in $(seq 12); do echo b | nc -u -b -w0 255.255.255.255 7004; sleep 0.2; done");
  l3.join();
  l5.join();
  EXPECT_NE(heard5.out.find("b"), std::string::npos) << heard5;
  EXPECT_EQ(heard3.out, "") << heard3;
}

// Servers are numbered first and clients after them, so here nodes 1 and 2 are servers and 3 to 5
// clients. Node 3 is in no listed home and gets one to itself.
class ClientsAtHome : public TestNetwork {
 protected:
  ClientsAtHome()
      : TestNetwork(testnet::Layout{.servers = 2, .clients = 3, .homes = {"4,5"}}) {}
};

TEST_F(ClientsAtHome, EachClientSitsBehindItsHomesRouter) {
  EXPECT_EQ(servers(), 2);
  EXPECT_EQ(nodes(), 5);
  EXPECT_TRUE(isClient(3));
  EXPECT_FALSE(isClient(2));
  EXPECT_EQ(addr(2), "198.18.0.2 198.18.0.2");
  ExpectClientsAtHome(RunOf(*this));
  // A client holds a session to a seed of its list, which sees it come from its router.
  ASSERT_TRUE(awaitLine(3, "maintainSeedSessions: holding a session to seed 198\\.18\\.0\\.[12] ",
                        std::chrono::seconds(30)));
  std::smatch m;
  // Kept in a variable because the match holds positions inside this very string and is used after
  // the search.
  const std::string log = logOf(3);
  ASSERT_TRUE(std::regex_search(log, m, std::regex("holding a session to seed 198\\.18\\.0\\.([12]) ")));
  // The captured digit is the number of the server that holds the other end, so the question goes
  // to that node. The bracket before the colon is there because a socket that serves IPv6 and IPv4
  // alike shows an IPv4 peer in its mapped form, in brackets.
  const ToolRun ss = exec(std::stoi(m[1].str()), "ss -tn state established");
  EXPECT_NE(ss.out.find("198.19.0.3]:"), std::string::npos) << ss.out;
}

TEST_F(ClientsAtHome, APartitionOfAClientAtHomeSitsInItsOwnNamespace) {
  const std::string port1 = std::to_string(KeyOf(home(1)).port);
  auto reaches = [&](int from) { return exec(from, "nc -z -w1 198.18.0.1 " + port1).ok(); };
  partition("1", "4");
  EXPECT_FALSE(reaches(4));
  const long cut = CutPackets(*this, 4);
  EXPECT_GT(cut, 0);
  // Both ways, in node 4's namespace only.
  const ToolRun rules4 = exec(4, "nft list table inet vimo_test");
  EXPECT_NE(rules4.out.find("ip saddr @cut counter"), std::string::npos) << rules4;
  EXPECT_NE(rules4.out.find("ip daddr @cut counter"), std::string::npos) << rules4;
  EXPECT_NE(rules4.out.find("elements = { 198.18.0.1 }"), std::string::npos) << rules4;
  EXPECT_FALSE(exec(1, "nft list table inet vimo_test").ok());
  // Node 5, at the same home, keeps its path.
  EXPECT_TRUE(reaches(5));
  EXPECT_TRUE(reaches(3));
  // A client of another home is matched by its router's address.
  partition("3", "4");
  const ToolRun rules = exec(3, "nft list set inet vimo_test cut");
  EXPECT_NE(rules.out.find("198.19.0.4"), std::string::npos) << rules;
  heal();
  EXPECT_TRUE(reaches(4));
  for (int i : {3, 4}) EXPECT_FALSE(exec(i, "nft list table inet vimo_test").ok());
}

TEST(TestNetworkScript, ClientsAtHomeInAUserNamespace) {
  testutil::TempDir dir("testnet");
  const DownAtEnd guard{dir.path()};
  const OnRun run{dir.path(), "TESTNET_USERNS=1"};
  const ToolRun check = run.script("check --nat");
  VIMO_REQUIRE(check.status != 3, std::string(testnet::kNoMeans));
  // Status 6 is kept apart from status 3: namespaces work here, but address translation does not,
  // and homes cannot do without it.
  VIMO_REQUIRE(check.status != 6, std::string(testnet::kNoNat));
  ASSERT_EQ(check.out, "user\n") << check;
  const ToolRun up = run.script("up 2 --clients 3 --home 4,5");
  ASSERT_TRUE(up.ok()) << up;
  const auto state = State(dir.path());
  ExpectClientsAtHome(run);
  // The host sees none of the run's namespaces, routers or links.
  for (const std::string& l : Leftovers(state)) EXPECT_EQ(l.rfind("process ", 0), 0u) << l;
  const ToolRun down = run.script("down");
  EXPECT_TRUE(down.ok()) << down;
  EXPECT_EQ(Leftovers(state), std::vector<std::string>{});
}

// Appends a client's header lines to node i's log, as the node writes them.
void AppendHeaders(const TestNetwork& net, int i, const std::vector<int>& heights) {
  // Appends, like AppendRows, but in the form a client logs. Such a line has a height and no block
  // hash, which is why a client's tip has an empty hash.
  std::ofstream out(net.logPath(i), std::ios::app);
  for (int h : heights) {
    out << "5 : (service.headers) _CLIENTH_ H:" << h << " from its OCs (ab12_cd34)\n";
  }
}

// The genesis server held: no block line but the test's own.
class AClientBesideAHeldServer : public TestNetwork {
 protected:
  // A held node is set up but not started, so node 1's log stays empty until the test writes to it
  // and the heights below are exact.
  AClientBesideAHeldServer()
      : TestNetwork(testnet::Layout{.servers = 1, .clients = 1, .held = "1"}) {}
};

TEST_F(AClientBesideAHeldServer, TipAndWaitReadTheClientsHeaderLines) {
  EXPECT_EQ(status(1), "held");
  EXPECT_EQ(tip(2), (Tip{0, ""}));
  AppendHeaders(*this, 2, {3, 7});
  EXPECT_EQ(tip(2), (Tip{7, ""}));
  EXPECT_TRUE(waitHeight(7, {2}, std::chrono::seconds(1)));
  // The client's last header is at 7, so a wait for 8 has to run out: the wait compares with the
  // height and is not content with any header line.
  EXPECT_FALSE(waitHeight(8, {2}, std::chrono::seconds(1)));
  // Without nodes a wait is the servers': the client does not hold it up, nor let it pass.
  EXPECT_FALSE(waitHeight(7, {}, std::chrono::seconds(1)));
  AppendRows(*this, 1, {"_ROW_ H:7 dd 2 0a0b0c0d blk 7777aaaa prev 6666bbbb type 1 by 0e9ef076"});
  // Puts the client back to height 0 just as the server reaches 7. The next wait names no nodes
  // and passes, so it looked at the server alone.
  AppendHeaders(*this, 2, {0});
  EXPECT_TRUE(waitHeight(7, {}, std::chrono::seconds(1)));
  // The refusal is about the kind of node, not about time: there is no hash to compare, however
  // long one waits, and the message says so.
  const ::testing::AssertionResult same = waitSameTip(7, {1, 2}, std::chrono::seconds(1));
  EXPECT_FALSE(same);
  EXPECT_EQ(std::string(same.message()), "node 2 is a client: its log carries no block hashes");

  // A client started again keeps its key.
  const Key before = KeyOf(home(2));
  stop(2);
  EXPECT_EQ(status(2), "exit 0");
  start(2);
  EXPECT_EQ(status(2), "running");
  EXPECT_EQ(KeyOf(home(2)).did, before.did);
}

// Two clients on the bridge, made ready only.
class HeldDirectClients : public TestNetwork {
 protected:
  // Direct clients have no home router, so this network needs no address translation and its tests
  // also run where that is not available.
  HeldDirectClients()
      : TestNetwork(testnet::Layout{.servers = 1, .clients = 2, .direct = "2,3", .held = "2,3"}) {}
};

// A program that passes for a test-network build: it writes the start line, then waits for
// the file "end" in its home and exits with STUB_EXIT.
std::string WriteStub(const std::string& path) {
  // The stub must print the "(test network)" mark to be accepted and the start line for `start` to
  // see it as up. It then polls for the file "end" and deletes it before exiting; if it stayed,
  // the next run would end at once.
  std::ofstream(path) << "#!/bin/sh\n"
                         "[ \"$1\" = --version ] && "
                         "{ echo 'vimo version v1 (test network)'; exit 0; }\n"
                         "echo 'Your local state of the blockchain is at Height_0, "
                         "BlockHash_0000_0000'\n"
                         "while [ ! -e \"$ZORVANE_HOME/end\" ]; do sleep 0.05; done\n"
                         "rm -f \"$ZORVANE_HOME/end\"\n"
                         "exit \"${STUB_EXIT:-0}\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The state letter of process pid ("S", "T").
std::string StateOf(pid_t pid) {
  const std::string stat = testnet::ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The letter is taken after the last parenthesis for the same reason as in Running(). The result
  // is empty when the process is gone, which equals no state letter.
  const size_t name_end = stat.rfind(") ");
  return name_end == std::string::npos ? "" : stat.substr(name_end + 2, 1);
}

TEST_F(HeldDirectClients, StatusTellsHowTheLastRunEnded) {
  const std::string stub = WriteStub(dir() + "/stub");
  // Until node 2 is no longer running: how it ended.
  auto ended = [&] {
    std::string s;
    // At most 200 rounds of 50 ms, about 10 seconds. If the node is still running by then, the
    // result is "running" and the caller's comparison fails instead of the test hanging.
    for (int t = 0; t < 200 && (s = status(2)) == "running"; ++t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
  };
  // Creating the file is the signal to the stub. The file has to be made after the start, because
  // a stub that found it at once would end before the test could see it running.
  auto finish = [&] { std::ofstream(home(2) + "/end") << ""; };
  EXPECT_EQ(status(2), "held");
  // The setting holds for this one start, and the program is copied into the node's home. The
  // later starts name no program and still run the stub.
  start(2, {"STUB_EXIT=3"}, stub);
  EXPECT_EQ(status(2), "running");
  const pid_t pid = PidOf(*this, 2);
  pause(2);
  EXPECT_EQ(StateOf(pid), "T");
  resume(2);
  EXPECT_NE(StateOf(pid), "T");
  finish();
  EXPECT_EQ(ended(), "exit 3");
  // The copy stays node 2's program.
  start(2, {"STUB_EXIT=0"});
  finish();
  EXPECT_EQ(ended(), "exit 0");
  // Without STUB_EXIT the stub would exit with 0, so the "signal 9" below can only come from the
  // kill.
  start(2);
  ASSERT_TRUE(script("kill 2").ok());
  EXPECT_EQ(status(2), "signal 9");
  const ToolRun paused = script("pause 2");
  EXPECT_NE(paused.err.find("node 2 is not running"), std::string::npos) << paused;

  // A client without its key folder ends at once.
  std::filesystem::remove_all(home(3) + "/key");
  // `start` waits for the start line. When the process ends first, it has to report that instead
  // of waiting on, and the exit status is still recorded for `status`.
  const ToolRun keyless = script("start 3");
  EXPECT_NE(keyless.status, 0);
  EXPECT_NE(keyless.err.find("node 3 ended before it started"), std::string::npos) << keyless;
  EXPECT_EQ(status(3), "exit 1");
}

TEST_F(HeldDirectClients, BadInputChangesNothing) {
  const std::string other = dir() + "/other";
  std::ofstream(other) << "#!/bin/sh\necho 'vimo version v1'\n";
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);
  // Several cases are `up` commands, and a valid `up` takes down the run that is there. An
  // unchanged state shows that the options are checked before the old run is touched.
  const std::string before = testnet::ReadText(dir() + "/state");
  // The limits are met from just outside: 200 servers and 51 clients make 251, one too many. The
  // number of founders is bounded by the servers, so 3 servers allow 1 to 3, but by 100 at most,
  // so 150 servers allow 1 to 100.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"up 200 --clients 51", "up takes at most 250 nodes, servers and clients together, not 251"},
      {"up 2 --clients x", "--clients takes a number of client nodes, not 'x'"},
      {"up 2 --clients 2 --home 2,4", "--home takes client nodes, not '2'"},
      {"up 2 --clients 3 --home 3,4 --home 4,5", "node 4 is in two homes"},
      {"up 2 --clients 2 --home 3,4 --direct 4", "node 4 cannot be at home and --direct"},
      {"up 3 --founders 0", "--founders takes 1 to 3"},
      {"up 3 --founders 4", "--founders takes 1 to 3"},
      {"up 150 --founders 101", "--founders takes 1 to 100"},
      {"up 1 --env 1A=b", "--env takes NAME=VALUE"},
      {"up 1 --env X", "--env takes NAME=VALUE"},
      {"up 1 --env $'A=b\\nc'", "--env takes NAME=VALUE"},
      {"up 1 --env ZORVANE_HOME=/tmp", "--env cannot set ZORVANE_HOME: the harness sets it"},
      {"start 2 --env ZORVANE_DATA_PATH=/tmp",
       "--env cannot set ZORVANE_DATA_PATH: the harness sets it"},
      {"start 2 --program " + ShellQuote(dir() + "/none"), "no program at " + dir() + "/none"},
      {"start 2 --program " + ShellQuote(other), other + " is not a test-network build"},
      {"start 1 --program " + ShellQuote(testnet::VimoProgram()),
       "node 1 is running: stop it before --program"},
      {"router 1 true", "node 1 sits behind no router"},
      {"router 2 true", "node 2 sits behind no router"},
      {"pause 3", "node 3 is not running"},
      {"resume 3", "node 3 is not running"},
      {"up 2 --clientz 1", "up: unknown option '--clientz'"},
      {"start 2 --progrm x", "start: unknown option '--progrm'"},
      {"status 4", "no node 4 in the run"},
      {"addr 0", "no node 0 in the run"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args);
    const ToolRun r = script(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(testnet::ReadText(dir() + "/state"), before);
  }
  // Node 2 was given two programs that were refused. Neither may have been copied into its home,
  // or its next start would run it.
  EXPECT_FALSE(std::filesystem::exists(home(2) + "/vimo"));
  EXPECT_EQ(status(2), "held");
}

class ThreeFoundersOfFour : public TestNetwork {
 protected:
  ThreeFoundersOfFour() : TestNetwork(testnet::Layout{.servers = 4, .founders = 3}) {}
};

TEST_F(ThreeFoundersOfFour, EachFounderServerHoldsItsFixtureKey) {
  std::istringstream fixture(testnet::ReadText(VIMO_FIXTURES "/testnet/founder_keys.txt"));
  std::vector<std::string> dids;
  for (std::string priv, did; fixture >> priv >> did;) dids.push_back(did);
  // Nodes 1 to 3 are compared with the first three DIDs. The fourth has to be present so that the
  // check on node 4 means something: the fixture has a key for it, but with three founders it must
  // not get that one.
  ASSERT_GE(dids.size(), 4u);
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    // The views read the key of the node's data folder; here that is its home.
    const std::string env = "env ZORVANE_HOME=" + home(i) + " ZORVANE_DATA_PATH=" + home(i) +
                            " " + ShellQuote(testnet::VimoProgram());
    const ToolRun whoami = exec(i, env + " whoami");
    ASSERT_TRUE(whoami.ok()) << whoami;
    if (i <= 3) {
      EXPECT_EQ(KeyOf(home(i)).did, dids[i - 1]);
      EXPECT_NE(whoami.out.find("Your Node PublicKey is " + dids[i - 1] + "\n"), std::string::npos)
          << whoami;
      const ToolRun check = exec(i, env + " checkkey");
      EXPECT_TRUE(check.ok()) << check;
    } else {
      // Being absent from the whole list, and not just different from the fourth entry, shows that
      // node 4 has no founder's key at all.
      EXPECT_EQ(std::find(dids.begin(), dids.end(), KeyOf(home(i)).did), dids.end());
    }
  }
}

// A client on the bridge, and settings for every node.
class ADirectClientWithSettings : public TestNetwork {
 protected:
  ADirectClientWithSettings()
      : TestNetwork(testnet::Layout{
            .servers = 2, .clients = 1, .direct = "3", .env = {"VIMO_T1=a"}}) {}
};

// Node i's VIMO_T* and ZORVANE_* settings.
std::vector<std::string> SettingsOf(const TestNetwork& net, int i) {
  // Reads the environment the process was started with, so this is what the node really got and
  // not what the script recorded. The list is sorted because the order there is not fixed, and the
  // expected lists are written in sorted order.
  std::vector<std::string> out;
  for (const std::string& w : Words(testnet::ReadText("/proc/" + std::to_string(PidOf(net, i)) +
                                                      "/environ"))) {
    // The prefix VIMO_T lets the tests' own settings through and leaves out others such as
    // VIMO_REQUIRE_TOOLS, which the caller's environment may or may not have.
    if (w.rfind("VIMO_T", 0) == 0 || w.rfind("ZORVANE_", 0) == 0) out.push_back(w);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ADirectClientWithSettings, SettingsHoldForTheRunOrOneStart) {
  EXPECT_EQ(addr(3), "198.18.0.3 198.18.0.3");
  const ToolRun reach = exec(1, "nc -z -w1 198.18.0.3 " + std::to_string(KeyOf(home(3)).port));
  EXPECT_TRUE(reach.ok()) << reach;
  EXPECT_FALSE(script("router 3 true").ok());

  const std::string h2 = "ZORVANE_DATA_PATH=" + home(2) + "/data", z2 = "ZORVANE_HOME=" + home(2);
  EXPECT_EQ(SettingsOf(*this, 3),
            (std::vector<std::string>{"VIMO_T1=a", "ZORVANE_DATA_PATH=" + home(3) + "/data",
                                      "ZORVANE_HOME=" + home(3)}));
  stop(2);
  start(2, {"VIMO_T2=b"});
  EXPECT_EQ(SettingsOf(*this, 2), (std::vector<std::string>{"VIMO_T1=a", "VIMO_T2=b", h2, z2}));
  stop(2);
  start(2);
  // VIMO_T2 was given to the start before and must be gone now, while VIMO_T1 belongs to the run
  // and comes back at each start.
  EXPECT_EQ(SettingsOf(*this, 2), (std::vector<std::string>{"VIMO_T1=a", h2, z2}));
  stop(2);
  start(2, {"VIMO_T1=c"});
  // The value for one start replaces the run's value. One entry is expected, not two, since a
  // program that found both could pick either.
  EXPECT_EQ(SettingsOf(*this, 2), (std::vector<std::string>{"VIMO_T1=c", h2, z2}));
}

class OwnPrograms : public TestNetwork {
 protected:
  OwnPrograms() : TestNetwork(testnet::Layout{.servers = 2, .ownProgram = true}) {}
};

TEST_F(OwnPrograms, EachNodeRunsItsOwnCopy) {
  const std::string build = testnet::VimoProgram();
  const std::string bytes = testnet::ReadText(build);
  for (int i : {1, 2}) {
    const std::string own = home(i) + "/vimo";
    // /proc names the file that the process was really started from, so this tells the copy apart
    // from the build even though their contents are the same.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(PidOf(*this, i)) + "/exe"),
              own);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both programs in full on a
    // failure.
    EXPECT_TRUE(testnet::ReadText(own) == bytes) << own;
    EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all,
              static_cast<std::filesystem::perms>(0755));
  }
  struct stat was{};
  ASSERT_EQ(::stat(build.c_str(), &was), 0);
  // An update: another build renamed over node 1's copy runs at its next start.
  const std::string update = home(1) + "/vimo.update";
  // Bytes after the end of an executable's image are not loaded, so the changed file still runs,
  // and its size gives it away: "another build" is 13 characters, the 13 in the check below.
  std::ofstream(update, std::ios::binary) << bytes << "another build";
  std::filesystem::permissions(update, static_cast<std::filesystem::perms>(0755));
  // A rename puts a new file under the name while the running node keeps the old one. Writing into
  // the program of a running process would be refused by the kernel.
  std::filesystem::rename(update, home(1) + "/vimo");
  stop(1);
  start(1);
  const std::string exe = "/proc/" + std::to_string(PidOf(*this, 1)) + "/exe";
  EXPECT_EQ(testnet::ReadText(exe).size(), bytes.size() + 13);
  struct stat is{};
  ASSERT_EQ(::stat(build.c_str(), &is), 0);
  // The same inode and the same modification time to the nanosecond mean that the build's own file
  // was neither replaced nor written to, so the update stayed with node 1's copy.
  EXPECT_EQ(is.st_ino, was.st_ino);
  EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
  EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);

  // Something that is no test-network build is refused there.
  stop(1);
  std::ofstream(home(1) + "/vimo.update") << "#!/bin/sh\necho 'vimo version v2'\n";
  std::filesystem::permissions(home(1) + "/vimo.update", static_cast<std::filesystem::perms>(0755));
  std::filesystem::rename(home(1) + "/vimo.update", home(1) + "/vimo");
  const ToolRun refused = script("start 1");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find(home(1) + "/vimo is not a test-network build"), std::string::npos)
      << refused;
  // The refused start began no process, so the status is still that of the stop before it.
  EXPECT_EQ(status(1), "exit 0");
}

TEST(TestNetworkScript, WithoutNatHomesAreRefusedAndTheFixtureSkips) {
  testutil::TempDir dir("testnet");
  const DownAtEnd guard{dir.path()};
  const std::string check = RunScript(dir.path(), "check").out;
  VIMO_REQUIRE(check == "root\n" || check == "user\n", std::string(testnet::kNoMeans));
  // An nft that refuses masquerade and passes everything else on.
  const std::string real = testutil::RunShell("PATH=$PATH:/usr/sbin:/sbin command -v nft").out;
  ASSERT_FALSE(real.empty());
  // Rules come in on standard input only with "-f -", so just that call is read into a variable,
  // searched for masquerade and then fed to the real nft. Every other call is handed over
  // unchanged.
  std::ofstream(dir.path() + "/nft")
      << "#!/bin/sh\nif [ \"$*\" = '-f -' ]; then t=$(cat); case \"$t\" in *masquerade*) "
         "echo 'Error: masquerade not supported' >&2; exit 1;; esac; printf '%s\\n' \"$t\" | "
      << real.substr(0, real.find('\n')) << " -f -; exit; fi\nexec "
      << real.substr(0, real.find('\n')) << " \"$@\"\n";
  std::filesystem::permissions(dir.path() + "/nft", std::filesystem::perms::owner_all);
  const std::string path = "PATH=" + ShellQuote(dir.path() + ":" + std::getenv("PATH"));
  const ToolRun nat = RunScript(dir.path() + "/run", "check --nat", testutil::kToolLimit, path);
  EXPECT_EQ(nat.status, 6) << nat;
  EXPECT_NE(nat.err.find(testnet::kNoNat), std::string::npos) << nat;
  // The plain check passes with the same wrapper, so what is refused is address translation alone;
  // networks without homes could still run on such a machine.
  EXPECT_TRUE(RunScript(dir.path() + "/run", "check", testutil::kToolLimit, path).ok());
  const ToolRun up = RunScript(dir.path() + "/run", "up 1 --clients 1", testutil::kToolLimit, path);
  EXPECT_NE(up.status, 0);
  EXPECT_NE(up.err.find(testnet::kNoNat), std::string::npos) << up;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/run/state"));

  for (const std::string required : {"0", "1"}) {
    SCOPED_TRACE("VIMO_REQUIRE_TOOLS=" + required);
    testutil::ChildOptions options;
    options.env = {{"PATH", dir.path() + ":" + std::getenv("PATH")},
                   {"VIMO_REQUIRE_TOOLS", required}};
    // Uses the body with a client at home. The "idle" one has only servers, needs no translation
    // and would not come upon the refusal.
    testutil::ChildProcess child("fixture_run", {"home"}, options);
    const int status = child.Wait();
    EXPECT_NE(child.Output().find(testnet::kNoNat), std::string::npos) << child.Output();
    if (required == "1") {
      EXPECT_EQ(status, 1) << child.Output();
    } else {
      EXPECT_EQ(status, 0) << child.Output();
      EXPECT_NE(child.Output().find("[  SKIPPED ]"), std::string::npos) << child.Output();
    }
  }
}

}  // namespace
