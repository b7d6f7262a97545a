// Column upkeep on the test network of fourteen servers (node 1 the genesis) and a client: node 4
// behind a second address towards one connector sees it in its observed-address report; a
// stopped connector of the client is churned and the replacement reaches every registry; and
// node 2, its rotation time moved to the past while it was stopped, rotates its oldest entry
// as soon as it runs again. One network serves the three, one after the other: each leaves
// the others' nodes as it found them.
// ctest-timeout: 1800
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/outside_tool.h"
#include "testnet/test_network.h"

namespace {

using namespace std::chrono_literals;
using testutil::ShellQuote;
using testutil::ToolRun;

// The test network's periods: a column-session pass and a round.
constexpr auto kPass = 3s;
constexpr auto kRound = 7s;
// How long a due rotation may wait for a height whose draw finds a free server.
constexpr auto kRotationWait = 20 * kRound;
// A submitted row lands some heights after it is staged, and a block that carries it can lose
// its height to a rival and be replayed later: on a loaded machine that took over five rounds.
constexpr auto kLandWait = 10 * kRound;
// A scaled rotation gap lies in 8,640 s + [0, 17,280 s).
constexpr int64_t kGapMin = 8'640;
constexpr int64_t kGapMax = 25'919;
constexpr std::string_view kRotation = "[ROTATE] rotation (24–72 h): ";

std::string Escaped(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

std::string HostOf(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }

class FourteenServersAndAClient : public testnet::TestNetwork {
 protected:
  // The genesis server starts once the others listen.
  FourteenServersAndAClient()
      : TestNetwork(testnet::Layout{.servers = 14, .clients = 1, .held = "1"}) {}

  static constexpr int kClient = 15;

  // A vimo command run in node i's namespace on its own home.
  ToolRun vimo(int i, const std::string& args) const {
    return exec(i, "cd " + ShellQuote(home(i)) + " && ZORVANE_HOME=" + ShellQuote(home(i)) +
                       " ZORVANE_DATA_PATH=" + ShellQuote(home(i)) + " " +
                       ShellQuote(testnet::VimoProgram()) + " " + args);
  }

  // The connectors (short forms, in column order) of node `of`'s row in node i's registry;
  // none when the row is not there.
  std::optional<std::vector<std::string>> columnIn(int i, int of) const {
    const ToolRun r = vimo(i, "pkdb");
    if (!r.ok()) return std::nullopt;
    std::istringstream in(r.out);
    const std::regex head(R"(^ROW \d+/\d+  (\S+)  \((server|client)\)$)");
    const std::regex entry(R"(^      \[\d+\] (\S+)  at )");
    const std::string want = shortOf(of);
    std::optional<std::vector<std::string>> column;
    bool inRow = false;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, head)) {
        inRow = m[1] == want;
        if (inRow) column.emplace();
      } else if (inRow && std::regex_search(line, m, entry)) {
        column->push_back(m[1]);
      }
    }
    return column;
  }

  // The entry heights of node `of`'s column in node i's registry, in column order.
  std::vector<uint64_t> addedIn(int i, int of) const {
    const ToolRun r = vimo(i, "pkdb");
    EXPECT_TRUE(r.ok()) << r;
    std::istringstream in(r.out);
    const std::regex head(R"(^ROW \d+/\d+  (\S+)  \((server|client)\)$)");
    const std::regex entry(R"(^      \[\d+\] \S+  at .*  \(added at height (\d+)\))");
    std::vector<uint64_t> out;
    bool inRow = false;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, head)) {
        inRow = m[1] == shortOf(of);
      } else if (inRow && std::regex_search(line, m, entry)) {
        out.push_back(std::stoull(m[1]));
      }
    }
    return out;
  }

  // The node whose short form is `s`, 0 for none.
  int nodeOf(const std::string& s) const {
    for (int i = 1; i <= nodes(); ++i) {
      if (shortOf(i) == s) return i;
    }
    return 0;
  }

  // Until every running server's registry holds node `of`'s row and `ok` holds for each
  // column, at most `limit`; the last columns seen on failure.
  template <class Ok>
  ::testing::AssertionResult everyServer(int of, Ok ok, std::chrono::seconds limit,
                                         const std::vector<int>& skip = {}) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string seen;
      bool all = true;
      for (int i = 1; i <= servers() && all; ++i) {
        if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
        const std::optional<std::vector<std::string>> column = columnIn(i, of);
        seen += "\n  node " + std::to_string(i) + ":";
        if (column) {
          for (const std::string& c : *column) seen += " " + c;
        } else {
          seen += " no row";
        }
        all = column && ok(*column);
      }
      if (all) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() >= end) {
        return ::testing::AssertionFailure() << "node " << of << "'s row, as seen:" << seen;
      }
      std::this_thread::sleep_for(2s);
    }
  }

  // The pairs of node i's "rotgap" bucket, keys and values as text.
  std::vector<std::pair<std::string, std::string>> rotgap(int i) const {
    const testutil::Tool dump = testutil::FindTool("mdb_dump");
    if (!dump.found()) {
      ADD_FAILURE() << dump.missing();
      return {};
    }
    const ToolRun r = dump.Run("-n -s rotgap " + ShellQuote(dataPath(i, "local.db")));
    EXPECT_TRUE(r.ok()) << r;
    std::vector<std::string> fields;
    bool data = false;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line == "HEADER=END") {
        data = true;
      } else if (line == "DATA=END") {
        data = false;
      } else if (data && line.size() > 1 && line[0] == ' ') {
        std::string bytes;
        for (size_t k = 1; k + 1 < line.size(); k += 2) {
          bytes.push_back(static_cast<char>(std::stoi(line.substr(k, 2), nullptr, 16)));
        }
        fields.push_back(std::move(bytes));
      }
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t k = 0; k + 1 < fields.size(); k += 2) pairs.emplace_back(fields[k], fields[k + 1]);
    return pairs;
  }
};

TEST_F(FourteenServersAndAClient, ObservedAddressChurnAndRotation) {
  std::this_thread::sleep_for(1500ms);
  start(1);

  // Node 2's column full, and node 4's row with its connectors in every registry.
  ASSERT_TRUE(awaitLine(2, Escaped("[ROTATE] column full — next rotation at ") + R"(.* UTC)",
                        60 * kRound));
  const auto full = [](size_t n) {
    return [n](const std::vector<std::string>& c) { return c.size() >= n; };
  };
  ASSERT_TRUE(everyServer(4, full(2), 10 * kRound));

  // ---- myip behind NAT: node 4 reaches connector c from 198.18.0.200. ----
  {
    const std::optional<std::vector<std::string>> own = columnIn(4, 4);
    ASSERT_TRUE(own && own->size() >= 2);
    const int c = nodeOf(own->front());
    ASSERT_GT(c, 0) << own->front();
    const std::string cAddr = "198.18.0." + std::to_string(c);
    ToolRun r = exec(4, "ip addr add 198.18.0.200/15 dev eth0");
    ASSERT_TRUE(r.ok()) << r;
    r = exec(4, "nft -f - <<'EOT'\n"
                "add table ip vimo_snat\n"
                "add chain ip vimo_snat post { type nat hook postrouting priority 100; }\n"
                "add rule ip vimo_snat post ip daddr " + cAddr +
                    " tcp dport 28633 snat to 198.18.0.200\n"
                "EOT");
    ASSERT_TRUE(r.ok()) << r;
    r = vimo(4, "myip -l");
    EXPECT_TRUE(r.ok()) << r;
    // Per answering connector: its short form, observed address and local end.
    const std::regex line(
        R"(  (\S+) \((\S+)\): (\S+) +RTT[^\n]*\n      NAT: inside (\S+)  →  outside (\S+)\n)");
    int answered = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line);
         it != std::sregex_iterator(); ++it) {
      const std::smatch& m = *it;
      SCOPED_TRACE(m[0].str());
      ++answered;
      const bool behind = m[1] == shortOf(c);
      EXPECT_EQ(HostOf(m[3]), behind ? "198.18.0.200" : "198.18.0.4");
      EXPECT_EQ(m[5], m[3]);
      EXPECT_EQ(HostOf(m[4]), "198.18.0.4");
      if (behind) {
        EXPECT_EQ(HostOf(m[2]), cAddr);
      }
    }
    EXPECT_EQ(answered, static_cast<int>(own->size())) << r.out;
    EXPECT_NE(r.out.find("  " + shortOf(c) + " ("), std::string::npos) << r.out;
    r = exec(4, "nft delete table ip vimo_snat && ip addr del 198.18.0.200/15 dev eth0");
    EXPECT_TRUE(r.ok()) << r;
  }

  // ---- Churn: a stopped connector of the client is replaced. ----
  {
    ASSERT_TRUE(everyServer(kClient, full(5), 30 * kRound));
    const std::optional<std::vector<std::string>> before = columnIn(1, kClient);
    ASSERT_TRUE(before);
    int at = -1, x = 0;
    for (size_t k = 0; k < before->size() && x == 0; ++k) {
      const int n = nodeOf((*before)[k]);
      // Not the genesis, nor the nodes of the other checks.
      if (n != 0 && n != 1 && n != 2 && n != 4) {
        x = n;
        at = static_cast<int>(k);
      }
    }
    ASSERT_GT(x, 0) << "no connector of the client to stop";
    const size_t from = logOf(kClient).size();
    stop(x);
    const std::string churn =
        Escaped("churn: connector " + shortOf(x) +
                " gone (3 failed OC-rail dials; on a server, no CB for >3 epochs) — replacing "
                "with ") +
        R"((\S+) @ (\S+))";
    ASSERT_TRUE(awaitLine(kClient, churn, 10 * kPass, from));
    std::smatch m;
    const std::string after = logAfter(kClient, from);
    ASSERT_TRUE(std::regex_search(after, m, std::regex(churn)));
    const std::string drawn = m[1];
    EXPECT_NE(drawn, shortOf(x));
    EXPECT_TRUE(std::find(before->begin(), before->end(), drawn) == before->end()) << drawn;
    EXPECT_TRUE(awaitLine(kClient, Escaped("churn: own row update submitted (addr="), 10s, from));
    std::string was;
    for (const std::string& c : *before) was += " " + c;
    EXPECT_TRUE(everyServer(
        kClient,
        [&](const std::vector<std::string>& col) {
          return col.size() == before->size() && col[static_cast<size_t>(at)] == drawn;
        },
        kLandWait, {x}))
        << "before:" << was << "; " << shortOf(x) << " at " << at << " replaced with " << drawn;
    start(x);
  }

  // ---- Rotation: node 2's gap set to 1 s while it is stopped. ----
  {
    const testutil::Tool load = testutil::FindTool("mdb_load");
    VIMO_REQUIRE_TOOL(load);
    const std::optional<std::vector<std::string>> before = columnIn(1, 2);
    ASSERT_TRUE(before && before->size() >= 8);
    ASSERT_TRUE(everyServer(
        2, [&](const std::vector<std::string>& c) { return c == *before; }, 10 * kRound));
    const std::vector<uint64_t> added = addedIn(1, 2);
    ASSERT_EQ(added.size(), before->size());
    // The oldest: the lowest entry height, the first of them on ties.
    const std::string oldest =
        (*before)[std::min_element(added.begin(), added.end()) - added.begin()];
    stop(2);
    const std::vector<std::pair<std::string, std::string>> gaps = rotgap(2);
    ASSERT_EQ(gaps.size(), 1u);
    const std::string oldKey = gaps[0].first;
    ASSERT_EQ(oldKey.rfind(didOf(2) + "|", 0), 0u) << oldKey;
    const ToolRun r = load.Run("-n -T -s rotgap " + ShellQuote(dataPath(2, "local.db")),
                               oldKey + "\n1\n");
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(rotgap(2), (std::vector<std::pair<std::string, std::string>>{{oldKey, "1"}}));

    const size_t from = logOf(2).size();
    start(2);
    const std::string rotation = Escaped(std::string(kRotation)) +
                                 R"((\S+) \(drawn at H_\d+\) replaces (\S+) \(the oldest\))";
    // A height's star cell holds a server outside the full column only now and then ("its
    // star-cell set %d all taken" at the others): the rotation waits for the first height
    // that draws one.
    ASSERT_TRUE(awaitLine(2, rotation, kRotationWait, from));
    EXPECT_TRUE(awaitLine(2, Escaped("sendStaged: UpdateNodeViaUDP staged result sent to "),
                          3 * kPass, from));
    std::smatch m;
    const std::string after = logAfter(2, from);
    ASSERT_TRUE(std::regex_search(after, m, std::regex(rotation)));
    const std::string drawn = m[1];
    EXPECT_EQ(m[2], oldest);
    EXPECT_TRUE(std::find(before->begin(), before->end(), drawn) == before->end()) << drawn;
    EXPECT_TRUE(everyServer(
        2,
        [&](const std::vector<std::string>& col) {
          std::vector<std::string> want;
          for (const std::string& e : *before) {
            if (e != oldest) want.push_back(e);
          }
          want.push_back(drawn);
          std::vector<std::string> got = col;
          std::sort(want.begin(), want.end());
          std::sort(got.begin(), got.end());
          return got == want;
        },
        kLandWait));
    // The new newest entry has a gap of its own, drawn in the scaled range.
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::vector<std::pair<std::string, std::string>> now;
    while ((now = rotgap(2)).size() != 1 || now[0].first == oldKey) {
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(now.size(), 1u);
    const std::vector<uint64_t> rotated = addedIn(1, 2);
    ASSERT_FALSE(rotated.empty());
    EXPECT_EQ(now[0].first,
              didOf(2) + "|" + std::to_string(*std::max_element(rotated.begin(), rotated.end())));
    EXPECT_NE(now[0].first, oldKey);
    const int64_t gap = std::stoll(now[0].second);
    EXPECT_GE(gap, kGapMin);
    EXPECT_LE(gap, kGapMax);
  }

  for (int i = 1; i <= nodes(); ++i) {
    SCOPED_TRACE(i);
    size_t n = 0;
    const std::string log = logOf(i);
    for (size_t p = log.find(kRotation); p != std::string::npos; p = log.find(kRotation, p + 1)) {
      ++n;
    }
    EXPECT_EQ(n, i == 2 ? 1u : 0u);
  }
}

}  // namespace
