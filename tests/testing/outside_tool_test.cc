// The outside-tool helper and the child processes of a test binary.
#include "testing/outside_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

// A test that needs the tool named by its child's first argument and checks its answer to
// --version: in the child below, with whatever PATH and VIMO_REQUIRE_TOOLS it was given.
class NeedsTool : public ::testing::Test {
 public:
  explicit NeedsTool(std::string name) : name_(std::move(name)) {}
  void TestBody() override {
    // "jq" here is the package named in the missing-tool message, whatever tool name the child was
    // given.
    const testutil::Tool tool = testutil::FindTool(name_, "jq");
    VIMO_REQUIRE_TOOL(tool);
    EXPECT_EQ(tool.Output("--version"), "stand-in 1\n");
  }

 private:
  std::string name_;
};

// Registers its test at run time, so an ordinary run of this binary doesn't contain it. The exit
// status is gtest's own: 0 when the test passes or is skipped, 1 when it fails.
VIMO_CHILD(needs_tool) {
  ::testing::RegisterTest("Child", "NeedsTool", nullptr, nullptr, __FILE__, __LINE__,
                          [name = args.at(0)]() -> ::testing::Test* {
                            return std::make_unique<NeedsTool>(name).release();  // gtest owns it
                          });
  // The other tests of this binary are linked in too, and some of them start this child. Without
  // the filter it would run them and start further children.
  GTEST_FLAG_SET(filter, "Child.NeedsTool");
  ::testing::InitGoogleTest();
  return RUN_ALL_TESTS();
}

// Echoes its input's lines in upper case, prints the variable named by its second argument,
// then exits with the status in its first.
VIMO_CHILD(shout) {
  std::string line;
  char c;
  // Ends at end of input. A line is printed only at its newline, so input "ab\ncd" gives "AB" and
  // the unfinished "cd" is dropped.
  while (std::fread(&c, 1, 1, stdin) == 1) {
    if (c != '\n') {
      // toupper is undefined for negative values other than EOF, which a plain char above 127 can
      // be.
      line += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      continue;
    }
    std::printf("%s\n", line.c_str());
    // Stdout is fully buffered on a pipe. Unflushed, the line would stay here while the parent
    // waits for it and this loop waits for more input.
    std::fflush(stdout);
    line.clear();
  }
  const char* v = std::getenv(args.at(1).c_str());
  // Goes to stderr, yet the tests find it in the same output as the lines above, so they also
  // check that both streams are captured.
  std::fprintf(stderr, "%s=%s\n", args.at(1).c_str(), v != nullptr ? v : "(unset)");
  return std::stoi(args.at(0));
}

// Writes an executable shell script.
void Script(const std::string& path, const std::string& body) {
  // The temporary stream closes at the end of this statement. That has to come before the script
  // is run, since Linux refuses to execute a file still open for writing. An existing script is
  // replaced.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// The needs_tool child, run with PATH set to `path` alone and VIMO_REQUIRE_TOOLS as given.
struct ChildRun {
  int status;
  std::string output;
};
ChildRun NeedsToolChild(const std::string& path, bool require) {
  testutil::ChildOptions options;
  options.env = {{"PATH", path}};
  if (require) {
    options.env.emplace_back("VIMO_REQUIRE_TOOLS", "1");
  } else {
    // The test run may itself have the variable set, as in CI, and the child would inherit it and
    // fail where a skip is expected.
    options.unset = {"VIMO_REQUIRE_TOOLS"};
  }
  ChildProcess child("needs_tool", {"jq"}, options);
  EXPECT_TRUE(child.started());
  const int status = child.Wait();
  return {status, child.Output()};
}

TEST(OutsideTool, AMissingToolSkipsLocallyAndFailsNamingItInCI) {
  // An empty folder as the whole PATH hides any jq the machine has installed.
  testutil::TempDir empty("vimo-path");
  const ChildRun local = NeedsToolChild(empty.path(), false);
  // gtest exits with 0 for a skip as for a pass, so the output has to tell them apart.
  EXPECT_EQ(local.status, 0) << local.output;
  EXPECT_NE(local.output.find("[  SKIPPED ] Child.NeedsTool"), std::string::npos) << local.output;
  EXPECT_NE(local.output.find("missing: jq is not on PATH"), std::string::npos) << local.output;

  const ChildRun ci = NeedsToolChild(empty.path(), true);
  EXPECT_EQ(ci.status, 1) << ci.output;
  EXPECT_NE(ci.output.find("[  FAILED  ] Child.NeedsTool"), std::string::npos) << ci.output;
  EXPECT_NE(ci.output.find("missing: jq is not on PATH (scripts/setup installs it: Debian package "
                           "jq) (VIMO_REQUIRE_TOOLS is set"),
            std::string::npos)
      << ci.output;
  EXPECT_EQ(ci.output.find("SKIPPED"), std::string::npos) << ci.output;
}

TEST(OutsideTool, AToolThatIsThereButFailsIsAlwaysAFailure) {
  testutil::TempDir dir("vimo-path");
  // Uses shell builtins only, because PATH holds nothing but this folder. The tool is found, so
  // the failure must be reported with or without VIMO_REQUIRE_TOOLS.
  Script(dir.path() + "/jq", "echo 'no good' >&2; exit 3");
  for (bool require : {false, true}) {
    SCOPED_TRACE(require);
    const ChildRun run = NeedsToolChild(dir.path(), require);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("outside tool jq failed: `'" + dir.path() +
                              "/jq' --version` exited with 3; stderr: no good"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
  }

  // One that answers passes in both modes.
  Script(dir.path() + "/jq", "echo 'stand-in 1'");
  for (bool require : {false, true}) {
    const ChildRun run = NeedsToolChild(dir.path(), require);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[       OK ] Child.NeedsTool"), std::string::npos) << run.output;
  }
}

TEST(OutsideTool, FindingTools) {
  testutil::TempDir dir("vimo-path");
  Script(dir.path() + "/tool", "exit 0");
  // Created without the execute bit, so it must count as missing although the file exists.
  std::ofstream(dir.path() + "/plain") << "not executable";

  const testutil::Tool sh = testutil::FindTool("sh");
  EXPECT_TRUE(sh.found());
  EXPECT_EQ(sh.name(), "sh");
  EXPECT_TRUE(testutil::FindTool(dir.path() + "/tool").found());  // a path as it stands
  for (const std::string& name : {dir.path() + "/plain", std::string("vimo-no-such-tool")}) {
    const testutil::Tool t = testutil::FindTool(name, "some-package");
    EXPECT_FALSE(t.found()) << name;
    EXPECT_EQ(t.missing(), name + " is not on PATH (scripts/setup installs it: Debian package "
                                  "some-package)");
    // Running a missing tool starts nothing: the result carries the reason in `failure` and is not
    // ok.
    const testutil::ToolRun run = t.Run("--help");
    EXPECT_FALSE(run.ok());
    EXPECT_EQ(run.failure, "was not run: " + t.missing());
  }

  // One module that can't be imported makes the whole search fail, and the name lists all the
  // modules asked for.
  const testutil::Tool python = testutil::FindPython({"json", "vimo_no_such_module"});
  EXPECT_FALSE(python.found());
  EXPECT_EQ(python.name(), "python3 with json, vimo_no_such_module");
}

TEST(OutsideTool, RunsCaptureOutputErrorsAndStatus) {
  const testutil::ToolRun run =
      testutil::RunShell("tr a-z A-Z; echo to-err >&2; exit 4", "words in\nlines\n");
  EXPECT_EQ(run.out, "WORDS IN\nLINES\n");
  EXPECT_EQ(run.err, "to-err\n");
  EXPECT_EQ(run.status, 4);
  EXPECT_FALSE(run.ok());
  std::ostringstream text;
  text << run;
  EXPECT_EQ(text.str(), "`tr a-z A-Z; echo to-err >&2; exit 4` exited with 4; stderr: to-err\n");

  // More input than a pipe holds, to a reader that stops early: no SIGPIPE ends the test.
  const std::string big(1 << 20, 'x');
  // The input is 1,048,576 bytes, while a Linux pipe holds 65,536 by default. head exits after
  // three, so the rest meets a closed pipe; wc then shows that a reader that stays gets every
  // byte.
  EXPECT_EQ(testutil::RunShell("head -c 3", big).out, "xxx");
  EXPECT_EQ(testutil::RunShell("wc -c", big).out, std::to_string(big.size()) + "\n");

  EXPECT_EQ(testutil::RunShell("printf %s " + testutil::ShellQuote("it's $HOME `x`")).out,
            "it's $HOME `x`");

  // $$ is the shell's own process ID. A run ended by a signal has no exit code, so the status is
  // -1 and `failure` names the signal.
  const testutil::ToolRun killed = testutil::RunShell("kill -9 $$");
  EXPECT_EQ(killed.status, -1);
  EXPECT_EQ(killed.failure, "was ended by signal 9");

  // The limit ends the shell and what it started.
  const auto start = std::chrono::steady_clock::now();
  // If only the shell were killed, the background sleep would live on with the output still open.
  // The 60 s bound is generous for a slow machine but far below the 300 s sleep.
  const testutil::ToolRun hung = testutil::RunShell("sleep 300 & sleep 300", "", 1s);
  EXPECT_EQ(hung.failure, "still ran after 1 s and was killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(ChildProcess, TalksThroughPipesAndEndsWithItsStatus) {
  testutil::ChildOptions options;
  options.input = true;
  options.env = {{"SHOUT_TAIL", "given"}};
  ChildProcess child("shout", {"7", "SHOUT_TAIL"}, options);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.Write("hello\nthere\n"));
  EXPECT_EQ(child.ReadLine(), "HELLO");
  EXPECT_EQ(child.ReadLine(), "THERE");
  // shout prints the variable only after its input ends, so without this the next read would wait
  // in vain.
  child.CloseInput();
  EXPECT_TRUE(child.ReadUntil("SHOUT_TAIL=given\n"));
  EXPECT_EQ(child.Wait(), 7);
  EXPECT_EQ(child.ReadLine(100ms), std::nullopt);  // the output ended
  // Writing after the input was closed reports false instead of ending the test with SIGPIPE.
  EXPECT_FALSE(child.Write("late\n"));
}

TEST(ChildProcess, LogsKillsAndUnknownEntries) {
  testutil::TempDir dir("vimo-child");
  const std::string log = dir.path() + "/child.log";
  {
    testutil::ChildOptions options;
    // Both children in this block use this log, and each one's Output() must hold its own line
    // only.
    options.log = log;
    ChildProcess child("shout", {"0", "PATH"}, options);
    EXPECT_EQ(child.Wait(), 0);  // its input is /dev/null
    EXPECT_EQ(child.Output(), "PATH=" + std::string(std::getenv("PATH")) + "\n");
    options.unset = {"PATH"};
    ChildProcess unset("shout", {"0", "PATH"}, options);
    EXPECT_EQ(unset.Wait(), 0);
    EXPECT_EQ(unset.Output(), "PATH=(unset)\n");
  }
  {
    testutil::ChildOptions options;
    options.input = true;
    ChildProcess child("shout", {"0", "PATH"}, options);
    ASSERT_TRUE(child.Write("a\n"));
    // Reading the answer first proves that the child is running and back in its read loop before
    // Poll() looks.
    EXPECT_EQ(child.ReadLine(), "A");
    EXPECT_EQ(child.Poll(), std::nullopt);  // waits for more input
    child.Kill();
    // Death by a signal is reported as the negated number, here -9, which no exit status (0 to
    // 255) can equal. Poll() repeats the result after Wait() has collected it.
    EXPECT_EQ(child.Wait(), -SIGKILL);
    EXPECT_EQ(child.Poll(), -SIGKILL);
  }
  // The process does start; the test binary itself rejects the name, with 127 as a shell does for
  // an unknown command.
  ChildProcess unknown("no_such_entry");
  EXPECT_EQ(unknown.Wait(), 127);
  EXPECT_EQ(unknown.Output(), "no child entry no_such_entry in this test binary\n");
}

}  // namespace
