// One key in two processes on the test network: a client started with the key of another
// client that is running and holds its column sessions is told so by a connector, writes
// "dup.txt" and ends with status 3 while the first runs on; while the first is stopped by
// SIGSTOP the probe gives up and the second removes the note and runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "testnet/test_network.h"

namespace {

using namespace std::chrono_literals;

class TwoClientsOneKey : public testnet::TestNetwork {
 protected:
  TwoClientsOneKey() : TestNetwork(testnet::Layout{.servers = 3, .clients = 2}) {}

  // Node i's program in the foreground in its namespace, at most `limit`, its output at the
  // end of its log: the program's exit status (124 when the limit ended it).
  int runInFront(int i, std::chrono::seconds limit) {
    const std::string h = testutil::ShellQuote(home(i));
    const std::string command =
        "cd " + h + " && ZORVANE_HOME=" + h + " ZORVANE_DATA_PATH=" + h + "/data timeout " +
        std::to_string(limit.count()) + " " + testutil::ShellQuote(testnet::VimoProgram()) +
        " -d 5 client >>" + h + "/node.log 2>&1";
    const testutil::ToolRun r = script("exec " + std::to_string(i) + " sh -c " +
                                           testutil::ShellQuote(command),
                                       limit + 30s);
    return r.status;
  }
};

TEST_F(TwoClientsOneKey, TheLaterProcessStopsWithStatus3AndTheNoteAndTheFirstRunsOn) {
  const int a = 4, b = 5;
  ASSERT_TRUE(awaitLine(a, R"(maintainSeedSessions: 1 seed session\(s\) released \(home\))", 180s))
      << logOf(a);
  // A few passes: its column sessions are held and pinged.
  std::this_thread::sleep_for(12s);
  // The second process starts from b's stored header tip, and with a's DID it is sent no
  // headers of its own: that tip must be one the connectors hold for its first reads.
  ASSERT_TRUE(waitHeight(tip(1).height, {b}, 120s));
  stop(b);
  std::filesystem::remove_all(home(b) + "/key");
  std::filesystem::copy(home(a) + "/key", home(b) + "/key",
                        std::filesystem::copy_options::recursive);
  const size_t from = logOf(b).size();
  EXPECT_EQ(runInFront(b, 120s), 3) << logAfter(b, from);

  const std::string note = testnet::ReadText(dataPath(b, "dup.txt"));
  const std::regex want(
      "This DID \\(" + shortOf(a) +
      "\\) is already running elsewhere: seen at [0-9.]+:[0-9]+ via connector [0-9a-f]{4}_[0-9a-f]{4} "
      "at H_[0-9]+\\.\nThis run stopped\\. Stop the other one first, then start this one "
      "again\\.\n");
  EXPECT_TRUE(std::regex_match(note, want)) << note;
  struct stat st {};
  ASSERT_EQ(::stat((dataPath(b, "dup.txt")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Its log ends with the notice.
  const std::string tail = logAfter(b, from);
  const size_t at = tail.rfind("_DUP_ This DID (" + shortOf(a) + ")");
  ASSERT_NE(at, std::string::npos) << tail;
  const size_t end = tail.find("start this one again.", at);
  ASSERT_NE(end, std::string::npos) << tail;
  EXPECT_EQ(tail.find_first_not_of('\n', end + 21), std::string::npos) << tail;
  // The first one runs on.
  EXPECT_EQ(status(a), "running");

  // With the first one stopped by SIGSTOP, the connector's probe gets no answer within 5 s:
  // the second one starts (removing the note) and keeps running.
  pause(a);
  const size_t paused = logOf(b).size();
  start(b);
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(status(b), "running") << logAfter(b, paused);
  EXPECT_FALSE(std::filesystem::exists(dataPath(b, "dup.txt")));
  EXPECT_EQ(logAfter(b, paused).find("_DUP_"), std::string::npos) << logAfter(b, paused);
  // Once the first goes on, the second runs on whatever the first then learns: its own
  // sessions may have idled out at the connectors meanwhile, and then it is the later one.
  resume(a);
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(status(b), "running") << logAfter(b, paused);
  const std::string first = status(a);
  EXPECT_TRUE(first == "running" || first == "exit 3") << first;

  // With the first one gone, the second starts again and runs.
  stop(a);
  stop(b);
  start(b);
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(status(b), "running") << logAfter(b, paused);
  EXPECT_FALSE(std::filesystem::exists(dataPath(b, "dup.txt")));
}

}  // namespace
