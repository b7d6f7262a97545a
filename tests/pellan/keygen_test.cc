/*
 * Runs key creation and restoring on real files in a temporary folder and checks what is on disk
 * after a success, a refusal, a kill and a race. The sealed key and group file that KeygenEnc and
 * RestoreEnc write are read back through UnlockEnc and compared with ListedOK or the expected
 * text, so the two files are tested as a pair. Refusal tests need the persona folder to be absent
 * at the start, because its absence afterwards is the proof that nothing was written. The kill and
 * race tests fork real processes and wait for them before looking at the files. The last test
 * checks the address and port that NewConf picks, with a listening socket as the taken port.
 */
#include "pellan/keygen.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "keys_test_util.h"
#include "pellan/key_check.h"
#include "pellan/key_errors.h"
#include "pellan/new_conf.h"
#include "pellan/ssh_creds.h"
#include "utils/data_paths.h"
#include "utils/derived_port.h"

namespace {

namespace app = brova::app;
namespace fs = std::filesystem;
using keytest::kCheap;
using keytest::kPass;
using keytest::Mode;
using keytest::Read;

// The set makes the comparison independent of directory order, and it holds every entry, so a
// forgotten temporary file fails the test too. A missing folder makes the iterator throw.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

class Keygen : public testing::Test {
 protected:
  // KeygenEnc needs the service registered to make a DID. keytest::NewConf registers it again in
  // some tests, so registering must tolerate repeats.
  void SetUp() override { testutil::RegisterMorvekService(); }
  testutil::TempDir root_{"vimo-keygen"};
  // A persona folder that does not exist yet: keygen makes it.
  std::string dir() const { return root_.path() + "/persona/p1"; }
  std::string key(const std::string& name) const { return dir() + "/key/" + name; }
};

TEST_F(Keygen, WritesTheSealedKeyAndItsGroupFileOnce) {
  brova::Result<app::KestrumConfig> conf = pellan::KeygenEnc(dir(), kPass, kCheap);
  ASSERT_TRUE(conf) << conf.error().Message();
  EXPECT_EQ(Names(dir() + "/key"), (std::set<std::string>{"enc_private.toml", "public.toml"}));
  EXPECT_EQ(Mode(dir() + "/key"), "700");
  EXPECT_EQ(Mode(key("enc_private.toml")), "600");
  EXPECT_EQ(Mode(key("public.toml")), "644");
  EXPECT_EQ(Read(key("public.toml")), api::PublicText(*conf).value());
  brova::Result<app::KestrumConfig> opened = pellan::UnlockEnc(dir(), kPass);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(api::KeyText(*opened).value(), api::KeyText(*conf).value());
  // ListedOK returns an error that is false when the group file lists the key's DID.
  EXPECT_FALSE(pellan::ListedOK(Read(key("public.toml")), *opened));

  EXPECT_EQ(conf->Suite, "Ed25519");
  EXPECT_TRUE(conf->Description.empty());
  EXPECT_EQ(conf->Address.Host(), "0.0.0.0");
  // The port follows from the DID, so it can be computed again here from the returned services.
  EXPECT_EQ(std::stoi(conf->Address.Port()), utils::TLS_Port(api::DIDOf(conf->Services)));

  const std::string before = Read(key("enc_private.toml"));
  brova::Result<app::KestrumConfig> again = pellan::KeygenEnc(dir(), kPass, kCheap);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "this device already has its key: keygen runs once only");
  // Sealing again would draw a new salt and nonce, so equal bytes show that the refused run did
  // not touch the key.
  EXPECT_EQ(Read(key("enc_private.toml")), before);
}

TEST_F(Keygen, AShortPassphraseLeavesNoKeyFolder) {
  // "eleven char" is 11 characters long, one below the limit.
  brova::Result<app::KestrumConfig> conf = pellan::KeygenEnc(dir(), "eleven char", kCheap);
  ASSERT_FALSE(conf);
  EXPECT_EQ(conf.error().Message(), "passphrase: at least 12 characters");
  // Even the persona folder is absent, so the passphrase has to be checked before any folder is
  // made.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(Keygen, RestoringAPlainPairSealsIt) {
  const app::KestrumConfig c = keytest::NewConf();
  // The extra line tells copying from rebuilding: the restored group file must equal PublicText(c)
  // without it.
  const std::string pub = keytest::PublicText(c) + "# an extra line the restore does not copy\n";
  brova::Result<app::KestrumConfig> got = pellan::RestoreEnc(dir(), pub, keytest::KeyText(c), kPass, kCheap);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Names(dir() + "/key"), (std::set<std::string>{"enc_private.toml", "public.toml"}));
  EXPECT_EQ(api::KeyText(pellan::UnlockEnc(dir(), kPass).value()).value(), keytest::KeyText(c));
  EXPECT_EQ(Read(key("public.toml")), keytest::PublicText(c));

  // The refusal does not depend on the content; even the very same pair is turned down.
  brova::Result<app::KestrumConfig> over = pellan::RestoreEnc(dir(), pub, keytest::KeyText(c), kPass, kCheap);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "this device already has its key");
}

TEST_F(Keygen, RestoringASealedPairSealsItAgain) {
  const app::KestrumConfig c = keytest::NewConf();
  // The name given to the SSH keys is not the DID of c, and the restore accepts them all the same.
  const pellan::SshPlain one = pellan::NewSSHKey("abcdef0123", "ed25519").value();
  const pellan::SshPlain two = pellan::NewSSHKey("abcdef0123", "ecdsa-p256").value();
  const std::string backup = pellan::SealConfSSH(c, kPass, {one, two}, kCheap).value();
  ASSERT_TRUE(pellan::RestoreEnc(dir(), keytest::PublicText(c), backup, kPass, kCheap));
  const pellan::EncFile was = pellan::DecodeEnc(backup).value();
  const pellan::EncFile now = pellan::ReadEnc(dir()).value();
  // A new salt and nonce show that the backup was opened and sealed afresh, not copied, while
  // Public stays the same.
  EXPECT_NE(now.Salt, was.Salt);
  EXPECT_NE(now.Nonce, was.Nonce);
  EXPECT_EQ(now.Public, was.Public);
  ASSERT_EQ(now.SSH.size(), 2u);
  EXPECT_EQ(now.SSH[0].Public, one.line);
  EXPECT_EQ(now.SSH[1].Public, two.line);
  EXPECT_NE(now.SSH[0].Nonce, was.SSH[0].Nonce);
  std::vector<pellan::SshPlain> keys = pellan::SshOpenAll(now, kPass).value();
  ASSERT_EQ(keys.size(), 2u);
  // The private part is compared as well, since the public lines could survive a restore that
  // damaged the sealed keys.
  EXPECT_EQ(keys[1].priv, two.priv);
}

TEST_F(Keygen, BackupPairRefusals) {
  const app::KestrumConfig c = keytest::NewConf(), other = keytest::NewConf();
  const std::string pub = keytest::PublicText(c), plain = keytest::KeyText(c);
  const std::string sealed = pellan::SealConf(c, kPass, kCheap).value();
  // Sealed SSH keys of another passphrase in a file that opens with this one.
  const pellan::SshPlain k = pellan::NewSSHKey("abc", "ed25519").value();
  pellan::EncFile mixed = pellan::DecodeEnc(sealed).value();
  mixed.SSH = pellan::DecodeEnc(pellan::SealConfSSH(c, "another passphrase", {k}, kCheap).value()).value().SSH;
  struct Case {
    std::string name, pub, enc, pass, want;
  } cases[] = {
      {"two DIDs, plain", keytest::PublicText(other), plain, kPass,
       "this private key does not generate the listed public key"},
      {"two DIDs, sealed", keytest::PublicText(other), sealed, kPass,
       "this private key does not generate the listed public key"},
      {"wrong passphrase", pub, sealed, "not the passphrase", "wrong passphrase"},
      {"plain with a short passphrase", pub, plain, "eleven char",
       "this private.toml is not locked by a passphrase: choose one for it now (at least 12 characters)"},
      {"plain that is no TOML", pub, "Private = [", kPass, "the private.toml does not read: line 1"},
      {"SSH keys of another passphrase", pub, pellan::EncodeEnc(mixed).value(), kPass,
       "its SSH keys do not open: wrong passphrase"},
  };
  // The k of this loop is the case and hides the SSH key k above.
  for (const Case& k : cases) {
    brova::Result<app::KestrumConfig> got = pellan::RestoreEnc(dir(), k.pub, k.enc, k.pass, kCheap);
    ASSERT_FALSE(got) << k.name;
    EXPECT_TRUE(got.error().Message().starts_with(k.want)) << k.name << ": " << got.error().Message();
    // All cases share one folder, so a case that left a key behind would also make the next ones
    // fail with "this device already has its key".
    EXPECT_FALSE(fs::exists(dir())) << k.name << ": nothing may be written";
  }
  brova::Result<app::KestrumConfig> no_match = pellan::OpenBackup(keytest::PublicText(other), plain, kPass);
  EXPECT_TRUE(no_match.error().Is(pellan::ErrNoMatch()));
  // The message starts with words about the SSH keys, yet Is still finds the wrong passphrase
  // underneath, so callers can test for the kind without reading the text.
  brova::Result<app::KestrumConfig> ssh = pellan::RestoreEnc(dir(), pub, pellan::EncodeEnc(mixed).value(), kPass, kCheap);
  EXPECT_TRUE(ssh.error().Is(pellan::ErrWrongPass()));
}

// Children killed at random moments leave no sealed key, or one that opens beside a group
// file listing its DID.
TEST_F(Keygen, KilledRunsLeaveNoKeyOrAWholeOne) {
  // The fixed seed repeats the same delays in each run, though where they hit the child still
  // depends on the machine.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 40; ++i) {
    const std::string folder = root_.path() + "/kill" + std::to_string(i);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, which skips destructors and exit handlers, so it does not
      // run the cleanup of the fixture it shares with the parent.
      brova::Result<app::KestrumConfig> c = pellan::KeygenEnc(folder, kPass, kCheap);
      ::_exit(c ? 0 : 1);
    }
    // Not an order between tasks: a random point of the child's run to kill it at.
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 10000)(rng));
    ::kill(pid, SIGKILL);
    // The wait comes before any look at the files, so the child can no longer be writing. It also
    // keeps the pid reserved until then, so the kill cannot hit an unrelated process when the
    // child ended early.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!fs::exists(folder + "/key/enc_private.toml")) continue;
    brova::Result<app::KestrumConfig> c = pellan::UnlockEnc(folder, kPass);
    ASSERT_TRUE(c) << folder << ": " << c.error().Message();
    // A sealed key without a matching group file fails here, so the group file must be in place
    // before the sealed key appears under its final name.
    EXPECT_FALSE(pellan::ListedOK(Read(folder + "/key/public.toml"), *c)) << folder;
  }
}

TEST_F(Keygen, TwoRunsAtOnceMakeOneKey) {
  std::vector<pid_t> children;
  // Four processes race for the same folder. Each reports through its exit status, 0 for a key
  // made and 1 for a refusal.
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(pellan::KeygenEnc(dir(), kPass, kCheap) ? 0 : 1);
    children.push_back(pid);
  }
  int made = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is asked first; a crashed
    // child counts as 0.
    made += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(made, 1);
  brova::Result<app::KestrumConfig> c = pellan::UnlockEnc(dir(), kPass);
  ASSERT_TRUE(c) << c.error().Message();
  // This would fail if a losing process had overwritten the winner's group file with its own DID.
  EXPECT_FALSE(pellan::ListedOK(Read(key("public.toml")), *c));
}

TEST(NewConf, PortsAreFreeAndTakenOnesRefused) {
  // This test does not use the fixture, so it registers the service itself.
  testutil::RegisterMorvekService();
  brova::Result<app::KestrumConfig> c = pellan::NewConf("0.0.0.0", "");
  ASSERT_TRUE(c) << c.error().Message();
  const int port = std::stoi(c->Address.Port());
  EXPECT_GE(port, 32768);
  // The accepted ports run from 32768 to 65534; 65535 is left out.
  EXPECT_LT(port, 65535);
  EXPECT_EQ(c->Address, "tcp://0.0.0.0:" + std::to_string(port));
  EXPECT_EQ(pellan::GetAvailablePort(port), port);

  // A port someone listens on is not available.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back below. The
  // listener is on loopback only, and the port must still count as taken.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(pellan::GetAvailablePort(ntohs(a.sin_port)), std::nullopt);
  ::close(fd);
}

}  // namespace
