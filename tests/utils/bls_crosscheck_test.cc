// Our signatures checked by @noble/curves (bn254) under Node, and Node's signatures checked
// by us: the curve, the encodings and the hash onto G1 must agree with an implementation we
// did not write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/run_command.h"
#include "utils/bls.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

std::string Hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

// An empty message is written "-" so that every line has three fields.
std::string MsgHex(ByteView b) { return b.empty() ? "-" : Hex(b); }

Bytes FromHex(std::string_view hex) {
  if (hex == "-") return {};
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

const testutil::Tool& Node() {
  static const testutil::Tool node = testutil::FindTool("node");
  return node;
}

// Runs the check script on `input` and collects its output.
testutil::CommandResult RunNode(const fs::path& input) {
  return Node().Run(testutil::ShellQuote(VIMO_SOURCE_DIR "/tests/node/bls_crosscheck.mjs") + " " +
                    testutil::ShellQuote(input.string()) + " 2>&1");
}

class BlsCrossCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    VIMO_REQUIRE_TOOL(Node());
    const fs::path pkg = fs::path(VIMO_SOURCE_DIR) / "tests/node/node_modules/@noble/curves";
    VIMO_REQUIRE(fs::exists(pkg), "the npm package @noble/curves (scripts/setup runs npm ci --prefix tests/node)");
    char tmpl[] = "/tmp/vimo-bls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }

  fs::path dir_;
};

TEST_F(BlsCrossCheckTest, BothDirections) {
  // Only public keys, messages and signatures go to the script.
  std::ostringstream lines;
  std::string tampered;
  for (int k = 0; k < 4; ++k) {
    const BlsSign signer(NewBlsKeyPair());
    const std::vector<Bytes> msgs = {Bytes{}, Bytes{static_cast<uint8_t>(k)}, Bytes(32, 0xa5),
                                     Bytes(32, static_cast<uint8_t>(k * 40))};
    for (const Bytes& m : msgs) {
      const Bytes sig = *signer.Sign(m);
      lines << signer.DID() << ' ' << MsgHex(m) << ' ' << Hex(sig) << '\n';
      if (tampered.empty()) {
        Bytes other = m;
        other.push_back(1);
        tampered = signer.DID() + ' ' + MsgHex(other) + ' ' + Hex(sig) + '\n';
      }
    }
  }
  const testutil::CommandResult ok = RunNode(Write("ours.txt", lines.str()));
  ASSERT_EQ(ok.status, 0) << ok.out;
  std::istringstream out(ok.out);
  std::string line;
  ASSERT_TRUE(std::getline(out, line));
  EXPECT_EQ(line, "ok 16");

  std::vector<std::string> dids;
  std::vector<Bytes> msgs, sigs;
  while (std::getline(out, line)) {
    std::istringstream f(line);
    std::string tag, did, msg, sig;
    f >> tag >> did >> msg >> sig;
    ASSERT_EQ(tag, "sig") << line;
    EXPECT_EQ(VerifyStrofPublic(did, FromHex(msg), FromHex(sig)).Message(), "") << line;
    EXPECT_EQ(CanonicalDID(did).value_or(""), did);
    dids.push_back(did);
    msgs.push_back(FromHex(msg));
    sigs.push_back(FromHex(sig));
  }
  ASSERT_EQ(sigs.size(), 4u);
  EXPECT_EQ(VerifyAggregate(dids, msgs, *AggregateSigs(sigs)).Message(), "");

  // The script really checks: a signature over another message is refused.
  const testutil::CommandResult bad = RunNode(Write("tampered.txt", tampered));
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_NE(bad.out.find("bad 1"), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace utils
