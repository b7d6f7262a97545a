// Column queries on the test network: a dialer in a client node's home, behind its router,
// asks the genesis server for its tip, blocks and stamps, and the answers are the chain the
// server logged; it calls chain functions at all three servers, and each answer is labelled
// with a tip its server logged, the same output wherever the label is the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "blockchain/handle/named_call.h"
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

// Gives the full hash; the parent test compares only its leading digits, because the server's log
// holds just a prefix.
std::string HashHex(const blockchain::Block& b) {
  const common::Hash h = blockchain::BlockHash(b);
  return brova::HexEncode(brova::ByteView(h.data(), h.size()));
}

// Dials args[0] (host:port) expecting the server args[1], with a fixture key, and prints
// "TIP h hash", "BLOCK h hash stamp" for heights 1..5 and "STAMPS s1 .. s5".
VIMO_CHILD(colq_ask) {
  // Each failing step has its own exit code, so the parent's failure output tells where the child
  // stopped: 2 arguments, 3 dial, 4 tip, 5 a block, 6 the stamps answer, 7 its decoding.
  if (args.size() != 2) return 2;
  auto sess = service::net::Dial(sesstest::Key(4900)->DID(), args[0], 20s, args[1],
                                 sesstest::KeysOf(sesstest::Key(4900)));
  if (!sess) {
    std::fprintf(stderr, "dial: %s\n", sess.error().Message().c_str());
    return 3;
  }
  int nonce = 0;
  // One request, then one answer: the next frame received is taken as the reply. The counter is
  // captured by reference, so every request gets a fresh nonce; the first is 31 zeros and a 1.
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
    // The decode result is tested first because the other two conditions read through it. A stale
    // nonce and an error reported by the server both end as no answer, with the raw frame cut to
    // 300 bytes on stderr.
    if (!m || m->nonce != req.nonce || !m->err.empty()) {
      std::fprintf(stderr, "answer to %s: %s\n", req.op.c_str(),
                   std::string(frame->begin(), frame->end()).substr(0, 300).c_str());
      return std::nullopt;
    }
    return *m;
  };
  // Parses the block bytes anew at each use. The result must be tested before it is dereferenced,
  // as the callers do before they print.
  auto block = [](const service::colqMsg& m) { return blockchain::BlockFromBytes(m.blk); };
  service::colqMsg tip;
  tip.op = "tip";
  const std::optional<service::colqMsg> t = ask(tip);
  if (!t || !block(*t)) return 4;
  std::printf("TIP %u %s\n", block(*t)->Head().Height, HashHex(*block(*t)).c_str());
  // The parent starts this child only after waiting for tip 20, so these low heights are already
  // in the chain.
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
  // The same heights, in the same order, as the BLOCK lines, so the parent can compare the two
  // lists element by element.
  stamps.hs = {1, 2, 3, 4, 5};
  const std::optional<service::colqMsg> s = ask(stamps);
  if (!s) return 6;
  // The stamps come back as JSON text in the ans field, not as a block, so they need a second
  // decode of their own.
  brova::Result<std::vector<int64_t>> got = brova::json::Decode<std::vector<int64_t>>(std::string(s->ans.text()));
  if (!got) return 7;
  std::printf("STAMPS");
  for (int64_t v : *got) std::printf(" %lld", static_cast<long long>(v));
  std::printf("\n");
  (*sess)->Close();
  return 0;
}

// The calls a client's chain code makes most, each sent as op "call" to every server.
struct Call {
  std::string fn;
  std::string in;
};

// args: node 1's DID, node 2's DID, then host:port and DID of each server. Sends GetPKById
// of node 2, WQAt at height 10 and CentersOf node 1 to every server, and prints one line per
// answer: "ANS <server> <fn> <tiph> <tip hex> OUT <out hex>" or "... ERR <text>". Rounds
// repeat, at most five, until one round's three answers to each call carry one label.
VIMO_CHILD(colq_calls) {
  // Two DIDs followed by address and DID pairs, so the count is even and at least 4; three servers
  // make 2 + 3 * 2 = 8.
  if (args.size() < 4 || args.size() % 2 != 0) return 2;
  // Each input is already JSON text: a bare DID has to be encoded as a JSON string, while WQAt
  // takes an object.
  const std::vector<Call> calls = {
      {"GetPKById", brova::json::Encode(args[1])},
      {"WQAt", R"({"h":10,"u":0})"},
      {"CentersOf", brova::json::Encode(args[0])},
  };
  // Sessions are opened once and kept for all rounds. Their order is the argument order, so index
  // i is printed as server i + 1, which the parent uses as the node number.
  std::vector<service::net::SessionPtr> sessions;
  for (size_t i = 2; i < args.size(); i += 2) {
    auto sess = service::net::Dial(sesstest::Key(4901)->DID(), args[i], 20s, args[i + 1],
                                   sesstest::KeysOf(sesstest::Key(4901)));
    if (!sess) {
      std::fprintf(stderr, "dial %s: %s\n", args[i].c_str(), sess.error().Message().c_str());
      return 3;
    }
    sessions.push_back(*sess);
  }
  int nonce = 0;
  for (int round = 0; round < 5; ++round) {
    bool oneLabel = true;
    for (const Call& c : calls) {
      // A fresh set per call: the servers have to agree with each other within one call, while the
      // tip may move on between two calls of the same round.
      std::set<std::pair<uint32_t, std::string>> labels;
      for (size_t i = 0; i < sessions.size(); ++i) {
        service::colqMsg req;
        req.type = "colq";
        req.op = "call";
        req.nonce = brova::Sprintf("%032x", ++nonce);
        req.fn = c.fn;
        // Passed on as raw JSON, since encoding the text again would turn it into a quoted string.
        req.in = brova::json::RawJSON(c.in);
        const std::string text = brova::json::Encode(req);
        if (brova::Error err = sessions[i]->Send(
                brova::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                10s)) {
          std::fprintf(stderr, "send: %s\n", err.Message().c_str());
          return 4;
        }
        brova::Result<brova::Bytes> frame = sessions[i]->Recv(20s);
        if (!frame) return 5;
        brova::Result<service::colqMsg> m =
            brova::json::Decode<service::colqMsg>(std::string(frame->begin(), frame->end()));
        if (!m || m->nonce != req.nonce) return 6;
        const std::string tip = brova::HexEncode(m->tip);
        labels.insert({m->tiph, tip});
        const std::string out(m->out.text());
        // The parent splits this line at white space. The dash keeps an empty tip from shifting
        // the later fields by one, and hex keeps any spaces in the JSON output from splitting it.
        std::printf("ANS %zu %s %u %s %s %s\n", i + 1, c.fn.c_str(), m->tiph,
                    tip.empty() ? "-" : tip.c_str(), m->err.empty() ? "OUT" : "ERR",
                    m->err.empty()
                        ? brova::HexEncode(brova::ByteView(
                              reinterpret_cast<const uint8_t*>(out.data()), out.size())).c_str()
                        : m->err.c_str());
      }
      oneLabel = oneLabel && labels.size() == 1;
    }
    // Lines of earlier rounds are already printed, so the parent checks them too. After the fifth
    // round without one label the child still exits 0, and the parent's own agreement check
    // decides.
    if (oneLabel) break;
    std::this_thread::sleep_for(1s);
  }
  for (const service::net::SessionPtr& sess : sessions) sess->Close();
  return 0;
}

class ThreeServersAndAClientAtHome : public testnet::TestNetwork {
 protected:
  // Servers come first in the numbering: nodes 1 to 3 are servers and node 4 is the client, hence
  // the exec calls on node 4 below.
  ThreeServersAndAClientAtHome() : TestNetwork(testnet::Layout{.servers = 3, .clients = 1}) {}

  // The block-hash prefixes node i logged, by height.
  std::map<uint32_t, std::string> rows(int i) const {
    static const std::regex row(R"(_ROW_ H:(\d+) .*blk ([0-9a-f]+))");
    std::map<uint32_t, std::string> out;
    std::istringstream in(logOf(i));
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      // A height logged more than once keeps its last row, so the map shows the block the node
      // logged last for it.
      if (std::regex_search(line, m, row)) out[std::stoul(m[1])] = m[2];
    }
    return out;
  }
};

TEST_F(ThreeServersAndAClientAtHome, ADialerAtHomeReadsTheGenesisServersChain) {
  ASSERT_TRUE(waitSameTip(20, {}, 240s));
  const std::string did = didOf(1);

  // The link is resolved here, in the test process: inside the command run on node 4, /proc/self
  // would mean a different process.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const testutil::ToolRun ask =
      exec(4, testutil::ShellQuote(self) + " --vimo-child=colq_ask 198.18.0.1:28633 " + did);
  ASSERT_TRUE(ask.ok()) << ask;

  // Read after the child has ended, so that rows logged while it was asking are included.
  const std::map<uint32_t, std::string> logged = rows(1);
  std::istringstream out(ask.out);
  std::string word;
  uint32_t h = 0;
  std::string hash;
  out >> word >> h >> hash;
  ASSERT_EQ(word, "TIP") << ask.out;
  EXPECT_GE(h, 20u);
  // Stops the test with the height shown; at() on the next line would throw for a height that was
  // not logged.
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
  // Starts as five zeros, and a stamp missing from the output leaves its zero, which cannot match
  // because each block's stamp was checked to be above 0.
  std::vector<long long> told(5);
  for (long long& s : told) out >> s;
  EXPECT_EQ(told, stamps);
}

TEST_F(ThreeServersAndAClientAtHome, CallsAtTheThreeServersCarryLoggedTipsAndAgreeAtOneTip) {
  ASSERT_TRUE(waitSameTip(20, {}, 240s));
  const std::string did1 = didOf(1), did2 = didOf(2);
  // The order has to be the one colq_calls reads: node 1's DID, node 2's DID, then the pairs by
  // rising node number.
  std::string args = did1 + " " + did2;
  for (int i = 1; i <= servers(); ++i) {
    args += " 198.18.0." + std::to_string(i) + ":28633 " + didOf(i);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const testutil::ToolRun run =
      exec(4, testutil::ShellQuote(self) + " --vimo-child=colq_calls " + args);
  ASSERT_TRUE(run.ok()) << run;

  // One slot more than there are servers, so the node number is the index; slot 0 stays empty.
  std::vector<std::map<uint32_t, std::string>> logged(servers() + 1);
  for (int i = 1; i <= servers(); ++i) logged[i] = rows(i);
  // The outputs by call and label, and how many answers gave each label.
  std::map<std::tuple<std::string, uint32_t, std::string>, std::set<std::string>> outs;
  std::map<std::tuple<std::string, uint32_t, std::string>, int> answers;
  std::istringstream in(run.out);
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string ans, fn, tip, kind, hex;
    int server = 0;
    uint32_t h = 0;
    words >> ans >> server >> fn >> h >> tip >> kind >> hex;
    if (ans != "ANS") continue;
    ++lines;
    SCOPED_TRACE(line);
    ASSERT_TRUE(server >= 1 && server <= servers());
    // An ERR answer ends the test here, before its text could be taken for hex; the trace shows
    // the line.
    ASSERT_EQ(kind, "OUT");
    ASSERT_TRUE(logged[server].count(h)) << "server " << server << " logged no row at " << h;
    const std::string& row = logged[server].at(h);
    // The child prints the full tip hash and the log a prefix, so the comparison is cut to the
    // length of the logged text.
    EXPECT_EQ(tip.substr(0, row.size()), row) << "server " << server << " height " << h;
    brova::Result<brova::Bytes> raw = brova::HexDecode(hex);
    ASSERT_TRUE(raw);
    const std::string out(raw->begin(), raw->end());
    // The set merges equal outputs. If two servers answer WQAt at height 25 with the same tip and
    // the same bytes, this key holds one output and a count of 2.
    outs[{fn, h, tip}].insert(out);
    ++answers[{fn, h, tip}];

    if (fn == "GetPKById") {
      brova::Result<brova::Bytes> bytes = brova::json::Decode<brova::Bytes>(out);
      ASSERT_TRUE(bytes) << out;
      // The output is unwrapped twice: JSON to bytes, then bytes to the node record.
      const std::shared_ptr<blockchain::Node> node = blockchain::NodeFromBytes(*bytes);
      ASSERT_TRUE(node) << out;
      EXPECT_EQ(node->ID, did2);
    } else if (fn == "WQAt") {
      brova::Result<blockchain::WQAtOut> wq = brova::json::Decode<blockchain::WQAtOut>(out);
      ASSERT_TRUE(wq) << out;
      bool listed = false;
      // The queue is a list of rows, and node 1 may stand in any of them.
      for (const auto& r : wq->Rows) listed = listed || std::count(r.begin(), r.end(), did1) > 0;
      EXPECT_TRUE(listed) << "node 1 is not in the worker queue at height 10: " << out;
    } else {
      brova::Result<std::vector<std::string>> centres =
          brova::json::Decode<std::vector<std::string>>(out);
      ASSERT_TRUE(centres) << out;
      // Outputs are compared byte for byte between servers, so the list needs a fixed order. Node
      // 1 itself must not be among the centres returned for it.
      EXPECT_TRUE(std::is_sorted(centres->begin(), centres->end())) << out;
      EXPECT_EQ(std::count(centres->begin(), centres->end(), did1), 0) << out;
    }
  }
  // One round alone gives three calls at three servers, 9 lines; each repeated round adds 9 more.
  EXPECT_GE(lines, 9) << run.out;
  std::set<std::string> agreed;
  for (const auto& [key, set] : outs) {
    EXPECT_EQ(set.size(), 1u) << std::get<0>(key) << " at H_" << std::get<1>(key)
                              << " has " << set.size() << " outputs";
    // A key with a single answer passes the check above without comparing anything, so only keys
    // with two or more count as agreement.
    if (answers[key] >= 2) agreed.insert(std::get<0>(key));
  }
  // Each call was answered by two servers or more at one tip at least once.
  EXPECT_EQ(agreed, (std::set<std::string>{"GetPKById", "WQAt", "CentersOf"})) << run.out;
}

}  // namespace
