// The vimo program itself: its help, its version, and a command line that does not parse.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace {

// The directory macro is a string literal set by the build; the compiler joins it with the name.
const std::string kVimo = VIMO_BINARY_DIR "/vimo";

// Runs vimo with the arguments (a shell text), without a hand-over in its environment.
testutil::CommandResult Vimo(const std::string& args, bool stderr_too = false) {
  // The arguments go to the shell unquoted, so the shell splits them into words. Standard input is
  // empty, so a prompt would meet the end of input and not hang the test.
  return testutil::RunCommand("env -u VIMO_AFTER " + kVimo + " " + args +
                              (stderr_too ? " 2>&1" : " 2>/dev/null") + " </dev/null");
}

// Binary mode keeps the bytes as stored. A missing file gives an empty text, so the comparison
// fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(VimoBinary, HelpListsTheVisibleCommands) {
  const testutil::CommandResult r = Vimo("help");
  ASSERT_EQ(r.status, 0) << kVimo << " is built with the project";
  for (const char* shown : {"\n   keypair\n", "\n   restore\n", "\n   encrypt\n",
                            "\n   checkkey\n", "\n   server\n"}) {
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown;
  }
  // Here the bare word must be absent from the whole help text, not just from the command list.
  EXPECT_EQ(r.out.find("client"), std::string::npos);
  EXPECT_EQ(r.out.find("_watch"), std::string::npos);
  EXPECT_EQ(Vimo("-h").out, r.out);
}

TEST(VimoBinary, ServerHelpIsByteForByte) {
  const testutil::CommandResult r = Vimo("help server");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ReadFile(VIMO_FIXTURES "/pellan/help_server.txt"));
}

TEST(VimoBinary, Version) {
  for (const char* flag : {"--version", "-v"}) {
    const testutil::CommandResult r = Vimo(flag);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vimo version v1\n");
  }
}

TEST(VimoBinary, ABadDebugValueIsAUsageError) {
  // In "client -d" the option is moved to the front and then takes "client" as its value.
  for (const char* args : {"-d x client", "-debug client", "client -d"}) {
    SCOPED_TRACE(args);
    const testutil::CommandResult r = Vimo(args, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Incorrect Usage: ")) << r.out;
  }
}

// checkkey reports through its line and its exit status.
TEST(VimoBinary, CheckKey) {
  testutil::TempDir home("vimo-checkkey");
  const std::string run = "ZORVANE_HOME=" + home.path() + " ";
  // A missing key is a plain report with status 0, not a failure.
  testutil::CommandResult r = testutil::RunCommand(run + kVimo + " checkkey </dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No plain key here: " + home.path() + "/key/private.toml\n");

  std::filesystem::create_directories(home.path() + "/key");
  // The unnamed stream closes at the end of this statement, so the text is on disk before checkkey
  // reads it.
  std::ofstream(home.path() + "/key/private.toml") << "not = [toml";
  r = testutil::RunCommand(run + kVimo + " checkkey </dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("FAIL: ")) << r.out;
}

}  // namespace
