// The display switches and their watcher as the program runs them: income_on and block_on
// on a real terminal (tmux), the watched files written by the test, the network time from
// the stand-in node, the lock taken by an outside probe (python3's fcntl.lockf).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "app/process_glue.h"
#include "testing/outside_tool.h"
#include "testing/tmux_session.h"
#include "views_fixture.h"

namespace {

using namespace std::chrono_literals;
using viewtest::ReadFile;

class Watchers : public viewtest::Views {
 protected:
  std::string Path(const std::string& name) const { return home_.path() + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  void Append(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::app) << text;
  }
  // Waits until `pred` holds; false after `timeout`.
  template <class Pred>
  static bool Until(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
  // Whether a watcher of the kind runs: the kernel names a holder of its lock.
  bool Watching(const std::string& kind) const {
    return app::lockHolder(Path("WATCH_" + kind)).has_value();
  }
  // A pane that starts `vimo <command>` once the test has its output piped to the log.
  std::string Script(const std::string& command) const {
    return "while [ ! -e " + Path("go") + " ]; do sleep 0.05; done; " + VimoCommand("TZ=UTC") +
           " " + command + "; echo \"status $?\"; exec sleep 600";
  }
  std::string Log() const { return ReadFile(Path("pane.log")); }
};

TEST_F(Watchers, IncomeOnATerminal) {
  VIMO_REQUIRE_TOOL(testutil::FindTool("tmux"));
  const testutil::Tool python = testutil::FindPython({"fcntl"});
  VIMO_REQUIRE_TOOL(python);
  Write("income.txt", "H_3 +1.00000000 from before\n");
  testutil::TmuxSession term(Script("income_on"));
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.PipeTo(Path("pane.log")));
  Write("go", "");
  ASSERT_TRUE(term.WaitFor("status 0"));
  ASSERT_TRUE(Until([&] { return Watching("income"); }));
  EXPECT_TRUE(std::filesystem::exists(Path("INCOME_ON")));
  EXPECT_EQ(ReadFile(Path("WATCH_income")), std::to_string(*app::lockHolder(Path("WATCH_income"))));

  // A line appended is shown after a bell, within about a second; the older ones never.
  Append("income.txt", "H_4 +2.00000000 from ab12_9f3c\n");
  EXPECT_TRUE(Until([&] { return Log().find("\aH_4 +2.00000000 from ab12_9f3c\r\n") != std::string::npos; }, 3s))
      << Log();
  // A line without its line feed waits for it; a terminal escape in it does not get through.
  Append("income.txt", "H_5 +3.0 \x1b]0;owned\x07");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Log().find("H_5"), std::string::npos) << Log();
  Append("income.txt", "from cd34_0001\n");
  EXPECT_TRUE(Until([&] { return Log().find("\aH_5 +3.0 from cd34_0001\r\n") != std::string::npos; }, 3s))
      << Log();
  // A shorter replacement is shown from its start.
  Write("income.txt", "H_9 +4.0\n");
  EXPECT_TRUE(Until([&] { return Log().find("\aH_9 +4.0\r\n") != std::string::npos; }, 3s)) << Log();
  EXPECT_EQ(Log().find("from before"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("owned"), std::string::npos) << Log();

  // income_off ends the watcher within about a second: an outside probe then takes the lock.
  EXPECT_EQ(Vimo("income_off").out, "");
  EXPECT_FALSE(std::filesystem::exists(Path("INCOME_ON")));
  EXPECT_FALSE(Watching("income"));
  const testutil::ToolRun probe = python.Run(
      "-c " + testutil::ShellQuote("import fcntl, os, sys\n"
                                   "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                                   "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
                                   "print('locked')\n") +
      " " + testutil::ShellQuote(Path("WATCH_income")));
  EXPECT_EQ(probe.out, "locked\n") << probe;
}

TEST_F(Watchers, BlockOnATerminal) {
  VIMO_REQUIRE_TOOL(testutil::FindTool("tmux"));
  // 2026/12/18 07:05:39 UTC: before the first block's stamp + 61 s.
  api::CNTPReply early;
  early.Ns = 1797577539'000000000;
  node_.Answer<api::CNTPRequest>(early);
  Write("latest.txt", "H_4  2026/12/18 07:04:09  Sig by ab12_9f3c\n");
  testutil::TmuxSession term(Script("block_on"));
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.PipeTo(Path("pane.log")));
  Write("go", "");
  ASSERT_TRUE(term.WaitFor("status 0"));
  ASSERT_TRUE(Until([&] { return Watching("block"); }));
  EXPECT_TRUE(std::filesystem::exists(Path("BLOCK_ON")));

  // The line already there is not shown; a new one once, an empty file never.
  Write("latest.txt", "");
  std::this_thread::sleep_for(1500ms);
  Write("latest.txt", "H_5  2026/12/18 07:05:09  Sig by ab12_9f3c\n");
  ASSERT_TRUE(Until([&] { return Log().find("H_5  2026/12/18 07:05:09  Sig by ab12_9f3c\r\n") != std::string::npos; }, 3s))
      << Log();
  EXPECT_EQ(Log().find("H_4"), std::string::npos) << Log();
  // Not read again before the network time passes 07:06:10.
  Write("latest.txt", "H_6  2026/12/18 07:06:09  Sig by cd34_0001\n");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Log().find("H_6"), std::string::npos) << Log();
  api::CNTPReply later;
  later.Ns = 1797577571'000000000;  // 07:06:11
  node_.Answer<api::CNTPRequest>(later);
  EXPECT_TRUE(Until([&] { return Log().find("H_6  2026/12/18 07:06:09  Sig by cd34_0001\r\n") != std::string::npos; }, 3s))
      << Log();
  EXPECT_FALSE(node_.Received().empty());
  // A line of fewer than three fields is shown and the file read again each second.
  later.Ns = 1797577700'000000000;
  node_.Answer<api::CNTPRequest>(later);
  Write("latest.txt", "H_7 short\n");
  EXPECT_TRUE(Until([&] { return Log().find("H_7 short\r\n") != std::string::npos; }, 3s)) << Log();
  Write("latest.txt", "H_8 short\n");
  EXPECT_TRUE(Until([&] { return Log().find("H_8 short\r\n") != std::string::npos; }, 3s)) << Log();
  const size_t shown = Log().find("H_8 short");
  EXPECT_EQ(Log().find("H_8 short", shown + 1), std::string::npos) << Log();

  EXPECT_EQ(Vimo("block_off").out, "");
  EXPECT_FALSE(Watching("block"));
}

// Without a terminal the watcher ends at its first check; any other kind only takes and
// releases its own lock.
TEST_F(Watchers, WithoutATerminalTheWatcherEnds) {
  // A run that only takes the lock is the measure of the program's own start-up, which a
  // loaded machine stretches; a second check would come a whole second after it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Vimo("_watch other").status, 0);
  const auto startUp = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(std::filesystem::exists(Path("WATCH_other")));
  EXPECT_FALSE(Watching("other"));

  Write("INCOME_ON", "");
  Write("income.txt", "");
  start = std::chrono::steady_clock::now();
  const testutil::CommandResult r = Vimo("_watch income > " + Path("out.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, startUp + 900ms);
  EXPECT_EQ(ReadFile(Path("out.txt")), "");
  // income_off with nothing running returns at once.
  const auto off = std::chrono::steady_clock::now();
  EXPECT_EQ(Vimo("income_off").out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - off, 900ms);
  EXPECT_FALSE(std::filesystem::exists(Path("INCOME_ON")));
}

// A lock file naming a live process that is not the lock's holder: neither that process nor
// the holder is signalled, with or without a holder (an outside python3 holds the lock).
TEST_F(Watchers, AStalePIDIsNotSignalled) {
  const testutil::Tool python = testutil::FindPython({"fcntl"});
  VIMO_REQUIRE_TOOL(python);
  const auto spawn = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  const auto alive = [](pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  };
  const auto end = [](pid_t pid) {
    int status = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  };
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by another process" : "no holder");
    const pid_t sleeper = spawn({"/bin/sleep", "30"});
    Write("WATCH_income", std::to_string(sleeper));
    pid_t holder = -1;
    if (held) {
      holder = spawn({python.path(), "-c",
                      "import fcntl, os, sys, time\n"
                      "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                      "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
                      "time.sleep(30)\n",
                      Path("WATCH_income")});
      ASSERT_TRUE(Until([&] { return app::lockHolder(Path("WATCH_income")) == holder; }));
    }
    Write("INCOME_ON", "");
    EXPECT_EQ(Vimo("income_off").out, "");
    EXPECT_TRUE(alive(sleeper)) << "the process the file names was ended";
    if (held) {
      EXPECT_TRUE(alive(holder)) << "the lock's holder was ended";
      end(holder);
    }
    end(sleeper);
  }
}

// Links planted in the data folder are not followed: the switch and lock files never write
// through them.
TEST_F(Watchers, PlantedLinksAreNotFollowed) {
  Write("precious", "keep me");
  std::filesystem::create_symlink(Path("precious"), Path("INCOME_ON"));
  std::filesystem::create_symlink(Path("precious"), Path("WATCH_block"));
  const testutil::CommandResult on = Vimo("income_on");
  EXPECT_TRUE(on.out.starts_with("Error: open " + Path("INCOME_ON") + ": ")) << on.out;
  EXPECT_EQ(Vimo("block_on > /dev/null").status, 0);
  EXPECT_EQ(Vimo("_watch block").status, 0);
  EXPECT_EQ(ReadFile(Path("precious")), "keep me");
  EXPECT_EQ(Vimo("block_off").status, 0);
}

}  // namespace
