// The process-wide environment table and the children started with it.
#include "utils/process_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "testing/temp_dir.h"
#include "utils/child_process.h"
#include "utils/data_paths.h"

namespace {

using utils::Env;

class ProcessEnvTest : public testing::Test {
 protected:
  // The table is process-wide, so a change left by one test would reach the next. A test that
  // touches another name must add it to this list.
  void TearDown() override {
    for (auto name : {"VIMO_ENV_TEST", "ZORVANE_HOME", "PATH", "VIMO_ENV_GONE"}) Env().Forget(name);
  }
};

bool HasEntry(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST_F(ProcessEnvTest, ChangesOverlayTheStartEnvironment) {
  ASSERT_EQ(::setenv("VIMO_ENV_GONE", "start", 1), 0);  // before any task: allowed
  EXPECT_EQ(Env().Get("VIMO_ENV_GONE"), "start");
  EXPECT_FALSE(Env().Lookup("VIMO_ENV_TEST"));
  Env().Set("VIMO_ENV_TEST", "a=b c");
  EXPECT_EQ(Env().Lookup("VIMO_ENV_TEST"), "a=b c");
  // Unset hides the name even though the C library still holds "start" for it.
  Env().Unset("VIMO_ENV_GONE");
  EXPECT_FALSE(Env().Lookup("VIMO_ENV_GONE"));
  Env().Set("", "x");          // not a name
  // As an entry this would read "A=B=x", which a child takes for A with the value "B=x".
  Env().Set("A=B", "x");       // nor this
  EXPECT_FALSE(Env().Lookup("A=B"));

  const std::vector<std::string> entries = Env().Entries();
  EXPECT_TRUE(HasEntry(entries, "VIMO_ENV_TEST=a=b c"));
  EXPECT_FALSE(HasEntry(entries, "VIMO_ENV_GONE=start"));
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
  EXPECT_EQ(std::getenv("VIMO_ENV_TEST"), nullptr);  // the C library's environment is untouched

  // Unlike Unset, Forget removes the change itself, so the start value shows again.
  Env().Forget("VIMO_ENV_GONE");
  EXPECT_EQ(Env().Get("VIMO_ENV_GONE"), "start");
  ::unsetenv("VIMO_ENV_GONE");
}

TEST_F(ProcessEnvTest, TheHomeFollowsTheTable) {
  testutil::TempDir home("vimo-env");
  Env().Set("ZORVANE_HOME", home.path());
  EXPECT_EQ(utils::GetPWD(), home.path());
  EXPECT_EQ(utils::GetAbsPath("x"), home.path() + "/data/x");
  EXPECT_EQ(utils::DeviceRoot(home.path()), home.path());
}

TEST_F(ProcessEnvTest, ChildrenGetTheTable) {
  Env().Set("VIMO_ENV_TEST", "seen");
  EXPECT_EQ(utils::RunChild({"sh", "-c", "test \"$VIMO_ENV_TEST\" = seen"}).value(), 0);
  EXPECT_EQ(utils::RunChild({"sh", "-c", "exit 7"}).value(), 7);
  Env().Unset("VIMO_ENV_TEST");
  // The expansion gives "set" even for an empty value, so the test passes only if the name is
  // absent from the child.
  EXPECT_EQ(utils::RunChild({"sh", "-c", "test -z \"${VIMO_ENV_TEST+set}\""}).value(), 0);

  // Programs are looked up along the table's PATH.
  testutil::TempDir empty("vimo-env-path");
  // With an empty directory as the whole PATH, no bare program name can be found.
  Env().Set("PATH", empty.path());
  EXPECT_FALSE(utils::FindProgram("sh"));
  brova::Result<int> none = utils::RunChild({"sh", "-c", "true"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "exec: \"sh\": executable file not found in $PATH");
  // A name with a slash is used as a path, whatever PATH holds.
  EXPECT_EQ(utils::FindProgram("/bin/sh"), "/bin/sh");
  // Death by a signal comes back as an error, apart from exit codes such as the 7 above.
  EXPECT_EQ(utils::RunChild({"/bin/sh", "-c", "kill -9 $$"}).error().Message(),
            "/bin/sh: ended by signal 9");
}

}  // namespace
