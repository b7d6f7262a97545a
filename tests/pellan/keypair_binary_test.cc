// PENDING: the vimo program's keypair command end to end. It needs the node service
// ("MorvekService") registered in pellan::SetUpProgram(), without which NewConf makes no DID
// and keypair ends with "no MorvekService key". Rename to keypair_binary_test.cc once the
// node service lands.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "brova/app/config.h"
#include "keys_test_util.h"
#include "pellan/key_check.h"

namespace {

namespace app = brova::app;
namespace fs = std::filesystem;
using keytest::Mode;
using keytest::Read;

const std::string kVimo = VIMO_BINARY_DIR "/vimo";

// The port sha256sum gives for a DID: bytes 6 and 7 of the digest, moved above 32767.
int PortBySha256sum(const std::string& did) {
  const std::string hex =
      testutil::CommandOutput("printf %s '" + did + "' | sha256sum").value().substr(12, 4);
  int v = std::stoi(hex, nullptr, 16);
  return v < 32768 ? v + 32768 : v;
}

class VimoKeypair : public testing::Test {
 protected:
  const std::string& home() const { return home_.path(); }
  std::string key(const std::string& name) const { return home() + "/key/" + name; }
  // keypair from another folder with `input` piped in.
  testutil::CommandResult Keypair(const std::string& input) const {
    return testutil::RunCommand("cd /tmp && printf '" + input + "' | ZORVANE_HOME=" + home() +
                                " " + kVimo + " keypair");
  }
  testutil::TempDir home_{"vimo-keypair-bin"};
};

TEST_F(VimoKeypair, MakesThePlainKeyInTheProgramHome) {
  testutil::CommandResult r = Keypair("yes\\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Type yes to agree: "), std::string::npos);
  EXPECT_EQ(Mode(home() + "/key"), "700");
  EXPECT_EQ(Mode(key("private.toml")), "600");
  EXPECT_EQ(Mode(key("public.toml")), "644");
  EXPECT_FALSE(fs::exists("/tmp/key/private.toml") &&
               Read("/tmp/key/private.toml") == Read(key("private.toml")));
  const app::KestrumConfig c = app::LoadKestrum(key("private.toml")).value();
  const std::string did = c.Services.at("MorvekService").Public;
  EXPECT_EQ(c.Address.Host(), "0.0.0.0");
  EXPECT_EQ(std::stoi(c.Address.Port()), PortBySha256sum(did));
  EXPECT_EQ(c.Description, "");

  // A second run asks nothing.
  r = Keypair("yes\\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Type yes to agree"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("You already have keypair: DID=" + did + ", Private=NOT_SHOWN"),
            std::string::npos);

  r = testutil::RunCommand("ZORVANE_HOME=" + home() + " " + kVimo + " checkkey </dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK: the private key computes the listed public key\n");
}

TEST_F(VimoKeypair, TheAnswer) {
  testutil::CommandResult r = Keypair("y\\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("\nNot agreed: no key pair made.\n")) << r.out;
  EXPECT_FALSE(fs::exists(home() + "/key"));
  r = Keypair(" YES \\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(key("private.toml")));
}

// Children killed at random moments never leave a private.toml that fails to load.
TEST_F(VimoKeypair, KilledRunsLeaveNoBrokenKey) {
  std::mt19937 rng(20240614);
  for (int i = 0; i < 20; ++i) {
    const std::string h = home() + "/kill" + std::to_string(i);
    fs::create_directories(h);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string cmd = "printf 'yes\\n' | ZORVANE_HOME=" + h + " exec " + kVimo + " keypair >/dev/null 2>&1";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 60000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string priv = h + "/key/private.toml";
    if (!fs::exists(priv)) continue;
    brova::Result<app::KestrumConfig> c = app::LoadKestrum(priv);
    ASSERT_TRUE(c) << priv << ": " << c.error().Message();
    EXPECT_FALSE(pellan::KeyOK(*c)) << priv;
  }
}

}  // namespace
