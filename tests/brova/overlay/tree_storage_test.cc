/*
 * Drives the tree table through reservations, stored trees, timed removals and closing. Rosters
 * with random keys supply trees with distinct IDs, and byte-filled IDs stand in for reservations
 * that get no tree. The two time-out tests run on a clock moved by hand, and the removal test
 * waits for the expected number of waiters before it relies on the reaper's work. The other two
 * take time-outs too long to fall due while they run.
 */
#include "brova/overlay/tree_storage.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brova/base/clock.h"
#include "brova/base/ed25519.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/roster.h"
#include "brova/overlay/tree.h"

namespace {

using namespace std::chrono_literals;
using brova::TreeStorage;

// Keys are fresh random points on each call, so two rosters of equal size still differ, and so do
// the IDs of their trees. Members share one host and differ by port: n = 3 gives 7000 to 7002.
std::shared_ptr<brova::Roster> RosterOf(int n) {
  auto suite = brova::Ed25519Suite();
  std::vector<brova::Roster::Identity> list;
  for (int i = 0; i < n; ++i) {
    auto key = suite->BasePoint()->Mul(*suite->RandomScalar());
    auto addr = brova::network::NewAddress("tcp", "127.0.0.1:" + std::to_string(7000 + i));
    list.push_back(std::make_shared<brova::network::ServerIdentity>(
        brova::network::NewServerIdentity(key, addr)));
  }
  return brova::NewRoster(list);
}

brova::TreeID SomeID(uint8_t b) {
  brova::TreeID id;
  id.fill(b);
  return id;
}

TEST(TreeStorageTest, ReservationsAndStoredTrees) {
  TreeStorage store(10min);
  auto roster = RosterOf(3);
  auto tree = roster->GenerateBinaryTree();
  const brova::TreeID reserved = SomeID(1);

  store.Register(reserved);
  EXPECT_TRUE(store.IsRegistered(reserved));
  // A reservation is an entry without a tree: the ID counts as registered while Get still gives
  // null.
  EXPECT_EQ(store.Get(reserved), nullptr);
  store.Unregister(reserved);
  EXPECT_FALSE(store.IsRegistered(reserved));

  store.Set(tree);
  store.Register(reserved);
  EXPECT_EQ(store.Get(tree->ID), tree);
  EXPECT_EQ(store.GetRoster(roster->ID), roster);  // the reservation is passed over
  EXPECT_EQ(store.GetRoster(brova::RosterID()), nullptr);
  store.Unregister(tree->ID);  // a stored tree stays
  EXPECT_EQ(store.Get(tree->ID), tree);

  // Reserve refuses an ID that already has an entry, be it a tree or a reservation, and takes a
  // free one.
  EXPECT_FALSE(store.Reserve(tree->ID));
  EXPECT_FALSE(store.Reserve(reserved));
  EXPECT_TRUE(store.Reserve(SomeID(2)));
}

TEST(TreeStorageTest, RemovalWaitsForTheTimeOutUnlessRefreshed) {
  brova::TestClock clock;
  TreeStorage store(150ms, brova::overlay_limits::kMaxTreeReservations, clock);
  auto kept = RosterOf(2)->GenerateBinaryTree();
  auto dropped = RosterOf(3)->GenerateBinaryTree();
  store.Set(kept);
  store.Set(dropped);

  store.Remove(kept->ID);
  clock.Advance(50ms);
  store.Remove(dropped->ID);
  store.Remove(dropped->ID);  // already scheduled: no second removal
  EXPECT_EQ(store.ScheduledRemovals(), 2u);
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the reaper waits for the first removal
  EXPECT_EQ(store.getAndRefresh(kept->ID), kept);
  EXPECT_EQ(store.ScheduledRemovals(), 1u);

  // Just before the time-out nothing goes; at it, the tree does.
  clock.Advance(149ms);
  // The removal of dropped was scheduled at 50ms and falls due at 200ms. The clock now reads 50 +
  // 149 = 199ms, so the tree must still be there.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_NE(store.Get(dropped->ID), nullptr);
  clock.Advance(1ms);
  ASSERT_TRUE(clock.AwaitWaiters(0));  // done, and nothing more to wait for
  // Get gives null for a bare reservation as well, so IsRegistered is what shows that no entry is
  // left.
  EXPECT_FALSE(store.IsRegistered(dropped->ID));
  EXPECT_EQ(store.ScheduledRemovals(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(store.Get(kept->ID), kept);  // its removal was cancelled

  // Storing again also cancels.
  store.Remove(kept->ID);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  store.Set(kept);
  ASSERT_TRUE(clock.AwaitWaiters(0));
  clock.Advance(1h);
  EXPECT_EQ(store.Get(kept->ID), kept);
  EXPECT_EQ(store.ScheduledRemovals(), 0u);
}

TEST(TreeStorageTest, ReservationsExpireAndAreBounded) {
  brova::TestClock clock;
  TreeStorage store(100ms, 2, clock);
  store.Register(SomeID(1));
  store.Register(SomeID(2));
  store.Register(SomeID(3));  // full: the oldest goes
  EXPECT_FALSE(store.IsRegistered(SomeID(1)));
  EXPECT_TRUE(store.IsRegistered(SomeID(2)));
  EXPECT_TRUE(store.IsRegistered(SomeID(3)));
  clock.Advance(99ms);
  EXPECT_TRUE(store.IsRegistered(SomeID(2)));
  clock.Advance(1ms);
  EXPECT_FALSE(store.IsRegistered(SomeID(2)));  // no answer came in time
  // Reserve would refuse an ID still held, so success means this reservation ran out at 100ms too.
  EXPECT_TRUE(store.Reserve(SomeID(3)));
}

TEST(TreeStorageTest, CloseEndsScheduledRemovalsAndKeepsTheTable) {
  TreeStorage store(1h);
  auto tree = RosterOf(2)->GenerateBinaryTree();
  store.Set(tree);
  store.Remove(tree->ID);
  ASSERT_EQ(store.ScheduledRemovals(), 1u);
  store.Close();  // does not wait for the hour: a hang would end the test
  EXPECT_EQ(store.ScheduledRemovals(), 0u);
  EXPECT_EQ(store.Get(tree->ID), tree);
  store.Remove(tree->ID);  // after Close: nothing
  EXPECT_EQ(store.ScheduledRemovals(), 0u);
  store.Close();
}

}  // namespace
