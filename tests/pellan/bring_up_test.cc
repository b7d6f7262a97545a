// Node bring-up of a client with the web UI on (ZORVANE_TOUCH), the web UI being a stand-in
// that hands the test its key store: the LOCKED wait and its end through the store, a plain
// key that starts at once, no key until Keygen, and a web UI that stops while the start waits.
// The node runs on real sockets; SIGTERM ends it.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "bring_up_test_util.h"
#include "pellan/persona.h"
#include "utils/derived_port.h"
#include "utils/short_form.h"

namespace {

namespace fs = std::filesystem;
using bringup::Eventually;
using bringup::FakeUI;
using bringup::InProcessNode;
using bringup::Listens;
using keytest::kPass;

class BringUp : public testing::Test {
 protected:
  void SetUp() override { ::setenv("ZORVANE_TOUCH", "1", 1); }
  void TearDown() override { ui_->Over(); }

  const std::string& home() const { return home_.path(); }
  std::string locked() const { return home() + "/LOCKED"; }
  // Hooks with the stand-in web UI on the port ZORVANE_TOUCH does not give.
  pellan::BringUp Hooks() {
    pellan::BringUp b;
    b.web_ui = ui_->Hooks([] { return 0; });
    return b;
  }
  // The store the web UI was started with, on the default port.
  std::shared_ptr<pellan::TouchKeys> Keys() {
    std::optional<FakeUI::Start> s = ui_->Await(1);
    if (!s) return nullptr;
    EXPECT_EQ(s->port, pellan::kTouchDefaultPort);
    return s->keys;
  }

  bringup::NodeHome home_;
  std::shared_ptr<FakeUI> ui_ = FakeUI::Make();
};

// Only enc_private.toml: LOCKED in the program home until Unlock through the store, then
// the node starts. With a persona current the persona's key is the one, LOCKED stays in
// the program home.
class SealedKey : public BringUp, public testing::WithParamInterface<bool> {};

TEST_P(SealedKey, WaitsBehindLockedUntilUnlock) {
  const bool persona = GetParam();
  const brova::app::KestrumConfig c = bringup::LocalConf();
  const int port = bringup::PortOf(c);
  std::string dir = home();
  if (persona) {
    dir = home() + "/persona/" + utils::Short(keytest::Did(c));
    keytest::Write(home() + "/CURRENT", utils::Short(keytest::Did(c)) + "\n");
  }
  keytest::WriteSealed(dir, c);
  InProcessNode node(false, "", Hooks());

  ASSERT_TRUE(Eventually([&] { return fs::exists(locked()); }));
  EXPECT_EQ(keytest::Read(locked()), "waiting for the passphrase\n");
  EXPECT_EQ(fs::file_size(locked()), 27u);
  EXPECT_EQ(keytest::Mode(locked()), "644");
  if (persona) {
    EXPECT_FALSE(fs::exists(dir + "/LOCKED"));
  }
  std::shared_ptr<pellan::TouchKeys> keys = Keys();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->State(), "locked");
  EXPECT_EQ(keys->KeyDir(), dir + "/key");
  EXPECT_FALSE(Listens(port));

  EXPECT_EQ(keys->Unlock("not the passphrase").Message(), "wrong passphrase");
  EXPECT_TRUE(fs::exists(locked()));
  ASSERT_FALSE(keys->Unlock(kPass));
  EXPECT_TRUE(Eventually([&] { return Listens(port) && Listens(port + 1); }));
  EXPECT_FALSE(fs::exists(locked()));
  EXPECT_EQ(keys->State(), "running");
  EXPECT_FALSE(service::Full.load());
  // The client request "whoami" needs the request table, which is not part of this
  // program yet.
  EXPECT_FALSE(node.Terminate());
}

INSTANTIATE_TEST_SUITE_P(RootOrPersona, SealedKey, testing::Bool());

TEST_F(BringUp, APlainKeyStartsAtOnce) {
  const brova::app::KestrumConfig c = bringup::LocalConf();
  keytest::WritePlain(home(), c);
  InProcessNode node(false, "", Hooks());
  std::shared_ptr<pellan::TouchKeys> keys = Keys();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->State(), "running");
  ASSERT_TRUE(Eventually([&] { return Listens(bringup::PortOf(c) + 1); }));
  EXPECT_TRUE(Listens(bringup::PortOf(c)));
  EXPECT_FALSE(fs::exists(locked()));
  EXPECT_EQ(keys->Unlock(kPass).Message(), "already running");
  EXPECT_FALSE(node.Terminate());
}

TEST_F(BringUp, NoKeyWaitsUntilKeygen) {
  InProcessNode node(false, "", Hooks());
  std::shared_ptr<pellan::TouchKeys> keys = Keys();
  ASSERT_NE(keys, nullptr);
  ASSERT_TRUE(Eventually([&] { return fs::exists(locked()); }));
  EXPECT_EQ(keys->State(), "none");
  // Still waiting a while later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(node.Done());

  ASSERT_FALSE(keys->Keygen(kPass));
  const std::string did = pellan::HerePublic(home());
  ASSERT_FALSE(did.empty());
  const int port = utils::TLS_Port(did);
  EXPECT_TRUE(Eventually([&] { return Listens(port) && Listens(port + 1); }));
  EXPECT_FALSE(fs::exists(locked()));
  EXPECT_TRUE(fs::exists(home() + "/key/enc_private.toml"));
  EXPECT_FALSE(node.Terminate());
}

// A web UI that stops while the start waits: nothing can supply the key, the start ends.
TEST_F(BringUp, AWebUIThatStopsWhileWaitingEndsTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failing = FakeUI::Make(brova::Error::New("listen tcp 127.0.0.1:21487: in use"));
  pellan::BringUp hooks;
  hooks.web_ui = failing->Hooks([] { return 0; });
  EXPECT_EXIT((void)pellan::RunServer(false, "", hooks), testing::ExitedWithCode(1),
              "\\[-\\] the web UI stopped \\(listen tcp 127.0.0.1:21487: in use\\): nothing can "
              "supply the key");
  EXPECT_FALSE(fs::exists(locked()));
}

// A stop signal while the start waits ends the process by that signal, and LOCKED goes
// with it: the marker never says the node waits when there is none.
TEST_F(BringUp, SIGTERMWhileWaitingLeavesNoLocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const pellan::BringUp hooks = Hooks();
  EXPECT_EXIT(
      {
        std::thread([this] {
          if (Eventually([&] { return fs::exists(locked()); })) ::kill(::getpid(), SIGTERM);
        }).detach();
        (void)pellan::RunServer(false, "", hooks);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(fs::exists(locked()));
}

}  // namespace
