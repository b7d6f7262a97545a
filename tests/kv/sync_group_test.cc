// Grouped commits on real LMDB files: which commits join a group, the flush, a file closed
// before the flush, and a grouped write that fills the map.
#include "kv/sync_group.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kv/kv.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

brova::Error Put(DB& db, std::string_view key, std::string_view value) {
  return db.Update([&](Tx& tx) -> brova::Error {
    brova::Result<Bucket> b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    return b->Put(key, value);
  });
}

std::string Get(DB& db, std::string_view key) {
  std::string out;
  EXPECT_FALSE(db.View([&](Tx& tx) -> brova::Error {
    if (auto b = tx.Bucket("b")) {
      if (auto v = b->Get(key)) out.assign(reinterpret_cast<const char*>(v->data()), v->size());
    }
    return {};
  }));
  return out;
}

TEST(SyncGroup, JoinsOnlyTheCommitsInsideItsScopeOnItsThread) {
  testutil::TempDir dir("vimo-kv");
  brova::Result<std::shared_ptr<DB>> db = Open(dir.path() + "/a.db");
  ASSERT_TRUE(db);
  SyncGroup group;
  {
    SyncGroup::Scope scope(group);
    std::thread([&] { EXPECT_FALSE(Put(**db, "other", "thread")); }).join();
    EXPECT_TRUE(group.Empty()) << "another thread's commit joined";
    brova::Error failed = (*db)->Update([](Tx&) { return brova::Error::New("no"); });
    EXPECT_TRUE(failed);
    EXPECT_TRUE(group.Empty()) << "a rolled-back write joined";
    EXPECT_FALSE(Put(**db, "k", "v"));
    EXPECT_FALSE(group.Empty());
  }
  EXPECT_FALSE(group.Flush());
  EXPECT_TRUE(group.Empty());
  EXPECT_FALSE(Put(**db, "after", "scope"));
  EXPECT_TRUE(group.Empty()) << "a commit after the scope joined";
  EXPECT_EQ(Get(**db, "k"), "v");
  EXPECT_EQ(Get(**db, "other"), "thread");
}

TEST(SyncGroup, AFileClosedBeforeTheFlushKeepsItsCommits) {
  testutil::TempDir dir("vimo-kv");
  const std::string path = dir.path() + "/a.db";
  SyncGroup group;
  {
    brova::Result<std::shared_ptr<DB>> db = Open(path);
    ASSERT_TRUE(db);
    SyncGroup::Scope scope(group);
    EXPECT_FALSE(Put(**db, "k", "v"));
    EXPECT_FALSE((*db)->Close());
  }
  EXPECT_FALSE(group.Flush()) << "the closed file is passed over";
  brova::Result<std::shared_ptr<DB>> again = Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(Get(**again, "k"), "v");
}

// The map grows while the grouped write runs again: the group's hold on the file's writer
// must not keep the growth waiting, and the write lands once.
TEST(SyncGroup, AGroupedWriteThatFillsTheMapGrowsIt) {
  testutil::TempDir dir("vimo-kv");
  brova::Result<std::shared_ptr<DB>> db =
      Open(dir.path() + "/a.db", Options{.initial_map_size = 64 << 10});
  ASSERT_TRUE(db);
  const size_t before = (*db)->MapSize();
  SyncGroup group;
  const std::string big(1 << 20, 'x');
  {
    SyncGroup::Scope scope(group);
    EXPECT_FALSE(Put(**db, "big", big));
  }
  EXPECT_GT((*db)->MapSize(), before);
  EXPECT_FALSE(group.Empty());
  EXPECT_FALSE(group.Flush());
  EXPECT_EQ(Get(**db, "big"), big);
  // Outside the group, writes commit as before.
  EXPECT_FALSE(Put(**db, "k", "v"));
  EXPECT_EQ(Get(**db, "k"), "v");
}

}  // namespace
}  // namespace kv
