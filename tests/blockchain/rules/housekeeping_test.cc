/*
 * Checks the upkeep around a chain: moving the files of another universe into a dated folder,
 * keeping subscribers, and seeding a wallet for tests. The moving tests lay out files with Touch
 * under a TempHome, point the state directory somewhere with DataPath, call otherUniverseAside or
 * the loader, and compare what Names finds on both sides. The chain's data folder comes from the
 * home and the state files from the data path, so both must be set before the call.
 */
#include "blockchain/rules/housekeeping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "blockchain/chain/chain_load.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/registry/registry.h"
#include "../rules_test_util.h"
#include "housekeeping_test_seed.h"

namespace blockchain {
namespace {

namespace fs = std::filesystem;
using rulestest::LogLines;
using rulestest::TempHome;

void Touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Lists one level, files and folders alike, including dot names, so a .pre-universe folder shows
// up in the home's listing.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Gives twelve digits, year to minute, in UTC; time 0 becomes 197001010000.
std::string UTCMinute(time_t t) {
  struct tm parts{};
  gmtime_r(&t, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M", &parts);
  return buf;
}

// Sets ZORVANE_DATA_PATH while it lives.
class DataPath {
 public:
  explicit DataPath(const std::string& dir) { ::setenv("ZORVANE_DATA_PATH", dir.c_str(), 1); }
  // Removes the variable instead of restoring an earlier value, so two of these must not overlap:
  // the first to end would unset it for the other.
  ~DataPath() { ::unsetenv("ZORVANE_DATA_PATH"); }
};

TEST(OtherUniverseAside, MovesWhatIsThereAndCreatesOnlyItsFolder) {
  TempHome home;
  DataPath state(home.path());
  LogLines log;
  Touch(fs::path(home.path()) / "data" / "ch.db", "old chain");
  Touch(fs::path(home.path()) / "latest.txt", "41");
  const time_t before = ::time(nullptr);
  const std::string target = otherUniverseAside();
  const time_t after = ::time(nullptr);

  const std::string name = fs::path(target).filename().string();
  ASSERT_TRUE(std::regex_match(name, std::regex(R"(\.pre-universe-\d{12})"))) << name;
  // The clock may pass into the next minute during the call, so the minute before it and the
  // minute after it are both accepted.
  EXPECT_TRUE(name == ".pre-universe-" + UTCMinute(before) || name == ".pre-universe-" + UTCMinute(after))
      << name;
  EXPECT_EQ(fs::path(target).parent_path(), fs::path(home.path()));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The home holds nothing but the new folder, so the files were moved, not copied. State files
  // that did not exist, such as local.db, are not created in the target either.
  EXPECT_EQ(Names(home.path()), std::set<std::string>{name});
  EXPECT_EQ(Names(target), (std::set<std::string>{"data", "latest.txt"}));
  std::ifstream chain(fs::path(target) / "data" / "ch.db");
  std::string text;
  std::getline(chain, text);
  EXPECT_EQ(text, "old chain");
  EXPECT_TRUE(log.Has("_UNIVERSE_ an older universe's chain moved to " + target));
}

// The node's state files live in its data directory, which need not be the home.
TEST(OtherUniverseAside, TakesTheStateFilesFromTheDataDirectory) {
  TempHome home;
  const fs::path state_dir = fs::path(home.path()) / "state";
  fs::create_directories(state_dir);
  DataPath state(state_dir.string());
  Touch(fs::path(home.path()) / "data" / "pk" / "0" / "1", "leaf");
  Touch(state_dir / "local.db");
  Touch(state_dir / "latest.txt");
  Touch(state_dir / "evidence.txt");
  Touch(state_dir / "key", "the node's key stays");
  Touch(fs::path(home.path()) / "latest.txt", "not the node's: stays");

  const std::string target = otherUniverseAside();
  // The data folder was in the home and the other three in the state directory; they end up side
  // by side in one target.
  EXPECT_EQ(Names(target), (std::set<std::string>{"data", "local.db", "latest.txt", "evidence.txt"}));
  EXPECT_EQ(Names(state_dir), std::set<std::string>{"key"});
  EXPECT_TRUE(fs::exists(fs::path(home.path()) / "latest.txt"));
  EXPECT_FALSE(fs::exists(fs::path(home.path()) / "data"));
}

TEST(OtherUniverseAside, NothingToMoveStillGivesTheFolder) {
  TempHome home;
  DataPath state(home.path());
  const std::string target = otherUniverseAside();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(Names(target).empty());
}

TEST(StateFilesDir, TheDataPathElseTheProgramsFolder) {
  {
    DataPath state("/some/where");
    EXPECT_EQ(stateFilesDir(), "/some/where");
  }
  DataPath empty("");
  // The fallback is the folder of the running program, which on Linux the link /proc/self/exe
  // leads to.
  EXPECT_EQ(fs::path(stateFilesDir()), fs::read_symlink("/proc/self/exe").parent_path());
}

// The chain loader moves a chain of another genesis aside.
TEST(OtherUniverseAside, TheLoaderSetsAForeignChainAside) {
  TempHome home;
  DataPath state(home.path());
  chaintest::TestChain bc;
  rulestest::Store(bc, *rulestest::MakeBlock(0, rulestest::DID(1)));
  // The stored block 0 is not this chain's genesis. The load reports an error even though the move
  // worked, because the node has to start again on an empty store.
  auto loaded = LoadBlock(bc);
  ASSERT_FALSE(loaded);
  const std::string& msg = loaded.error().Message();
  EXPECT_TRUE(msg.starts_with("an older universe's chain was on disk: moved to " + home.path() +
                              "/.pre-universe-"))
      << msg;
  EXPECT_TRUE(msg.ends_with("; restart to begin at genesis")) << msg;
  EXPECT_FALSE(fs::exists(fs::path(home.path()) / "data" / "ch.db"));
}

TEST(Subscribe, EverySubscriberIsKept) {
  chaintest::TestChain bc;
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 100; ++i) Subscribe(bc, [](const Notification&) {});
    });
  }
  for (std::thread& t : tasks) t.join();
  int seen = 0;
  Subscribe(bc, [&](const Notification& n) { seen += n.Type; });
  std::shared_lock lock(bc.notificationsLock);
  // Four threads of 100 plus the one added after the joins make 401; an addition lost between
  // threads would lower the count. Joining first also guarantees that the counting subscriber is
  // the last element, which is then called by hand.
  ASSERT_EQ(bc.notifications.size(), 401u);
  bc.notifications.back()(Notification{.Type = 3, .Value = std::string("x")});
  EXPECT_EQ(seen, 3);
}

TEST(SeedWallet, ARowAndACreditedWalletWithoutABlock) {
  TempHome home;
  chaintest::TestChain bc;
  const std::string did = rulestest::DID(9);
  ASSERT_FALSE(rulestest::SeedWallet(bc, did, 4, 250 * kCoin, 6));
  auto row = pkAsOfLocal(did, kLatestHeight);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->RegHeight, 4u);
  EXPECT_EQ((*row)->AddrHeight, 4u);
  EXPECT_EQ((*row)->ConnectorsHeight, 4u);
  EXPECT_FALSE((*row)->IsFull);
  EXPECT_TRUE((*row)->Address.empty());
  WalletAsOf w = walletAsOf(did, 10);
  ASSERT_TRUE(w.ok);
  // The wallet was written at 6 and is asked for at 10: the answer is the newest one at or below
  // that height, along with its own height.
  EXPECT_EQ(w.at, 6u);
  EXPECT_EQ(w.row.Credit, 250 * kCoin);
  EXPECT_EQ(w.row.Debit, 0u);
  EXPECT_EQ(w.row.Paid, 0u);
  EXPECT_EQ(walletSum(did, 10).balance, static_cast<int64_t>(250 * kCoin));
}

}  // namespace
}  // namespace blockchain
