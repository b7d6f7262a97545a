// Making a persona current while other tasks read the program home: the environment table
// keeps both sides clean (run in the ThreadSanitizer tree too), and children started
// afterwards see the persona's folders.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "keys_test_util.h"
#include "pellan/persona.h"
#include "service/base/helpers.h"
#include "utils/child_process.h"
#include "utils/data_paths.h"
#include "utils/process_env.h"

namespace {

class PersonaEnv : public testing::Test {
 protected:
  void SetUp() override {
    testutil::RegisterMorvekService();
    for (const char* name : {"aaaa_0001", "bbbb_0002"}) {
      const std::string folder = root_.path() + "/persona/" + name;
      keytest::Write(folder + "/key/public.toml", keytest::PublicText(keytest::NewConf()), 0644);
      keytest::Write(folder + "/key/enc_private.toml", "present");
    }
  }
  void TearDown() override { keytest::ForgetPersonaEnv(); }
  std::string persona(const char* name) const { return root_.path() + "/persona/" + name; }

  testutil::TempDir root_{"vimo-persona-env"};
};

TEST_F(PersonaEnv, SwitchingWhileAnotherTaskReadsTheHome) {
  // Before the first switch the reader sees the start's home and data folder.
  const std::set<std::string> allowed{persona("aaaa_0001"), persona("bbbb_0002"), utils::GetPWD(),
                                      service::nodeDataDir()};
  std::atomic<bool> done{false};
  std::set<std::string> seen;
  std::thread reader([&] {
    while (!done.load()) {
      seen.insert(utils::GetPWD());
      seen.insert(service::nodeDataDir());
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pellan::UsePersona(root_.path(), i % 2 ? "aaaa_0001" : "bbbb_0002"));
  }
  done = true;
  reader.join();
  EXPECT_TRUE(seen.contains(persona("aaaa_0001")) || seen.contains(persona("bbbb_0002")));
  for (const std::string& s : seen) EXPECT_TRUE(allowed.contains(s)) << s;

  ASSERT_TRUE(pellan::UsePersona(root_.path(), "bbbb_0002"));
  const std::string want = persona("bbbb_0002");
  EXPECT_EQ(utils::RunChild({"sh", "-c", "test \"$ZORVANE_HOME\" = '" + want +
                                             "' && test \"$ZORVANE_DATA_PATH\" = '" + want +
                                             "' && test \"$ZORVANE_ROOT\" = '" + root_.path() + "'"})
                .value(),
            0);
}

}  // namespace
