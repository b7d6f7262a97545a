// The local state database on a real LMDB file: JSON values in buckets, durable commits, and
// the node going on whatever happens to the file.
#include "service/base/local_db.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brova/base/clock.h"
#include "brova/base/fields.h"
#include "brova/base/format.h"
#include "kv/env.h"
#include "testing/log_capture.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using service::LocalDB;

struct OwnWallet {
  int64_t Bal = 0;
  uint64_t Paid = 0;
  uint32_t H = 0;
  BROVA_RECORD(OwnWallet, "service.OwnWallet",
               BROVA_FIELD(Bal, "bal"),
               BROVA_FIELD(Paid, "paid"),
               BROVA_FIELD(H, "h"));
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

class LocalDBTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.path() + "/local.db"; }
  testutil::TempDir dir_{"vimo-localdb"};
  brova::TestClock clock_;
};

TEST_F(LocalDBTest, StoresJSONInBucketsThatOutsideToolsRead) {
  {
    LocalDB db(Path(), clock_);
    EXPECT_FALSE(fs::exists(Path())) << "nothing is opened before the first use";
    OwnWallet w{-5, 12, 7};
    EXPECT_TRUE(db.ldPut("ownwallet", "did1", w));
    EXPECT_TRUE(db.ldPut("ownlast", "msg-1", int64_t{1'735'689'600}));
    OwnWallet got;
    ASSERT_TRUE(db.ldGet("ownwallet", "did1", got));
    EXPECT_EQ(got.Bal, -5);
    EXPECT_EQ(got.Paid, 12u);
    EXPECT_EQ(got.H, 7u);
  }
  for (const std::string& f : {Path(), Path() + "-lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  const std::optional<std::string> dump =
      testutil::CommandOutput("mdb_dump -n -p -s ownwallet " + Path());
  ASSERT_TRUE(dump) << "mdb_dump failed";
  EXPECT_NE(dump->find("\n did1\n {\"bal\":-5,\"paid\":12,\"h\":7}\n"), std::string::npos) << *dump;
  // Reopened, the values are there.
  LocalDB again(Path(), clock_);
  int64_t at = 0;
  EXPECT_TRUE(again.ldGet("ownlast", "msg-1", at));
  EXPECT_EQ(at, 1'735'689'600);
}

TEST_F(LocalDBTest, ReadsAnswerNotFoundForWhatIsMissingOrDoesNotFit) {
  LocalDB db(Path(), clock_);
  OwnWallet w{1, 2, 3};
  EXPECT_FALSE(db.ldGet("ownwallet", "x", w));  // no bucket
  ASSERT_TRUE(db.ldPut("ownwallet", "a", w));
  EXPECT_FALSE(db.ldGet("ownwallet", "b", w));  // no key
  ASSERT_TRUE(db.PutJSON("ownwallet", "text", "\"just a text\""));
  ASSERT_TRUE(db.PutJSON("ownwallet", "junk", "{not json"));
  OwnWallet out{9, 9, 9};
  EXPECT_FALSE(db.ldGet("ownwallet", "text", out));
  EXPECT_FALSE(db.ldGet("ownwallet", "junk", out));
  EXPECT_EQ(out.Bal, 9);  // left as it was
  std::string s;
  EXPECT_TRUE(db.ldGet("ownwallet", "text", s));
  EXPECT_EQ(s, "just a text");

  db.ldDel("ownwallet", "a");
  EXPECT_FALSE(db.ldGet("ownwallet", "a", out));
  db.ldDel("nobucket", "a");  // nothing to do
  EXPECT_TRUE(db.ldGet("ownwallet", "text", s));
}

TEST_F(LocalDBTest, EachWalksInKeyOrderAndDeletesWhatKeepRefuses) {
  LocalDB db(Path(), clock_);
  for (const char* k : {"c", "a", "d", "b"}) ASSERT_TRUE(db.ldPut("rotgap", k, std::string(k)));
  std::vector<std::string> seen;
  db.ldEach("rotgap", [&](std::string_view key, kv::ByteView value) {
    seen.emplace_back(key);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data()), value.size()),
              "\"" + std::string(key) + "\"");
    return key == "b" || key == "d";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
  std::string v;
  EXPECT_FALSE(db.ldGet("rotgap", "a", v));
  EXPECT_TRUE(db.ldGet("rotgap", "b", v));
  EXPECT_FALSE(db.ldGet("rotgap", "c", v));

  // Refusing every entry leaves the bucket empty but present.
  db.ldEach("rotgap", [](std::string_view, kv::ByteView) { return false; });
  const std::optional<std::string> stat = testutil::CommandOutput("mdb_stat -n -s rotgap " + Path());
  ASSERT_TRUE(stat) << "mdb_stat: no bucket rotgap";
  EXPECT_NE(stat->find("Entries: 0"), std::string::npos) << *stat;

  int calls = 0;
  db.ldEach("nobucket", [&](std::string_view, kv::ByteView) { return ++calls, false; });
  EXPECT_EQ(calls, 0);
}

TEST_F(LocalDBTest, ADamagedFileIsSetAsideAndAFreshOneMadeInTheSameCall) {
  testutil::Capture log(5);
  const std::string junk = RandomBytes(8192, 7);
  WriteAll(Path(), junk);
  LocalDB db(Path(), clock_);
  EXPECT_TRUE(db.ldPut("qrc", "did", std::string("card")));
  const std::string aside = Path() + ".corrupt-1735689600";
  EXPECT_EQ(ReadAll(aside), junk);
  std::string v;
  EXPECT_TRUE(db.ldGet("qrc", "did", v));
  const std::vector<std::string> lines = log.At();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[LOCALDB] " + Path() + " is corrupt (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(") — moved to " + aside + ", the next use starts a fresh one"))
      << lines[0];
}

TEST_F(LocalDBTest, AStoreThatPanicsIsDroppedAndItsFileSetAside) {
  testutil::Capture log(5);
  LocalDB db(Path(), clock_);
  ASSERT_TRUE(db.ldPut("told", "t1", std::string("kept aside")));
  clock_.Advance(std::chrono::seconds(5));
  db.ldEach("told", [](std::string_view, kv::ByteView) -> bool {
    throw std::runtime_error("keep blew up");
  });
  const std::string aside = Path() + ".corrupt-1735689605";
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_TRUE(Contains(log.At(), "[LOCALDB] " + Path() + " is corrupt (store " + Path() +
                                     " panicked: keep blew up) — moved to " + aside));
  // The next use starts a fresh file; the old one keeps its data.
  std::string v;
  EXPECT_FALSE(db.ldGet("told", "t1", v));
  EXPECT_TRUE(db.ldPut("told", "t2", std::string("fresh")));
  LocalDB old(aside, clock_);
  EXPECT_TRUE(old.ldGet("told", "t1", v));
  EXPECT_EQ(v, "kept aside");
}

TEST_F(LocalDBTest, PagesDamagedWhileOpenSetTheFileAside) {
  testutil::Capture log(5);
  LocalDB db(Path(), clock_);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(db.ldPut("colqmute", brova::Sprintf("node-%03d", i), std::string(300, 'x')));
  }
  // Under the open store, every page but the two meta pages loses its kind (the flags of its
  // header): the store reports the damage at the next use. Noise in the pages would rather
  // crash the process: the store follows what it reads.
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t pages = fs::file_size(Path()) / static_cast<size_t>(page);
  ASSERT_GT(pages, 4u);
  {
    std::fstream f(Path(), std::ios::binary | std::ios::in | std::ios::out);
    for (size_t p = 2; p < pages; ++p) {
      f.seekp(static_cast<std::streamoff>(p * static_cast<size_t>(page) + 10));
      f.write("\0\0", 2);
    }
  }
  EXPECT_FALSE(db.ldPut("colqmute", "node-new", std::string("y")));
  const std::string aside = Path() + ".corrupt-1735689600";
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_TRUE(Contains(log.At(), "[LOCALDB] " + Path() + " is corrupt (")) << ::testing::PrintToString(log.At());
  std::string v;
  EXPECT_FALSE(db.ldGet("colqmute", "node-001", v));  // a fresh file
  EXPECT_TRUE(db.ldPut("colqmute", "node-new", std::string("y")));

  // A read finds damage too.
  fs::remove(aside);
  for (size_t p = 0; p < 4; ++p) db.ldPut("colqmute", brova::Sprintf("more-%d", p), std::string(300, 'z'));
  const size_t now = fs::file_size(Path()) / static_cast<size_t>(page);
  {
    std::fstream f(Path(), std::ios::binary | std::ios::in | std::ios::out);
    for (size_t p = 2; p < now; ++p) {
      f.seekp(static_cast<std::streamoff>(p * static_cast<size_t>(page) + 10));
      f.write("\0\0", 2);
    }
  }
  EXPECT_FALSE(db.ldGet("colqmute", "more-1", v));
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_TRUE(db.ldPut("colqmute", "node-new", std::string("y")));
}

TEST(LocalDBDamage, TellsDamageFromOtherStoreErrors) {
  EXPECT_TRUE(service::IsDamage(kv::MdbError("mdb_put", MDB_CORRUPTED)));
  EXPECT_TRUE(service::IsDamage(kv::MdbError("mdb_get", MDB_PAGE_NOTFOUND)));
  EXPECT_TRUE(service::IsDamage(kv::MdbError("mdb_env_open x", MDB_INVALID)));
  EXPECT_TRUE(service::IsDamage(kv::MdbError("mdb_get", MDB_BAD_TXN)));
  EXPECT_TRUE(service::IsDamage(
      brova::Errorf("put: %w", kv::MdbError("mdb_txn_commit", MDB_CORRUPTED))));
  EXPECT_FALSE(service::IsDamage(kv::MdbError("mdb_put", MDB_MAP_FULL)));
  EXPECT_FALSE(service::IsDamage(kv::ErrTimeout));
  EXPECT_FALSE(service::IsDamage(brova::Error()));
}

TEST_F(LocalDBTest, AnUnusableFolderMakesWritesNothingAndReadsNotFound) {
  testutil::Capture log(5);
  const std::string file = dir_.path() + "/not-a-folder";
  WriteAll(file, "x");
  LocalDB db(file + "/local.db", clock_);
  EXPECT_FALSE(db.ldPut("ownwallet", "k", std::string("v")));
  std::string v;
  EXPECT_FALSE(db.ldGet("ownwallet", "k", v));
  db.ldDel("ownwallet", "k");
  db.ldEach("ownwallet", [](std::string_view, kv::ByteView) { return false; });
  EXPECT_EQ(db.localDB(), nullptr);
  // Each use tries again.
  const std::vector<std::string> lines = log.At();
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& l : lines) {
    EXPECT_TRUE(l.starts_with("[LOCALDB] " + file + "/local.db is corrupt (")) << l;
    EXPECT_TRUE(l.ends_with("but cannot be moved aside: rename " + file + "/local.db " + file +
                            "/local.db.corrupt-1735689600: Not a directory — running without it"))
        << l;
  }
}

// A child that holds an flock on `path` until it is killed; its whole group goes with it.
pid_t HoldLock(const std::string& path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(ready[1], STDOUT_FILENO);
    close(ready[0]);
    execlp("flock", "flock", path.c_str(), "sh", "-c", "echo locked; exec sleep 600",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  char buf[16] = {};
  const ssize_t n = read(ready[0], buf, sizeof buf);
  close(ready[0]);
  if (n <= 0) return -1;
  return pid;
}

TEST_F(LocalDBTest, AFileHeldByAnotherProcessIsLeftAloneAndTheNodeGoesOn) {
  testutil::Capture log(5);
  {
    LocalDB first(Path(), clock_);
    ASSERT_TRUE(first.ldPut("ownlast", "m", int64_t{1}));
  }
  const pid_t holder = HoldLock(Path());
  ASSERT_GT(holder, 0) << "flock did not start";
  LocalDB db(Path(), clock_);
  const auto start = std::chrono::steady_clock::now();
  int64_t v = 0;
  EXPECT_FALSE(db.ldGet("ownlast", "m", v));
  const auto waited = std::chrono::steady_clock::now() - start;
  kill(-holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(log.At(), std::vector<std::string>{"[LOCALDB] " + Path() +
                                               " is held by another process: timeout — running "
                                               "without it"});
  EXPECT_FALSE(fs::exists(Path() + ".corrupt-1735689600"));
  // Once it is let go, the next use opens it, data intact.
  EXPECT_TRUE(db.ldGet("ownlast", "m", v));
  EXPECT_EQ(v, 1);
}

TEST_F(LocalDBTest, AValueStoredIsNeverLostToAKill) {
  std::mt19937 rng(22);
  int64_t confirmed = 0;  // every key below this was reported stored
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(acks[0]);
      LocalDB db(Path());
      for (int64_t i = confirmed;; ++i) {
        if (!db.ldPut("ownlast", brova::Sprintf("cmd-%08d", i), i)) _exit(3);
        if (write(acks[1], &i, sizeof i) != sizeof i) _exit(4);
      }
    }
    close(acks[1]);
    const int want = 5 + static_cast<int>(rng() % 40);
    int64_t last = -1;
    for (int got = 0; got < want; ++got) {
      ASSERT_EQ(read(acks[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    LocalDB check(Path());
    for (int64_t i = 0; i <= last; ++i) {
      int64_t v = -1;
      ASSERT_TRUE(check.ldGet("ownlast", brova::Sprintf("cmd-%08d", i), v)) << i;
      ASSERT_EQ(v, i);
    }
    confirmed = last + 1;
  }
}

}  // namespace
