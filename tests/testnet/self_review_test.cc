// The self-review on the test network: three servers write together; node 3 is stopped, its
// block at a height h below its tip replaced by one signed by a registered key outside the
// signers drawn for h, and its review state removed. Started again, its first review covers
// the chain from H_1, finds the ugly ancestor, alarms against it (nodes 1 and 2 see the alarm
// on the wire) and cuts the chain to H_h−1. Held off from hearing its peers until then, it
// waits at its election instead of electing a block of its own below h; let hear them again,
// it gap-syncs the network's block h within five rounds of its start, and the record is
// cleared.
// ctest-timeout: 1500
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/test_chain.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/hex.h"
#include "brova/base/json_reader.h"
#include "pellan/program_setup.h"
#include "service/base/timing.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"
#include "testnet/test_network.h"
#include "utils/bls.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

// A scaled round is about 7 s.
constexpr auto kRound = 7s;

// On a stopped node's chain (ZORVANE_HOME and ZORVANE_DATA_PATH name its home): the highest
// height h below the tip at which one of the given keys is registered but not among the
// signers drawn for h; the chain is rolled back to h − 1 and a block at h signed by that key
// appended. Prints "planted H HASHHEX DID". Args: the keys' private scalars in hex.
VIMO_CHILD(plant_ugly) {
  pellan::SetUpProgram();
  std::vector<utils::BlsSign> keys;
  for (const std::string& priv : args) {
    brova::Result<brova::Bytes> bytes = brova::HexDecode(priv);
    if (!bytes || bytes->size() != 32) {
      std::cerr << "not a private scalar: " << priv.size() << " hex digits\n";
      return 2;
    }
    keys.emplace_back(brova::Bn256()->KeyPairOf(bn256::Scalar::FromBytes(*bytes)));
  }
  blockchain::chaintest::TestChain chain;
  brova::Result<blockchain::BlockPtr> latest = blockchain::LoadBlock(chain);
  if (!latest || !*latest) {
    std::cerr << "no chain to load\n";
    return 1;
  }
  const uint32_t tip = (**latest).Head().Height;
  for (uint32_t h = tip - 1; h >= 2; --h) {
    brova::Result<blockchain::DIDList> drawn = blockchain::ChooseNewNode(
        chain, blockchain::signerDrawAt(h), blockchain::ROUsage::kWorkerQueue);
    if (!drawn) continue;
    for (const utils::BlsSign& k : keys) {
      brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(chain, k.DID());
      if (!row || !*row || std::ranges::find(*drawn, k.DID()) != drawn->end()) continue;
      if (!blockchain::RollbackTo(chain, h - 1)) {
        std::cerr << "the chain could not be rolled back to H_" << h - 1 << "\n";
        return 1;
      }
      const blockchain::BlockPtr parent = blockchain::Read_Height(chain, h - 1);
      auto b = std::make_shared<blockchain::Block>();
      b->Header->Type = 1;
      b->Header->Height = h;
      b->Header->Timestamp = blockchain::TsAddMs(
          parent->Head().Timestamp, service::timing::Ms(service::timing::kHeightSpacing));
      b->Header->PrevHash = blockchain::BlockHash(*parent);
      b->Payload = std::make_shared<blockchain::Payload>();
      b->Payload->Height = h - 1;
      b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
      b->Header->NodeID = k.DID();
      const common::Hash head = blockchain::BlockHash(*b->Header);
      b->Signature = *k.Sign(brova::ByteView(head.data(), head.size()));
      if (!blockchain::Append_Block(chain, b)) {
        std::cerr << "the block at H_" << h << " was refused\n";
        return 1;
      }
      const common::Hash hash = blockchain::BlockHash(*b);
      std::cout << "planted " << h << " " << brova::HexEncode(brova::ByteView(hash.data(), hash.size()))
                << " " << k.DID() << std::endl;
      return 0;
    }
  }
  std::cerr << "every key is drawn at every height below H_" << tip << "\n";
  return 1;
}

// The messages in the text `tcpdump -A` printed: each datagram's payload (after the 28 bytes
// of IP and UDP header), chunks ("ZCK1", an 8-byte message id, index and count) joined per
// message id in the order they came.
std::vector<std::string> Messages(const std::string& capture) {
  static const std::regex head(R"(^\d\d:\d\d:\d\d\.\d+ .* UDP, length (\d+)$)");
  std::vector<std::string> bodies;
  std::istringstream in(capture);
  bool inPacket = false;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, head)) {
      bodies.emplace_back();
      inPacket = true;
    } else if (inPacket) {
      if (!bodies.back().empty()) bodies.back() += '\n';
      bodies.back() += line;
    }
  }
  std::vector<std::string> out;
  std::map<std::string, size_t> byID;
  for (const std::string& body : bodies) {
    if (body.size() <= 28) continue;
    const std::string payload = body.substr(28);
    if (payload.rfind("ZCK1", 0) != 0 || payload.size() < 16) {
      out.push_back(payload);
      continue;
    }
    const std::string id = payload.substr(4, 8);
    auto [it, fresh] = byID.emplace(id, out.size());
    if (fresh) out.emplace_back();
    out[it->second] += payload.substr(16);
  }
  return out;
}

class ThreeToReview : public TestNetwork {
 protected:
  ThreeToReview() : TestNetwork(3) {}

  // Node i's private service scalar, from the key file the run made.
  std::string privOf(int i) const {
    static const std::regex priv(R"re(Private = "([0-9a-f]{64})")re");
    std::smatch m;
    const std::string text = testnet::ReadText(home(i) + "/key/private.toml");
    return std::regex_search(text, m, priv) ? m[1].str() : "";
  }

  // Node i's "_ROW_" lines after its first `from` bytes: height and block hash.
  std::vector<std::pair<uint32_t, std::string>> rowLines(int i, size_t from = 0) const {
    static const std::regex row(R"(_ROW_ H:(\d+) dd \d+ \S+ blk ([0-9a-f]+))");
    std::vector<std::pair<uint32_t, std::string>> out;
    std::istringstream in(logAfter(i, from));
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, row)) out.emplace_back(std::stoul(m[1]), m[2]);
    }
    return out;
  }
  // Per height, the last of them.
  std::map<uint32_t, std::string> rowHashes(int i, size_t from = 0) const {
    std::map<uint32_t, std::string> out;
    for (auto& [h, hash] : rowLines(i, from)) out[h] = std::move(hash);
    return out;
  }

  // Node 3 hears nothing from the other two (its own sends still leave), or again.
  void hold(const testutil::Tool& nft) {
    const testutil::ToolRun r = exec(
        3, nft.path() + " -f - <<EOT\nadd table inet vimo_selfrev\n"
                        "add chain inet vimo_selfrev hold { type filter hook input priority 0; }\n"
                        "add rule inet vimo_selfrev hold ip saddr { 198.18.0.1, 198.18.0.2 } drop\n"
                        "EOT");
    ASSERT_TRUE(r.ok()) << r;
  }
  void release(const testutil::Tool& nft) {
    const testutil::ToolRun r = exec(3, nft.path() + " delete table inet vimo_selfrev");
    ASSERT_TRUE(r.ok()) << r;
  }

  // tcpdump in node i's namespace, for at most `limit`, printing as text every UDP datagram
  // node 3 sends; its output goes to `file`.
  void watch(int i, const testutil::Tool& tcpdump, const std::string& file,
             std::chrono::seconds limit) {
    const std::string err = file + ".err";
    const testutil::ToolRun r = exec(
        i, "setsid -f timeout " + std::to_string(limit.count()) + " " + tcpdump.path() +
               " -n -l -A -s 0 -i any 'udp and src host 198.18.0.3' </dev/null >" + file + " 2>" +
               err + "; for n in $(seq 100); do grep -qs listening " + err +
               " && exit 0; sleep 0.1; done; cat " + err + "; exit 1");
    ASSERT_TRUE(r.ok()) << r;
  }
};

TEST_F(ThreeToReview, AnUglyAncestorIsAlarmedCutAndSyncedFromThePeers) {
  const testutil::Tool tcpdump = testutil::FindTool("tcpdump", "tcpdump");
  const testutil::Tool nft = testutil::FindTool("nft", "nftables");
  VIMO_REQUIRE_TOOL(tcpdump);
  VIMO_REQUIRE_TOOL(nft);
  // A chain with room below the tip for a block to replace.
  ASSERT_TRUE(waitSameTip(12, {}, 12 * kRound + 120s));
  stop(3);

  testutil::ChildOptions onHome;
  onHome.env = {{"ZORVANE_HOME", home(3)}, {"ZORVANE_DATA_PATH", home(3) + "/data"}};
  testutil::ChildProcess plant("plant_ugly", {privOf(1), privOf(2), privOf(3)}, onHome);
  ASSERT_EQ(plant.Wait(), 0) << plant.Output();
  std::smatch m;
  const std::string planted = plant.Output();
  ASSERT_TRUE(std::regex_search(planted, m, std::regex(R"(planted (\d+) ([0-9a-f]{64}) ([0-9a-f]+))")))
      << planted;
  const uint32_t h = static_cast<uint32_t>(std::stoul(m[1]));
  const std::string uglyHex = m[2];
  const brova::Bytes uglyHash = *brova::HexDecode(uglyHex);
  const std::string uglyBy = m[3].str();
  const std::string uglyShort = uglyBy.substr(0, 4) + "_" + uglyBy.substr(uglyBy.size() - 4);
  std::filesystem::remove(home(3) + "/selfreview.json");

  const std::string seen1 = dir() + "/n1.udp", seen2 = dir() + "/n2.udp";
  watch(1, tcpdump, seen1, 120s);
  watch(2, tcpdump, seen2, 120s);
  // Until it has waited at an election, node 3 hears no clock block that would start the
  // gap sync at once.
  hold(nft);
  const size_t before = logOf(3).size();
  const auto started = std::chrono::steady_clock::now();
  start(3);

  // The first review finds the ugly ancestor, alarms against it and cuts the chain.
  const std::string review = "_SELFREV_ H:" + std::to_string(h) +
                             R"( reviewed \d+ ancestor\(s\) from H_1: UGLY ancestor H_)" +
                             std::to_string(h) + " " + uglyHex.substr(0, 8) + " by " + uglyShort +
                             " — alarming; cut to the correct parent H_" + std::to_string(h - 1) +
                             ", height-gap sync to the correction \\| checkpoint H_" +
                             std::to_string(h - 1) + " ";
  ASSERT_TRUE(awaitLine(3, review, 60s, before));
  const std::string alarmOut = "_ALARM_ out H:" + std::to_string(h) + " on [0-9a-f]{8}: [0-9a-f]{8} beats the ugly " +
                               uglyHex.substr(0, 8) + " — sent to ([0-9]+)";
  ASSERT_TRUE(awaitLine(3, alarmOut, 30s, before));
  int sentTo = 0;
  {
    const std::string log = logAfter(3, before);
    ASSERT_TRUE(std::regex_search(log, m, std::regex(alarmOut)));
    sentTo = std::stoi(m[1]);
    EXPECT_GE(sentTo, 1) << m[0];
  }

  // The peers' wire: as many of nodes 1 and 2 as it went to see a CLOCKBLOCK of version 0
  // from node 3 naming the ugly block (a fixed hash is written as its 32 numbers).
  std::string relSum = "\"rel_sum\":[";
  for (size_t i = 0; i < uglyHash.size(); ++i) {
    relSum += (i > 0 ? "," : "") + std::to_string(uglyHash[i]);
  }
  relSum += "]";
  auto isAlarm = [&](const std::string& msg) {
    return msg.rfind("{\"type\":\"CLOCKBLOCK\"", 0) == 0 &&
           msg.find("\"version\":0," + relSum) != std::string::npos;
  };
  // To a centre it serves, node 3 sends the clock block wrapped in its connector's OCCB.
  auto alarmSeen = [&](const std::string& file) {
    for (const std::string& msg : Messages(testnet::ReadText(file))) {
      if (isAlarm(msg)) return true;
      const std::string env = "\"env\":\"";
      const size_t at = msg.find(env);
      if (msg.rfind("{\"type\":\"OCCB\"", 0) != 0 || at == std::string::npos) continue;
      const size_t from = at + env.size(), to = msg.find('"', from);
      if (to == std::string::npos) continue;
      const brova::Result<brova::Bytes> inner =
          brova::json::DecodeBase64(std::string_view(msg).substr(from, to - from));
      if (inner && isAlarm(std::string(inner->begin(), inner->end()))) return true;
    }
    return false;
  };
  int seen = 0;
  const auto wireEnd = std::chrono::steady_clock::now() + 10s;
  do {
    std::this_thread::sleep_for(500ms);
    seen = alarmSeen(seen1) + alarmSeen(seen2);
  } while (seen < std::min(sentTo, 2) && std::chrono::steady_clock::now() < wireEnd);
  std::cout << "the alarm went to " << sentTo << "; seen by node 1: " << alarmSeen(seen1)
            << ", node 2: " << alarmSeen(seen2) << "\n";
  EXPECT_GE(seen, std::min(sentTo, 2)) << testnet::ReadText(seen1).substr(0, 3000);

  // Below h it elects nothing of its own: the round waits for the correction.
  const std::string awaiting = "_SELFREV_ H:" + std::to_string(h) +
                               " no block of our own at the ugly height H_" + std::to_string(h) +
                               ": its WQM are not available now — awaiting the correction "
                               "\\(height-gap sync\\)";
  ASSERT_TRUE(awaitLine(3, awaiting, 3 * kRound, before));
  release(nft);

  // Within five rounds of its start node 3 gap-syncs the network's block h and writes node
  // 1's blocks from there on.
  const auto deadline = started + 5 * kRound;
  for (;;) {
    const auto ours = rowHashes(3, before);
    if (ours.contains(h) && ours.contains(h + 1)) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "node 3 did not sync block " << h << " within five rounds";
    std::this_thread::sleep_for(500ms);
  }
  const uint32_t top = tip(1).height;
  ASSERT_TRUE(waitSameTip(top + 2, {1, 3}, 60s));
  // Every block node 3 wrote from h on since its start is node 1's: below h it elected
  // nothing of its own.
  const std::map<uint32_t, std::string> theirs = rowHashes(1);
  for (const auto& [height, hash] : rowLines(3, before)) {
    if (height < h) continue;
    ASSERT_TRUE(theirs.contains(height)) << height;
    EXPECT_EQ(hash, theirs.at(height)) << "node 3's block at " << height;
  }
  // The record is cleared once the network's block stands at h.
  const std::string state = testnet::ReadText(home(3) + "/selfreview.json");
  EXPECT_EQ(state.find("ugly_h"), std::string::npos) << state;
}

}  // namespace
