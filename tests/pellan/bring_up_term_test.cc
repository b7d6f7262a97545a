// The vimo program's start with only enc_private.toml and the web UI off, on a real terminal
// (tmux): the passphrase is asked up to three times; without stty nothing is asked.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "bring_up_test_util.h"
#include "testing/tmux_session.h"

namespace {

using bringup::Eventually;
using bringup::Listens;
using keytest::kPass;
using keytest::Count;

constexpr const char* kPrompt = "Passphrase for your DID: ";

class TermUnlock : public testing::Test {
 protected:
  void SetUp() override {
    conf_ = bringup::LocalConf();
    keytest::WriteSealed(home(), conf_);
  }
  const std::string& home() const { return home_.path(); }
  // A script that runs `vimo client` from another folder with `path` as PATH, noting the
  // program's process ID, then its exit status and an end marker.
  std::string Script(const std::string& path = "/usr/sbin:/usr/bin:/sbin:/bin") const {
    return "cd /tmp; sh -c 'echo $$ > " + home() + "/pid; exec env PATH=" + path + " " +
           home_.Env() + " " + bringup::kVimo + " client'; echo \"status $?\"; touch " + home() +
           "/done";
  }
  bool Done() const { return testutil::TmuxSession::WaitForFile(home() + "/done"); }
  // Types the passphrase once the n-th prompt shows.
  void Answer(const testutil::TmuxSession& term, size_t n, const std::string& pass) const {
    ASSERT_TRUE(Eventually([&] { return Count(term.Screen(), kPrompt) >= n; })) << term.Screen();
    term.Type(pass);
  }

  bringup::NodeHome home_;
  brova::app::KestrumConfig conf_;
};

TEST_F(TermUnlock, ThreeWrongPassphrasesEndTheStart) {
  testutil::TmuxSession term(Script());
  ASSERT_TRUE(term.ok());
  for (size_t n = 1; n <= 3; ++n) Answer(term, n, "wrong passphrase " + std::to_string(n));
  ASSERT_TRUE(Done()) << term.Screen();
  const std::string screen = term.Screen();
  EXPECT_EQ(Count(screen, kPrompt), 3u) << screen;
  EXPECT_EQ(Count(screen, "\nwrong passphrase\n"), 3u) << screen;
  EXPECT_NE(screen.find("[-] three wrong passphrases\nstatus 1"), std::string::npos) << screen;
  EXPECT_FALSE(Listens(bringup::PortOf(conf_)));
}

TEST_F(TermUnlock, WrongThenRightStartsTheNode) {
  testutil::TmuxSession term(Script());
  ASSERT_TRUE(term.ok());
  Answer(term, 1, "not my passphrase");
  Answer(term, 2, kPass);
  const int port = bringup::PortOf(conf_);
  ASSERT_TRUE(Eventually([&] { return Listens(port) && Listens(port + 1); })) << term.Screen();
  EXPECT_EQ(term.Screen().find(kPass), std::string::npos);
  const pid_t pid = std::stoi(keytest::Read(home() + "/pid"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(Done()) << term.Screen();
  const std::string screen = term.Screen();
  EXPECT_EQ(Count(screen, kPrompt), 2u) << screen;
  EXPECT_NE(screen.find("status 0"), std::string::npos) << screen;
}

TEST_F(TermUnlock, WithoutSttyNothingIsAsked) {
  testutil::TmuxSession term(Script("/nonexistent"));
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(Done()) << term.Screen();
  const std::string screen = term.Screen();
  EXPECT_EQ(screen.find(kPrompt), std::string::npos) << screen;
  EXPECT_NE(screen.find("[-] the key is encrypted: start Vimo in a terminal, to type its "
                        "passphrase\nstatus 1"),
            std::string::npos)
      << screen;
}

}  // namespace
