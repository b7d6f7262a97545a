// A fixture of full servers, each in a network namespace of its own, and of client nodes,
// each at home behind a NAT router unless on the bridge, over scripts/testnet: `up` in SetUp
// with the layout the test's fixture gives, `down` in TearDown whatever happened. A failed
// test prints the last 50 lines of each node's log and keeps the run's folder,
// build/testnet-logs/<suite>.<test>/, with every home and log; a passed one removes it.
//
//   class ThreeNodes : public TestNetwork {
//    protected:
//     ThreeNodes() : TestNetwork(3) {}
//   };
//   TEST_F(ThreeNodes, Heights) { ASSERT_TRUE(waitHeight(2)); }
//
//   class AtHome : public TestNetwork {
//    protected:
//     AtHome() : TestNetwork(Layout{.servers = 2, .clients = 2, .homes = {"3,4"}}) {}
//   };
//
// Without root or unprivileged user namespaces a test skips (fails when VIMO_REQUIRE_TOOLS
// is set), as does a layout with a home where network namespaces have no nftables NAT;
// pointed at a default build it fails. A node that needed SIGKILL to stop fails the
// test.
//
// Thread safety: a fixture belongs to its test's task; the script serializes calls on one run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/outside_tool.h"

namespace testnet {

inline constexpr std::string_view kNoMeans =
    "needs root or unprivileged user namespaces for network namespaces";
inline constexpr std::string_view kNeedsBuild = "needs the test network's program";
inline constexpr std::string_view kNoNat = "needs nftables NAT (masquerade) in network namespaces";

// What a run is made of. Nodes 1..servers are full servers, the next `clients` are client
// nodes, each at a home of its own unless `homes` groups them or `direct` puts them on the
// bridge. Lists are comma-separated node numbers ("4,5").
struct Layout {
  int servers = 1;
  int clients = 0;
  std::vector<std::string> homes{};  // clients sharing one home and LAN, one entry a home
  std::string direct{};            // clients on the bridge, like servers
  std::string held{};              // nodes made ready but not started; `start` starts them
  int founders = 1;                // servers 1..founders hold the fixture's founder keys
  std::vector<std::string> env{};  // NAME=VALUE in every start of every node
  bool ownProgram = false;         // each node runs its own copy, D/n<i>/vimo

  // Whether some client sits at home.
  bool hasHome() const;
  // The options of `up` for this layout.
  std::string upArgs() const;
};

// The program a run starts: VIMO when set, else this tree's test-network program.
inline std::string VimoProgram() {
  const char* v = std::getenv("VIMO");
  return v != nullptr && *v != '\0' ? v : VIMO_TESTNET_PROGRAM;
}

inline std::string Script() { return VIMO_SOURCE_DIR "/scripts/testnet"; }

// The script on the run in `dir` with `args` (shell words); `env` ("NAME=value ...") goes
// before it.
inline testutil::ToolRun RunScript(const std::string& dir, const std::string& args,
                                   std::chrono::seconds limit = testutil::kToolLimit,
                                   const std::string& env = "") {
  return testutil::RunShell(env + " VIMO=" + testutil::ShellQuote(VimoProgram()) + " " +
                                testutil::ShellQuote(Script()) + " --dir " +
                                testutil::ShellQuote(dir) + " " + args + " </dev/null",
                            {}, limit);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A node's last block: its height (0 before any) and block-hash prefix ("" before any).
struct Tip {
  uint32_t height = 0;
  std::string hash;
  bool operator==(const Tip&) const = default;
};

inline bool Layout::hasHome() const {
  int direct_count = 0;
  std::istringstream in(direct);
  for (std::string n; std::getline(in, n, ',');) ++direct_count;
  return clients > direct_count;
}

inline std::string Layout::upArgs() const {
  std::string args = std::to_string(servers);
  if (clients > 0) args += " --clients " + std::to_string(clients);
  for (const std::string& h : homes) args += " --home " + testutil::ShellQuote(h);
  if (!direct.empty()) args += " --direct " + testutil::ShellQuote(direct);
  if (!held.empty()) args += " --held " + testutil::ShellQuote(held);
  if (founders != 1) args += " --founders " + std::to_string(founders);
  for (const std::string& e : env) args += " --env " + testutil::ShellQuote(e);
  if (ownProgram) args += " --own-program";
  return args;
}

class TestNetwork : public ::testing::Test {
 protected:
  // held: comma-separated nodes made ready but not started ("1"); `start` starts them.
  explicit TestNetwork(int nodes, std::string held = "")
      : TestNetwork(Layout{.servers = nodes, .held = std::move(held)}) {}
  explicit TestNetwork(Layout layout) : layout_(std::move(layout)) {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::string(VIMO_BINARY_DIR "/testnet-logs/") + t->test_suite_name() + "." + t->name();
  }

  void SetUp() override {
    const testutil::ToolRun version = testutil::RunShell(testutil::ShellQuote(VimoProgram()) +
                                                         " --version");
    if (version.out.find(" (test network)\n") == std::string::npos) {
      GTEST_FAIL() << kNeedsBuild << ": " << VimoProgram() << " says " << version.out;
    }
    const testutil::ToolRun check = RunScript(dir_, "check");
    VIMO_REQUIRE(check.status != 3, std::string(kNoMeans));
    // A program the run needs is missing (the script names it).
    VIMO_REQUIRE(check.status != 5, check.err);
    ASSERT_TRUE(check.ok()) << check;
    mode_ = check.out.substr(0, check.out.find('\n'));
    if (layout_.hasHome()) {
      const testutil::ToolRun nat = RunScript(dir_, "check --nat");
      VIMO_REQUIRE(nat.status != 6, std::string(kNoNat));
      ASSERT_TRUE(nat.ok()) << nat;
    }
    // A run a killed earlier test left here.
    RunScript(dir_, "down");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    const testutil::ToolRun up = RunScript(dir_, "up " + layout_.upArgs());
    ASSERT_TRUE(up.ok()) << up;
    up_ = true;
  }

  void TearDown() override {
    if (up_) {
      const testutil::ToolRun down = RunScript(dir_, "down");
      EXPECT_TRUE(down.ok()) << down;
    }
    if (HasFailure()) {
      for (int i = 1; i <= nodes(); ++i) {
        std::cout << "---- the last 50 lines of " << logPath(i) << "\n"
                  << testutil::RunShell("tail -n 50 " + testutil::ShellQuote(logPath(i))).out;
      }
      std::cout << "---- the run's logs are kept in " << dir_ << "\n";
      // Once more after the logs, so that the end of a long output still says what failed.
      const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
      for (int k = 0; k < result->total_part_count(); ++k) {
        const testing::TestPartResult& part = result->GetTestPartResult(k);
        if (!part.failed()) continue;
        std::cout << "---- failed at " << (part.file_name() ? part.file_name() : "?") << ":"
                  << part.line_number() << ": " << std::string(part.message()).substr(0, 1500) << "\n";
      }
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

 public:
  // Servers and clients together.
  int nodes() const { return layout_.servers + layout_.clients; }
  int servers() const { return layout_.servers; }
  int clients() const { return layout_.clients; }
  bool isClient(int i) const { return i > layout_.servers; }
  const std::string& dir() const { return dir_; }
  // How the run was made: "root" (ip netns on the host) or "user" (a user namespace).
  const std::string& mode() const { return mode_; }
  std::string home(int i) const { return dir_ + "/n" + std::to_string(i); }
  std::string logPath(int i) const { return home(i) + "/node.log"; }
  // A file of node i's data folder (its chain, local store and records).
  std::string dataPath(int i, const std::string& file) const { return home(i) + "/data/" + file; }
  // Node i's DID: the public key of its service in the key file the run made.
  std::string didOf(int i) const {
    static const std::regex pub(R"re(Public = "([0-9a-f]+)")re");
    std::smatch m;
    const std::string text = ReadText(home(i) + "/key/public.toml");
    return std::regex_search(text, m, pub) ? m[1].str() : "";
  }
  // Its short form in log lines ("ab12_cd34").
  std::string shortOf(int i) const {
    const std::string did = didOf(i);
    return did.size() < 8 ? did : did.substr(0, 4) + "_" + did.substr(did.size() - 4);
  }

  // The script on this run.
  testutil::ToolRun script(const std::string& args,
                           std::chrono::seconds limit = testutil::kToolLimit) const {
    return RunScript(dir_, args, limit);
  }
  // `command` (one shell command line) inside node i's namespace.
  testutil::ToolRun exec(int i, const std::string& command) const {
    return script("exec " + std::to_string(i) + " sh -c " + testutil::ShellQuote(command));
  }

  // Node i's own address and the one servers see: "192.168.1.5 198.19.0.4".
  std::string addr(int i) const {
    const testutil::ToolRun r = script("addr " + std::to_string(i));
    EXPECT_TRUE(r.ok()) << r;
    return r.out.substr(0, r.out.find('\n'));
  }
  // `command` (one shell command line) inside the router of client i's home.
  testutil::ToolRun router(int i, const std::string& command) const {
    return script("router " + std::to_string(i) + " sh -c " + testutil::ShellQuote(command));
  }
  // How node i's last run ended: "held", "running", "exit S" or "signal S".
  std::string status(int i) const {
    const testutil::ToolRun r = script("status " + std::to_string(i));
    EXPECT_TRUE(r.ok()) << r;
    return r.out.substr(0, r.out.find('\n'));
  }
  // SIGSTOP and SIGCONT to node i.
  void pause(int i) {
    const testutil::ToolRun r = script("pause " + std::to_string(i));
    EXPECT_TRUE(r.ok()) << r;
  }
  void resume(int i) {
    const testutil::ToolRun r = script("resume " + std::to_string(i));
    EXPECT_TRUE(r.ok()) << r;
  }

  // `vimo <what>` asked in node i's namespace, on its own home.
  std::string view(int i, const std::string& what) const {
    const testutil::ToolRun r = exec(i, "cd " + home(i) + " && ZORVANE_HOME=" + home(i) +
                                            " ZORVANE_DATA_PATH=" + home(i) + " " +
                                            VimoProgram() + " " + what);
    EXPECT_TRUE(r.ok()) << r;
    return r.out;
  }
  // The wallets node i's registry shows (`vimo pkdb`), in units, by short DID.
  std::map<std::string, int64_t> wallets(int i) const {
    static const std::regex row(R"(^ROW \d+/\d+  (\S+)  \()");
    static const std::regex wallet(R"(^    wallet +(-?)(\d+)\.(\d{8}) coins)");
    std::map<std::string, int64_t> out;
    std::istringstream in(view(i, "pkdb"));
    std::string line, id;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, row)) {
        id = m[1];
      } else if (std::regex_search(line, m, wallet) && !id.empty()) {
        const int64_t units = std::stoll(m[2]) * 100'000'000 + std::stoll(m[3]);
        out[id] = m[1].length() > 0 ? -units : units;
      }
    }
    return out;
  }

  // Until every node stands in every row of the worker queue node 1 shows.
  bool allInTheQueue(std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string wq = view(1, "WQ");
      bool all = wq.find("WQ[2]") != std::string::npos;
      std::istringstream in(wq);
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("WQ[")) continue;
        for (int i = 1; i <= nodes(); ++i) all = all && line.find(shortOf(i)) != std::string::npos;
      }
      if (all) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }

  // A client's tip has no hash: its header lines carry none.
  Tip tip(int i) const {
    const testutil::ToolRun r = script("tip " + std::to_string(i));
    EXPECT_TRUE(r.ok()) << r;
    Tip t;
    std::istringstream in(r.out);
    in >> t.height >> t.hash;
    return t;
  }

  // Until every named node (default the servers) reports height h or more.
  ::testing::AssertionResult waitHeight(uint32_t h, const std::vector<int>& which = {},
                                        std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::string args = "--timeout " + std::to_string(timeout.count()) + " wait " +
                       std::to_string(h);
    for (int i : which) args += " " + std::to_string(i);
    const testutil::ToolRun r = script(args, timeout + std::chrono::seconds(30));
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.err;
  }

  // Until the named nodes (default the servers) report one block hash at height h.
  ::testing::AssertionResult waitSameTip(uint32_t h, std::vector<int> which = {},
                                         std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (which.empty()) {
      for (int i = 1; i <= servers(); ++i) which.push_back(i);
    }
    for (int i : which) {
      if (isClient(i)) {
        return ::testing::AssertionFailure()
               << "node " << i << " is a client: its log carries no block hashes";
      }
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string seen;
    for (;;) {
      std::optional<std::string> first;
      bool same = true;
      seen.clear();
      for (int i : which) {
        const std::optional<std::string> hash = hashAt(i, h);
        seen += " node " + std::to_string(i) + ": " + hash.value_or("none");
        if (!hash || (first && *first != *hash)) same = false;
        if (hash && !first) first = hash;
      }
      if (same) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() >= end) {
        return ::testing::AssertionFailure() << "no common block at height " << h << ";" << seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // Stops node i (SIGTERM, SIGKILL after 5 s: a failure of the test).
  void stop(int i) {
    const testutil::ToolRun r = script("stop " + std::to_string(i));
    EXPECT_TRUE(r.ok()) << r;
  }
  // env: NAME=VALUE for this start only, after the run's; program: copied over node i's own
  // program, which this and later starts run.
  void start(int i, const std::vector<std::string>& env = {}, const std::string& program = "") {
    const testutil::ToolRun r = script(startArgs(i, env, program));
    EXPECT_TRUE(r.ok()) << r;
  }
  static std::string startArgs(int i, const std::vector<std::string>& env,
                               const std::string& program) {
    std::string args = "start " + std::to_string(i);
    for (const std::string& e : env) args += " --env " + testutil::ShellQuote(e);
    if (!program.empty()) args += " --program " + testutil::ShellQuote(program);
    return args;
  }
  // Groups of comma-separated node numbers: "1", "2,3".
  void partition(const std::string& a, const std::string& b) {
    const testutil::ToolRun r =
        script("partition " + testutil::ShellQuote(a) + " " + testutil::ShellQuote(b));
    EXPECT_TRUE(r.ok()) << r;
  }
  void heal() {
    const testutil::ToolRun r = script("heal");
    EXPECT_TRUE(r.ok()) << r;
  }

  std::string logOf(int i) const { return ReadText(logPath(i)); }
  // Node i's log after its first `from` bytes.
  std::string logAfter(int i, size_t from) const {
    const std::string log = logOf(i);
    return from < log.size() ? log.substr(from) : std::string();
  }
  // Until node i's log, after its first `from` bytes, holds a line matching `re`, at most
  // `limit`.
  ::testing::AssertionResult awaitLine(int i, const std::string& re, std::chrono::seconds limit,
                                       size_t from = 0) const {
    const std::regex want(re);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::regex_search(logAfter(i, from), want)) {
      if (std::chrono::steady_clock::now() >= end) {
        return ::testing::AssertionFailure() << "node " << i << " never logged /" << re << "/";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return ::testing::AssertionSuccess();
  }
  bool grepLog(int i, std::string_view text) const {
    return logOf(i).find(text) != std::string::npos;
  }

 private:
  // The block-hash prefix node i logged for height h.
  std::optional<std::string> hashAt(int i, uint32_t h) const {
    static const std::regex row(R"(_ROW_ H:(\d+) .*blk ([0-9a-fA-F]+))");
    std::istringstream in(logOf(i));
    std::string line;
    std::optional<std::string> hash;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, row) && m[1] == std::to_string(h)) hash = m[2];
    }
    return hash;
  }

  Layout layout_;
  std::string dir_;
  std::string mode_;
  bool up_ = false;
};

}  // namespace testnet
