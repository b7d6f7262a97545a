// The doormat slate on a service of its own: ticks on tips the test makes, with the syncing
// flag and the network's top set by the test, over a real download/ folder in the home.
#include "service/round/doormat_slate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/net/net_test_util.h"
#include "service/peers/seed_lists.h"
#include "service/registry_rows.h"
#include "service/service_test_util.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using blockchain::BlockPtr;

// Counts release pulls instead of making them. The count is atomic so the test can poll it while a
// pull may arrive from another thread.
class PullCount : public service::NoReleases {
 public:
  void pullUntilDone() override { ++pulls; }
  std::atomic<int> pulls{0};
};

// One call of slateTick and the state it sees. A netTop of 0 holds nothing back: the join case
// decides at tip 5 with it.
struct Tick {
  uint32_t tip;
  bool syncing = false;
  uint32_t netTop = 0;
};

// The ticks run in order on one service, and the line is matched as a substring of the logged one.
struct Case {
  const char* name;
  bool full;
  bool row;  // the node's own row is in the registry
  uint32_t start;
  std::vector<Tick> ticks;
  std::string line;  // the one "_DOORMAT_" line; "" for none
};

// Only the height is set, and the block is never appended to the chain.
BlockPtr BlockAt(uint32_t h) {
  auto b = std::make_shared<blockchain::Block>();
  b->Header->Height = h;
  return b;
}

void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as empty text, so compare the result with text that isn't empty.
std::string Slurp(const std::string& path) {
  return blockchain::handletest::ReadFile(path).value_or("");
}

TEST(DoormatSlate, DecidesOnceWhenCaughtUp) {
  const std::string joined = "the doormat cleaned (4 entries) and set up again";
  // Without a row it is a join, even at 1001 after a start of 1000. With a row the distance
  // counts: 1059 - 1000 = 59 is short, and the tick at 1060 can't reopen that decision, while a
  // first tick at 1060 gives 60 and a return. In the deferring case tip 10 waits twice, first for
  // syncing and then for being 13 - 10 = 3 behind; 11 is two behind and decides.
  const std::vector<Case> cases = {
      {"a join", true, false, 0, {{5}, {6}}, "_DOORMAT_ H:5 a join: " + joined},
      {"a join whatever the start", true, false, 1000, {{1001}}, "_DOORMAT_ H:1001 a join: " + joined},
      {"a short absence", true, true, 1000, {{1059}, {1060}}, ""},
      {"a return", true, true, 1000, {{1060}, {1070}},
       "_DOORMAT_ H:1060 a return after 60 heights away: " + joined},
      {"syncing and three behind defer", true, false, 10,
       {{10, true}, {10, false, 13}, {11, false, 13}, {12, true}},
       "_DOORMAT_ H:11 a join: " + joined},
      {"a client joins", false, false, 0, {{3}}, "_DOORMAT_ H:3 a join: " + joined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servicetest::Home home;
    servicetest::Keys keys;
    servicetest::LogLines log;
    testutil::TempDir elsewhere("doormat-elsewhere");
    Put(elsewhere.path() + "/keep.txt", "the owner's");
    const std::string dl = home.path() + "/download";
    // Four top-level entries go in, the "4 entries" of the log line: this list, the release, old/
    // and the link. The address stands twice to show that duplicates survive.
    Put(dl + "/bootstrappers.csv", "198.18.0.5\n198.18.0.5\n");
    Put(dl + "/vimo-release.bin", "old release");
    Put(dl + "/old/inner.txt", "stale");
    fs::create_directory_symlink(elsewhere.path(), dl + "/link");

    auto pulls = std::make_shared<PullCount>();
    service::Service::Options o = servicetest::Options(keys, c.full);
    o.rounds = false;
    o.releases = pulls;
    std::shared_ptr<service::Service> s = servicetest::Build(std::move(o));
    ASSERT_TRUE(s);
    if (c.row) servicetest::DrawnFromGenesis(*s->chain, s->NodeID());
    // The seed list a client writes back: the built-in hosts, then the old file's.
    std::vector<std::string> want;
    // Collected before the first tick, while the old list is still on disk to be read.
    service::eachSeed(c.full, [&](const std::string& h) {
      want.push_back(h);
      return true;
    });
    service::slateStart(*s, c.start);
    for (const Tick& t : c.ticks) {
      {
        // The braces release syncMu before slateTick runs.
        std::lock_guard lock(s->syncMu);
        s->syncing = t.syncing;
      }
      s->cleaning.netTop = t.netTop;
      service::slateTick(*s, BlockAt(t.tip));
    }
    // Read after the last tick, so a second decision would show as a second line.
    const std::vector<std::string> lines = log.With("_DOORMAT_");
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << log.All();
      EXPECT_TRUE(fs::exists(dl + "/old/inner.txt"));
      s->Stop();
      EXPECT_EQ(pulls->pulls.load(), 0);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << log.All();
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    // The pull may come after slateTick has returned, so wait for it before Stop; the exact count
    // afterwards catches a repeat.
    EXPECT_TRUE(nettest::Eventually([&] { return pulls->pulls.load() > 0; }));
    s->Stop();
    EXPECT_EQ(pulls->pulls.load(), 1);
    // The link went as a link: what it pointed to stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dl + "/link")));
    EXPECT_EQ(Slurp(elsewhere.path() + "/keep.txt"), "the owner's");
    EXPECT_TRUE(fs::is_directory(dl));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dl)) left.push_back(e.path().filename());
    // A full server ends with an empty folder, a client with just its seed list.
    if (c.full) {
      EXPECT_TRUE(left.empty());
      continue;
    }
    ASSERT_EQ(left, std::vector<std::string>{"bootstrappers.csv"});
    EXPECT_EQ(fs::status(dl + "/bootstrappers.csv").permissions() & fs::perms::all,
              fs::perms(0644));
    ASSERT_GE(want.size(), 2u);
    EXPECT_EQ(want[want.size() - 2], "198.18.0.5");
    EXPECT_EQ(want[want.size() - 1], "198.18.0.5");
    std::string text;
    for (const std::string& h : want) text += h + "\n";
    EXPECT_EQ(Slurp(dl + "/bootstrappers.csv"), text);
  }
}

}  // namespace
