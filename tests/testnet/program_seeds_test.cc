// The program handed out with a seed trailer still runs and starts a fresh client with the
// hosts it carries; a full server's resource line counts the datagrams socat sends it, and
// its memory line follows once per round.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/outside_tool.h"
#include "testnet/test_network.h"
#include "utils/program_file.h"

namespace {

using std::chrono::seconds;

class HandedProgram : public testnet::TestNetwork {
 protected:
  HandedProgram()
      : TestNetwork(testnet::Layout{.servers = 1, .clients = 1, .direct = "2", .held = "2",
                                    .ownProgram = true}) {}
};

TEST_F(HandedProgram, AClientStartsWithTheHostsItsProgramCarries) {
  const std::string handed = dir() + "/handed-vimo";
  {
    brova::Result<std::unique_ptr<utils::ProgReader>> r =
        utils::ProgWithSeeds(testnet::VimoProgram(), "198.18.0.7\n198.18.0.8\n");
    ASSERT_TRUE(r) << r.error().Message();
    std::ofstream out(handed, std::ios::binary);
    std::vector<char> buf(1 << 16);
    for (;;) {
      brova::Result<size_t> n = (*r)->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      out.write(buf.data(), std::streamsize(*n));
    }
  }
  ASSERT_EQ(::chmod(handed.c_str(), 0755), 0);
  const testutil::ToolRun version = testutil::RunShell(testutil::ShellQuote(handed) + " --version");
  ASSERT_TRUE(version.ok()) << version;
  const testutil::ToolRun sum =
      testutil::RunShell("sha256sum " + testutil::ShellQuote(testnet::VimoProgram()));
  ASSERT_TRUE(sum.ok()) << sum;
  EXPECT_EQ(utils::ProgSum(handed), sum.out.substr(0, 64));

  start(2, {}, handed);
  ASSERT_TRUE(awaitLine(2, "_SEED_ 2 bootstrappers from the list this program was handed with",
                        seconds(60)));
  const std::string doormat = testnet::ReadText(home(2) + "/download/bootstrappers.csv");
  EXPECT_NE(doormat.find("198.18.0.7\n"), std::string::npos) << doormat;
  EXPECT_NE(doormat.find("198.18.0.8\n"), std::string::npos) << doormat;
}

class OneServer : public testnet::TestNetwork {
 protected:
  OneServer() : TestNetwork(1) {}
};

TEST_F(OneServer, TheResourceLineCountsDatagramsByType) {
  const testutil::Tool socat = testutil::FindTool("socat", "socat");
  VIMO_REQUIRE_TOOL(socat);
  // Two resource lines: the base is set and a round's line is out.
  ASSERT_TRUE(awaitLine(1, "_RES_ H:", seconds(120)));
  const size_t from = logOf(1).size();
  const std::string msg = R"({"type":"ZZTEST","data":")" + std::string(973, 'z') + "\"}";
  ASSERT_EQ(msg.size(), 1000u);
  const testutil::ToolRun sent = exec(
      1, "i=0; while [ $i -lt 100 ]; do printf '%s' '" + msg + "' | " + socat.path() +
             " -u - UDP-SENDTO:198.18.0.1:17939; i=$((i+1)); done");
  ASSERT_TRUE(sent.ok()) << sent;
  // The datagrams may fall into two intervals: their kilobytes are counted across the lines
  // until the round after the one that took the last of them.
  const std::regex res(R"(_RES_ H:\d+ cpu \d+% rss (-?\d+)MB heap \d+MB gor \d+ \| out \d+KB/s in \d+KB/s \d+s \| out[^|]* \| in(.*))");
  ASSERT_TRUE(awaitLine(1, "_RES_ H:[^\n]* ZZTEST ", seconds(60), from));
  const std::string upTo = logAfter(1, from);
  const size_t first = upTo.find('\n', upTo.find(" ZZTEST "));
  ASSERT_NE(first, std::string::npos);
  ASSERT_TRUE(awaitLine(1, "_RES_ H:", seconds(60), from + first + 1));
  std::istringstream in(logAfter(1, from));
  int kb = 0, lines = 0;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, m, res)) continue;
    ++lines;
    std::smatch t;
    const std::string inPart = m[2];
    if (std::regex_search(inPart, t, std::regex(R"( ZZTEST (\d+))"))) kb += std::stoi(t[1]);
  }
  EXPECT_GE(lines, 2);
  EXPECT_GE(kb, 97) << logAfter(1, from);
  EXPECT_LE(kb, 99) << logAfter(1, from);

  // The resident memory the line shows is the node's own, within 2 MB.
  const std::string pid = testnet::ReadText(home(1) + "/.pid");
  std::istringstream st(testnet::ReadText("/proc/" + pid.substr(0, pid.find('\n')) + "/statm"));
  int64_t size = 0, resident = 0;
  ASSERT_TRUE(st >> size >> resident) << pid;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  const std::string after = logAfter(1, from);
  int64_t rss = -1;
  for (auto it = std::sregex_iterator(after.begin(), after.end(), res);
       it != std::sregex_iterator(); ++it) {
    rss = std::stoll((*it)[1]);
  }
  EXPECT_LE(std::abs(rss - ((resident * page) >> 20)), 2);

  // Every resource line is followed by the memory line of its height.
  const std::regex mem(R"(_MEM_ H:\d+ go \d+ ended \d+ signed \d+ committed \d+ cbs \d+ unprvn \d+ goodMB \d+ seenCB \d+ seenMsg \d+ fwd \d+ orgs \d+ dd \d+ tx \d+ pk \d+ chunks \d+ gt \d+ sess \d+/\d+)");
  std::istringstream again(after);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(again, line);) {
    if (std::regex_search(line, res)) kinds.push_back("res");
    if (std::regex_search(line, mem)) kinds.push_back("mem");
  }
  ASSERT_FALSE(kinds.empty());
  for (size_t i = 0; i + 1 < kinds.size(); i += 2) {
    EXPECT_EQ(kinds[i], "res") << i;
    EXPECT_EQ(kinds[i + 1], "mem") << i;
  }
}

}  // namespace
