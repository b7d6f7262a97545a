// A fixture of full servers, each in a network namespace of its own, over scripts/testnet:
// `up` in SetUp with the number of nodes the test's fixture gives, `down` in TearDown
// whatever happened. A failed test prints the last 50 lines of each node's log and keeps the
// run's folder, build/testnet-logs/<suite>.<test>/, with every home and log; a
// passed one removes it.
//
//   class ThreeNodes : public TestNetwork {
//    protected:
//     ThreeNodes() : TestNetwork(3) {}
//   };
//   TEST_F(ThreeNodes, Heights) { ASSERT_TRUE(waitHeight(2)); }
//
// Without root or unprivileged user namespaces a test skips (fails when VIMO_REQUIRE_TOOLS
// is set); pointed at a default build it fails. A node that needed SIGKILL to stop fails the
// test.
//
// Thread safety: a fixture belongs to its test's task; the script serializes calls on one run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

class TestNetwork : public ::testing::Test {
 protected:
  // held: comma-separated nodes made ready but not started ("1"); `start` starts them.
  explicit TestNetwork(int nodes, std::string held = "") : nodes_(nodes), held_(std::move(held)) {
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
    // A run a killed earlier test left here.
    RunScript(dir_, "down");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    const testutil::ToolRun up =
        RunScript(dir_, "up " + std::to_string(nodes_) + (held_.empty() ? "" : " --held " + held_));
    ASSERT_TRUE(up.ok()) << up;
    up_ = true;
  }

  void TearDown() override {
    if (up_) {
      const testutil::ToolRun down = RunScript(dir_, "down");
      EXPECT_TRUE(down.ok()) << down;
    }
    if (HasFailure()) {
      for (int i = 1; i <= nodes_; ++i) {
        std::cout << "---- the last 50 lines of " << logPath(i) << "\n"
                  << testutil::RunShell("tail -n 50 " + testutil::ShellQuote(logPath(i))).out;
      }
      std::cout << "---- the run's logs are kept in " << dir_ << "\n";
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

 public:
  int nodes() const { return nodes_; }
  const std::string& dir() const { return dir_; }
  // How the run was made: "root" (ip netns on the host) or "user" (a user namespace).
  const std::string& mode() const { return mode_; }
  std::string home(int i) const { return dir_ + "/n" + std::to_string(i); }
  std::string logPath(int i) const { return home(i) + "/node.log"; }

  // The script on this run.
  testutil::ToolRun script(const std::string& args,
                           std::chrono::seconds limit = testutil::kToolLimit) const {
    return RunScript(dir_, args, limit);
  }
  // `command` (one shell command line) inside node i's namespace.
  testutil::ToolRun exec(int i, const std::string& command) const {
    return script("exec " + std::to_string(i) + " sh -c " + testutil::ShellQuote(command));
  }

  Tip tip(int i) const {
    const testutil::ToolRun r = script("tip " + std::to_string(i));
    EXPECT_TRUE(r.ok()) << r;
    Tip t;
    std::istringstream in(r.out);
    in >> t.height >> t.hash;
    return t;
  }

  // Until every named node (default all) reports height h or more.
  ::testing::AssertionResult waitHeight(uint32_t h, const std::vector<int>& which = {},
                                        std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::string args = "--timeout " + std::to_string(timeout.count()) + " wait " +
                       std::to_string(h);
    for (int i : which) args += " " + std::to_string(i);
    const testutil::ToolRun r = script(args, timeout + std::chrono::seconds(30));
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.err;
  }

  // Until the named nodes (default all) report one block hash at height h.
  ::testing::AssertionResult waitSameTip(uint32_t h, std::vector<int> which = {},
                                         std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (which.empty()) {
      for (int i = 1; i <= nodes_; ++i) which.push_back(i);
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
  void start(int i) {
    const testutil::ToolRun r = script("start " + std::to_string(i));
    EXPECT_TRUE(r.ok()) << r;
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

  int nodes_;
  std::string held_;
  std::string dir_;
  std::string mode_;
  bool up_ = false;
};

}  // namespace testnet
