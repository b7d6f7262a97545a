// Contest records in contests.txt: the CONTEST head line with hashes in stored byte order,
// the SIG lines with their BOTH marks and duplicates, texts from blocks kept on their line,
// whole records under concurrent writers, and a data directory that cannot take the file.
#include "service/round/contests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/model/beauty.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "testing/outside_tool.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;

const std::string kDir = VIMO_FIXTURES "/chain/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The known answer of a name in hashes.txt.
std::string KnownHash(const std::string& name) {
  for (const std::string& line : Lines(ReadFile(kDir + "hashes.txt"))) {
    if (line.starts_with(name + " ")) return line.substr(name.size() + 1);
  }
  return "";
}

// The fixture's small block: author node-a with a signature, and its header's committer
// org-b, whom the test puts in the payload with a signature (the header hash covers neither).
BlockPtr SmallBlock() {
  auto b = std::make_shared<Block>();
  EXPECT_FALSE(brova::json::DecodeInto(ReadFile(kDir + "small_block.json"), *b));
  if (b->Payload) {
    b->Payload->CommitterID = b->Head().CommitterID;
    b->Payload->CommitterSig = {0xc5, 0x16};
  }
  return b;
}

// A copy of the block with another author, signature and stamp (so another header hash).
BlockPtr Rival(const Block& of, const std::string& author, brova::Bytes sig) {
  auto b = std::make_shared<Block>(of);
  b->Header = std::make_shared<blockchain::BlockHeader>(of.Head());
  b->Header->NodeID = author;
  b->Header->Timestamp += 1;
  b->Signature = std::move(sig);
  return b;
}

class Contests : public ::testing::Test {
 protected:
  void SetUp() override {
    s = servicetest::BuildQuiet(keys, /*full=*/true, &clock);
    ASSERT_TRUE(s);
    // 9.123 s after the test clock's start, 2025-01-01 00:00:00 UTC.
    clock.Advance(std::chrono::milliseconds(9123));
  }
  std::string File() const { return home.state() + "/contests.txt"; }
  std::string Contents() const { return ReadFile(File()); }

  servicetest::Home home;
  servicetest::Keys keys;
  brova::TestClock clock;
  std::shared_ptr<service::Service> s;
};

TEST_F(Contests, AContestRecordNamesTheBlocksByTheirStoredBytes) {
  const BlockPtr ours = SmallBlock();
  ASSERT_EQ(brova::HexEncode(blockchain::BlockHash(*ours).ToB()), KnownHash("block"));
  const std::string oh = KnownHash("block");
  const std::string sigA = brova::HexEncode(*ours->Signature);
  const std::string sigC = brova::HexEncode(ours->Payload->CommitterSig);
  const std::string ours8 = "ours " + oh.substr(0, 8);

  // Their block by org-b, with a payload whose committer is nobody (so it signs as author
  // only), by node-a again with ours' signature, or a floor block that carries nothing.
  const BlockPtr byOrg = Rival(*ours, "org-b", {0x01, 0x02});
  byOrg->Payload = std::make_shared<blockchain::Payload>(*ours->Payload);
  byOrg->Payload->CommitterID.clear();
  const BlockPtr again = Rival(*ours, "node-a", *ours->Signature);
  BlockPtr floor = Rival(*ours, "node-a", {});
  floor->Header->Type = 0;
  floor->Signature.reset();
  floor->Payload.reset();

  struct Case {
    std::string name;
    BlockPtr theirs;
    std::vector<std::string> sigs;  // after "SIG H 5 "
  };
  const auto theirs8 = [](const BlockPtr& b) {
    return "theirs " + brova::HexEncode(blockchain::BlockHash(*b).ToB()).substr(0, 8);
  };
  const Case cases[] = {
      {"org-b signs on both sides, twice apart",
       byOrg,
       {"node-a author " + ours8 + " " + sigA, "org-b committer " + ours8 + " " + sigC + " BOTH",
        "org-b author " + theirs8(byOrg) + " 0102 BOTH"}},
      {"the same signatures again are written once",
       again,
       {"node-a author " + ours8 + " " + sigA, "org-b committer " + ours8 + " " + sigC}},
      {"a floor block signs nothing",
       floor,
       {"node-a author " + ours8 + " " + sigA, "org-b committer " + ours8 + " " + sigC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(File());
    service::recordContest(*s, ours.get(), c.theirs.get(), true, "evidence");
    const std::string theirHash = brova::HexEncode(blockchain::BlockHash(*c.theirs).ToB());
    std::vector<std::string> want{brova::Sprintf(
        "CONTEST 2025-01-01 00:00:09.123 H 5 parent %s | ours %s | theirs %s | step %s | "
        "evidence | won theirs (switch)",
        std::string(64, '1'), oh, theirHash, blockchain::BeautyStep(*ours, *c.theirs))};
    for (const std::string& sig : c.sigs) want.push_back("SIG H 5 " + sig);
    EXPECT_EQ(Lines(Contents()), want);
  }

  // Words as a reader of the file counts them: 8 per SIG line, 9 with BOTH.
  std::filesystem::remove(File());
  service::recordContest(*s, ours.get(), byOrg.get(), true, "evidence");
  const testutil::Tool awk = testutil::FindTool("awk", "mawk");
  VIMO_REQUIRE_TOOL(awk);
  EXPECT_EQ(awk.Output("'/^SIG/ { print NF }' " + testutil::ShellQuote(File())), "8\n9\n9\n");
}

TEST_F(Contests, TextsFromABlockStayOnTheirLine) {
  // A floor block whose author names a line feed and an escape byte, signed.
  const BlockPtr ours = SmallBlock();
  BlockPtr theirs = Rival(*ours, "ev\nil\x1b[0m\xff", {0x09});
  theirs->Payload.reset();
  service::recordContest(*s, ours.get(), theirs.get(), true, "floor names ev\nil\x1b");
  const std::vector<std::string> lines = Lines(Contents());
  ASSERT_EQ(lines.size(), 4u) << Contents();
  EXPECT_TRUE(lines[0].ends_with("| floor names ev\\nil\\u001b | won theirs (switch)")) << lines[0];
  EXPECT_TRUE(lines[3].starts_with("SIG H 5 ev\\nil\\u001b[0m\\xff author theirs ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(" 09")) << lines[3];
  // Printable text, DIDs among it, stays as it is.
  EXPECT_EQ(service::lineSafe("d1f0 é → ok"), "d1f0 é → ok");
  EXPECT_EQ(service::lineSafe("a\x7f" "b\u0085c\td"), "a\\u007fb\\u0085c\\td");
}

TEST_F(Contests, ConcurrentWritersNeverSplitARecord) {
  // Each writer's records carry its own height in every line: ours at 5 or at 6.
  const BlockPtr five = SmallBlock();
  BlockPtr six = std::make_shared<Block>(*five);
  six->Header = std::make_shared<blockchain::BlockHeader>(five->Head());
  six->Header->Height = 6;
  const BlockPtr theirs = Rival(*five, "org-b", {0x01, 0x02});
  constexpr int kRecords = 1000;
  const auto write = [&](const BlockPtr& ours) {
    for (int i = 0; i < kRecords; ++i) service::recordContest(*s, ours.get(), theirs.get(), true, "evidence");
  };
  std::thread a(write, five);
  std::thread b(write, six);
  a.join();
  b.join();

  // Every head line is followed by exactly its own three SIG lines.
  const std::vector<std::string> lines = Lines(Contents());
  ASSERT_EQ(lines.size(), size_t{2 * kRecords * 4});
  std::map<std::string, int> heads;
  for (size_t i = 0; i < lines.size(); i += 4) {
    ASSERT_TRUE(lines[i].starts_with("CONTEST ")) << i << ": " << lines[i];
    const std::string h = lines[i].substr(lines[i].find(" H ") + 3, 1);
    ++heads[h];
    for (size_t k = 1; k < 4; ++k) {
      ASSERT_TRUE(lines[i + k].starts_with("SIG H " + h + " ")) << i + k << ": " << lines[i + k];
    }
  }
  EXPECT_EQ(heads, (std::map<std::string, int>{{"5", kRecords}, {"6", kRecords}}));
}

TEST_F(Contests, ADataDirectoryThatCannotTakeTheFileDropsTheRecord) {
  // A directory in the file's place: the open fails, and nothing else happens.
  std::filesystem::create_directories(File());
  const BlockPtr ours = SmallBlock();
  service::recordContest(*s, ours.get(), Rival(*ours, "org-b", {1}).get(), true, "evidence");
  EXPECT_TRUE(std::filesystem::is_directory(File()));
  EXPECT_TRUE(std::filesystem::is_empty(File()));
}

TEST(ContestStamp, IsUTCToTheMillisecond) {
  const brova::Time t{std::chrono::milliseconds(1'772'643'909'123)};
  EXPECT_EQ(service::contestStamp(t), "2026-03-04 17:05:09.123");
  EXPECT_EQ(service::contestStamp(brova::Time{}), "1970-01-01 00:00:00.000");
}

}  // namespace
