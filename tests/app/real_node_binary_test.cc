// The views against a real node: `keypair`, then `server`, in a data folder of the test's
// own, inside a user and network namespace of its own (only loopback: the node's fixed ports
// are its own and nothing it sends leaves the namespace). Each view must print a well-formed
// text from what the node itself answers at its genesis block.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "testing/outside_tool.h"
#include "testing/temp_dir.h"

namespace {

const std::string kVimo = VIMO_BINARY_DIR "/vimo";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RealNode, ViewsPrintWhatTheNodeAnswers) {
  const testutil::Tool unshare = testutil::FindTool("unshare", "util-linux");
  VIMO_REQUIRE_TOOL(unshare);
  VIMO_REQUIRE(testutil::RunShell("unshare -rn --mount true").ok(),
               "unprivileged user and network namespaces");
  testutil::TempDir dir{"vimo-real-node"};
  const std::string home = dir.path() + "/home";
  struct View {
    std::string args;
    std::string pattern;  // the whole output, as a regular expression
  } views[] = {
      {"b", R"(Block\{H:0, T:\d, TS:[^,]+, Prev:\w+_\w+, Hash:\w+_\w+, Author:\w+_\w+, Sig:\w+, PKs:1, TXs:0, NMs:0\}\n)"},
      {"b -index 0", R"(Block\{H:0, .*PKs:1, TXs:0, NMs:0\}\n)"},
      {"wq", R"(H:0\n  center  \w{4}_\w{4} @ [0-9.]+:17939\n)"},
      {"WQ", R"((WQ\[\d+\] \(H_0\): center \w{4}_\w{4} @ [0-9.]+:17939\n)+)"},
      // At level 5 the log lines come first.
      {"-d 5 whoami", R"((.*\n)*Your Node PublicKey is ([0-9a-f]+)\nThe Short Form of Your Node PublicKey is \w{4}_\w{4}\n)"},
      {"pkdb 0 0", R"(ROW 1/1  \w{4}_\w{4}  \(server\)\n(.*\n)+1 rows listed: 1 servers, 0 clients\nregistered at heights 0 to 0\n)"},
      {"ip", R"(IP.COTSDB at H_0 — 1 IPs, .*\n\nIP +PK +since\n[0-9.]+ +\w{4}_\w{4} +H_0 \(0 ago\)\n\nIts WQ .*\n)"},
      {"mappings 0", "mapping 1: centre -> OCs \\(each row's .Connectors; 1 rows, heights 0..0\\)\n"
                     "  \\w{4}_\\w{4}  \\(server\\)  -> 0\n"
                     "mapping 2: OC -> centreS \\(each row's .Centers, pruned at H_0\\)\n"},
      {"name show foo", "\"foo\" is free: registering it costs 100\\.00000000 coins\n"},
  };
  std::string script = "set -u\nip link set lo up\nexport ZORVANE_HOME=" + home +
                       " ZORVANE_DATA_PATH=" + home + " PELLAN_SERVICE_PATH=" + home +
                       "/pellan\nmkdir -p " + home + "\ncd " + home + "\nprintf 'yes\\n' | " +
                       kVimo + " keypair > keypair.log 2>&1 || exit 3\n" + kVimo +
                       " -d 5 server > node.log 2>&1 &\nnode=$!\n"
                       "for i in $(seq 300); do case \"$(" + kVimo +
                       " b 2>/dev/null)\" in Block*) break;; esac; sleep 0.2; done\n";
  for (size_t k = 0; k < std::size(views); ++k) {
    script += kVimo + " " + views[k].args + " > out" + std::to_string(k) + " 2>/dev/null\n";
  }
  script += "kill $node; wait $node\necho \"node $?\"\n";
  std::ofstream(dir.path() + "/run.sh") << script;
  const testutil::ToolRun run =
      testutil::RunShell("unshare -rn --mount sh " + dir.path() + "/run.sh");
  ASSERT_EQ(run.status, 0) << run << Read(home + "/keypair.log");
  EXPECT_EQ(run.out, "node 0\n") << Read(home + "/node.log");

  const std::string key = Read(home + "/key/public.toml");
  for (size_t k = 0; k < std::size(views); ++k) {
    SCOPED_TRACE(views[k].args);
    const std::string out = Read(home + "/out" + std::to_string(k));
    std::smatch m;
    EXPECT_TRUE(std::regex_match(out, m, std::regex(views[k].pattern))) << out;
    if (views[k].args == "-d 5 whoami" && m.size() > 2) {
      EXPECT_NE(key.find("Public = \"" + m[2].str() + "\""), std::string::npos) << key;
    }
  }
}

}  // namespace
