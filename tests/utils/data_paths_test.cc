/*
 * Checks where the node keeps its files: how the home is chosen, how paths below its data folder
 * are built, which calls create folders or TAG files, and how a home is found on macOS. The tests
 * work on real files in temporary folders, with environment variables swapped for the length of a
 * test. Calls that end the process on failure run as death tests, which check the exit code and
 * the message.
 */
#include "utils/data_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps NUL bytes, which TAG files contain. A file that cannot be opened reads as "",
// so comparing with the expected content also proves that it exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces earlier content and makes no folders: the parent must be there already, as a failed
// open goes unnoticed here.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied because setenv may invalidate the pointer from getenv. The name is
  // kept as a bare pointer and must outlive the object. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // The optional tells a variable that was unset from one that was set but empty, and each is
    // put back as it was.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Named after these tests, so that a leftover folder tells whose it is.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("vimo-paths") {}
};

// A fresh empty home for every test.
class DataPathsTest : public ::testing::Test {
 protected:
  DataPathsTest() : env_("ZORVANE_HOME", home_.path().c_str()) {}
  std::string Home(std::string_view rest) const { return home_.path() + std::string(rest); }

  // The order matters: members are built from the top, so the folder exists when the variable is
  // set to its path, and the variable is restored before the folder object is destroyed.
  TempDir home_;
  ScopedEnv env_;
};

TEST_F(DataPathsTest, HomeFromEnvironment) { EXPECT_EQ(GetPWD(), home_.path()); }

TEST(DataPathsHome, EmptyVariableCountsAsUnset) {
  // With no home given, the folder of the running program is the home; Linux names that program
  // through this link.
  const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  {
    ScopedEnv env("ZORVANE_HOME", "");
    EXPECT_EQ(GetPWD(), exe_dir);
  }
  {
    ScopedEnv env("ZORVANE_HOME", nullptr);
    EXPECT_EQ(GetPWD(), exe_dir);
  }
}

TEST_F(DataPathsTest, FilePathJoinsAndCleans) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;  // below the home
  };
  const Case cases[] = {
      {{"ch.db"}, "/data/ch.db"},
      {{"count", "countdb"}, "/data/count/countdb"},
      {{"pk", "", "ab", "", "leaf"}, "/data/pk/ab/leaf"},
      {{"pk/", "/ab//", "./leaf"}, "/data/pk/ab/leaf"},
      {{"pk", "..", "ch.db"}, "/data/ch.db"},
  };
  for (const Case& c : cases) {
    std::string got;
    // The number of arguments is fixed at compile time, so each length used in the table needs its
    // own call. A length without a case leaves the result empty and fails the comparison.
    switch (c.parts.size()) {
      case 1: got = GetFilePath(c.parts[0]); break;
      case 2: got = GetFilePath(c.parts[0], c.parts[1]); break;
      case 3: got = GetFilePath(c.parts[0], c.parts[1], c.parts[2]); break;
      case 5: got = GetFilePath(c.parts[0], c.parts[1], c.parts[2], c.parts[3], c.parts[4]); break;
    }
    EXPECT_EQ(got, Home(c.want)) << c.want;
  }
  EXPECT_EQ(GetAbsPath("pk"), Home("/data/pk"));
  EXPECT_FALSE(fs::exists(Home("/data"))) << "building a path must not create folders";
}

TEST(CleanPath, LexicalRules) {
  // Only the text counts; the disk is not consulted. In "a/../../b" the first ".." cancels a and
  // the second has nothing to cancel, so "../b" remains, while at the root a surplus ".." is
  // dropped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},         {"/", "/"},          {"a//b", "a/b"},     {"a/./b/", "a/b"},
      {"/a/../..", "/"}, {"a/../../b", "../b"}, {"./", "."},      {"/x/y/../z", "/x/z"},
      {"..", ".."},      {"a/..", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(DirPath("/a/b/c.db"), "/a/b");
  EXPECT_EQ(DirPath("c.db"), ".");
  EXPECT_EQ(DirPath("/c.db"), "/");
}

TEST_F(DataPathsTest, RealPathCreatesDataFolder) {
  EXPECT_EQ(GetRealPath("ch.db"), Home("/data/ch.db"));
  EXPECT_TRUE(fs::is_directory(Home("/data")));
  EXPECT_FALSE(fs::exists(Home("/data/ch.db"))) << "the store file is its opener's";

  // Folders above the file are made as needed, here count below data.
  EXPECT_EQ(GetRealPath("count", "countdb"), Home("/data/count/countdb"));
  EXPECT_TRUE(fs::is_directory(Home("/data/count")));
  // An existing folder is fine.
  EXPECT_EQ(GetRealPath("count", "countdb"), Home("/data/count/countdb"));
}

TEST_F(DataPathsTest, RealPathEmptyWhenFolderCannotBeMade) {
  // "data" is a dangling link: the folder does not exist and cannot be made.
  fs::create_symlink(Home("/nowhere/at/all"), Home("/data"));
  // The failure is told by an empty path, and the process goes on, unlike GetPathWithHeight in the
  // same state.
  EXPECT_EQ(GetRealPath("ch.db"), "");
}

TEST_F(DataPathsTest, PathWithHeightTagsNewFolders) {
  EXPECT_EQ(GetPathWithHeight(7, "pk", "12", "34"), Home("/data/pk/12/34"));
  EXPECT_TRUE(fs::is_directory(Home("/data/pk")));
  EXPECT_FALSE(fs::exists(Home("/data/pk/TAG"))) << "the top folder gets no TAG";
  // The height is stored as four bytes, lowest first. The length is given because the literal
  // would otherwise end at its first NUL.
  EXPECT_EQ(ReadFile(Home("/data/pk/12/TAG")), std::string("\x07\x00\x00\x00", 4));
  struct stat st;
  ASSERT_EQ(stat(Home("/data/pk/12/TAG").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(Home("/data/pk/12/34")));

  // A later call leaves the existing folder's TAG alone and tags only what it creates.
  EXPECT_EQ(GetPathWithHeight(9, "pk", "12", "34"), Home("/data/pk/12/34"));
  EXPECT_EQ(ReadFile(Home("/data/pk/12/TAG")), std::string("\x07\x00\x00\x00", 4));
  // Folder 12 exists and keeps height 7, while the new folder 56 is tagged: 0x01020304 is written
  // as 04 03 02 01.
  EXPECT_EQ(GetPathWithHeight(0x01020304, "pk", "12", "56", "leaf"), Home("/data/pk/12/56/leaf"));
  EXPECT_EQ(ReadFile(Home("/data/pk/12/TAG")), std::string("\x07\x00\x00\x00", 4));
  EXPECT_EQ(ReadFile(Home("/data/pk/12/56/TAG")), "\x04\x03\x02\x01");

  // Only the file name: no sub-folder, no TAG.
  EXPECT_EQ(GetPathWithHeight(3, "ix", "ip.db"), Home("/data/ix/ip.db"));
  EXPECT_TRUE(fs::is_directory(Home("/data/ix")));
  EXPECT_FALSE(fs::exists(Home("/data/ix/TAG")));
}

TEST_F(DataPathsTest, PathWithHeightFolderFailureIsFatal) {
  // In this style gtest starts the test program again and runs this test up to the fatal call, so
  // the setup before the call is run in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A dangling link: the folder does not exist, and mkdir cannot make it.
  fs::create_directories(Home("/data/pk"));
  fs::create_symlink(Home("/nowhere/at/all"), Home("/data/pk/12"));
  EXPECT_EXIT(GetPathWithHeight(1, "pk", "12", "34"), ::testing::ExitedWithCode(255),
              "Cannot create directory: .*/data/pk/12");
}

// The argument is the path of a file, which need not exist; its folder is what may go. The folder
// is removed only when it holds nothing or just its TAG, and its path is then returned; otherwise
// the result is empty and the folder stays.
TEST_F(DataPathsTest, RemoveDirWithTag) {
  struct Case {
    std::vector<std::string> entries;
    bool removed;
  };
  const Case cases[] = {
      {{}, true},
      {{"TAG"}, true},
      {{"TAG", "leaf.db"}, false},
      {{"leaf.db"}, false},
      {{"TAG", "sub/"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string folder = Home("/f" + std::to_string(n++));
    fs::create_directories(folder);
    for (const std::string& e : c.entries) {
      // A trailing slash in the table marks a sub-folder rather than a file.
      if (e.ends_with('/')) {
        fs::create_directories(folder + "/" + e);
      } else {
        WriteFile(folder + "/" + e, "x");
      }
    }
    std::string got = RemoveDirWithTag(folder + "/leaf.db");
    EXPECT_EQ(got, c.removed ? folder : "") << folder;
    EXPECT_EQ(fs::exists(folder), !c.removed) << folder;
  }
}

TEST_F(DataPathsTest, RemoveDirWithTagOfMissingFolderIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A folder that is not there ends the process, while one that is merely in use gives an empty
  // result.
  EXPECT_EXIT(RemoveDirWithTag(Home("/missing/leaf.db")), ::testing::ExitedWithCode(1),
              "open .*/missing: No such file or directory");
}

TEST(DataPathsDeath, EmptyHomeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RequireHome(""), ::testing::ExitedWithCode(1), "ZORVANE_HOME");
  // A home that is not empty comes back unchanged.
  EXPECT_EQ(RequireHome("/h"), "/h");
}

TEST(MacApp, PathTests) {
  EXPECT_TRUE(MacTranslocated("/private/var/folders/x/AppTranslocation/ABC/d/Vimo.app/Contents/MacOS/vimo"));
  EXPECT_FALSE(MacTranslocated("/Applications/Vimo.app/Contents/MacOS/vimo"));
  // The folder name alone at the end of a path does not count; something must lie below it.
  EXPECT_FALSE(MacTranslocated("/x/AppTranslocation"));
  EXPECT_TRUE(InAppBundle("/Applications/Vimo.app/Contents/MacOS/vimo"));
  EXPECT_FALSE(InAppBundle("/usr/local/bin/vimo"));
  // A program lying directly in the .app folder is not in the bundle's program folder, so it does
  // not count.
  EXPECT_FALSE(InAppBundle("/Users/a/Vimo.app/vimo"));
#ifndef __APPLE__
  // On other systems the answer is no even for a path that InAppBundle accepts.
  EXPECT_FALSE(InMacApp("/Applications/Vimo.app/Contents/MacOS/vimo"));
#endif
}

TEST(MacApp, UnescapeXML) {
  // Entities other than the three handled ones, such as &quot;, and ones cut short stay as they
  // are.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a&amp;b", "a&b"},
      {"&lt;x&gt;", "<x>"},
      {"&amp;lt;", "&lt;"},  // one pass: an escaped ampersand is not read again
      {"&quot;&am", "&quot;&am"},
      {"plain", "plain"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(UnescapeXML(in), want) << in;
}

constexpr std::string_view kAgent = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>org.zorvane.vimo</string>
  <key>ProgramArguments</key>
  <array>
    <string>%s</string>
    <string>--daemon</string>
  </array>
</dict>
</plist>
)";

std::string Agent(std::string_view program) {
  std::string s(kAgent);
  // The program is put in as given, so a caller has to escape it for XML first, as the "Tom &amp;
  // Jerry" case does.
  s.replace(s.find("%s"), 2, program);
  return s;
}

TEST(MacApp, AgentProgram) {
  // The result is the first string of the ProgramArguments array, unescaped. A Program key alone
  // or an empty array gives no program.
  EXPECT_EQ(AgentProgram(Agent("/opt/Tom &amp; Jerry/vimo")), "/opt/Tom & Jerry/vimo");
  EXPECT_EQ(AgentProgram("<key>ProgramArguments</key><array><string>/a/b</string></array>"),
            "/a/b");
  EXPECT_EQ(AgentProgram("<key>Program</key><string>/a/b</string>"), std::nullopt);
  EXPECT_EQ(AgentProgram("<key>ProgramArguments</key><array></array>"), std::nullopt);
}

// One user folder is changed step by step, and each check builds on the files left by the steps
// before. The order of choice is the pointer file, then the launch agent's folder, then Vimo in
// the user's home.
TEST(MacApp, FindAppHome) {
  TempDir user;
  const std::string u = user.path();
  EXPECT_EQ(FindMacAppHome(""), "") << "no user home must not mean the current folder";
  EXPECT_EQ(FindMacAppHome(u), u + "/Vimo");

  // A launch agent whose program folder holds the node's keys.
  fs::create_directories(u + "/Library/LaunchAgents");
  fs::create_directories(u + "/node/key");
  WriteFile(MacAgentPath(u), Agent(u + "/node/vimo"));
  EXPECT_EQ(FindMacAppHome(u), u + "/node");
  // ...but not when that program is the app itself, or the folder has no keys.
  fs::create_directories(u + "/V.app/Contents/MacOS/key");
  WriteFile(MacAgentPath(u), Agent(u + "/V.app/Contents/MacOS/vimo"));
  EXPECT_EQ(FindMacAppHome(u), u + "/Vimo");
  WriteFile(MacAgentPath(u), Agent(u + "/elsewhere/vimo"));
  EXPECT_EQ(FindMacAppHome(u), u + "/Vimo");

  // The pointer file wins when it holds an absolute path.
  WriteFile(MacAgentPath(u), Agent(u + "/node/vimo"));
  fs::create_directories(u + "/Library/Application Support/Vimo");
  WriteFile(MacPointerPath(u), "relative/home\n");
  EXPECT_EQ(FindMacAppHome(u), u + "/node");
  // Blanks around the path and the line end are trimmed.
  WriteFile(MacPointerPath(u), "  /chosen/home \n");
  EXPECT_EQ(FindMacAppHome(u), "/chosen/home");
}

TEST(MacApp, SetAppHomeWritesPointerAndCaches) {
  TempDir user;
  ScopedEnv home("HOME", user.path().c_str());
  // A returned error counts as true, so false means success. The user folder starts empty, so the
  // call has to make the folders above the pointer file itself.
  ASSERT_FALSE(SetMacAppHome("/srv/vimo-home"));
  const std::string ptr = MacPointerPath(user.path());
  EXPECT_EQ(ptr, user.path() + "/Library/Application Support/Vimo/home");
  EXPECT_EQ(ReadFile(ptr), "/srv/vimo-home\n");
  struct stat st;
  ASSERT_EQ(stat(ptr.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(MacAppHome(), "/srv/vimo-home");
  EXPECT_EQ(FindMacAppHome(user.path()), "/srv/vimo-home");

  ScopedEnv no_home("HOME", nullptr);
  // Without HOME there is nowhere to write the pointer, so the call fails and the remembered home
  // stays the earlier one.
  EXPECT_TRUE(SetMacAppHome("/other"));
  EXPECT_EQ(MacAppHome(), "/srv/vimo-home");
}

}  // namespace
}  // namespace utils
