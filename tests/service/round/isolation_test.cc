// Isolation, the heard record and the early clock-block record, on a driven clock and a real
// heard file.
#include "service/round/isolation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blockchain/home_test_util.h"
#include "brova/base/clock.h"
#include "service/base/timing.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "testing/temp_dir.h"

namespace {

using blockchain::WorkerPair;
using servicetest::LogLines;
using std::chrono::seconds;
namespace timing = service::timing;

using Queue = std::vector<std::vector<WorkerPair>>;

const std::string kMe = "me-did";
const std::string kOther = "other-did";

// The tick count is compared with UnixNano() and with the stamps in the heard file, so it has to
// be in nanoseconds since the epoch.
int64_t Ns(brova::Time t) { return t.time_since_epoch().count(); }

// A file that is missing or cannot be opened reads as "", so a write that never happened shows up
// as a failed comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a load on the next
// line sees the whole text. Binary mode keeps a "\r\n" as given.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(Isolation, TheRuleCountsTheQuietTimeAndNeedsAnotherNodeInTheQueue) {
  // The offset is larger than the longest startAgo, 50,000 s, so each computed start still lies
  // after the clock's default start.
  const brova::Time now = brova::TestClock::kDefaultStart + seconds(100'000);
  // One foreign ID in a single row is enough for the queue to count as shared; with none, as in
  // solo or an empty queue, no quiet time isolates the node.
  const Queue mixed = {{{kMe}}, {{kOther}}, {{kMe}}};
  const Queue solo = {{{kMe}}, {{kMe}}, {{kMe}}};
  struct Case {
    const char* name;
    int64_t heardAgo;  // s; -1 for never heard
    int64_t startAgo;  // s
    Queue queue;
    bool isolated;
    int64_t quiet;  // s
  };
  const Case cases[] = {
      {"heard 6000 s ago", 6000, 50'000, mixed, true, 6000},
      {"heard 5999 s ago", 5999, 50'000, mixed, false, 5999},
      {"never heard: from the process start", -1, 6000, mixed, true, 6000},
      {"never heard, started 5999 s ago", -1, 5999, mixed, false, 5999},
      {"a heard clock block counts, not the start", 10, 50'000, mixed, false, 10},
      {"solo queue, long quiet", -1, 50'000, solo, false, 50'000},
      {"empty queue", -1, 50'000, Queue{}, false, 50'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stamp of 0 stands for never heard, and the quiet time then runs from the process start:
    // started 6000 s ago gives quiet 6000 s, which is isolated because the limit itself counts.
    const int64_t heard = c.heardAgo < 0 ? 0 : Ns(now - seconds(c.heardAgo));
    const service::Isolation got =
        service::isolatedAt(heard, now - seconds(c.startAgo), c.queue, kMe, now);
    EXPECT_EQ(got.isolated, c.isolated);
    // The quiet time is reported even when the verdict is not isolated, as the solo case with its
    // 50,000 s shows.
    EXPECT_EQ(got.quiet, seconds(c.quiet));
  }
}

TEST(Isolation, LinesGiveTheQuietTimeInMinutesAndHeightsAndAlternate) {
  struct Case {
    int64_t quiet;  // s since the process start, nothing heard
    const char* figure;
  };
  // Minutes are rounded, heights are whole spacings of quiet time.
  const Case cases[] = {
      {6000, "100 min (100 heights)"},
      {6100, "102 min (101 heights)"},
      {90'000, "1500 min (1500 heights)"},
  };
  const Queue mixed = {{{kMe}, {kOther}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.figure);
    LogLines log;
    brova::TestClock clock;
    // The record has to exist before the clock moves: with nothing heard, its quiet time counts
    // from its construction.
    service::HeardRecord rec(clock, "");
    clock.Advance(seconds(c.quiet));
    EXPECT_TRUE(rec.isolated(mixed, kMe, 7));
    EXPECT_TRUE(rec.isolated(mixed, kMe, 7));
    const auto lines = log.With("[ISOLATED]");
    ASSERT_EQ(lines.size(), 1u);  // once per change
    // For 6100 s, 101.67 minutes round up to 102, while 101 whole spacings of 60 s fit, so the two
    // figures differ.
    EXPECT_EQ(lines[0], std::string("[ISOLATED] no CB from any node for ") + c.figure +
                            ": writing no block — H_7 holds until the network is heard (no "
                            "private chain)");
    // Noting a clock block does not log the change; the next isolated() call does, which is why
    // the line carries the height 8 passed there.
    rec.noteHeard(clock.Now());
    EXPECT_FALSE(rec.isolated(mixed, kMe, 8));
    EXPECT_FALSE(rec.isolated(mixed, kMe, 8));
    EXPECT_EQ(log.With("[ISOLATED] a CB heard again at H_8 — blocks resume").size(), 1u);
    // Deaf again: the isolation line comes back, once.
    clock.Advance(timing::Of(timing::kIsolation));
    EXPECT_TRUE(rec.isolated(mixed, kMe, 9));
    EXPECT_EQ(log.With("writing no block — H_9").size(), 1u);
    // Three lines for six calls: isolated, heard again, isolated again. Repeated calls in an
    // unchanged state add none.
    EXPECT_EQ(log.With("[ISOLATED]").size(), 3u);
  }
}

TEST(HeardRecord, TheFileIsRewrittenAtMostOnceAMinute) {
  struct Case {
    int64_t gap;  // s between two heard clock blocks
    bool second;  // the second one was written
  };
  for (const Case c : {Case{59, false}, Case{60, true}}) {
    SCOPED_TRACE(c.gap);
    // A new directory per case means the first note finds no earlier file.
    testutil::TempDir dir("vimo-heard");
    const std::string path = dir.path() + "/heard.txt";
    brova::TestClock clock;
    service::HeardRecord rec(clock, path);
    const brova::Time t0 = clock.Now();
    rec.noteHeard(t0);
    EXPECT_EQ(ReadAll(path), std::to_string(Ns(t0)) + "\n");
    const brova::Time t1 = t0 + seconds(c.gap);
    // The clock still stands at t0, so the minute is measured between the times handed in, not by
    // the clock.
    rec.noteHeard(t1);
    // The value in memory moves with each of these notes even when the write is skipped, so the
    // file can lag behind it: after a 59 s gap it still holds t0.
    EXPECT_EQ(rec.heardAt(), Ns(t1));
    EXPECT_EQ(ReadAll(path), std::to_string(Ns(c.second ? t1 : t0)) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST(HeardRecord, LoadTakesOnlyAPastPositiveNumber) {
  brova::TestClock clock;
  const int64_t now = clock.UnixNano();
  // The int64_t operand makes the product 64 bits wide; 7000 times 1,000,000,000 would overflow a
  // 32-bit int.
  const int64_t past = now - int64_t{7000} * 1'000'000'000;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    int64_t want;
  };
  // Refused content leaves heardAt() at 0, the same as never heard. The bounds are strict: a stamp
  // equal to now is refused too. The long file holds a valid past number and spaces, yet is
  // refused for its length, while a few spaces are trimmed.
  const Case cases[] = {
      {"a past value", std::to_string(past) + "\n", past},
      {"spaces around it", "  " + std::to_string(past) + " \r\n", past},
      {"no file", std::nullopt, 0},
      {"empty", "", 0},
      {"not a number", "soon\n", 0},
      {"trailing text", std::to_string(past) + "x\n", 0},
      {"two numbers", std::to_string(past) + " 5\n", 0},
      {"zero", "0\n", 0},
      {"negative", "-5\n", 0},
      {"now", std::to_string(now) + "\n", 0},
      {"in the future", std::to_string(now + 1) + "\n", 0},
      {"beyond 64 bits", "99999999999999999999\n", 0},
      {"a long file", std::to_string(past) + std::string(100, ' ') + "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("vimo-heard");
    const std::string path = dir.path() + "/heard.txt";
    if (c.file) WriteAll(path, *c.file);
    service::HeardRecord rec(clock, path);
    rec.loadHeard();
    EXPECT_EQ(rec.heardAt(), c.want);
  }

  // A clock block heard before the load wins over the file.
  testutil::TempDir dir("vimo-heard");
  const std::string path = dir.path() + "/heard.txt";
  WriteAll(path, std::to_string(past) + "\n");
  service::HeardRecord rec(clock, path);
  rec.noteHeard(clock.Now());
  // Loading must not replace a stamp already held, or an older file value would make the node look
  // quiet for 7000 s.
  rec.loadHeard();
  EXPECT_EQ(rec.heardAt(), now);
}

TEST(HeardRecord, AfterARestartWithAnOldFileTheFirstTimeFiveHolds) {
  servicetest::Home home;
  LogLines log;
  brova::TestClock clock;
  // One second past the limit: 6001 s still prints as 100 min and 100 heights.
  const int64_t old = clock.UnixNano() - (timing::Of(timing::kIsolation) + seconds(1)).count();
  // The file has to be in place before Build, since the service has already loaded it when Build
  // returns.
  WriteAll(home.path() + "/heard.txt", std::to_string(old) + "\n");
  servicetest::Keys keys;
  auto s = servicetest::Build(keys, /*full=*/true, &clock);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->heard.heardAt(), old);
  // The process started just now, yet the heard record says the network is long gone.
  EXPECT_TRUE(service::isolated(*s, s->Latest()));
  EXPECT_EQ(log.With("[ISOLATED] no CB from any node for 100 min (100 heights)").size(), 1u);
  // A full server is heard: the next Time_5 elects again, and says so once.
  s->heard.noteHeard(clock.Now());
  EXPECT_FALSE(service::isolated(*s, s->Latest()));
  // The second call checks that the verdict stays and that no second resume line is logged.
  EXPECT_FALSE(service::isolated(*s, s->Latest()));
  EXPECT_EQ(log.With("[ISOLATED] a CB heard again at H_0 — blocks resume").size(), 1u);
  // The old stamp in the file is replaced by the first note after the restart, without a minute's
  // wait.
  EXPECT_EQ(ReadAll(home.path() + "/heard.txt"), std::to_string(clock.UnixNano()) + "\n");
  s->Stop();
}

TEST(EarlyCB, KeepsTheFirstOfARoundUntilTaken) {
  brova::TestClock clock;
  service::EarlyCB early(clock);
  EXPECT_EQ(early.earlySentBefore(), brova::Duration(0));
  EXPECT_EQ(early.takeEarlyCB().sender, "");

  const brova::Time noted = clock.Now();
  // The stamp is the sender's time, 3 s before the local time of noting; the record keeps both.
  early.noteEarlyCB("aaaa_1111", Ns(noted - seconds(3)));
  clock.Advance(seconds(1));
  early.noteEarlyCB("bbbb_2222", Ns(clock.Now()));  // the first one stays
  // The lead runs from the sender's stamp to the present, not to the moment of noting: 3 s plus
  // the 1 s advanced gives 4 s. Had the second note replaced the first, it would be 0.
  EXPECT_EQ(early.earlySentBefore(), seconds(4));
  const service::EarlyCB::Taken got = early.takeEarlyCB();
  EXPECT_EQ(got.sender, "aaaa_1111");
  EXPECT_EQ(got.notedAt, noted);
  // Taking empties the record, so a second take returns no sender and the lead falls back to 0.
  EXPECT_EQ(early.takeEarlyCB().sender, "");
  EXPECT_EQ(early.earlySentBefore(), brova::Duration(0));

  // Taken, the record takes the next round's first one; a stamp not above 0 gives no lead.
  early.noteEarlyCB("bbbb_2222", 0);
  // Without this rule a stamp of 0 would yield the whole time since the epoch as lead. The sender
  // is still recorded and can be taken.
  EXPECT_EQ(early.earlySentBefore(), brova::Duration(0));
  EXPECT_EQ(early.takeEarlyCB().sender, "bbbb_2222");
}

}  // namespace
