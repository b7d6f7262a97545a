// Column queries on the test network: a dialer in a client node's home, behind its router,
// asks the genesis server for its tip, blocks and stamps, and the answers are the chain the
// server logged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "service/core/colq_msg.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "testing/child_process.h"
#include "testnet/test_network.h"

namespace {

using namespace std::chrono_literals;

std::string HashHex(const blockchain::Block& b) {
  const common::Hash h = blockchain::BlockHash(b);
  return brova::HexEncode(brova::ByteView(h.data(), h.size()));
}

// Dials args[0] (host:port) expecting the server args[1], with a fixture key, and prints
// "TIP h hash", "BLOCK h hash stamp" for heights 1..5 and "STAMPS s1 .. s5".
VIMO_CHILD(colq_ask) {
  if (args.size() != 2) return 2;
  auto sess = service::net::Dial(sesstest::Key(4900)->DID(), args[0], 20s, args[1],
                                 sesstest::KeysOf(sesstest::Key(4900)));
  if (!sess) {
    std::fprintf(stderr, "dial: %s\n", sess.error().Message().c_str());
    return 3;
  }
  int nonce = 0;
  auto ask = [&](service::colqMsg req) -> std::optional<service::colqMsg> {
    req.type = "colq";
    req.nonce = brova::Sprintf("%032x", ++nonce);
    const std::string text = brova::json::Encode(req);
    if (brova::Error err = (*sess)->Send(
            brova::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 10s)) {
      std::fprintf(stderr, "send: %s\n", err.Message().c_str());
      return std::nullopt;
    }
    brova::Result<brova::Bytes> frame = (*sess)->Recv(20s);
    if (!frame) return std::nullopt;
    brova::Result<service::colqMsg> m =
        brova::json::Decode<service::colqMsg>(std::string(frame->begin(), frame->end()));
    if (!m || m->nonce != req.nonce || !m->err.empty()) {
      std::fprintf(stderr, "answer to %s: %s\n", req.op.c_str(),
                   std::string(frame->begin(), frame->end()).substr(0, 300).c_str());
      return std::nullopt;
    }
    return *m;
  };
  auto block = [](const service::colqMsg& m) { return blockchain::BlockFromBytes(m.blk); };
  service::colqMsg tip;
  tip.op = "tip";
  const std::optional<service::colqMsg> t = ask(tip);
  if (!t || !block(*t)) return 4;
  std::printf("TIP %u %s\n", block(*t)->Head().Height, HashHex(*block(*t)).c_str());
  for (uint32_t h = 1; h <= 5; ++h) {
    service::colqMsg req;
    req.op = "block";
    req.height = h;
    const std::optional<service::colqMsg> a = ask(req);
    if (!a || !block(*a)) return 5;
    std::printf("BLOCK %u %s %lld\n", block(*a)->Head().Height, HashHex(*block(*a)).c_str(),
                static_cast<long long>(block(*a)->Head().Timestamp));
  }
  service::colqMsg stamps;
  stamps.op = "stamps";
  stamps.hs = {1, 2, 3, 4, 5};
  const std::optional<service::colqMsg> s = ask(stamps);
  if (!s) return 6;
  brova::Result<std::vector<int64_t>> got = brova::json::Decode<std::vector<int64_t>>(std::string(s->ans.text()));
  if (!got) return 7;
  std::printf("STAMPS");
  for (int64_t v : *got) std::printf(" %lld", static_cast<long long>(v));
  std::printf("\n");
  (*sess)->Close();
  return 0;
}

class ThreeServersAndAClientAtHome : public testnet::TestNetwork {
 protected:
  ThreeServersAndAClientAtHome() : TestNetwork(testnet::Layout{.servers = 3, .clients = 1}) {}

  // The block-hash prefixes node i logged, by height.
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

TEST_F(ThreeServersAndAClientAtHome, ADialerAtHomeReadsTheGenesisServersChain) {
  ASSERT_TRUE(waitSameTip(20, {}, 240s));
  const std::string did = didOf(1);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const testutil::ToolRun ask =
      exec(4, testutil::ShellQuote(self) + " --vimo-child=colq_ask 198.18.0.1:28633 " + did);
  ASSERT_TRUE(ask.ok()) << ask;

  const std::map<uint32_t, std::string> logged = rows(1);
  std::istringstream out(ask.out);
  std::string word;
  uint32_t h = 0;
  std::string hash;
  out >> word >> h >> hash;
  ASSERT_EQ(word, "TIP") << ask.out;
  EXPECT_GE(h, 20u);
  ASSERT_TRUE(logged.count(h)) << h;
  EXPECT_EQ(hash.substr(0, 8), logged.at(h));
  std::vector<long long> stamps;
  for (uint32_t want = 1; want <= 5; ++want) {
    long long stamp = 0;
    out >> word >> h >> hash >> stamp;
    ASSERT_EQ(word, "BLOCK") << ask.out;
    EXPECT_EQ(h, want);
    ASSERT_TRUE(logged.count(h)) << h;
    EXPECT_EQ(hash.substr(0, 8), logged.at(h)) << "height " << h;
    EXPECT_GT(stamp, 0);
    stamps.push_back(stamp);
  }
  out >> word;
  ASSERT_EQ(word, "STAMPS") << ask.out;
  std::vector<long long> told(5);
  for (long long& s : told) out >> s;
  EXPECT_EQ(told, stamps);
}

}  // namespace
