// The small helpers of the node service, the spread schedule of the sending routine among
// them.
#include "service/base/helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "blockchain/model/hash_rules.h"
#include "brova/base/clock.h"
#include "brova/network/io_pool.h"
#include "service/base/routine.h"
#include "testing/run_command.h"

namespace {

namespace fs = std::filesystem;
using blockchain::Block;
using blockchain::ClockBlock;

// Runs first: nothing else in this binary has started a thread yet.
TEST(NodeDataDir, IsTheEnvironmentsFolderElseTheProgramsOwn) {
  const std::string program = fs::read_symlink("/proc/self/exe").parent_path().string();
  ::unsetenv("ZORVANE_DATA_PATH");
  EXPECT_EQ(service::nodeDataDir(), program);
  ::setenv("ZORVANE_DATA_PATH", "", 1);
  EXPECT_EQ(service::nodeDataDir(), program);
  ::setenv("ZORVANE_DATA_PATH", "/srv/vimo-data", 1);
  EXPECT_EQ(service::nodeDataDir(), "/srv/vimo-data");
  ::unsetenv("ZORVANE_DATA_PATH");
}

TEST(Nonce, IsThirtyTwoLowerHexDigitsAndFreshEachTime) {
  const std::regex hex("^[0-9a-f]{32}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string n = service::newNonce();
    EXPECT_TRUE(std::regex_match(n, hex)) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(CpuUsed, AgreesWithGetrusage) {
  volatile double sink = 0;
  for (int i = 0; i < 20'000'000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
  const int64_t before = service::cpuUsed();
  struct rusage ru {};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &ru), 0);
  const int64_t after = service::cpuUsed();
  auto ns = [](const timeval& tv) { return int64_t{tv.tv_sec} * 1'000'000'000 + tv.tv_usec * 1000; };
  const int64_t rusage = ns(ru.ru_utime) + ns(ru.ru_stime);
  EXPECT_GT(before, 0);
  EXPECT_GE(rusage, before - 10'000'000);
  EXPECT_LE(rusage, after + 10'000'000);
}

TEST(ActsAsWQM, LooksInEveryRow) {
  using Row = std::vector<blockchain::WorkerPair>;
  EXPECT_FALSE(service::actsAsWQM({}, "me"));
  EXPECT_FALSE(service::actsAsWQM({Row{}, Row{}, Row{}}, "me"));
  const std::vector<Row> queue = {Row{{"a"}, {"b"}}, Row{{"c"}}, Row{{"d"}, {"me"}}};
  EXPECT_TRUE(service::actsAsWQM(queue, "me"));
  EXPECT_TRUE(service::actsAsWQM(queue, "a"));
  EXPECT_FALSE(service::actsAsWQM(queue, "m"));
}

std::shared_ptr<Block> MakeBlock(uint32_t height, const std::string& author) {
  auto b = std::make_shared<Block>();
  b->Header->Height = height;
  b->Header->NodeID = author;
  return b;
}

std::shared_ptr<ClockBlock> MakeCB(uint32_t height, const std::string& node) {
  auto cb = std::make_shared<ClockBlock>();
  cb->Header->Height = height;
  cb->Header->NodeID = node;
  return cb;
}

TEST(BlockLists, FindBlocksByHashAndHeight) {
  auto a = MakeBlock(5, "a"), b = MakeBlock(6, "b"), c = MakeBlock(5, "c");
  const service::BlockList list = {a, nullptr, b, c};
  EXPECT_TRUE(service::MB_In(list, MakeBlock(6, "b").get()));  // same header, other object
  EXPECT_FALSE(service::MB_In(list, MakeBlock(6, "x").get()));
  EXPECT_FALSE(service::MB_In(list, nullptr));
  EXPECT_EQ(service::Get_MBs_Height(list, 5), (service::BlockList{a, c}));
  EXPECT_TRUE(service::Get_MBs_Height(list, 7).empty());
  const service::BlockList twice = {a, b, MakeBlock(6, "b")};
  EXPECT_EQ(service::Get_MBs_Hash(twice, blockchain::BlockHash(*b)), b);
  EXPECT_EQ(service::Get_MBs_Hash(list, common::Hash{}), nullptr);
}

TEST(ClockBlockLists, FindClockBlocksByHash) {
  auto x = MakeCB(3, "x"), y = MakeCB(3, "y");
  const service::ClockBlockList list = {nullptr, x, y};
  EXPECT_TRUE(service::CB_In(list, MakeCB(3, "y").get()));
  EXPECT_FALSE(service::CB_In(list, MakeCB(4, "y").get()));
  EXPECT_FALSE(service::CB_In(list, nullptr));
  EXPECT_EQ(service::Get_CBs_Hash(list, *blockchain::BlockHash(*x)), x);
  EXPECT_EQ(service::Get_CBs_Hash(list, common::Hash{}), nullptr);
  // A clock block with an absent proof has no hash and matches nothing.
  auto broken = MakeCB(3, "y");
  broken->Header->OrgSigs.push_back(std::nullopt);
  EXPECT_FALSE(service::CB_In(list, broken.get()));
  EXPECT_FALSE(service::CB_In({broken}, broken.get()));
}

TEST(ClockBlockLists, CbsOfKeepsTheClockBlocksNamingTheBlock) {
  common::Hash named{}, other{};
  named[0] = 1, other[0] = 2;
  auto x = MakeCB(3, "x"), y = MakeCB(3, "y"), z = MakeCB(3, "z");
  x->Header->NewBlockHash = named;
  y->Header->NewBlockHash = other;
  z->Header->NewBlockHash = named;
  const service::ClockBlockList list = {x, nullptr, y, z};
  EXPECT_EQ(service::cbsOf(list, named), (service::ClockBlockList{x, z}));
  EXPECT_EQ(service::cbsOf(list, other), (service::ClockBlockList{y}));
  EXPECT_TRUE(service::cbsOf(list, common::Hash{}).empty());
}

TEST(CpoolContent, SummarisesACommittedPayload) {
  EXPECT_EQ(service::cpoolContent(nullptr), "-");
  const std::string A(256, 'a'), B(256, 'b'), C(256, 'c');
  blockchain::Payload p;
  p.Hash[0] = 0xde, p.Hash[1] = 0xad, p.Hash[2] = 0xbe, p.Hash[3] = 0xef, p.Hash[4] = 0x11;
  p.CommitterID = C;
  blockchain::Node reg, upd;
  reg.ID = A, reg.RegHeight = 12;
  upd.ID = B, upd.RegHeight = 3;
  p.Nodes = {reg, upd};
  p.Attrs = {blockchain::Attr::REGISTRATION, blockchain::Attr::UPDATE};
  EXPECT_EQ(service::cpoolContent(&p),
            "deadbeef committer cccc_cccc | regs 1 [aaaa_aaaa@12] | updates 1 [bbbb_bbbb@3] | "
            "txs 0 [] | names 0 []");

  // A row without its code counts as an update; replayed items carry "R".
  blockchain::Node bare;
  bare.ID = C, bare.RegHeight = 9;
  p.Nodes.push_back(bare);
  blockchain::TX t1, t2, n1;
  t1.From = A, t1.To = B, t1.Balance = 500;
  t2.From = B, t2.To = A, t2.Balance = 7;
  n1.Name = "alice", n1.From = A, n1.To = C;
  p.TXs = {t1, t2};
  p.Names = {n1};
  p.Replay = {{blockchain::kReplayRow, 2, {}}, {blockchain::kReplayTX, 1, {}},
              {blockchain::kReplayName, 0, {}}};
  EXPECT_EQ(service::cpoolContent(&p),
            "deadbeef committer cccc_cccc | regs 1 [aaaa_aaaa@12] | updates 2 [bbbb_bbbb@3 "
            "cccc_cccc@9R] | txs 2 [aaaa_aaaa>bbbb_bbbb:500 bbbb_bbbb>aaaa_aaaa:7R] | names 1 "
            "[alice:aaaa_aaaa>cccc_ccccR]");
}

const std::string kDID =
    "1f0e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"
    "2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f70819"
    "3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a"
    "4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b";

TEST(RoutineDelay, IsTheDIDsDigestModuloTheSpread) {
  const std::optional<std::string> sum =
      testutil::CommandOutput("printf %s '" + kDID + "' | sha256sum");
  ASSERT_TRUE(sum) << "sha256sum failed";
  const uint64_t be64 = std::stoull(sum->substr(0, 16), nullptr, 16);
  EXPECT_EQ(service::routineDelay(kDID), std::chrono::milliseconds(be64 % 52'000));
  EXPECT_EQ(service::routineDelay(kDID), service::routineDelay(kDID));
  for (const char* did : {"", "a", "b", "someone else"}) {
    EXPECT_LT(service::routineDelay(did), std::chrono::milliseconds(52'000)) << did;
  }
}

TEST(ScheduleRoutine, ASecondCallReplacesThePendingRun) {
  const brova::Duration d = service::routineDelay(kDID);
  ASSERT_GT(d, std::chrono::seconds(1)) << "the test needs a DID whose offset is above 1 s";
  brova::TestClock clock;
  brova::network::IoPool pool(2);
  std::mutex mu;
  std::vector<brova::MonoTime> runs;
  service::Routine routine(pool.context().get_executor(), clock, [&] {
    std::lock_guard lock(mu);
    runs.push_back(clock.Mono());
  });
  routine.scheduleRoutine(kDID);
  clock.Advance(std::chrono::seconds(1));
  const brova::MonoTime second = clock.Mono();
  routine.scheduleRoutine(kDID);
  EXPECT_EQ(clock.Waiters(), 1u);
  EXPECT_EQ(clock.NextDeadline(), second + d);
  while (clock.Step()) ASSERT_TRUE(clock.AwaitWaiters(0));
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, std::vector<brova::MonoTime>{second + d});
}

}  // namespace
