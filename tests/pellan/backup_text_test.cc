/*
 * Builds backups from key folders in a temporary home and takes them apart again. BackupText joins
 * the public and the private part into one text, SplitBackup separates them, and OpenConf must
 * open the private part with the passphrase. A sealed key goes in as its file stands, apart from
 * white space at line ends, while a plain key is sealed for the text alone. Folders without a
 * readable key must give an error instead.
 */
#include "pellan/backup_text.h"

#include <string>

#include <gtest/gtest.h>

#include "api/backup_split.h"
#include "api/unicode_space.h"
#include "keys_test_util.h"
#include "pellan/plain_key.h"
#include "pellan/ssh_creds.h"
#include "utils/short_form.h"

namespace {

namespace app = brova::app;
using keytest::kCheap;
using keytest::kPass;
using keytest::Read;

// A text as the backup reader gives it back: every line without white space at its ends.
std::string Unindented(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    // The newline is added back after trimming, so blank lines survive: "  a" and an empty line
    // become "a" and an empty line.
    out += std::string(api::TrimSpace(text.substr(at, nl - at))) + "\n";
    at = nl + 1;
  }
  return out;
}

class Backups : public testing::Test {
 protected:
  std::string dir() const { return home_.path(); }
  testutil::TempDir home_{"vimo-backup"};
};

TEST_F(Backups, ASealedPersonasBackupSplitsIntoItsFiles) {
  const app::KestrumConfig c = keytest::NewConf();
  const pellan::SshPlain k = pellan::NewSSHKey("abc", "ed25519").value();
  keytest::Write(dir() + "/key/enc_private.toml", pellan::SealConfSSH(c, kPass, {k}, kCheap).value());
  // The two extra newlines must not reach the backup: the checks below want the private heading
  // right after the Suite line, and a public part equal to the text without them.
  keytest::Write(dir() + "/key/public.toml", keytest::PublicText(c) + "\n\n", 0644);
  const std::string did = c.Services.at("MorvekService").Public;

  brova::Result<pellan::Backup> b = pellan::BackupText(dir(), kPass, kCheap);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->short_did, utils::Short(did));
  EXPECT_TRUE(b->text.starts_with("# Vimo DID backup, DID " + utils::Short(did) +
                                  ". Restore: Vimo, I already have a DID, paste all of this text (or pick "
                                  "this file).\n# --- public part ---\n[[servers]]\n"));
  EXPECT_NE(b->text.find("Suite = \"BN256\"\n# --- private part, locked by your passphrase ---\n# Your private key"),
            std::string::npos);
  EXPECT_TRUE(b->text.ends_with("\"\n") && !b->text.ends_with("\n\n"));
  // The passphrase plays no part for a sealed key.
  EXPECT_EQ(pellan::BackupText(dir(), "", kCheap).value().text, b->text);

  // The same backup in two more forms that must still split: with CR LF line ends, and with
  // headings that name the files.
  std::string crlf, older = b->text;
  for (char ch : b->text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // 21 is the length of the heading being replaced.
  older.replace(older.find("# --- public part ---"), 21, "# --- public.toml ---");
  const std::string mark = "# --- private part, locked by your passphrase ---";
  older.replace(older.find(mark), mark.size(), "# --- enc_private.toml ---");
  for (const std::string& text : {b->text, older, crlf}) {
    std::optional<api::BackupParts> parts = api::SplitBackup(text);
    ASSERT_TRUE(parts);
    // For the CR LF form the exact text of the parts is not compared; it only has to open and give
    // the same DID.
    if (text != crlf) {
      EXPECT_EQ(parts->public_text, Unindented(keytest::PublicText(c)));
      EXPECT_EQ(parts->private_text, Unindented(Read(dir() + "/key/enc_private.toml")));
    }
    brova::Result<app::KestrumConfig> opened = pellan::OpenConf(parts->private_text, kPass);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(api::DIDOf(opened->Services), did);
  }
}

TEST_F(Backups, APlainPersonaIsSealedForTheBackupOnly) {
  const app::KestrumConfig c = keytest::NewConf();
  keytest::WritePlain(dir(), c);
  ASSERT_TRUE(pellan::SetSSHPlain(dir(), "", "ed25519", "one"));
  ASSERT_TRUE(pellan::SetSSHPlain(dir(), "", "ecdsa-p384", "two"));
  // Both files are read before the backup, to show at the end that making it left them byte for
  // byte as they were.
  const std::string priv = Read(dir() + "/key/private.toml"), ssh = Read(dir() + "/key/ssh_keys.json");

  brova::Result<pellan::Backup> b = pellan::BackupText(dir(), kPass, kCheap);
  ASSERT_TRUE(b) << b.error().Message();
  std::optional<api::BackupParts> parts = api::SplitBackup(b->text);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->public_text, Unindented(keytest::PublicText(c)));
  EXPECT_EQ(api::KeyText(pellan::OpenConf(parts->private_text, kPass).value()).value(), keytest::KeyText(c));
  std::vector<pellan::SshPlain> keys = pellan::SshOpenAll(pellan::DecodeEnc(parts->private_text).value(), kPass).value();
  const std::vector<pellan::PlainSSHKey> kept = pellan::PlainSSHRead(dir());
  ASSERT_EQ(keys.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Keys are compared index by index, so the backup must also keep the order of the plain store.
    EXPECT_EQ(keys[i].line, kept[i].Line);
    EXPECT_EQ(std::string(keys[i].priv.begin(), keys[i].priv.end()), kept[i].Priv);
  }
  EXPECT_EQ(Read(dir() + "/key/private.toml"), priv);
  EXPECT_EQ(Read(dir() + "/key/ssh_keys.json"), ssh);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/key/enc_private.toml"));

  // This passphrase has 11 characters, one too few. The length matters here because the plain key
  // is sealed with it, whereas the sealed key above took even an empty passphrase.
  brova::Result<pellan::Backup> weak = pellan::BackupText(dir(), "eleven char", kCheap);
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().Message(), "passphrase: at least 12 characters");
}

TEST_F(Backups, NoKeyNoBackup) {
  EXPECT_EQ(pellan::BackupText(dir(), kPass, kCheap).error().Message(), "no key on this device");
  // An array left open on the first line: the file now exists, so the error is the parser's, with
  // its line number, and no longer the missing key.
  keytest::Write(dir() + "/key/enc_private.toml", "Public = [");
  EXPECT_TRUE(pellan::BackupText(dir(), kPass, kCheap).error().Message().starts_with("line 1"));
}

}  // namespace
