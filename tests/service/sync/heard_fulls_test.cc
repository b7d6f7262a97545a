// The full servers heard ahead: which clock blocks are noted, the order of aheadOf, and the
// pruning by height and by count.
#include "service/sync/heard_fulls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "service/service_test_util.h"

namespace {

using service::AddrEntry;
using service::HeardFulls;

std::vector<std::string> IDs(const std::vector<AddrEntry>& list) {
  std::vector<std::string> out;
  for (const AddrEntry& e : list) out.push_back(e.NodeID);
  return out;
}

std::string Addr(const std::string& id) { return id + ".example:17939"; }

TEST(HeardFulls, AheadOfSortsHighestFirstAndDropsEntriesTooFarBelowTheTop) {
  HeardFulls heard;
  heard.note("a", Addr("a"), 100);
  heard.note("b", Addr("b"), 105);
  heard.note("c", Addr("c"), 103);
  heard.note("d", Addr("d"), 105);
  const std::vector<AddrEntry> all = heard.aheadOf(0);
  EXPECT_EQ(IDs(all), (std::vector<std::string>{"b", "d", "c", "a"}));
  EXPECT_EQ(all[0].IP_Port, Addr("b"));
  EXPECT_EQ(IDs(heard.aheadOf(104)), (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(heard.aheadOf(106).empty());

  // A later clock block of a sender replaces its height, even a lower one.
  heard.note("b", Addr("b"), 101);
  EXPECT_EQ(IDs(heard.aheadOf(0)), (std::vector<std::string>{"d", "c", "b", "a"}));

  // A top of 110: "a" (100) lies exactly 10 below and stays; at 111 it goes.
  heard.note("e", Addr("e"), 110);
  EXPECT_EQ(heard.size(), 5u);
  heard.note("e", Addr("e"), 111);
  EXPECT_EQ(IDs(heard.aheadOf(0)), (std::vector<std::string>{"e", "d", "c", "b"}));
}

TEST(HeardFulls, MoreThan64EntriesLoseTheLowestOnesButNeverTheTop) {
  HeardFulls heard;
  for (int i = 0; i < 60; ++i) heard.note("t" + std::to_string(i), "x:1", 50);
  for (uint32_t h : {45u, 46u, 47u, 48u}) heard.note("h" + std::to_string(h), "x:1", h);
  EXPECT_EQ(heard.size(), 64u);
  // A 65th entry: the lowest goes.
  heard.note("h49", "x:1", 49);
  EXPECT_EQ(heard.size(), 64u);
  EXPECT_EQ(IDs(heard.aheadOf(0)).back(), "h46");
  // Five more at the top: the four below it go one by one, then 65 at the top all stay.
  for (int i = 60; i < 65; ++i) heard.note("t" + std::to_string(i), "x:1", 50);
  EXPECT_EQ(heard.size(), 65u);
  EXPECT_EQ(heard.aheadOf(50).size(), 65u);
}

TEST(HeardFulls, NoteAheadTakesOnlyFullClockBlocksWithAnAddressAndABlock) {
  servicetest::Home home;
  servicetest::Keys keys;
  auto s = servicetest::Build(keys, /*full=*/true);
  ASSERT_TRUE(s);
  const auto make = [](const std::string& id, bool full, std::string addr, bool block) {
    blockchain::ClockBlock cb;
    cb.Header->NodeID = id;
    cb.Header->IsFull = full;
    cb.Header->Address = std::move(addr);
    cb.Header->Height = 7;
    if (block) {
      cb.NewBlock = std::make_shared<blockchain::Block>();
      cb.NewBlock->Header->Height = 7;
    }
    return cb;
  };
  struct Case {
    const char* name;
    blockchain::ClockBlock cb;
    bool noted;
  };
  const Case cases[] = {
      {"full with address and block", make("ok", true, "1.2.3.4:17939", true), true},
      {"not full", make("client", false, "1.2.3.4:17939", true), false},
      {"no address", make("quiet", true, "", true), false},
      {"no block", make("bare", true, "1.2.3.4:17939", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::noteAhead(*s, c.cb);
    const std::vector<std::string> ids = IDs(service::aheadOf(*s, 7));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), c.cb.Header->NodeID), c.noted ? 1 : 0);
  }
  ASSERT_EQ(service::aheadOf(*s, 7).size(), 1u);
  EXPECT_EQ(service::aheadOf(*s, 7)[0].IP_Port, "1.2.3.4:17939");
  s->Stop();
}

}  // namespace
