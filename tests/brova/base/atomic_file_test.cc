#include "brova/base/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace brova {
namespace {

namespace fs = std::filesystem;

// Named after these tests, so that a leftover folder tells whose it is.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("vimo-atomic") {}
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AtomicFile, WritesExactModeWhateverTheUmask) {
  TempDir dir;
  const mode_t old = umask(077);
  for (uint32_t mode : {0600u, 0644u, 0640u}) {
    std::string path = dir.path() + "/f" + std::to_string(mode);
    ASSERT_FALSE(WriteFileAtomic(path, std::string_view("secret"), mode));
    EXPECT_EQ(ReadFile(path), "secret");
    EXPECT_EQ(ModeOf(path), mode) << std::oct << mode;
  }
  umask(old);
}

TEST(AtomicFile, ReplacesAndLeavesNoTemporaries) {
  TempDir dir;
  const std::string path = dir.path() + "/key";
  ASSERT_FALSE(WriteFileAtomic(path, std::string_view("first, longer content"), 0600));
  const std::vector<uint8_t> bytes{0, 1, 2, 255};
  ASSERT_FALSE(WriteFileAtomic(path, bytes, 0600));
  EXPECT_EQ(ReadFile(path), std::string("\x00\x01\x02\xff", 4));
  ASSERT_FALSE(WriteFileAtomic(path, std::string_view(""), 0600));
  EXPECT_EQ(ReadFile(path), "");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "key");
  }
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, MissingFolderIsAnError) {
  TempDir dir;
  const std::string path = dir.path() + "/no/such/key";
  Error err = WriteFileAtomic(path, std::string_view("x"), 0600);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(dir.path() + "/no/such"), std::string::npos) << err.Message();
  EXPECT_FALSE(fs::exists(path));
}

TEST(PathError, Form) {
  EXPECT_EQ(PathError("mkdir", "/a/b", ENOENT).Message(), "mkdir /a/b: No such file or directory");
}

// A child rewrites the file as fast as it can with two contents of different sizes and is
// killed at a random moment: the file must always be exactly one of them.
TEST(AtomicFile, KillDuringWritesNeverTearsTheFile) {
  TempDir dir;
  const std::string path = dir.path() + "/state";
  const std::string a(64 * 1024, 'a');
  const std::string b(100 * 1024 + 7, 'b');
  ASSERT_FALSE(WriteFileAtomic(path, a, 0600));
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (uint64_t i = 0;; ++i) {
        if (WriteFileAtomic(path, (i % 2) ? b : a, 0600)) _exit(3);
      }
    }
    // Not an order between tasks: a random point of the writer's loop to kill it at.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
    std::string got = ReadFile(path);
    ASSERT_TRUE(got == a || got == b) << "torn file of " << got.size() << " bytes in round "
                                      << round;
    EXPECT_EQ(ModeOf(path), 0600u);
  }
}

}  // namespace
}  // namespace brova
