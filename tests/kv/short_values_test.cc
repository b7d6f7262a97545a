/*
 * Checks how noteKVShort counts per label and which of its calls reach the log. The log tests make
 * their calls in a forked child and read its output through a pipe, so the debug level set there
 * stays out of the test process. Counts last as long as the process, so each test uses labels of
 * its own.
 */
#include "kv/short_values.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brova/log/log.h"

namespace kv {
namespace {

TEST(KvShort, CountsPerLabel) {
  for (uint64_t i = 1; i <= 250; ++i) ASSERT_EQ(noteKVShort("count test a", 3, 4), i);
  EXPECT_EQ(noteKVShort("count test b", 7, 8), 1u) << "another label counts on its own";
  EXPECT_EQ(noteKVShort("count test a", 3, 4), 251u);
}

// The log lines a child process writes (both streams) while it reports `n` short values at
// the given debug level.
std::string LinesOfChild(int level, int n, const std::string& label) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    brova::log::SetDebugVisible(level);
    for (int i = 0; i < n; ++i) noteKVShort(label, 3, 4);
    noteKVShort(label + " other", 1, 8);
    fflush(stdout);
    fflush(stderr);
    // _exit skips the flushing of stdio that a normal exit does, hence the two fflush calls before
    // it.
    _exit(0);
  }
  // The parent must drop its copy of the write end: while a writer is open, read does not return 0
  // and the loop below would hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading: a child with more output than the pipe holds would block and
  // never exit.
  waitpid(pid, &status, 0);
  return out;
}

std::vector<std::string> Lines(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

TEST(KvShort, LogsTheFirstOfEveryHundred) {
  const std::string out = LinesOfChild(5, 250, "reindex key");
  // The colon keeps out the lines of "reindex key other".
  std::vector<std::string> lines = Lines(out, "_KVSHORT_ reindex key:");
  ASSERT_EQ(lines.size(), 3u) << out;
  // Of the 250 calls, numbers 1, 101 and 201 are logged; the next would be 301.
  const char* counts[] = {"(1 so far)", "(101 so far)", "(201 so far)"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(lines[i].find("_KVSHORT_ reindex key: value of 3 bytes, a number needs 4 — read as "
                            "not there " +
                            std::string(counts[i])),
              std::string::npos)
        << lines[i];
  }
  std::vector<std::string> other = Lines(out, "_KVSHORT_ reindex key other:");
  ASSERT_EQ(other.size(), 1u) << out;
  EXPECT_NE(other[0].find("value of 1 bytes, a number needs 8 — read as not there (1 so far)"),
            std::string::npos)
      << other[0];
}

TEST(KvShort, SilentBelowLevelFive) {
  EXPECT_EQ(LinesOfChild(4, 250, "countAt last").find("_KVSHORT_"), std::string::npos);
}

}  // namespace
}  // namespace kv
