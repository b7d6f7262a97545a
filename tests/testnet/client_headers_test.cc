// A client node follows the chain on the test network: three full servers and a client at
// home. Its connectors send it one signed header per height, its header-only tip keeps up
// with the genesis server's, its views read through the connectors, it keeps a header table
// per connector and a record of its own wallet; and the full servers' connectors wrap the
// clock blocks they forward to each other in connector-signed OCCB datagrams.
// ctest-timeout: 900
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/outside_tool.h"
#include "testnet/test_network.h"

namespace {

using namespace std::chrono_literals;

constexpr int kClient = 4;
constexpr uint32_t kHeights = 20;

class ClientFollows : public testnet::TestNetwork {
 protected:
  ClientFollows() : TestNetwork(testnet::Layout{.servers = 3, .clients = 1}) {}

  // `vimo <what>` asked in node i's namespace, with its home.
  testutil::ToolRun vimo(int i, const std::string& what) const {
    return exec(i, "cd " + home(i) + " && ZORVANE_HOME=" + home(i) + " ZORVANE_DATA_PATH=" +
                       home(i) + " " + testnet::VimoProgram() + " " + what);
  }
  // The heights of the client's "_CLIENTH_" lines, in log order.
  std::vector<uint32_t> clientHeights() const {
    static const std::regex line(R"(_CLIENTH_ H:(\d+) from its OCs \()");
    std::vector<uint32_t> out;
    std::istringstream in(logOf(kClient));
    std::smatch m;
    for (std::string l; std::getline(in, l);) {
      if (std::regex_search(l, m, line)) out.push_back(std::stoul(m[1]));
    }
    return out;
  }
  // Node i's last "_ROW_" block-hash prefix per height.
  std::map<uint32_t, std::string> rows(int i) const {
    static const std::regex row(R"(_ROW_ H:(\d+) .*blk ([0-9a-f]+))");
    std::map<uint32_t, std::string> out;
    std::istringstream in(logOf(i));
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, row)) out[std::stoul(m[1])] = m[2];
    }
    return out;
  }
};

// "Block{H:5, T:1, TS:..., Prev:..., Hash:ab12_cd34, ...": the height and the hash's short form.
std::pair<uint32_t, std::string> BlockLine(const std::string& out) {
  static const std::regex block(R"(Block\{H:(\d+), .*Hash:([^,]+),)");
  std::smatch m;
  if (!std::regex_search(out, m, block)) return {0, ""};
  return {static_cast<uint32_t>(std::stoul(m[1])), m[2]};
}

TEST_F(ClientFollows, AClientNodeFollowsTheChainThroughItsConnectors) {
  const testutil::Tool python = testutil::FindTool("python3", "python3");
  const testutil::Tool mdbDump = testutil::FindTool("mdb_dump", "lmdb-utils");
  const testutil::Tool tcpdump = testutil::FindTool("tcpdump", "tcpdump");
  VIMO_REQUIRE_TOOL(python);
  VIMO_REQUIRE_TOOL(mdbDump);
  VIMO_REQUIRE_TOOL(tcpdump);

  ASSERT_TRUE(awaitLine(kClient, "_PHONE_ no ch\\.db, no pr\\.db: reads go to the connectors",
                        60s));
  ASSERT_TRUE(awaitLine(kClient, R"(_CLIENTH_ H:\d+ from its OCs \()", 600s));

  // For 20 heights of node 1, the client's header tip stays within one of it.
  uint32_t seen = tip(1).height, heights = 0;
  const auto until = std::chrono::steady_clock::now() + 400s;
  while (heights < kHeights) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "node 1 stalled at " << seen;
    std::this_thread::sleep_for(500ms);
    const uint32_t now = tip(1).height;
    if (now == seen) continue;
    seen = now;
    ++heights;
    std::this_thread::sleep_for(300ms);
    const std::vector<uint32_t> got = clientHeights();
    ASSERT_FALSE(got.empty());
    const uint32_t top = tip(1).height;
    EXPECT_LE(got.back(), top + 1) << "node 1 at " << top << ", client at " << got.back();
    EXPECT_GE(got.back() + 1, top) << "node 1 at " << top << ", client at " << got.back();
  }
  // No height twice, although several connectors send each one.
  const std::vector<uint32_t> hs = clientHeights();
  EXPECT_EQ(std::set<uint32_t>(hs.begin(), hs.end()).size(), hs.size());

  // Every connector that serves it says so, with counts of 1 or more.
  static const std::regex sent(R"(_OCHDR_ H:\d+ header sent to (\d+)/(\d+) client centres)");
  int serving = 0;
  for (int i = 1; i <= servers(); ++i) {
    std::istringstream in(logOf(i));
    std::smatch m;
    bool any = false;
    for (std::string l; std::getline(in, l);) {
      if (!std::regex_search(l, m, sent)) continue;
      any = true;
      EXPECT_GE(std::stoi(m[1]), 1) << "node " << i << ": " << l;
      EXPECT_GE(std::stoi(m[2]), 1) << "node " << i << ": " << l;
    }
    serving += any;
  }
  EXPECT_GE(serving, 1);

  // The tip header, and block 5 read through the connectors, with node 1's hashes.
  for (int attempt = 0;; ++attempt) {
    const testutil::ToolRun b = vimo(kClient, "b");
    ASSERT_TRUE(b.ok()) << b;
    const auto [h, hash] = BlockLine(b.out);
    ASSERT_GT(h, 0u) << b.out;
    const testutil::ToolRun at = vimo(1, "b -index " + std::to_string(h));
    ASSERT_TRUE(at.ok()) << at;
    if (BlockLine(at.out).second == hash || attempt == 2) {
      EXPECT_EQ(BlockLine(at.out), std::make_pair(h, hash)) << b.out << at.out;
      break;
    }
  }
  {
    const testutil::ToolRun b5 = vimo(kClient, "b -index 5");
    const testutil::ToolRun at5 = vimo(1, "b -index 5");
    ASSERT_TRUE(b5.ok() && at5.ok()) << b5 << at5;
    EXPECT_EQ(BlockLine(b5.out), BlockLine(at5.out)) << b5.out << at5.out;
    EXPECT_EQ(BlockLine(b5.out).first, 5u) << b5.out;
  }
  // Node 1's worker queue (the heights may move on between the two reads).
  for (int attempt = 0;; ++attempt) {
    const testutil::ToolRun wq = vimo(kClient, "wq");
    const testutil::ToolRun wq1 = vimo(1, "wq");
    ASSERT_TRUE(wq.ok() && wq1.ok()) << wq << wq1;
    if (wq.out == wq1.out || attempt == 4) {
      EXPECT_EQ(wq.out, wq1.out);
      break;
    }
    std::this_thread::sleep_for(1s);
  }

  // The header tables: an index naming one table per connector, each table 11 columns with
  // heights ascending and unique.
  const std::string data = home(kClient) + "/data";
  const std::string script = R"PY(
import csv, hashlib, os, sys
d = sys.argv[1]
rows = list(csv.reader(open(os.path.join(d, "ochdrs.csv"), newline="")))
assert rows[0] == ["oc", "file"], rows[0]
assert 1 <= len(rows) - 1 <= 5, len(rows)
for oc, name in rows[1:]:
    assert name == "ochdr-" + hashlib.sha256(oc.encode()).hexdigest()[:16] + ".csv", (oc, name)
    table = list(csv.reader(open(os.path.join(d, name), newline="")))
    assert table[0][0] == "height", table[0]
    assert all(len(r) == 11 for r in table), name
    hs = [int(r[0]) for r in table[1:]]
    assert hs and hs == sorted(set(hs)), (name, hs)
    print(name, len(hs), min(hs), max(hs))
)PY";
  const testutil::ToolRun tables =
      testutil::RunShell(testutil::ShellQuote(python.path()) + " -c " +
                         testutil::ShellQuote(script) + " " + testutil::ShellQuote(data));
  EXPECT_TRUE(tables.ok()) << tables;
  // Each table's name from the shell's own digest of its connector's ID.
  const testutil::ToolRun names = testutil::RunShell(
      "tail -n +2 " + testutil::ShellQuote(data + "/ochdrs.csv") +
      " | while IFS=, read -r oc file; do"
      " [ \"$file\" = \"ochdr-$(printf %s \"$oc\" | sha256sum | cut -c1-16).csv\" ] || exit 1;"
      " done");
  EXPECT_TRUE(names.ok()) << names;

  // The own-wallet record under the client's DID, its "h" rising between two reads.
  const std::string did = didOf(kClient);
  auto walletH = [&]() -> int64_t {
    const testutil::ToolRun dump =
        testutil::RunShell(testutil::ShellQuote(mdbDump.path()) + " -n -p -s ownwallet " +
                           testutil::ShellQuote(data + "/local.db"));
    EXPECT_TRUE(dump.ok()) << dump;
    EXPECT_NE(dump.out.find(did), std::string::npos) << dump.out;
    std::smatch m;
    static const std::regex h(R"re("h":(\d+))re");
    if (!std::regex_search(dump.out, m, h)) return -1;
    return std::stoll(m[1]);
  };
  const int64_t first = walletH();
  ASSERT_GT(first, 0);
  const uint32_t from = tip(1).height;
  ASSERT_TRUE(waitHeight(from + 2, {1}, 60s));
  std::this_thread::sleep_for(2s);
  EXPECT_GT(walletH(), first);

  // Node 2 hears connector-signed clock blocks from its connectors, and keeps node 1's chain.
  const testutil::ToolRun dump = exec(
      2, "timeout 20 " + tcpdump.path() + " -A -n -l -i any udp 2>/dev/null | grep -m 3 -o "
             "'\"type\":\"OCCB\"'; true");
  ASSERT_TRUE(dump.ok()) << dump;
  EXPECT_NE(dump.out.find("\"type\":\"OCCB\""), std::string::npos) << dump.out;
  const std::map<uint32_t, std::string> one = rows(1), two = rows(2);
  int compared = 0;
  for (const auto& [h, hash] : two) {
    if (!one.contains(h) || h + 3 > seen) continue;
    EXPECT_EQ(hash, one.at(h)) << "height " << h;
    ++compared;
  }
  EXPECT_GE(compared, static_cast<int>(kHeights));
}

}  // namespace
