// The store handle on real LMDB files: sharing by path, locking between processes, file
// modes, outside tools reading our files, crash safety and map growth.
#include "kv/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv/file_lock.h"
#include "kv/kv.h"
#include "testing/temp_dir.h"
#include "testing/outside_tool.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Named after these tests, so that a leftover folder tells whose it is.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("vimo-kv") {}
};

std::array<uint8_t, 4> BigEndian(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

std::string Text(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

std::shared_ptr<DB> MustOpen(const std::string& path, const Options& o = {}) {
  brova::Result<std::shared_ptr<DB>> db = Open(path, o);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  return db ? *db : nullptr;
}

brova::Error PutOne(DB& db, std::string_view bucket, std::string_view key, std::string_view value) {
  return db.Update([&](Tx& tx) -> brova::Error {
    brova::Result<Bucket> b = tx.CreateBucketIfNotExists(bucket);
    if (!b) return b.error();
    return b->Put(key, value);
  });
}

std::optional<std::string> GetOne(DB& db, std::string_view bucket, std::string_view key) {
  std::optional<std::string> out;
  brova::Error err = db.View([&](Tx& tx) -> brova::Error {
    if (auto b = tx.Bucket(bucket)) {
      if (auto v = b->Get(key)) out = Text(*v);
    }
    return {};
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}


TEST(KvOpen, SamePathSharesOneHandle) {
  TempDir dir;
  const std::string path = dir.path() + "/ch.db";
  std::shared_ptr<DB> a = MustOpen(path);
  std::shared_ptr<DB> b = MustOpen(dir.path() + "//./ch.db");
  std::shared_ptr<DB> c = MustOpen(dir.path() + "/x/../ch.db");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get(), c.get());
  EXPECT_EQ(a->Refs(), 3);
  EXPECT_EQ(a->Path(), path);

  ASSERT_FALSE(PutOne(*a, "blocks", "k", "v"));
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(b->Close());
  EXPECT_EQ(a->Refs(), 1);
  EXPECT_EQ(GetOne(*b, "blocks", "k"), "v") << "the file stays open for its last user";
  EXPECT_FALSE(a->Close());
  EXPECT_TRUE(brova::Is(a->View([](Tx&) { return brova::Error(); }), ErrDatabaseNotOpen));
  EXPECT_FALSE(a->Close()) << "closing a closed handle is no error";

  std::shared_ptr<DB> again = MustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_NE(again.get(), a.get());
  EXPECT_EQ(again->Refs(), 1);
  EXPECT_EQ(GetOne(*again, "blocks", "k"), "v");
  EXPECT_FALSE(again->Close());
}

TEST(KvOpen, FailedOpenRegistersNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/later/s.db";
  brova::Result<std::shared_ptr<DB>> first = Open(path);
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().Message().find("No such file or directory"), std::string::npos)
      << first.error().Message();

  fs::create_directories(dir.path() + "/later");
  std::shared_ptr<DB> db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Refs(), 1);
  EXPECT_FALSE(db->Close());
}

// A store file cut short while it was created (a killed process) never held a commit: it opens
// as a new store. Anything else that is not a store still fails.
TEST(KvOpen, AFileCutShortAtCreationOpensAsNew) {
  TempDir dir;
  const long page = ::sysconf(_SC_PAGESIZE);
  // The first of LMDB's two meta pages, cut off before the second: its magic after the
  // 16-byte page header.
  std::string one_meta_page(static_cast<size_t>(page), '\0');
  one_meta_page.replace(16, 4, std::string("\xde\xc0\xef\xbe", 4));
  const struct {
    const char* name;
    std::string content;
    bool opens;
  } cases[] = {
      {"zeros.db", std::string(static_cast<size_t>(page + 100), '\0'), true},
      {"one-meta-page.db", one_meta_page, true},
      {"all-zero-pages.db", std::string(static_cast<size_t>(4 * page), '\0'), true},
      {"short-garbage.db", std::string(28, 'x'), false},
      {"garbage.db", std::string(static_cast<size_t>(4 * page), 'x'), false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.content;
    brova::Result<std::shared_ptr<DB>> db = Open(path);
    ASSERT_EQ(db.has_value(), c.opens) << c.name;
    if (!db) continue;
    EXPECT_FALSE(PutOne(**db, "b", "k", "v")) << c.name;
    EXPECT_FALSE((*db)->Close());
  }
}

TEST(KvOpen, ReadOnly) {
  // With and without the reader table: the second reads without LMDB's lock file, which is
  // only sound while no process writes, so a writer elsewhere must be kept out meanwhile.
  for (const bool without_readers : {false, true}) {
    SCOPED_TRACE(without_readers ? "without readers" : "with readers");
    TempDir dir;
    const std::string path = dir.path() + "/ro.db";
    const Options ro{.read_only = true, .without_readers = without_readers};
    EXPECT_FALSE(Open(path, ro).has_value()) << "a missing file";

    std::shared_ptr<DB> w = MustOpen(path);
    ASSERT_FALSE(PutOne(*w, "b", "k", "v"));
    ASSERT_FALSE(w->Close());
    ASSERT_TRUE(fs::remove(path + "-lock"));

    std::shared_ptr<DB> r = MustOpen(path, ro);
    ASSERT_TRUE(r);
    EXPECT_EQ(fs::exists(path + "-lock"), !without_readers);
    EXPECT_EQ(GetOne(*r, "b", "k"), "v");
    EXPECT_TRUE(PutOne(*r, "b", "k", "w"));
    brova::Error in_view = r->View([](Tx& tx) -> brova::Error {
      EXPECT_FALSE(tx.Writable());
      auto b = tx.Bucket("b");
      if (!b) return brova::Error::New("no bucket");
      return b->Put("k", "w");
    });
    EXPECT_TRUE(brova::Is(in_view, ErrTxNotWritable));

    // Read-only openers share the file: a second process may read it too, and one that would
    // write waits until the readers are gone. The child takes the file lock itself: it
    // inherits this process's table of open files, which would hand it our handle.
    for (const bool read_only : {true, false}) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        brova::Result<FileLock> other = FileLock::Acquire(path, read_only, 0600, milliseconds(300));
        _exit(other.has_value() ? 0 : brova::Is(other.error(), ErrTimeout) ? 2 : 1);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), read_only ? 0 : 2) << (read_only ? "a reader" : "a writer");
    }
    EXPECT_FALSE(r->Close());
  }
}

TEST(KvOpen, CreatedFilesHaveTheGivenMode) {
  TempDir dir;
  const mode_t old = umask(022);
  for (uint32_t mode : {0600u, 0640u}) {
    const std::string path = dir.path() + "/m" + std::to_string(mode) + ".db";
    std::shared_ptr<DB> db = MustOpen(path, Options{.mode = mode});
    ASSERT_TRUE(db);
    for (const std::string& f : {path, path + "-lock"}) {
      struct stat st;
      ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, mode) << f;
    }
    EXPECT_FALSE(db->Close());
  }
  umask(old);
}

// mdb_stat and mdb_dump, which know nothing of this layer, read our buckets as named
// databases with plain keys and values.
TEST(KvOpen, OutsideToolsSeeTheBuckets) {
  const testutil::Tool mdb_stat = testutil::FindTool("mdb_stat");
  const testutil::Tool mdb_dump = testutil::FindTool("mdb_dump");
  VIMO_REQUIRE_TOOL(mdb_stat);
  VIMO_REQUIRE_TOOL(mdb_dump);
  TempDir dir;
  const std::string path = dir.path() + "/ch.db";
  std::shared_ptr<DB> db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Update([](Tx& tx) -> brova::Error {
    for (std::string_view name : {"blocks", "heights", "gone"}) {
      auto b = tx.CreateBucket(name);
      if (!b) return b.error();
      if (auto err = b->Put("key1", "value1")) return err;
    }
    auto inner = tx.Bucket("blocks")->CreateBucket("inner");
    if (!inner) return inner.error();
    return tx.DeleteBucket("gone");
  }));
  ASSERT_FALSE(db->Close());

  // A deleted bucket's emptied database goes at the next open.
  db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Close());

  const std::string stat = mdb_stat.Output("-n -a " + testutil::ShellQuote(path));
  EXPECT_NE(stat.find("Status of blocks\n"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Status of heights\n"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Status of blocks\x02inner\n"), std::string::npos) << stat;
  EXPECT_EQ(stat.find("Status of gone\n"), std::string::npos) << stat;

  const std::string dump = mdb_dump.Output("-n -p -s heights " + testutil::ShellQuote(path));
  EXPECT_NE(dump.find(" key1\n value1\n"), std::string::npos) << dump;
}

// While one process holds the store, another's open waits out its time-out and fails with
// "timeout"; the first keeps working all along, and once it closes the file the other opens.
TEST(KvOpen, SecondProcessTimesOut) {
  TempDir dir;
  const std::string path = dir.path() + "/ch.db";
  int go[2], result[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(result), 0);

  // Forked before the parent opens anything, so the child's registry is empty.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(go[1]);
    close(result[0]);
    char c;
    for (int round = 0; round < 2; ++round) {
      if (read(go[0], &c, 1) != 1) _exit(2);
      auto start = std::chrono::steady_clock::now();
      brova::Result<std::shared_ptr<DB>> db = Open(path, Options{.timeout = milliseconds(400)});
      auto waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
      // 'T': timed out after the whole wait; 'O': opened; anything else a failure.
      char r = 'X';
      if (!db && db.error().Is(ErrTimeout) && db.error().Message() == "timeout" &&
          waited >= milliseconds(400)) {
        r = 'T';
      } else if (db && GetOne(**db, "b", "k") == "v") {
        r = 'O';
        (void)(*db)->Close();  // the child exits next: only the answer counts
      }
      if (write(result[1], &r, 1) != 1) _exit(2);
    }
    _exit(0);
  }
  close(go[0]);
  close(result[1]);

  std::shared_ptr<DB> db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_FALSE(PutOne(*db, "b", "k", "v"));
  ASSERT_EQ(write(go[1], "1", 1), 1);
  // Writes go on while the other process waits.
  auto until = std::chrono::steady_clock::now() + milliseconds(250);
  int writes = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(PutOne(*db, "b", "n" + std::to_string(writes), "x"));
    ++writes;
  }
  char r = 0;
  ASSERT_EQ(read(result[0], &r, 1), 1);
  EXPECT_EQ(r, 'T');
  EXPECT_GT(writes, 0);
  EXPECT_EQ(GetOne(*db, "b", "n0"), "x");

  ASSERT_FALSE(db->Close());
  ASSERT_EQ(write(go[1], "2", 1), 1);
  ASSERT_EQ(read(result[0], &r, 1), 1);
  EXPECT_EQ(r, 'O') << "the lock must go with the last Close";
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(go[1]);
  close(result[0]);
}

// A child writes numbered records as fast as it can and is killed at a random moment; the
// file must always open again with every committed record whole.
TEST(KvOpen, KillDuringPutsNeverBreaksTheFile) {
  TempDir dir;
  const std::string path = dir.path() + "/crash.db";
  std::mt19937 rng(2024);
  uint32_t committed = 0;  // records known to be in the file
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = Open(path, Options{.timeout = milliseconds(2000), .initial_map_size = 1 << 20});
      if (!db) _exit(3);
      for (uint32_t i = committed;; ++i) {
        brova::Error err = (*db)->Update([&](Tx& tx) -> brova::Error {
          auto b = tx.CreateBucketIfNotExists("records");
          if (!b) return b.error();
          std::string value(500 + i % 1500, static_cast<char>('a' + i % 26));
          if (auto e = b->Put(BigEndian(i), value)) return e;
          return b->Put("last", BigEndian(i));
        });
        if (err) _exit(4);
      }
    }
    // Not a wait for anything: the kill must land at a random moment of the writes.
    std::this_thread::sleep_for(milliseconds(20 + rng() % 80));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    std::shared_ptr<DB> db = MustOpen(path);
    ASSERT_TRUE(db) << "round " << round;
    brova::Error err = db->View([&](Tx& tx) -> brova::Error {
      auto b = tx.Bucket("records");
      if (!b) return committed == 0 ? brova::Error() : brova::Error::New("records lost");
      auto last = b->Get("last");
      if (!last || last->size() != 4) return brova::Error::New("no last record");
      uint32_t n = uint32_t((*last)[0]) << 24 | uint32_t((*last)[1]) << 16 |
                   uint32_t((*last)[2]) << 8 | (*last)[3];
      if (n + 1 < committed) return brova::Error::New("committed records lost");
      for (uint32_t i = 0; i <= n; ++i) {
        auto v = b->Get(BigEndian(i));
        if (!v || v->size() != 500 + i % 1500 ||
            (*v)[v->size() - 1] != static_cast<uint8_t>('a' + i % 26)) {
          return brova::Error::New("record " + std::to_string(i) + " is damaged");
        }
      }
      auto stats = b->Stats();
      if (!stats || stats->KeyN != n + 2) return brova::Error::New("stray records");
      committed = n + 1;
      return {};
    });
    ASSERT_FALSE(err) << err.Message() << " in round " << round;
    ASSERT_FALSE(db->Close());
  }
  EXPECT_GT(committed, 0u);
}

// Writes far beyond the first map size succeed: the map grows under single big writes, many
// small ones, and writers and readers on several threads at once.
TEST(KvOpen, MapGrowsWhenFull) {
  TempDir dir;
  const std::string path = dir.path() + "/grow.db";
  constexpr size_t kInitial = 256 << 10;
  std::shared_ptr<DB> db = MustOpen(path, Options{.initial_map_size = kInitial});
  ASSERT_TRUE(db);
  const size_t first = db->MapSize();
  EXPECT_LE(first, size_t{1} << 20);

  const std::string big(1 << 20, 'x');  // 4 MiB in one transaction
  ASSERT_FALSE(db->Update([&](Tx& tx) -> brova::Error {
    auto b = tx.CreateBucket("big");
    if (!b) return b.error();
    for (uint32_t i = 0; i < 4; ++i) {
      if (auto err = b->Put(BigEndian(i), big)) return err;
    }
    return {};
  }));
  EXPECT_GT(db->MapSize(), first);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string value(8 << 10, static_cast<char>('a' + t));
      for (uint32_t i = 0; i < 150; ++i) {
        brova::Error err = db->Update([&](Tx& tx) -> brova::Error {
          auto b = tx.CreateBucketIfNotExists("w" + std::to_string(t));
          if (!b) return b.error();
          return b->Put(BigEndian(i), value);
        });
        if (err) ++failures;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        brova::Error err = db->View([&](Tx& tx) -> brova::Error {
          auto b = tx.Bucket("big");
          auto v = b ? b->Get(BigEndian(3)) : std::nullopt;
          if (!v || v->size() != big.size() || (*v)[12345] != 'x') {
            return brova::Error::New("big value unreadable");
          }
          return {};
        });
        if (err) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_FALSE(db->Close());

  db = MustOpen(path, Options{.initial_map_size = kInitial});
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->View([&](Tx& tx) -> brova::Error {
    for (int t = 0; t < 4; ++t) {
      auto b = tx.Bucket("w" + std::to_string(t));
      auto stats = b ? b->Stats() : brova::Result<BucketStats>(brova::Fail(brova::Error::New("no bucket")));
      if (!stats) return stats.error();
      if (stats->KeyN != 150) return brova::Error::New("lost writes");
    }
    return {};
  }));
  ASSERT_FALSE(db->Close());
}

// The map cannot grow under a transaction of the same thread: such a write fails with the
// store's error instead of waiting for itself.
TEST(KvOpen, FullMapInsideViewFailsInsteadOfHanging) {
  TempDir dir;
  std::shared_ptr<DB> db = MustOpen(dir.path() + "/nested.db", Options{.initial_map_size = 128 << 10});
  ASSERT_TRUE(db);
  const std::string big(1 << 20, 'y');
  auto write_big = [&](Tx& tx) -> brova::Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    return b->Put("k", big);
  };
  brova::Error inner;
  ASSERT_FALSE(db->View([&](Tx&) -> brova::Error {
    inner = db->Update(write_big);
    return {};
  }));
  ASSERT_TRUE(inner);
  EXPECT_NE(inner.Message().find("MDB_MAP_FULL"), std::string::npos) << inner.Message();
  EXPECT_FALSE(db->Update(write_big)) << "outside the View the map grows";
  EXPECT_EQ(GetOne(*db, "b", "k")->size(), big.size());
  ASSERT_FALSE(db->Close());
}

TEST(KvTx, UpdateCommitsOrRollsBack) {
  TempDir dir;
  std::shared_ptr<DB> db = MustOpen(dir.path() + "/tx.db");
  ASSERT_TRUE(db);
  ASSERT_FALSE(PutOne(*db, "b", "k", "v1"));
  const brova::Error stop = brova::Error::New("stop");
  brova::Error err = db->Update([&](Tx& tx) -> brova::Error {
    EXPECT_TRUE(tx.Writable());
    EXPECT_EQ(&tx.db(), db.get());
    if (auto e = tx.Bucket("b")->Put("k", "v2")) return e;
    if (auto b = tx.CreateBucket("new"); !b) return b.error();
    return stop;
  });
  EXPECT_TRUE(err.Same(stop));
  EXPECT_EQ(GetOne(*db, "b", "k"), "v1");
  ASSERT_FALSE(db->View([](Tx& tx) -> brova::Error {
    EXPECT_FALSE(tx.Bucket("new").has_value()) << "a rolled-back bucket";
    return {};
  }));
  // The rolled-back bucket's name is free for a later write.
  ASSERT_FALSE(db->Batch([](Tx& tx) -> brova::Error {
    auto b = tx.CreateBucket("new");
    return b ? b->Put("x", "y") : b.error();
  }));
  EXPECT_EQ(GetOne(*db, "new", "x"), "y");
  EXPECT_FALSE(db->Sync());
  ASSERT_FALSE(db->Close());
  EXPECT_TRUE(brova::Is(db->Sync(), ErrDatabaseNotOpen));
}

// A reader keeps its snapshot while writers commit, on other threads; buckets created after
// its start stay invisible to it.
TEST(KvTx, ReadersKeepTheirSnapshot) {
  TempDir dir;
  std::shared_ptr<DB> db = MustOpen(dir.path() + "/snap.db");
  ASSERT_TRUE(db);
  ASSERT_FALSE(PutOne(*db, "b", "k", "old"));
  std::atomic<int> stage{0};
  std::string seen_before, seen_after;
  bool new_bucket_seen = true;
  std::thread reader([&] {
    EXPECT_FALSE(db->View([&](Tx& tx) -> brova::Error {
      seen_before = Text(*tx.Bucket("b")->Get("k"));
      stage = 1;
      while (stage != 2) std::this_thread::yield();
      seen_after = Text(*tx.Bucket("b")->Get("k"));
      new_bucket_seen = tx.Bucket("later").has_value();
      return {};
    }));
  });
  while (stage != 1) std::this_thread::yield();
  ASSERT_FALSE(PutOne(*db, "b", "k", "new"));
  ASSERT_FALSE(PutOne(*db, "later", "k", "v"));
  stage = 2;
  reader.join();
  EXPECT_EQ(seen_before, "old");
  EXPECT_EQ(seen_after, "old");
  EXPECT_FALSE(new_bucket_seen);
  EXPECT_EQ(GetOne(*db, "b", "k"), "new");
  EXPECT_EQ(GetOne(*db, "later", "k"), "v");
  ASSERT_FALSE(db->Close());
}

// Readers that begin while buckets are being created always find every bucket committed
// before they began, with its contents.
TEST(KvTx, BucketsCreatedWhileReading) {
  TempDir dir;
  std::shared_ptr<DB> db = MustOpen(dir.path() + "/race.db");
  ASSERT_TRUE(db);
  constexpr int kBuckets = 200;
  std::atomic<int> committed{-1};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (committed.load() < kBuckets - 1) {
        const int upto = committed.load();  // read before the View begins
        brova::Error err = db->View([&](Tx& tx) -> brova::Error {
          for (int i = upto; i >= 0 && i > upto - 5; --i) {
            auto b = tx.Bucket("b" + std::to_string(i));
            auto v = b ? b->Get("k") : std::nullopt;
            if (!v || Text(*v) != std::to_string(i)) {
              return brova::Error::New("bucket " + std::to_string(i) + " not readable");
            }
          }
          return {};
        });
        if (err) ++failures;
      }
    });
  }
  for (int i = 0; i < kBuckets; ++i) {
    ASSERT_FALSE(PutOne(*db, "b" + std::to_string(i), "k", std::to_string(i)));
    committed = i;
  }
  for (auto& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_FALSE(db->Close());
}

TEST(KvTx, ADamagedPageIsAnErrorNotAMissingKey) {
  TempDir dir;
  const std::string path = dir.path() + "/damaged.db";
  std::shared_ptr<DB> db = MustOpen(path);
  ASSERT_TRUE(db);
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(PutOne(*db, "b", "k" + std::to_string(i), "v"));
  // Every page but the two meta pages loses its kind, under the open store.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = fs::file_size(path) / page;
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    for (size_t p = 2; p < pages; ++p) {
      f.seekp(static_cast<std::streamoff>(p * page + 10));
      f.write("\0\0", 2);
    }
  }
  bool found = true;
  brova::Error err = db->View([&](Tx& tx) -> brova::Error {
    std::optional<Bucket> b = tx.Bucket("b");
    found = b && b->Get("k1").has_value();
    return {};
  });
  EXPECT_FALSE(found);
  ASSERT_TRUE(err) << "the damage passed for a missing bucket";
  EXPECT_NE(err.Message().find("mdb_get: MDB_"), std::string::npos) << err.Message();
  EXPECT_TRUE(PutOne(*db, "b", "k", "v"));
  ASSERT_FALSE(db->Close());
}

}  // namespace
}  // namespace kv
