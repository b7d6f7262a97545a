/*
 * Checks which folder a program's configuration goes to on Linux, macOS and Windows. Three tests
 * fill in a FakeProcess, turn it into cfgpath::Sources and pass that to ConfigPathFor, so the
 * platform and every input are chosen by the test. The last test calls GetConfigPath and
 * GetDataPath, which read the real process environment, so it changes that environment under
 * EnvGuard. For Linux the cases fix an order: XDG_DATA_HOME, then HOME, then the account's home,
 * and the working directory, with a warning, when none of them serves.
 */
#include "brova/cfgpath/cfgpath.h"

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brova/log/log.h"
#include "testing/log_capture.h"
#include "testing/outside_tool.h"

namespace {

namespace cfgpath = brova::cfgpath;
namespace log = brova::log;
using cfgpath::Platform;
using testutil::Capture;

// A made-up process: its environment, its account's home and its working directory.
struct FakeProcess {
  std::map<std::string, std::string, std::less<>> env;
  std::optional<std::string> account_home;
  brova::Result<std::string> cwd = std::string("/srv/run");
  // Mutable because Sources() is const while its working_dir lambda still has to count. A count of
  // 0 proves that the working directory was not consulted.
  mutable int cwd_asked = 0;

  cfgpath::Sources Sources() const {
    cfgpath::Sources s;
    // The lambdas hold `this`, so the FakeProcess must outlive the Sources built from it. The
    // map's std::less<> lets find take the string_view without building a string.
    s.env = [this](std::string_view name) {
      auto it = env.find(name);
      // An unset variable reads as an empty string here, the same as one that is set but empty.
      return it == env.end() ? std::string() : it->second;
    };
    s.account_home = [this] { return account_home; };
    s.working_dir = [this] {
      ++cwd_asked;
      return cwd;
    };
    return s;
  }
};

struct PathCase {
  const char* name;
  Platform platform;
  std::map<std::string, std::string, std::less<>> env;
  std::optional<std::string> account_home;
  std::string want;
};

TEST(ConfigPathTest, FollowsEachSystemsConvention) {
  const std::vector<PathCase> cases = {
      {"linux XDG", Platform::kLinux, {{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/a"}}, {},
       "/x/share/pellan"},
      {"linux XDG trailing slash", Platform::kLinux, {{"XDG_DATA_HOME", "/x/share/"}}, {},
       "/x/share/pellan"},
      {"linux HOME", Platform::kLinux, {{"HOME", "/home/a"}}, {}, "/home/a/.local/share/pellan"},
      // A relative XDG_DATA_HOME or HOME names no fixed place.
      {"linux relative XDG", Platform::kLinux, {{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/a"}},
       {}, "/home/a/.local/share/pellan"},
      {"linux relative HOME", Platform::kLinux, {{"HOME", "rel"}}, "/home/acct",
       "/home/acct/.local/share/pellan"},
      {"linux account home", Platform::kLinux, {}, "/home/acct", "/home/acct/.local/share/pellan"},
      {"linux APPDATA ignored", Platform::kLinux, {{"APPDATA", "/w"}, {"HOME", "/h"}}, {},
       "/h/.local/share/pellan"},
      {"macOS", Platform::kMacOS, {{"HOME", "/Users/a"}}, {},
       "/Users/a/Library/Application Support/pellan"},
      {"windows APPDATA", Platform::kWindows, {{"APPDATA", "C:/Users/a/AppData/Roaming"}},
       "C:/Users/a", "C:/Users/a/AppData/Roaming/pellan"},
      // Without APPDATA, Windows gets the bare word, as it always has.
      {"windows no APPDATA", Platform::kWindows, {{"HOME", "C:/Users/a"}}, {}, "pellan"},
  };
  for (const PathCase& c : cases) {
    // cwd keeps its default of /srv/run, which appears in no expected path.
    FakeProcess p{c.env, c.account_home};
    EXPECT_EQ(cfgpath::ConfigPathFor(c.platform, "pellan", p.Sources()), c.want) << c.name;
    // Holds for the bare Windows word too: "pellan" is returned as it is, not joined to the
    // working directory.
    EXPECT_EQ(p.cwd_asked, 0) << c.name;
  }
}

TEST(ConfigPathTest, WithoutAnyHomeFallsBackToAnAbsoluteFolderInTheWorkingDir) {
  for (Platform platform : {Platform::kLinux, Platform::kMacOS, Platform::kWindows}) {
    Capture capture(1);
    // No variables and no account home. Without HOME, Windows also takes the working directory
    // here, unlike the bare-word case above where HOME is set.
    FakeProcess p;
    EXPECT_EQ(cfgpath::ConfigPathFor(platform, "pellan", p.Sources()), "/srv/run/pellan");
    const auto lines = capture.Lines();
    // Lines are read by index below, so the count must be fatal. The capture is made anew for each
    // platform, so each one has to warn exactly once.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, log::kLevelWarn);
    EXPECT_EQ(lines[0].second, "Could not find the home directory. Switching back to current dir.");
  }
}

TEST(ConfigPathTest, PanicsOnEmptyNameAndOnAnUnknownWorkingDir) {
  // HOME is set, so the lookup itself could succeed and only the name can cause the panic.
  FakeProcess p{{{"HOME", "/h"}}, std::nullopt};
  try {
    cfgpath::ConfigPathFor(Platform::kLinux, "", p.Sources());
    FAIL() << "no panic";
  } catch (const log::PanicError& e) {
    EXPECT_STREQ(e.what(), "appName cannot be empty");
  }

  FakeProcess lost;
  // With neither a variable nor an account home, the lookup reaches the working directory, which
  // fails in its turn.
  lost.cwd = brova::Fail(brova::Error::New("getwd: No such file or directory"));
  try {
    cfgpath::ConfigPathFor(Platform::kLinux, "pellan", lost.Sources());
    FAIL() << "no panic";
  } catch (const log::PanicError& e) {
    // The std::string makes this compare text; two char pointers would be compared by address.
    EXPECT_EQ(std::string(e.what()),
              "impossible to get the current directory:getwd: No such file or directory");
  }
}

// The real process: environment variables as the system sets them.
class EnvGuard {
 public:
  // Keeps only the pointer, so the name must outlive the guard, as a string literal does.
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate what getenv returned. An empty
    // optional means the variable was unset, which the destructor restores as unset rather than
    // empty.
    if (const char* v = getenv(name)) old_ = v;
  }
  ~EnvGuard() {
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

TEST(ConfigPathTest, ProcessEnvironment) {
  VIMO_REQUIRE(cfgpath::CurrentPlatform() == Platform::kLinux, "a Linux machine (the layout under test)");
  // Both guards must exist before the first setenv, or they would save the test's own values. They
  // also restore the variables when an ASSERT leaves the test early.
  EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
  setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
  EXPECT_EQ(cfgpath::GetConfigPath("pellan"), "/tmp/xdg-test/pellan");
  EXPECT_EQ(cfgpath::GetDataPath("pellan"), "/tmp/xdg-test/pellan/data");

  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/tmp/home-test", 1);
  EXPECT_EQ(cfgpath::GetDataPath("pellan"), "/tmp/home-test/.local/share/pellan/data");

  // Without HOME the account database still knows the user: never the working directory.
  unsetenv("HOME");
  const std::string path = cfgpath::GetConfigPath("pellan");
  // Fatal because front() on an empty string is undefined.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/') << path;
  // The account's home differs between machines, so only the start and the end of the path are
  // checked.
  EXPECT_TRUE(path.ends_with("/.local/share/pellan")) << path;
}

}  // namespace
