// Loading the chain at start-up over real stores: the empty home, the restart that replays
// to the same registry, what lies above the linked chain (blocks that do not link, bytes
// that do not decode), a chain of another genesis, interrupted removals, the client node's
// start from its tip files with its reads through a connector, and restarts after kill -9
// of a process appending blocks, one by one or in groups.
#include "blockchain/chain/chain_load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/rules/housekeeping.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/chain_removal_mark.h"
#include "blockchain/store/phone_ring.h"
#include "blockchain/store/tip.h"
#include "brova/base/json.h"
#include "../handle_test_util.h"
#include "testing/child_process.h"

namespace blockchain {
namespace {

using handletest::DID;
using handletest::GenBlock;
using handletest::LogLines;
using handletest::TempHome;

// A start of the node: a new handle over the same home, with the stores and indexes of the
// last one forgotten.
class Process {
 public:
  Process() {}
  chaintest::TestChain bc;
};

class ChainLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }

  void Restart() {
    handletest::ForgetProcessState();
    node_ = std::make_unique<Process>();
  }
  chaintest::TestChain& bc() { return node_->bc; }

  BlockPtr Load() {
    auto tip = LoadBlock(bc());
    EXPECT_TRUE(tip) << tip.error().Message();
    return tip ? *tip : nullptr;
  }

  // Appends generated blocks up to height `to`.
  void GrowTo(uint32_t to, uint32_t salt = 0) {
    while (GetLatest(bc())->Head().Height < to) {
      ASSERT_TRUE(Append_Block(bc(), GenBlock(*GetLatest(bc()), salt)));
    }
  }

  std::optional<uint32_t> Top() {
    auto top = blockTop(bc());
    EXPECT_TRUE(top);
    return top ? *top : std::nullopt;
  }

  TempHome home_;
  std::unique_ptr<Process> node_;
};

TEST_F(ChainLoadTest, EmptyHomeStartsAtGenesisAndARestartReplaysTheSameRegistry) {
  std::vector<BlockPtr> appended;
  bc().events.appended = [&](const BlockPtr& b) { appended.push_back(b); };
  BlockPtr tip = Load();
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(BlockHash(*tip), BlockHash(*GetGenesisBlock()));
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(appended[0], tip);
  ASSERT_NE(pkAsOfLocal(Genesis_NodeID(), 0).value_or(nullptr), nullptr);

  GrowTo(9);
  const std::string dump = handletest::RegistryDump();
  const common::Hash tip_hash = BlockHash(*GetLatest(bc()));

  Restart();
  appended.clear();
  int changes = 0;
  bc().events.appended = [&](const BlockPtr& b) { appended.push_back(b); };
  bc().events.row_changed = [&](const std::string&) { changes++; };
  tip = Load();
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->Head().Height, 9u);
  EXPECT_EQ(BlockHash(*tip), tip_hash);
  EXPECT_TRUE(appended.empty());
  EXPECT_EQ(changes, 0) << "the replay rewrote stored rows";
  EXPECT_EQ(handletest::RegistryDump(), dump);
  EXPECT_TRUE(AddressDBHas(DID(9)));
  EXPECT_TRUE(AddressDBHas(Genesis_NodeID()));
}

TEST_F(ChainLoadTest, BlocksAboveABlockThatDoesNotLinkGoWithTheirState) {
  Load();
  GrowTo(6);
  const std::string dump6 = handletest::RegistryDump();

  // An earlier run stored and applied 7..10 where 7 does not link to 6.
  BlockPtr b = GenBlock(*GetLatest(bc()));
  b->Header->PrevHash[5] ^= 0x40;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(blockPut(bc(), b->Head().Height, BlockToBytes(b.get())));
    applyBlockState(bc(), *b);
    b = GenBlock(*b);
  }
  ASSERT_NE(pkAsOfLocal(DID(10), kLatestHeight).value_or(nullptr), nullptr);
  ASSERT_NE(handletest::RegistryDump(), dump6);

  Restart();
  LogLines log;
  BlockPtr tip = Load();
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->Head().Height, 6u);
  EXPECT_EQ(Top(), 6u);
  EXPECT_EQ(log.With("LoadBlock: H_7..H_10 on disk above the linked tip H_6 — not on the chain, removed").size(), 1u);
  // The node's own lines are at level 5.
  for (const char* line : {"LoadBlock: STARTING", "LoadBlock: H_7..H_10 on disk above", "Remove_Height",
                           "removeBlock"}) {
    EXPECT_THAT(log.LevelsOf(line), ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre(5)))
        << line;
  }
  EXPECT_THAT(log.LevelsOf("LoadBlock: STARTING"), ::testing::ElementsAre(5));
  for (uint32_t h = 7; h <= 10; ++h) {
    EXPECT_EQ(readHeightLocal(bc(), h), nullptr) << h;
    EXPECT_EQ(pkAsOfLocal(DID(h), kLatestHeight).value_or(nullptr), nullptr) << h;
    EXPECT_FALSE(AddressDBHas(DID(h))) << h;
  }
  EXPECT_EQ(handletest::RegistryDump(), dump6);
  EXPECT_FALSE(handletest::Exists(removalMarkPath()));
}

TEST_F(ChainLoadTest, ABlockThatDoesNotDecodeIsMovedAsideNotDropped) {
  Load();
  GrowTo(7);
  const std::string dump7 = handletest::RegistryDump();
  GrowTo(9);
  const Bytes garbage = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  ASSERT_FALSE(blockPut(bc(), 8, garbage));

  Restart();
  LogLines log;
  BlockPtr tip = Load();
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->Head().Height, 7u);
  EXPECT_EQ(Top(), 7u);
  EXPECT_EQ(log.With("LoadBlock: H_8..H_9 on disk above the linked tip H_7").size(), 1u);
  EXPECT_EQ(log.With("LoadBlock: H_8 on disk does not decode").size(), 1u);

  // The bytes are kept, named by height and content.
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(home_.data("unreadable"))) {
    aside.push_back(e.path().filename().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(aside[0], ::testing::MatchesRegex("H_8-[0-9a-f]{8}\\.blk"));
  EXPECT_EQ(handletest::ReadFile(home_.data("unreadable/" + aside[0])),
            std::string(garbage.begin(), garbage.end()));

  // Whatever block 8 wrote is swept; 9 was taken off with its own rows.
  EXPECT_EQ(handletest::RegistryDump(), dump7);
  EXPECT_FALSE(AddressDBHas(DID(8)));
}

TEST_F(ChainLoadTest, AChainOfAnotherGenesisIsMovedAsideWithTheStartError) {
  BlockPtr foreign = GetGenesisBlock();
  foreign->Header->Timestamp = 12345;
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {{"another genesis", BlockToBytes(foreign.get())}, {"bytes that do not decode", {1, 2, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Restart();
    ::setenv("ZORVANE_DATA_PATH", home.path().c_str(), 1);
    ASSERT_FALSE(blockPut(bc(), 0, c.bytes));
    std::vector<BlockPtr> appended;
    bc().events.appended = [&](const BlockPtr& b) { appended.push_back(b); };

    auto tip = LoadBlock(bc());
    ASSERT_FALSE(tip);
    std::smatch m;
    const std::string text = tip.error().Message();
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex("an older universe's chain was on disk: moved to (.*/\\.pre-universe-[0-9]{12}); "
                   "restart to begin at genesis")))
        << text;
    EXPECT_TRUE(appended.empty());
    EXPECT_EQ(GetLatest(bc()), nullptr);
    EXPECT_TRUE(handletest::Exists(m[1].str() + "/data/ch.db"));
    EXPECT_FALSE(handletest::Exists(home.data("ch.db")));
    ::unsetenv("ZORVANE_DATA_PATH");
  }
}

TEST_F(ChainLoadTest, InterruptedRemovalsAreFinishedAtTheStart) {
  Load();
  GrowTo(4);
  const std::string dump4 = handletest::RegistryDump();
  GrowTo(5);
  const std::string dump5 = handletest::RegistryDump();
  const BlockPtr five = GetLatest(bc());
  const Bytes bytes5 = BlockToBytes(five.get());

  enum class Crash { kAfterDelete, kBeforeDelete, kStaleMark };
  for (Crash crash : {Crash::kAfterDelete, Crash::kBeforeDelete, Crash::kStaleMark}) {
    SCOPED_TRACE(static_cast<int>(crash));
    if (crash == Crash::kStaleMark) {
      BlockPtr other = GenBlock(*readHeightLocal(bc(), 4), 3);
      ASSERT_FALSE(writeRemovalMark(BlockToBytes(other.get())));
    } else {
      ASSERT_FALSE(writeRemovalMark(bytes5));
      if (crash == Crash::kAfterDelete) {
        ASSERT_TRUE(blockDel(bc(), 5).value_or(false));
      }
    }
    Restart();
    BlockPtr tip = Load();
    ASSERT_NE(tip, nullptr);
    EXPECT_FALSE(handletest::Exists(removalMarkPath()));
    if (crash == Crash::kStaleMark) {
      EXPECT_EQ(tip->Head().Height, 5u);
      EXPECT_EQ(handletest::RegistryDump(), dump5);
      continue;
    }
    EXPECT_EQ(tip->Head().Height, 4u);
    EXPECT_EQ(Top(), 4u);
    EXPECT_EQ(handletest::RegistryDump(), dump4);
    ASSERT_TRUE(Append_Block(bc(), five));
    EXPECT_EQ(handletest::RegistryDump(), dump5);
  }
}

TEST_F(ChainLoadTest, AReadThatDoesNotDecodeIsNothing) {
  Load();
  ASSERT_FALSE(blockPut(bc(), 1, Bytes{9, 9, 9}));
  LogLines log;
  const uint64_t reads = BlockReads.load();
  EXPECT_EQ(Read_Height(bc(), 1), nullptr);
  EXPECT_EQ(Read_Height(bc(), 2), nullptr);
  EXPECT_EQ(BlockReads.load(), reads + 2);
  EXPECT_EQ(log.With("Read_Height_").size(), 1u);
  EXPECT_THAT(log.LevelsOf("Read_Height_"), ::testing::ElementsAre(5));
}

// ---- Client nodes ----

class ChainLoadClientTest : public ChainLoadTest {
 protected:
  void SetUp() override {
    ChainLoadTest::SetUp();
    SetDBlessPhone();
  }
  static BlockPtr At(uint32_t h) {
    auto b = std::make_shared<Block>();
    b->Header->Height = h;
    b->Header->Timestamp = h;
    return b;
  }
};

TEST_F(ChainLoadClientTest, StartsAtTheNewestTipFileThatDecodes) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, Bytes>> files;
    uint32_t want;
  } cases[] = {
      {"no tip file", {}, 0},
      {"two good files", {{90, BlockToBytes(At(90).get())}, {88, BlockToBytes(At(88).get())}}, 90},
      {"the newest is damaged", {{90, {1, 2}}, {88, BlockToBytes(At(88).get())}}, 88},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Restart();
    SetDBlessPhone();
    for (const auto& [h, bytes] : c.files) {
      std::filesystem::create_directories(home.data());
      std::ofstream(home.data("tip" + std::to_string(h) + ".blk"), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    BlockPtr tip = Load();
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->Head().Height, c.want);
    if (c.want == 0) {
      EXPECT_EQ(BlockHash(*tip), BlockHash(*GetGenesisBlock()));
    }
    EXPECT_TRUE(handletest::Exists(home.data("tip" + std::to_string(c.want) + ".blk")));
    const auto files = lastFiles(kTipPrefix);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].h, c.want);
  }
}

TEST_F(ChainLoadClientTest, ReadsGoThroughTheConnector) {
  BlockPtr five = GenBlock(*GetGenesisBlock());
  five->Header->Height = 5;
  std::vector<std::pair<std::string, std::string>> calls;
  bc().connector.call = [&](std::string_view fn, std::string_view in) -> brova::Result<std::string> {
    calls.emplace_back(fn, in);
    if (in == "5") return brova::json::Encode(BlockToBytes(five.get()));
    if (in == "6") return std::string("null");
    return brova::Fail(brova::Error::New("no connector answered"));
  };
  LogLines log;
  BlockPtr got = Read_Height(bc(), 5);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(BlockHash(*got), BlockHash(*five));
  EXPECT_EQ(Read_Height(bc(), 6), nullptr);
  EXPECT_EQ(Read_Height(bc(), 7), nullptr);
  EXPECT_EQ(log.With("_OC_ Read_Height H_7: no connector answered").size(), 1u);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("Read_Height"), std::string("5")));
}

TEST_F(ChainLoadClientTest, WritersRefuse) {
  Load();
  const auto refuse = ::testing::ExitedWithCode(255);
  const char* text = "a DB-less client executes no write function";
  EXPECT_EXIT(Append_Block(bc(), GenBlock(*GetLatest(bc()))), refuse, text);
  EXPECT_EXIT(removeHeightS(bc(), 3, 1), refuse, text);
  UpdateLatest(bc(), GenBlock(*GetLatest(bc())));
  EXPECT_EXIT(Remove_Height(bc(), 1), refuse, text);
}

// ---- kill -9 while appending ----

// Written by the appending child once its first append is done.
constexpr const char* kReadyFile = "appending";

// A block whose rows lie in many leaves, so that the registry's rows and the wallets' grants
// commit in batches, several leaves side by side: it registers 24 new DIDs, registers one of
// the previous block's DIDs again, and updates the others to name each other as connectors
// (the centre mirror rewrites rows it does not carry).
BlockPtr WideBlock(const Block& prev) {
  constexpr unsigned kWide = 24;
  const uint32_t h = prev.Head().Height + 1;
  const auto did = [](uint32_t height, unsigned i) { return DID(2'000'000 + height * 100 + i); };
  std::vector<std::pair<Node, Attr>> rows;
  for (unsigned i = 0; i < kWide; ++i) {
    rows.emplace_back(handletest::Row(did(h, i), h, {Genesis_NodeID() + "|" + std::to_string(h)}),
                      Attr::REGISTRATION);
  }
  // The previous block's DIDs exist only when it was a wide block too.
  if (prev.Payload != nullptr && prev.Payload->Nodes.size() >= kWide) {
    rows.emplace_back(handletest::Row(did(h - 1, 0), h, {did(h, 0) + "|" + std::to_string(h)}),
                      Attr::REGISTRATION);
    for (unsigned i = 1; i < kWide; ++i) {
      rows.emplace_back(handletest::Row(did(h - 1, i), h,
                                        {did(h - 1, (i + 1) % kWide) + "@127.0.0.9:1|" +
                                         std::to_string(h)},
                                        i % 2 == 0),
                        Attr::UPDATE);
    }
  }
  return handletest::MakeBlock(prev, std::move(rows));
}

// The crash test's child: "append" appends until it is killed, "check" loads the chain the
// killed one left and checks it.
VIMO_CHILD(chain_load_crash) {
  const std::string task = args.at(0);
  chaintest::TestChain bc;
  auto tip = LoadBlock(bc);
  if (!tip) {
    std::fprintf(stderr, "LoadBlock: %s\n", tip.error().Message().c_str());
    std::_Exit(2);
  }
  if (task == "append-grouped") {
    // Runs of synced appends, each closing its group as a sync run does; some reach past the
    // group cap. VIMO_GROUP_CRASH ("step:n") kills the process at the n-th pass of a named
    // step of a grouped append instead of waiting for the parent's kill.
    if (const char* at = std::getenv("VIMO_GROUP_CRASH"); at != nullptr && *at != '\0') {
      const std::string crash(at);
      const size_t colon = crash.find(':');
      const std::string want = crash.substr(0, colon);
      int left = std::stoi(crash.substr(colon + 1));
      bc.groupStep = [want, left](std::string_view step) mutable {
        if (step == want && --left == 0) ::kill(::getpid(), SIGKILL);
      };
    }
    std::mt19937 rng(static_cast<uint32_t>(::getpid()));
    for (bool first = true;; first = false) {
      const uint32_t run = 1 + rng() % (kGroupBlocks + 16);
      for (uint32_t i = 0; i < run; ++i) {
        if (!Append_Grouped(bc, GenBlock(*GetLatest(bc)))) std::_Exit(3);
        if (first && i == 0) {
          std::ofstream(std::string(std::getenv("ZORVANE_HOME")) + "/" + kReadyFile) << "1";
        }
      }
      CloseGroup(bc);
    }
  }
  if (task == "append" || task == "append-wide") {
    const bool wide = task == "append-wide";
    const auto ready = [] {
      std::ofstream(std::string(std::getenv("ZORVANE_HOME")) + "/" + kReadyFile) << "1";
    };
    // An append takes long on a loaded machine: each run appends one before it may die.
    for (bool first = true;; first = false) {
      const Block& tip = *GetLatest(bc);
      if (!Append_Block(bc, wide ? WideBlock(tip) : GenBlock(tip))) std::_Exit(3);
      if (first) ready();
    }
  }
  // "check": the chain is contiguous and linked, and the registry and the wallets equal a
  // fresh replay of the same blocks in another home.
  const uint32_t top = (*tip)->Head().Height;
  auto stored_top = blockTop(bc);
  if (!stored_top || !*stored_top || **stored_top != top) {
    std::fprintf(stderr, "store top is not the tip H_%u\n", top);
    std::_Exit(4);
  }
  std::vector<BlockPtr> blocks;
  for (uint32_t h = 0; h <= top; ++h) {
    BlockPtr b = readHeightLocal(bc, h);
    if (b == nullptr || (h > 0 && b->Head().PrevHash != BlockHash(*blocks.back()))) {
      std::fprintf(stderr, "H_%u missing or not linked\n", h);
      std::_Exit(5);
    }
    blocks.push_back(b);
  }
  const std::string restarted = handletest::RegistryDump() + handletest::WalletDump();

  handletest::ForgetProcessState();
  const int status = [&] {
    TempHome fresh;  // removed before the exit below
    chaintest::TestChain replay;
    if (!LoadBlock(replay)) return 6;
    for (size_t i = 1; i < blocks.size(); ++i) {
      if (!Append_Block(replay, blocks[i])) return 7;
    }
    if (handletest::RegistryDump() + handletest::WalletDump() != restarted) {
      std::fprintf(stderr, "the registry differs from a fresh replay at H_%u\n", top);
      return 8;
    }
    return 0;
  }();
  std::printf("checked H_%u\n", top);
  std::fflush(stdout);
  std::_Exit(status);
}

// Waits for the child's first appends, then kills it at a random moment of them.
void KillWhileAppending(testutil::ChildProcess& child, const std::string& ready,
                        std::mt19937& rng) {
  // The marker file is the event; the child's output goes to a log, which nobody reads while
  // it runs, so the wait polls for the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!handletest::Exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(handletest::Exists(ready)) << child.Output();
  // Not a wait for anything: the kill must land at a random moment of the appends.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 + rng() % 40));
  child.Kill();
}

// The restart after a kill, in a process of its own: it must find a linked chain whose state
// equals a fresh replay of its blocks, at or above the height the last check reached.
void CheckRestart(const TempHome& home, uint32_t* checked) {
  const std::string check_log = home.path() + "/check.log";
  testutil::ChildProcess checker("chain_load_crash", {"check"}, {.log = check_log});
  ASSERT_EQ(checker.Wait(), 0) << checker.Output();
  std::smatch m;
  const std::string text = handletest::ReadFile(check_log).value_or("");
  ASSERT_TRUE(std::regex_search(text, m, std::regex("checked H_([0-9]+)"))) << text;
  const uint32_t h = static_cast<uint32_t>(std::stoul(m[1].str()));
  EXPECT_GE(h, *checked);
  *checked = h;
}

// Kills a child appending blocks (its `task`) at random moments over the same home, checking
// the restart after each. The appends must have reached beyond `least`.
// Each check replays the whole chain in a fresh home, so the cost grows with the square of
// the rounds: wide blocks take fewer of them.
void KillDuringAppendsThenRestart(const std::string& task, int rounds, uint32_t least) {
  TempHome home;
  std::mt19937 rng(20261216);
  uint32_t checked = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string ready = home.path() + "/" + kReadyFile;
    std::filesystem::remove(ready);
    testutil::ChildProcess child("chain_load_crash", {task}, {.log = home.path() + "/append.log"});
    KillWhileAppending(child, ready, rng);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(child.Wait(), -SIGKILL) << child.Output();
    CheckRestart(home, &checked);
    if (testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(checked, least) << "the appends hardly ran";
}

// Grouped appends killed at random moments and at each named step of a grouped append (the
// block stored, its state written, the group's sync); after each, the restart must find a
// linked chain whose registry and wallets equal a fresh replay of its blocks.
TEST(ChainLoadCrash, KillDuringGroupedAppendsThenRestart) {
  TempHome home;
  std::mt19937 rng(20261230);
  const std::vector<std::string> steps = {"stored", "applied", "flush"};
  uint32_t checked = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string ready = home.path() + "/" + kReadyFile;
    std::filesystem::remove(ready);
    // Odd rounds die at a step, the others whenever the kill lands.
    const bool at_step = round % 2 == 1;
    // A group syncs once per run or cap, so the flush is counted in fewer passes.
    const std::string& step = steps[(round / 2) % steps.size()];
    const std::string crash =
        at_step ? step + ":" + std::to_string(1 + rng() % (step == "flush" ? 3 : 24)) : "";
    SCOPED_TRACE(crash);
    testutil::ChildProcess child("chain_load_crash", {"append-grouped"},
                                 {.log = home.path() + "/append.log",
                                  .env = {{"VIMO_GROUP_CRASH", crash}}});
    if (!at_step) KillWhileAppending(child, ready, rng);
    if (HasFatalFailure()) return;
    ASSERT_EQ(child.Wait(), -SIGKILL) << child.Output();
    CheckRestart(home, &checked);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(checked, 19u) << "the appends hardly ran";
}

TEST(ChainLoadCrash, KillDuringAppendsThenRestart) { KillDuringAppendsThenRestart("append", 20, 19); }

// Wide blocks spend most of their append in the batched commits of many leaves at once.
TEST(ChainLoadCrash, KillDuringBatchedCommitsThenRestart) {
  KillDuringAppendsThenRestart("append-wide", 8, 7);
}

}  // namespace
}  // namespace blockchain
