/*
 * Tests the logger through what it really writes, and how it ends the process. RunChild forks,
 * points the child's standard output and error at pipes, resets the logger, applies DEBUG_
 * variables through ParseEnv, runs a body and hands back both streams and the exit status as a
 * Captured. Expected lines are built by Caller and Formatted from the line constants that stand
 * beside the Emit functions. The registry test instead works in the test process with Collector
 * objects, so it has to put the console's level back. The last tests check how compiler function
 * names are shortened and that a stack trace lists its callers.
 */
#include "brova/log/log.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brova/base/error.h"
#include "brova/log/caller.h"
#include "brova/log/console.h"
#include "brova/log/line.h"

// The callers of the lines under test: one statement per line, each followed by its line
// number, so that the expected caller column can be written out.
namespace vimo::logtest {
namespace log = brova::log;
// The function and its __LINE__ constant must stay on one source line. The pair can then move
// within the file without any expected text changing.
void EmitLvl1() { log::Lvl1("debug", 1); } constexpr int kLvl1Line = __LINE__;
void EmitLvl2() { log::Lvl2("deeper"); } constexpr int kLvl2Line = __LINE__;
void EmitInfo() { log::Info("hello", 5); } constexpr int kInfoLine = __LINE__;
void EmitWarn() { log::Warn("careful"); } constexpr int kWarnLine = __LINE__;
void EmitError() { log::Error("failed", "badly"); } constexpr int kErrorLine = __LINE__;
// At the default level 1 this is shown with the mark "2!".
void EmitNegative() { log::Lvl(-2, "negative"); } constexpr int kNegativeLine = __LINE__;
void EmitFormatted() { log::Lvlf1("%s=%03d", "n", 7); } constexpr int kFormattedLine = __LINE__;
void EmitErrorf() { log::Errorf("code %d", 3); } constexpr int kErrorfLine = __LINE__;
// Level 5 is above the default level of 1, so a logger has to ask for it.
void EmitDeep() { log::Lvl5("deep", 7); } constexpr int kDeepLine = __LINE__;
// The bracketed function text alone, "(logtest.EmitFromAFunctionWithAVeryLongName)", is 44
// characters, so the caller column outgrows the default width of 40.
void EmitFromAFunctionWithAVeryLongName() { log::Info("long"); } constexpr int kLongLine = __LINE__;
void EmitStamp() { log::Info("stamp"); }

// The two streams are captured apart, so tests using this check the order within each stream, not
// between them.
void EmitAll() {
  EmitLvl1();
  EmitLvl2();
  EmitInfo();
  EmitWarn();
  EmitError();
}
}  // namespace vimo::logtest

namespace {

namespace log = brova::log;
namespace lt = vimo::logtest;

// What a child process wrote and how it ended.
struct Captured {
  std::string out;
  std::string err;
  // Stays -1 when RunChild gives up before it forks.
  int status = -1;  // the exit status, or 128 + signal
};

// Writes straight to the child's standard output (the parent's pipe).
void Emit(std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text, so the loop goes on with the rest. Nothing is
    // buffered here, so nothing is lost when the child leaves through _exit.
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Runs `body` in a child process whose logger starts from the default settings, then gets
// `env` through ParseEnv. Captures the child's real standard output and error.
Captured RunChild(const std::vector<std::pair<const char*, const char*>>& env,
                  const std::function<void()>& body) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // Descriptors 1 and 2 now refer to the pipes, so the four originals are no longer needed.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    // Variables inherited from whoever started the tests would otherwise change the expected
    // output.
    for (const char* v : {"DEBUG_LVL", "DEBUG_TIME", "DEBUG_FILEPATH", "DEBUG_COLOR",
                          "DEBUG_PADDING"}) {
      unsetenv(v);
    }
    // The fork also copied the parent's logger state, so each setting is put to a known value.
    // This comes before ParseEnv, which then overrides only what `env` names.
    log::SetDebugVisible(1);
    log::SetShowTime(false);
    log::SetAbsoluteFilePath(false);
    log::SetUseColors(false);
    log::SetPadding(true);
    log::SetNamePadding(40);
    for (auto& [name, value] : env) setenv(name, value, 1);
    // The streams are already redirected, so the lines ParseEnv writes are captured as well. The
    // LogEnv tests rely on that.
    log::ParseEnv();
    // Nothing may leave the child: gtest would catch it and run the rest of the suite here.
    try {
      body();
    } catch (...) {
      Emit("exception escaped the child\n");
      // _exit does not flush stdio buffers, so it is done by hand here and on the normal path.
      std::fflush(nullptr);
      // A status that no test expects, so an escaped exception cannot pass for a normal end.
      _exit(99);
    }
    std::fflush(nullptr);
    _exit(0);
  }
  // While the parent holds the write ends open, read would never report end of file and the loop
  // below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Captured c;
  // Both pipes are watched together. Reading one to its end first could hang, with the child
  // blocked on the other once that pipe is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll ignores an entry with a negative descriptor, which is how a finished pipe is taken
      // out below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A closed pipe also sets revents; read then returns 0 and the pipe is counted as done.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int wstatus = 0;
  // Reached after both pipes have ended, so the child cannot be stuck on a write. It also collects
  // the child, leaving no zombie.
  waitpid(pid, &wstatus, 0);
  // A child ended by signal 6 gives 134, following the shell's convention.
  c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return c;
}

std::string Caller(int line, std::string_view function) {
  return "log_test.cc:" + std::to_string(line) + " (" + std::string(function) + ")";
}

// A formatted line as the console shows it: mark padded to two, ": ", the caller column
// padded to `width`, " - " and the message.
std::string Formatted(std::string_view mark, int line, std::string_view function,
                      std::string_view message, size_t width = 40) {
  std::string m(mark);
  // The max keeps resize from cutting a mark longer than two characters: "I" becomes "I ", while
  // "2!" stays as it is.
  m.resize(std::max<size_t>(m.size(), 2), ' ');
  std::string caller = Caller(line, function);
  // Only widens. A caller longer than `width` stays whole, so a width of 0 means no padding.
  if (caller.size() < width) caller.resize(width, ' ');
  return m + ": " + caller + " - " + std::string(message) + "\n";
}

TEST(LogLines, FormsPerDebugLevel) {
  struct Case {
    const char* level;
    std::string out;
    std::string err;
  };
  // The same five calls at each level. Lvl and Info lines go to standard output, Warn and Error to
  // standard error. A level above 0 gives the full form with the caller, 0 gives the message
  // alone, and -1 puts a bracket mark before it.
  const std::vector<Case> cases = {
      {"1",
       Formatted("1", lt::kLvl1Line, "logtest.EmitLvl1", "debug 1") +
           Formatted("I", lt::kInfoLine, "logtest.EmitInfo", "hello 5"),
       Formatted("W", lt::kWarnLine, "logtest.EmitWarn", "careful") +
           Formatted("E", lt::kErrorLine, "logtest.EmitError", "failed badly")},
      {"2",
       Formatted("1", lt::kLvl1Line, "logtest.EmitLvl1", "debug 1") +
           Formatted("2", lt::kLvl2Line, "logtest.EmitLvl2", "deeper") +
           Formatted("I", lt::kInfoLine, "logtest.EmitInfo", "hello 5"),
       Formatted("W", lt::kWarnLine, "logtest.EmitWarn", "careful") +
           Formatted("E", lt::kErrorLine, "logtest.EmitError", "failed badly")},
      {"0", "hello 5\n", "careful\nfailed badly\n"},
      {"-1", "[+] hello 5\n", "[-] careful\n[!] failed badly\n"},
      // Only Warn is left; the bracket marks belong to -1 alone.
      {"-20", "", "careful\n"},
      {"-100", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("DEBUG_LVL=") + c.level);
    Captured got = RunChild({{"DEBUG_LVL", c.level}}, lt::EmitAll);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, 0);
  }
}

TEST(LogLines, ExactInfoLine) {
  // Written out once in full, independent of the helper above.
  Captured got = RunChild({}, lt::EmitInfo);
  const std::string caller = "log_test.cc:" + std::to_string(lt::kInfoLine) + " (logtest.EmitInfo)";
  // Fatal because 40 - caller.size() is unsigned below and would wrap to a huge count for a longer
  // caller.
  ASSERT_LT(caller.size(), 40u);
  EXPECT_EQ(got.out, "I : " + caller + std::string(40 - caller.size(), ' ') + " - hello 5\n");
  EXPECT_EQ(got.err, "");
}

TEST(LogLines, NegativeDebugLevelMark) {
  Captured got = RunChild({}, lt::EmitNegative);
  // Level -2 shows as "2!" and goes to standard output like the positive levels.
  EXPECT_EQ(got.out, Formatted("2!", lt::kNegativeLine, "logtest.EmitNegative", "negative"));
  // Still hidden from a logger at -3.
  got = RunChild({{"DEBUG_LVL", "-3"}}, lt::EmitNegative);
  EXPECT_EQ(got.out, "");
}

TEST(LogLines, FormattedVariants) {
  Captured got = RunChild({}, [] {
    lt::EmitFormatted();
    lt::EmitErrorf();
  });
  // "%03d" turns 7 into 007. The caller is the function that called Lvlf1, just as with the
  // unformatted calls.
  EXPECT_EQ(got.out, Formatted("1", lt::kFormattedLine, "logtest.EmitFormatted", "n=007"));
  EXPECT_EQ(got.err, Formatted("E", lt::kErrorfLine, "logtest.EmitErrorf", "code 3"));
}

TEST(LogLines, ErrorPrintsDetailedText) {
  const brova::Error err = brova::Error::New("disk full");
  // If both texts were equal, the check below could not tell which one was printed.
  ASSERT_NE(err.Detail(), err.Message());
  // Level 0 prints bare messages, so the whole of standard error can be compared.
  Captured got = RunChild({{"DEBUG_LVL", "0"}}, [&err] {
    log::Error("writing", err);
    log::Error("absent", brova::Error());
    log::Error(err, "not last");
  });
  // An Error given as the last argument prints its Detail(). In any other place it prints its
  // plain message, and a default-constructed Error prints <nil>.
  EXPECT_EQ(got.err, "writing " + err.Detail() + "\nabsent <nil>\ndisk full not last\n");
}

TEST(LogLines, PaddingOff) {
  Captured got = RunChild({{"DEBUG_PADDING", "false"}}, lt::EmitInfo);
  EXPECT_EQ(got.out, Formatted("I", lt::kInfoLine, "logtest.EmitInfo", "hello 5", 0));
}

TEST(LogLines, AbsoluteFilePath) {
  Captured got = RunChild({{"DEBUG_FILEPATH", "true"}}, lt::EmitInfo);
  const std::string caller =
      std::string(__FILE__) + ":" + std::to_string(lt::kInfoLine) + " (logtest.EmitInfo)";
  // The comparison below needs __FILE__ to be an absolute path, which depends on how the compiler
  // was called.
  ASSERT_TRUE(caller.starts_with("/")) << caller;
  // Padding is still on, but with the full path the caller column is already longer than 40, so no
  // spaces are added.
  EXPECT_EQ(got.out, "I : " + caller + " - hello 5\n");
}

TEST(LogNamePadding, GrowsOnlyWithColors) {
  const std::string long_caller =
      Caller(lt::kLongLine, "logtest.EmitFromAFunctionWithAVeryLongName");
  // A caller of 40 characters or fewer would fit the column and leave nothing to test.
  ASSERT_GT(long_caller.size(), 40u);
  // The short line is written before and after the long one, so the second shows whether the long
  // caller changed the width.
  auto body = [] {
    lt::EmitInfo();
    lt::EmitFromAFunctionWithAVeryLongName();
    lt::EmitInfo();
    // Emit writes directly to the pipe, so the order expected below also requires each log call to
    // have written its line before it returns.
    Emit("padding=" + std::to_string(log::NamePadding()) + "\n");
  };

  Captured plain = RunChild({}, body);
  EXPECT_EQ(plain.out, Formatted("I", lt::kInfoLine, "logtest.EmitInfo", "hello 5") +
                           "I : " + long_caller + " - long\n" +
                           Formatted("I", lt::kInfoLine, "logtest.EmitInfo", "hello 5") +
                           "padding=40\n");

  Captured colored = RunChild({{"DEBUG_COLOR", "true"}}, body);
  const std::string on = "\x1b[97m", off = "\x1b[0m";
  // The reset code belongs before the newline, so the newline is cut off and put back after it.
  // The opening code 97 is the one for Info.
  auto wrap = [&](std::string line) { return on + line.substr(0, line.size() - 1) + off + "\n"; };
  // The first line is padded to 40. The long caller then raises the width to its own length, and
  // the third line is padded to that.
  EXPECT_EQ(colored.out,
            wrap(Formatted("I", lt::kInfoLine, "logtest.EmitInfo", "hello 5")) +
                wrap("I : " + long_caller + " - long\n") +
                wrap(Formatted("I", lt::kInfoLine, "logtest.EmitInfo", "hello 5",
                               long_caller.size())) +
                "padding=" + std::to_string(long_caller.size()) + "\n");

  // Without padding the column is not widened, colours or not; the width still grows.
  Captured unpadded = RunChild({{"DEBUG_COLOR", "true"}, {"DEBUG_PADDING", "0"}}, body);
  EXPECT_EQ(unpadded.out,
            wrap(Formatted("I", lt::kInfoLine, "logtest.EmitInfo", "hello 5", 0)) +
                wrap("I : " + long_caller + " - long\n") +
                wrap(Formatted("I", lt::kInfoLine, "logtest.EmitInfo", "hello 5", 0)) +
                "padding=" + std::to_string(long_caller.size()) + "\n");
}

TEST(LogColors, ByLevelAndStream) {
  Captured got = RunChild({}, [] {
    log::SetDebugVisible(5);
    log::SetUseColors(true);
    log::Lvl1("a");
    log::Lvl2("b");
    log::Lvl3("c");
    log::Lvl4("d");
    log::Lvl5("e");
    log::Lvl(-4, "f");
    log::Lvl(0, "g");
    log::Lvl(7, "h");
    log::Info("i");
    log::Warn("w");
    log::Error("x");
  });
  // The colour code of each line, in order; "" where the line is left uncoloured.
  auto codes = [](const std::string& text, std::vector<std::string>* found) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // Every line must end with the reset code, even one that has no opening colour.
      ASSERT_TRUE(line.size() >= 4 && line.ends_with("\x1b[0m")) << line;
      size_t m = line.find('m');
      // In "\x1b[33m" the 'm' is at index 4, so the first five characters are the code.
      found->push_back(line[0] == '\x1b' ? line.substr(0, m + 1) : "");
    }
  };
  std::vector<std::string> out, err;
  ASSERT_NO_FATAL_FAILURE(codes(got.out, &out));
  ASSERT_NO_FATAL_FAILURE(codes(got.err, &err));
  // The entries stand for a to g and then i. Level -4 gets 94 where level 4 gets 34, and level 0
  // gets no colour.
  EXPECT_EQ(out, (std::vector<std::string>{"\x1b[33m", "\x1b[36m", "\x1b[32m", "\x1b[34m",
                                           "\x1b[36m", "\x1b[94m", "", "\x1b[97m"}));
  EXPECT_EQ(err, (std::vector<std::string>{"\x1b[92m", "\x1b[31m"}));
  // Level 7 is above the logger's 5.
  EXPECT_EQ(got.out.find(" - h"), std::string::npos);
  // Colours never reach the bare form.
  got = RunChild({{"DEBUG_LVL", "0"}, {"DEBUG_COLOR", "true"}}, [] { log::Warn("w"); });
  EXPECT_EQ(got.err, "w\n");
}

TEST(LogEnv, SettingLinesAndBadValues) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string out_has;  // "" for none of the "Setting" lines
    std::string err;      // the message of the Error line, "" for none
  };
  // A "Setting" line shows the raw text, the parsed value and the parse error. These lines are at
  // level 3, so the second case, at level 1, shows only the Error. Texts such as T, 0, False and
  // TRUE are accepted, while "yes" and "on" fail and count as false.
  const std::vector<Case> cases = {
      {{{"DEBUG_LVL", "3"}, {"DEBUG_TIME", "yes"}},
       " - Setting showTime to yes false parsing \"yes\": invalid syntax\n",
       "Couldn't convert yes to boolean"},
      {{{"DEBUG_LVL", "1"}, {"DEBUG_TIME", "yes"}}, "", "Couldn't convert yes to boolean"},
      {{{"DEBUG_LVL", "3"}, {"DEBUG_TIME", "T"}}, " - Setting showTime to T true <nil>\n", ""},
      {{{"DEBUG_LVL", "3"}, {"DEBUG_FILEPATH", "0"}},
       " - Setting absoluteFilePath to 0 false <nil>\n", ""},
      {{{"DEBUG_LVL", "3"}, {"DEBUG_COLOR", "False"}}, " - Setting useColor to False false <nil>\n",
       ""},
      {{{"DEBUG_LVL", "3"}, {"DEBUG_PADDING", "TRUE"}}, " - Setting padding to TRUE true <nil>\n",
       ""},
      {{{"DEBUG_LVL", "3"}, {"DEBUG_PADDING", "on"}},
       " - Setting padding to on false parsing \"on\": invalid syntax\n",
       "Couldn't convert on to boolean"},
      {{{"DEBUG_LVL", "3"}, {"DEBUG_COLOR", ""}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out_has + c.err);
    // The body is empty: all the output comes from the ParseEnv call inside RunChild.
    Captured got = RunChild(c.env, [] {});
    if (c.out_has.empty()) {
      EXPECT_EQ(got.out.find("Setting"), std::string::npos) << got.out;
    } else {
      EXPECT_NE(got.out.find(c.out_has), std::string::npos) << got.out;
      // The mark is followed directly by ": " even for DEBUG_TIME=T, so the line announcing the
      // time setting is written before that setting takes effect.
      EXPECT_TRUE(got.out.starts_with("3 : log.cc:")) << got.out;
      EXPECT_NE(got.out.find("(log.ParseEnv)"), std::string::npos) << got.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(got.err, "");
    } else {
      EXPECT_TRUE(got.err.starts_with("E : log.cc:")) << got.err;
      EXPECT_TRUE(got.err.ends_with(" - " + c.err + "\n")) << got.err;
    }
  }
}

TEST(LogEnv, DebugLevelValues) {
  struct Case {
    const char* text;
    int level;
    bool bad;
  };
  // One leading sign is allowed, so "+4" is 4, but "+-2" and a lone "-" are not numbers. Trailing
  // characters spoil the value, and 99999999999 is refused because it does not fit an int.
  const Case cases[] = {{"3", 3, false},     {"+4", 4, false},  {"-1", -1, false},
                        {"-100", -100, false}, {"abc", 0, true},  {"7x", 0, true},
                        {"+-2", 0, true},    {"-", 0, true},    {"99999999999", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Captured got = RunChild({{"DEBUG_LVL", c.text}},
                            [] { Emit("level=" + std::to_string(log::DebugVisible()) + "\n"); });
    // The whole output is compared, so this also shows that going from level 1 to 3 or 4 writes no
    // "Setting level" line.
    EXPECT_EQ(got.out, "level=" + std::to_string(c.level) + "\n");
    // A bad value leaves level 0, where the Error line is bare.
    EXPECT_EQ(got.err, c.bad ? "Couldn't convert " + std::string(c.text) + " to debug-level\n"
                             : "");
  }
  // The level line is at level 3 before the change: seen when the level was already 3.
  Captured got = RunChild({}, [] {
    // RunChild has already called ParseEnv once; the second call below starts from level 3.
    log::SetDebugVisible(3);
    setenv("DEBUG_LVL", "4", 1);
    log::ParseEnv();
  });
  EXPECT_NE(got.out.find(" - Setting level to 4 4 <nil>\n"), std::string::npos) << got.out;
}

TEST(LogEnv, TimeStamp) {
  auto today = [] {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", t.tm_year % 100, t.tm_mday, t.tm_mon + 1);
    return std::string(buf);
  };
  // The date is taken before and after the child runs, because midnight may pass in between.
  const std::string before = today();
  Captured got = RunChild({{"DEBUG_TIME", "true"}}, lt::EmitStamp);
  const std::string after = today();
  std::smatch m;
  const std::regex form(
      R"(^I (\d\d/\d\d/\d\d) ([01]\d|2[0-3]):[0-5]\d:[0-6]\d\.\d{9}: log_test\.cc:\d+ \(logtest\.EmitStamp\) +- stamp\n$)");
  ASSERT_TRUE(std::regex_match(got.out, m, form)) << got.out;
  // When the two dates differ, either could be the right one, so only the form of the line has
  // been checked.
  if (before == after) {
    EXPECT_EQ(m[1].str(), before);
  }

  // Year, day, month, in that order, with the nanoseconds in nine digits.
  got = RunChild({}, [] {
    setenv("TZ", "UTC", 1);
    // localtime_r is not required to notice a changed TZ by itself. Both calls are made in the
    // child, so the parent's time zone stays as it was.
    tzset();
    // Day 9 and month 12 differ, so swapping them would show: the result must read 26/09/12. The
    // 42 nanoseconds check the leading zeros.
    const auto when = std::chrono::sys_days(std::chrono::year(2026) / 12 / 9) +
                      std::chrono::hours(2) + std::chrono::minutes(21) +
                      std::chrono::seconds(5) + std::chrono::nanoseconds(42);
    Emit(log::TimeStamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(when)));
  });
  EXPECT_EQ(got.out, "26/09/12 02:21:05.000000042");
}

TEST(LogExit, FatalFamily) {
  const brova::Error err = brova::Error::New("boom");
  struct Case {
    const char* name;
    std::function<void()> call;
    int status;
    std::string message;  // "" when nothing is written
  };
  // Fatalf ends with 255, the others with 1, and an absent error makes the call return. ErrFatal
  // joins its arguments with a space only between two that are not strings, so "opening", 5, 6
  // gives "opening5 6"; a space and the error follow. That also explains the leading space in "
  // boom".
  const std::vector<Case> cases = {
      {"Fatal", [] { log::Fatal("fatal", 1); }, 1, "fatal 1"},
      {"Fatalf", [] { log::Fatalf("fatalf %d", 2); }, 255, "fatalf 2"},
      {"ErrFatal", [&err] { log::ErrFatal(err, "opening", 5, 6); }, 1, "opening5 6 boom"},
      {"ErrFatal bare", [&err] { log::ErrFatal(err); }, 1, " boom"},
      {"ErrFatalf", [&err] { log::ErrFatalf(err, "code %d:", 7); }, 1, "code 7: boom"},
      {"ErrFatal absent", [] { log::ErrFatal(brova::Error(), "nothing"); }, 0, ""},
      {"ErrFatalf absent", [] { log::ErrFatalf(brova::Error(), "nothing %d", 1); }, 0, ""},
  };
  for (const Case& c : cases) {
    // Two levels that hide the line, the bare form, the bracket form and the full form.
    for (const char* level : {"-100", "-19", "0", "-1", "1"}) {
      SCOPED_TRACE(std::string(c.name) + " at DEBUG_LVL=" + level);
      Captured got = RunChild({{"DEBUG_LVL", level}}, [&c] {
        c.call();
        Emit("returned\n");
      });
      EXPECT_EQ(got.status, c.status);
      if (c.message.empty()) {
        EXPECT_EQ(got.out, "returned\n");
        EXPECT_EQ(got.err, "");
        continue;
      }
      // An empty output shows that the call did not return, since "returned" would have been
      // written after it.
      EXPECT_EQ(got.out, "");
      const std::string lvl = level;
      if (lvl == "-1") {
        EXPECT_EQ(got.err, "[X] " + c.message + "\n");
      } else if (lvl == "1") {
        // The calls stand in the table's lambdas, which have no line constants, so only the start
        // and the end of the line are compared.
        EXPECT_TRUE(got.err.starts_with("F : log_test.cc:")) << got.err;
        EXPECT_TRUE(got.err.ends_with(" - " + c.message + "\n")) << got.err;
      } else {
        // Hidden or bare: the line still reaches standard error, bare.
        EXPECT_EQ(got.err, c.message + "\n");
      }
    }
  }
}

TEST(LogExit, FatalEndsTheProcess) {
  // gtest runs the call in a process of its own and looks for the text in its standard error, so
  // the logger has the test process's settings here, not those of RunChild.
  EXPECT_EXIT(log::Fatal("gone"), testing::ExitedWithCode(1), "gone");
  EXPECT_EXIT(log::Fatalf("gone %s", "too"), testing::ExitedWithCode(255), "gone too");
}

TEST(LogPanic, ThrowsWithSprintText) {
  Captured got = RunChild({{"DEBUG_LVL", "0"}}, [] {
    try {
      log::Panic("a", 1, 2, "b");
    } catch (const log::PanicError& e) {
      Emit(std::string("caught ") + e.what() + "\n");
    }
  });
  // The exception's text has a space only between two arguments that are not strings, giving "a1
  // 2b". The logged line puts a space between all of them.
  EXPECT_EQ(got.out, "caught a1 2b\n");
  EXPECT_EQ(got.err, "a 1 2 b\n");
  EXPECT_EQ(got.status, 0);

  got = RunChild({{"DEBUG_LVL", "-1"}}, [] {
    try {
      log::Panic("x");
    } catch (const std::runtime_error& e) {
      Emit(e.what());
    }
  });
  EXPECT_EQ(got.out, "x");
  EXPECT_EQ(got.err, "[Q] x\n");

  // Uncaught, it ends the process (std::terminate: SIGABRT).
  got = RunChild({{"DEBUG_LVL", "-100"}}, [] { []() noexcept { log::Panic("unhandled"); }(); });
  // The noexcept lambda makes the exception terminate the process before RunChild's own catch can
  // see it; otherwise the status would be 99.
  EXPECT_EQ(got.status, 128 + SIGABRT);
  EXPECT_EQ(got.out, "");
}

TEST(LogConcurrency, LinesNeverInterleave) {
  constexpr int kThreads = 8, kLines = 300;
  Captured got = RunChild({}, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          if (i % 50 == 0) log::SetShowTime(i % 100 == 0);
          // The 200 trailing characters make each line long, and the pattern wants exactly that
          // many, so text mixed in from another thread does not match.
          log::Info("worker", t, "line", i, std::string(200, 'x'));
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  const std::regex form(
      R"(^I (\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{9})?: log_test\.cc:\d+ \(\S+\) +- worker \d line \d+ x{200}$)");
  std::istringstream in(got.out);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, form)) << line;
  }
  // 8 threads with 300 lines each must give 2400 lines, so lost lines are noticed too.
  EXPECT_EQ(count, kThreads * kLines);
}

// A logger that keeps what it is given.
class Collector : public log::Logger, public log::Tracer {
 public:
  explicit Collector(log::LoggerInfo info) : info_(info) {}
  void Close() override { closed = true; }
  log::LoggerInfo& GetLoggerInfo() override { return info_; }
  void Log(int level, std::string_view text) override {
    // Lines may arrive from several threads, so the list is guarded.
    std::lock_guard<std::mutex> hold(mu);
    lines.emplace_back(level, std::string(text));
  }
  void TraceID(const std::array<uint8_t, 16>& id) override { traced = id; }

  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
  std::atomic<bool> closed{false};
  std::array<uint8_t, 16> traced{};

 private:
  log::LoggerInfo info_;
};

TEST(LogRegistry, ExtraLoggerSeesItsOwnLevel) {
  // The console keeps its own level; make sure it hides level 5 here.
  const int console = log::DebugVisible();
  log::SetDebugVisible(1);
  auto collector = std::make_shared<Collector>(log::LoggerInfo{.DebugLvl = 5, .Padding = false});
  // RawMessage asks for the message without mark and caller. Level 2 also keeps the level 5 line
  // out, so only "deeper" arrives.
  auto raw = std::make_shared<Collector>(log::LoggerInfo{.DebugLvl = 2, .RawMessage = true});
  const int key = log::RegisterLogger(collector);
  const int raw_key = log::RegisterLogger(raw);
  // Key 0 belongs to the console, so an added logger gets a key above it.
  EXPECT_GT(key, 0);
  EXPECT_GT(raw_key, key);
  EXPECT_EQ(log::RegisterLogger(nullptr), -1);

  lt::EmitDeep();
  lt::EmitLvl2();
  const std::array<uint8_t, 16> id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  log::TraceID(id);
  log::UnregisterLogger(key);
  log::UnregisterLogger(raw_key);
  // Emitted after both loggers are removed, so a second "deep 7" in either list would mean that
  // one was still being called.
  lt::EmitDeep();
  log::SetDebugVisible(console);

  // The test's own shared_ptr keeps the collector alive after it is unregistered. No thread is
  // logging to it now, so the list is read without the lock.
  EXPECT_EQ(collector->lines,
            (std::vector<std::pair<int, std::string>>{
                {5, "5 : " + Caller(lt::kDeepLine, "logtest.EmitDeep") + " - deep 7"},
                {2, "2 : " + Caller(lt::kLvl2Line, "logtest.EmitLvl2") + " - deeper"}}));
  EXPECT_EQ(raw->lines, (std::vector<std::pair<int, std::string>>{{2, "deeper"}}));
  EXPECT_EQ(collector->traced, id);
  EXPECT_TRUE(collector->closed);
  EXPECT_TRUE(raw->closed);
}

TEST(LogRegistry, StandardLoggerSettings) {
  Captured got = RunChild({}, [] {
    log::SetDebugVisible(2);
    Emit(std::to_string(log::DebugVisible()) + "\n");
    log::SetDebugVisible(-1);
    Emit(std::to_string(log::DebugVisible()) + "\n");
    // Unregistering the console is refused: it keeps writing.
    log::UnregisterLogger(0);
    log::Info("still here");
  });
  // The last line has the bracket mark because the level was set to -1 just before it.
  EXPECT_EQ(got.out, "2\n-1\n[+] still here\n");
}

// Functions with the shapes the caller column meets, for FunctionText on real compiler names.
namespace caller_shapes {
// source_location::current() names the function it is written in, so it has to be called inside
// each shape.
std::string Free() { return std::source_location::current().function_name(); }
struct Router {
  // As a template, its compiler name can also carry the template arguments, which must not reach
  // the caller column.
  template <class T>
  std::string Handle(T) const {
    return std::source_location::current().function_name();
  }
  std::string InLambda() {
    // Called inside the lambda, so the name is that of the lambda and not of InLambda.
    return [] { return std::string(std::source_location::current().function_name()); }();
  }
};
}  // namespace caller_shapes

TEST(LogCaller, FunctionText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The return type, parameters, template arguments and trailing qualifiers go, a leading brova or
  // vimo is dropped, and "::" becomes ".". So "void brova::X<T>::run(T) [with T = int]" ends as
  // "X.run". Other outer namespaces such as pellan stay, a lambda becomes "func", and spaces
  // inside a templated return type or a conversion operator must not split the name.
  const Case cases[] = {
      {"void brova::network::Router::handle(int)", "network.Router.handle"},
      {"int main()", "main"},
      {"vimo::app::Run()", "app.Run"},
      {"brova::log::Stack[abi:cxx11]()", "log.Stack"},
      {"std::string brova::network::Address::String() const", "network.Address.String"},
      {"std::map<int, std::pair<int, int> > brova::kv::Store::All()", "kv.Store.All"},
      {"const char* brova::f(const char*)", "f"},
      {"unsigned int brova::kv::Size()", "kv.Size"},
      {"void brova::X<T>::run(T) [with T = int]", "X.run"},
      {"bool brova::network::Router::operator<(const brova::network::Router&) const",
       "network.Router.operator<"},
      {"void brova::Hub::operator()(int)", "Hub.operator()"},
      {"brova::Hub::operator std::string() const", "Hub.operator std::string"},
      {"brova::network::Router::handle<int>(int)::<lambda(int)>", "network.Router.handle.func"},
      {"void brova::{anonymous}::helper()", "helper"},
      {"pellan::Start(int, char**)", "pellan.Start"},
      {"brova::Router::Router()", "Router.Router"},
      {"brova", "brova"},
  };
  for (const Case& c : cases) EXPECT_EQ(log::FunctionText(c.in), c.want) << c.in;

  caller_shapes::Router r;
  // The real names also contain the unnamed namespace around caller_shapes, and it has to vanish
  // from the result.
  EXPECT_EQ(log::FunctionText(caller_shapes::Free()), "caller_shapes.Free");
  EXPECT_EQ(log::FunctionText(r.Handle(3)), "caller_shapes.Router.Handle");
  EXPECT_EQ(log::FunctionText(r.InLambda()), "caller_shapes.Router.InLambda.func");
}

TEST(LogStack, ListsTheCallers) {
  const std::string stack = log::Stack();
  std::istringstream in(stack);
  std::string line;
  int frames = 0;
  while (std::getline(in, line)) {
    EXPECT_FALSE(line.empty());
    ++frames;
  }
  // Only a lower bound, because the number of frames between main and the test depends on gtest
  // and on inlining.
  EXPECT_GE(frames, 3) << stack;
  // The trace has to reach beyond the test's own code, down to a frame that mentions the C
  // library.
  EXPECT_NE(stack.find("libc"), std::string::npos) << stack;
}

}  // namespace
