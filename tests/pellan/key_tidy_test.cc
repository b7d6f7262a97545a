// The key tidy-up: older files lose the framework's node key pair only when the new file
// provably carries the same DID; every failure leaves the files alone.
#include "pellan/key_tidy.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brova/app/toml_codec.h"
#include "brova/base/hex.h"
#include "keys_test_util.h"
#include "pellan/key_check.h"
#include "pellan/ssh_creds.h"
#include "testing/log_capture.h"

namespace {

namespace app = brova::app;
namespace fs = std::filesystem;
using keytest::kCheap;
using keytest::kPass;
using keytest::Read;
using keytest::Write;

// An older configuration: the framework's node key pair at the top.
app::KestrumConfig Older() {
  // Only the service key pair from NewConf is real. The top-level pair is 64 characters of filler,
  // which is enough because the tests check whether the pair is present, not whether it works.
  app::KestrumConfig c = keytest::NewConf();
  c.Public = std::string(64, 'a');
  c.Private = std::string(64, 'b');
  return c;
}

// The modification time in nanoseconds.
int64_t MTime(const std::string& path) {
  // The result of stat is not checked; the zeroed struct makes a missing file give 0 instead of
  // garbage.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Each test gets its own temporary folder, but not the key folder inside it. Tests that call Save
// create it first, while keytest::Write makes parent folders itself.
class KeyTidy : public testing::Test {
 protected:
  std::string key(const std::string& name) const { return dir_.path() + "/key/" + name; }
  const std::string& dir() const { return dir_.path(); }
  testutil::TempDir dir_{"vimo-tidy"};
};

TEST_F(KeyTidy, APlainKeyLosesTheNodeKeyPairOnce) {
  const app::KestrumConfig c = Older();
  fs::create_directories(dir() + "/key");
  // Save writes the top-level pair too, which KeyText leaves out, so it can produce an older file.
  // It returns an error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(c.Save(key("private.toml")));
  Write(key("public.toml"), keytest::PublicText(c), 0644);
  app::KestrumConfig loaded = app::LoadKestrum(key("private.toml")).value();
  // Without this check the test could pass with nothing to remove.
  ASSERT_FALSE(loaded.Private.empty());

  testutil::Capture log(5);
  pellan::TidyKey(dir(), loaded, "");
  // c still holds the pair, yet KeyText(c) does not print it, so this is the exact text expected
  // after the tidy-up.
  EXPECT_EQ(Read(key("private.toml")), keytest::KeyText(c));
  EXPECT_EQ(keytest::Mode(key("private.toml")), "600");
  EXPECT_EQ(log.At(), (std::vector<std::string>{
                          "_KEYTIDY_ the unused node key pair removed from private.toml"}));
  const app::KestrumConfig again = app::LoadKestrum(key("private.toml")).value();
  EXPECT_TRUE(again.Private.empty() && again.Public.empty());
  EXPECT_FALSE(pellan::PlainMatch(dir()));

  // The next start finds nothing to do.
  const int64_t before = MTime(key("private.toml")), pub_before = MTime(key("public.toml"));
  // The times are compared because a rewrite with identical bytes would not show in the content.
  pellan::TidyKey(dir(), again, "");
  EXPECT_EQ(MTime(key("private.toml")), before);
  EXPECT_EQ(MTime(key("public.toml")), pub_before);
  // The one line is from the first call; the second call adds none.
  EXPECT_EQ(log.At().size(), 1u);
}

TEST_F(KeyTidy, TheGroupFileLosesItsEntryLevelPublic) {
  // This configuration has no top-level pair and its private.toml is already in the short form, so
  // only public.toml gives the tidy-up work.
  const app::KestrumConfig c = keytest::NewConf();
  Write(key("private.toml"), keytest::KeyText(c));
  std::string pub = keytest::PublicText(c);
  // The line goes in front of the first indented Suite, which puts it inside the server entry. If
  // the text had no such line, find would give npos and insert would throw.
  pub.insert(pub.find("  Suite"), "  Public = \"abcd\"\n");
  Write(key("public.toml"), pub, 0600);
  testutil::Capture log(5);
  pellan::TidyKey(dir(), c, "");
  EXPECT_EQ(Read(key("public.toml")), keytest::PublicText(c));
  // The file was written with 0600, so the mode is set by the tidy-up and not carried over from
  // the old file.
  EXPECT_EQ(keytest::Mode(key("public.toml")), "644");
  EXPECT_EQ(log.At(), (std::vector<std::string>{
                          "_KEYTIDY_ the unused node key pair removed from public.toml"}));

  // A group file of another DID is left alone, whatever it holds.
  std::string other = keytest::PublicText(keytest::NewConf());
  other.insert(other.find("  Suite"), "  Public = \"abcd\"\n");
  Write(key("public.toml"), other, 0644);
  pellan::TidyKey(dir(), c, "");
  EXPECT_EQ(Read(key("public.toml")), other);
}

TEST_F(KeyTidy, AKeyThatDoesNotComputeItsDIDWritesNothing) {
  app::KestrumConfig c = Older();
  // Only the private half is swapped for that of another key. The entry keeps its old Public, so
  // the two no longer belong together, while the top-level pair would still give the tidy-up
  // something to remove.
  c.Services["MorvekService"].Private = keytest::NewConf().Services.at("MorvekService").Private;
  fs::create_directories(dir() + "/key");
  ASSERT_FALSE(c.Save(key("private.toml")));
  const std::string before = Read(key("private.toml"));
  pellan::TidyKey(dir(), c, "");
  EXPECT_EQ(Read(key("private.toml")), before);
}

// A sealed file as older programs wrote it: the whole configuration, node key pair included,
// under the cipher.
std::string OlderSealed(const app::KestrumConfig& c, const std::vector<pellan::SshPlain>& keys,
                        const std::string& dir) {
  // Sealing the usual way first gives a complete envelope with salt, nonce, Public and SSH
  // entries; afterwards only Cipher is replaced.
  pellan::EncFile f = pellan::DecodeEnc(pellan::SealConfSSH(c, kPass, keys, kCheap).value()).value();
  const std::string saved = dir + "/older.toml";
  // The text takes a detour through a file because Save is what writes the node key pair. The
  // plain copy is removed as soon as it is read.
  EXPECT_FALSE(c.Save(saved));
  const std::string text = Read(saved);
  fs::remove(saved);
  // The cipher comes from the envelope's own settings and the passphrase. Salt and nonce stay as
  // they are in f, so UnlockEnc arrives at the same key and can open the new text.
  const pellan::AesGcm cipher = pellan::EncGCM(f, kPass).value();
  const brova::Bytes nonce = brova::HexDecode(f.Nonce).value();
  // Public goes in as the associated data, as the characters of the string and not as decoded hex.
  // Opening must present the same bytes, or the GCM check fails.
  const brova::Bytes sealed =
      cipher.Seal(nonce, brova::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                  brova::ByteView(reinterpret_cast<const uint8_t*>(f.Public.data()), f.Public.size()))
          .value();
  f.Cipher = brova::HexEncode(sealed);
  return pellan::EncodeEnc(f).value();
}

TEST_F(KeyTidy, ASealedKeyKeepsItsSSHKeys) {
  const app::KestrumConfig c = Older();
  // Two keys of different types let the later comparison notice a lost key as well as a changed
  // order.
  std::vector<pellan::SshPlain> keys{pellan::NewSSHKey(keytest::Did(c), "ed25519").value(),
                                     pellan::NewSSHKey(keytest::Did(c), "ecdsa-p256").value()};
  fs::create_directories(dir() + "/key");
  Write(key("enc_private.toml"), OlderSealed(c, keys, dir()));
  Write(key("public.toml"), keytest::PublicText(c), 0644);
  const app::KestrumConfig opened = pellan::UnlockEnc(dir(), kPass).value();
  ASSERT_FALSE(opened.Private.empty()) << "the sealed text carries the pair";
  const std::string before = Read(key("enc_private.toml"));

  testutil::Capture log(5);
  pellan::TidyKey(dir(), opened, kPass, kCheap);
  // This has to be an ASSERT: if the file were unchanged, the checks below would be looking at the
  // old sealed text.
  ASSERT_NE(Read(key("enc_private.toml")), before);
  EXPECT_EQ(keytest::Mode(key("enc_private.toml")), "600");
  const app::KestrumConfig tidy = pellan::UnlockEnc(dir(), kPass).value();
  EXPECT_TRUE(tidy.Private.empty() && tidy.Public.empty());
  EXPECT_TRUE(pellan::SameDID(tidy, keytest::Did(c)));
  const pellan::SshKeyList ssh = pellan::OpenSSH(dir(), kPass);
  EXPECT_EQ(ssh.lines, (std::vector<std::string>{keys[0].line, keys[1].line}));
  EXPECT_EQ(log.At(), (std::vector<std::string>{
                          "_KEYTIDY_ the unused node key pair removed from enc_private.toml"}));
  EXPECT_FALSE(fs::exists(key("enc_private.toml.tmp")));
}

TEST_F(KeyTidy, SSHKeysUnderAnotherPassphraseStopIt) {
  const app::KestrumConfig c = Older();
  const std::vector<pellan::SshPlain> keys{pellan::NewSSHKey(keytest::Did(c), "ed25519").value()};
  // The file is put together from two sealings: the configuration opens with kPass, but its SSH
  // entries need the other passphrase.
  pellan::EncFile mixed =
      pellan::DecodeEnc(pellan::SealConf(c, kPass, kCheap).value()).value();
  mixed.SSH = pellan::DecodeEnc(pellan::SealConfSSH(c, "another passphrase", keys, kCheap).value())
                  .value()
                  .SSH;
  Write(key("enc_private.toml"), pellan::EncodeEnc(mixed).value());
  Write(key("public.toml"), keytest::PublicText(c), 0644);
  const std::string before = Read(key("enc_private.toml"));
  // The value() here shows that the configuration itself opens with kPass, so the SSH entries are
  // what holds the tidy-up back.
  pellan::TidyKey(dir(), pellan::UnlockEnc(dir(), kPass).value(), kPass, kCheap);
  EXPECT_EQ(Read(key("enc_private.toml")), before);
}

TEST_F(KeyTidy, TidyWriteReplacesOrLeavesAlone) {
  const std::string path = dir() + "/f.txt";
  Write(path, "old", 0644);
  // The leftover is read-only, so an ordinary user cannot simply open it for writing again;
  // TidyWrite has to get past it.
  Write(path + ".tmp", "leftover of a crash", 0444);
  EXPECT_TRUE(pellan::TidyWrite(path, "new", 0600));
  EXPECT_EQ(Read(path), "new");
  // The mode is the one passed in, neither the 0644 of the old file nor the 0444 of the leftover.
  EXPECT_EQ(keytest::Mode(path), "600");
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // A move that cannot happen (a folder in the way) leaves the old content and no temporary.
  const std::string blocked = dir() + "/blocked";
  // A file cannot be renamed onto a folder, and the subfolder keeps this one from being empty, so
  // a plain remove would fail as well.
  fs::create_directories(blocked + "/inside");
  EXPECT_FALSE(pellan::TidyWrite(blocked, "new", 0600));
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
  EXPECT_FALSE(fs::exists(blocked + ".tmp"));
}

}  // namespace
