// The round logs: the "_MAJ_" line with the fates of dropped clock blocks and its FLOOR and
// HOLD reasons, the "_SYNC_ done" line with its elapsed part and the after-sync hook, and
// the tip helpers without a latest block.
#include "service/round/round_logs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/home_test_util.h"
#include "blockchain/store/tip.h"
#include "brova/base/clock.h"
#include "common/hash.h"
#include "service/organizer_test_util.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using servicetest::LogLines;
using std::chrono::milliseconds;

const std::string kAuthor(64, 'c');

blockchain::Block Made(uint32_t h, uint32_t type, const std::string& author) {
  blockchain::Block b;
  b.Header->Height = h;
  b.Header->Type = type;
  b.Header->NodeID = author;
  return b;
}

TEST(RoundLogs, MajLineTakesTheFatesAndGivesTheReason) {
  const blockchain::Block tip = Made(41, 1, "tip-author");
  const blockchain::Block elected = Made(42, 1, kAuthor);
  const blockchain::Block floorBlock = Made(42, 0, kAuthor);
  const std::string by = utils::Short(kAuthor);
  struct Case {
    const char* name;
    std::vector<std::string> fates;
    const blockchain::Block* elected;
    int onLatest, otherParent;
    bool floor;
    std::string counts, what;
  };
  const Case cases[] = {
      {"elected on our tip; ucp is not printed", {"dup", "dup", "dup", "ucp"}, &elected, 2, 0,
       false, "old 0 gap 0 wq 0 nosig 0 badsig 0 hdr 0 dup 3", by + " T1"},
      {"floor: all refused", {"badsig"}, &floorBlock, 0, 0, true,
       "old 0 gap 0 wq 0 nosig 0 badsig 1 hdr 0 dup 0",
       "FLOOR (" + by + " T0): CBs arrived, all refused"},
      {"floor: none for our latest+1", {"old", "gap", "nosig"}, &floorBlock, 0, 0, true,
       "old 1 gap 1 wq 0 nosig 1 badsig 0 hdr 0 dup 0",
       "FLOOR (" + by + " T0): CBs arrived, none for our latest+1"},
      {"floor: another parent", {"hdr"}, &floorBlock, 0, 3, true,
       "old 0 gap 0 wq 0 nosig 0 badsig 0 hdr 1 dup 0",
       "FLOOR (" + by + " T0): all 3 counted CBs build on another parent — we are on another "
                        "branch"},
      {"hold: nothing at all", {"ucp"}, nullptr, 0, 0, true,
       "old 0 gap 0 wq 0 nosig 0 badsig 0 hdr 0 dup 0",
       "HOLD (no founders' H_1 held, no floor block): no CB arrived at all"},
      {"nothing elected, not a floor", {}, nullptr, 1, 1, false,
       "old 0 gap 0 wq 0 nosig 0 badsig 0 hdr 0 dup 0", ""},
  };
  brova::TestClock clock;
  service::RoundLogs logs(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    for (const std::string& f : c.fates) logs.noteFate(f);
    logs.logMaj(&tip, c.elected, c.onLatest, c.otherParent, c.floor, milliseconds(-1250));
    const auto lines = log.With("_MAJ_");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], brova::Sprintf("_MAJ_ H:42     in %d (on latest %d, other parent %d) | ",
                                       c.onLatest + c.otherParent, c.onLatest, c.otherParent) +
                            c.counts + " | " + c.what + " | net-local -1.250 s");
  }
  // Each line took its fates: the next starts from nothing.
  LogLines log;
  logs.logMaj(nullptr, nullptr, 0, 0, false, milliseconds(2));
  EXPECT_EQ(log.With("_MAJ_"),
            std::vector<std::string>{"_MAJ_ H:0      in 0 (on latest 0, other parent 0) | old 0 "
                                     "gap 0 wq 0 nosig 0 badsig 0 hdr 0 dup 0 |  | net-local "
                                     "+0.002 s"});
}

TEST(RoundLogs, SyncDoneLineAndTheAfterSyncHook) {
  servicetest::Home home;
  brova::TestClock clock;
  servicetest::Keys keys;
  auto s = servicetest::BuildQuiet(keys, /*full=*/true, &clock);
  ASSERT_TRUE(s);
  // The after-sync hook recruits: a queue member signs its own attendance of the labels on
  // the tip. The node is a registered full server, and the tip one whose label tip + 2 the
  // draw gives the node (a draw reads the registry ten heights below its own).
  orgtest::RegisterFull(*s, {s->NodeID()}, 20);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(orgtest::GrowUntil(
      *s, [&] { return orgtest::RowHolds(*s, s->GetLatestBlockHeight() + 2, s->NodeID()); }));
  const uint32_t kTip = s->GetLatestBlockHeight();
  {
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue.resize(3);
    s->chain->WorkerQueue[2].push_back({s->NodeID()});
  }
  // Whether the hook ran since the pool was last emptied: the own signature over tip.
  const auto recruited = [&] { return s->orgSigs.get(kTip, s->NodeID()).has_value(); };
  struct Case {
    const char* name;
    bool guarded;  // a guarded sync started 1.5 s before
    bool ok;
    uint32_t from, to;
    bool theirs, cache;
    std::string line;
    bool hook;
  };
  const Case cases[] = {
      {"failure", true, false, 5, 9, true, false,
       "_SYNC_ done failure from H_5 to H_9, theirs won, communication, in 1.500 s", false},
      {"success, tip hash unchanged", false, true, 5, 5, false, true,
       "_SYNC_ done success from H_5 to H_5, ours won, cache", false},
      {"their chain at the same height", true, true, 5, 5, true, false,
       "_SYNC_ done success from H_5 to H_5, theirs won, communication, in 1.500 s", false},
      {"their chain, another height", false, true, 5, 8, true, true,
       "_SYNC_ done success from H_5 to H_8, theirs won, cache", true},
      {"our chain moved up", true, true, 5, 8, false, false,
       "_SYNC_ done success from H_5 to H_8, ours won, communication, in 1.500 s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    s->orgSigs.prune(kTip + 100);
    ASSERT_FALSE(recruited());
    if (c.guarded) {
      s->roundLogs.syncStarted();
      clock.Advance(milliseconds(1500));
    }
    service::logSyncDone(*s, c.ok, c.from, c.to, c.theirs, c.cache);
    EXPECT_EQ(log.With("_SYNC_ done"), std::vector<std::string>{c.line});
    EXPECT_EQ(recruited(), c.hook);
  }
  // The start is taken by the first line: a second one shows no elapsed time.
  LogLines log;
  s->roundLogs.syncStarted();
  service::logSyncDone(*s, true, 1, 1, false, false);
  service::logSyncDone(*s, true, 1, 1, false, false);
  const auto lines = log.With("_SYNC_ done");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(", in 0.000 s"), std::string::npos);
  EXPECT_EQ(lines[1].find(", in"), std::string::npos);
  s->Stop();
}

TEST(RoundLogs, TheServiceLogsCountAndLogOnTheServiceClocks) {
  servicetest::Home home;
  brova::TestClock clock;
  servicetest::Keys keys;
  auto s = servicetest::Build(keys, /*full=*/true, &clock);
  ASSERT_TRUE(s);
  LogLines log;
  service::noteFate(*s, "gap");
  service::noteFate(*s, "gap");
  service::logMaj(*s, s->Latest(), nullptr, 0, 0, true);
  // No network-clock base yet: the network's now is the local one.
  EXPECT_EQ(log.With("_MAJ_"),
            std::vector<std::string>{brova::Sprintf(
                "_MAJ_ H:%-6d in 0 (on latest 0, other parent 0) | old 0 gap 2 wq 0 nosig 0 "
                "badsig 0 hdr 0 dup 0 | HOLD (no founders' H_1 held, no floor block): CBs "
                "arrived, none for our latest+1 | net-local +0.000 s",
                s->tipH() + 1)});
  s->Stop();
}

TEST(RoundLogs, TipHelpersWithoutALatestBlockAndWithOne) {
  servicetest::Home home;
  brova::TestClock clock;
  servicetest::Keys keys;
  auto s = servicetest::BuildQuiet(keys, /*full=*/true, &clock);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Latest());
  EXPECT_EQ(s->tipH(), s->Latest()->Head().Height);
  EXPECT_EQ(s->tipHash(), blockchain::BlockHash(*s->Latest()));
  EXPECT_NE(s->tipHash(), common::Hash{});
  // No latest block (as before the chain is loaded): height 0 and the zero hash.
  const blockchain::BlockPtr tip = s->Latest();
  blockchain::UpdateLatest(*s->chain, nullptr);
  EXPECT_EQ(s->tipH(), 0u);
  EXPECT_EQ(s->tipHash(), common::Hash{});
  blockchain::UpdateLatest(*s->chain, tip);
  EXPECT_EQ(s->tipHash(), blockchain::BlockHash(*tip));
  s->Stop();
}

}  // namespace
